#pragma once

// Test helpers for the diagnostics log: a sink that keeps every shown line, and
// readers of the log files and of the "[stamp] text" lines. Header-only, so only
// tests that link the data library include it.

#include "data/Log.h"

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QString>
#include <QStringList>

// Keeps each line the log shows as "area|line".
struct LogCapture : LogSink
{
    QStringList m_lines;
    void ShowLogLine(const QString& i_log, const QString& i_line) override { m_lines << i_log + "|" + i_line; }
};

// A log file split at its line feeds (so the text after the last one comes out as a
// final empty entry); "<missing>" when it cannot be opened, "<CR>" when it holds a
// carriage return.
inline QStringList ReadLogFile(const QString& i_path)
{
    QFile l_file(i_path);
    if (!l_file.open(QIODevice::ReadOnly))
        return QStringList() << "<missing>";
    QByteArray l_bytes = l_file.readAll();
    if (l_bytes.contains('\r'))
        return QStringList() << "<CR>";
    return QString::fromLatin1(l_bytes).split('\n');
}

// The stamp of "[stamp] text" parsed back; null when the line has none.
inline QDateTime StampOfLogLine(const QString& i_line)
{
    int l_close = i_line.indexOf("] ");
    if (!i_line.startsWith('[') || l_close < 0)
        return QDateTime();
    return QDateTime::fromString(i_line.mid(1, l_close - 1), Qt::TextDate);
}

// The text after "[stamp]", including the separating space.
inline QString TextOfLogLine(const QString& i_line)
{
    return i_line.mid(i_line.indexOf("] ") + 1);
}
