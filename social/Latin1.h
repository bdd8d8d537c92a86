#pragma once

// User, room and group names are bytes; the views show them one byte per
// character (Latin-1) and read them back the same way, so every byte survives the
// trip through a widget.

#include <QByteArray>
#include <QString>

#include <string>

inline QString Latin1Text(const std::string& i_bytes)
{
    return QString::fromLatin1(i_bytes.data(), static_cast<qsizetype>(i_bytes.size()));
}

inline std::string Latin1Bytes(const QString& i_text)
{
    return i_text.toLatin1().toStdString();
}
