#pragma once

// Small readers and writers that the transfer engine's files share.

#include "data/Data.h"
#include "data/Log.h"
#include "server/Settings.h"

#include <QByteArray>
#include <QString>

#include <string>

namespace TransferQueueHelpers
{
    // User names and peer paths are shown with the 8-bit conversion.
    inline QString Latin1(const std::string& i_text)
    {
        return QString::fromLatin1(i_text.data(), qsizetype(i_text.size()));
    }

    inline QString Utf8(const std::string& i_text)
    {
        return QString::fromUtf8(i_text.data(), qsizetype(i_text.size()));
    }

    inline void LogQueue(int i_level, const QString& i_text)
    {
        Log("Transfer Queue", i_level, i_text);
    }

    // The value of the entry's item of ip_type, empty without one.
    inline std::string ValueOf(ItemPtr i_entry, const char* ip_type)
    {
        ItemPtr l_item = i_entry.IsNull() ? ItemPtr() : i_entry.HasItem(ip_type);
        return l_item.IsNull() ? std::string() : l_item->GetValue();
    }

    // A number kept as text that may come from the data file or another part: text
    // that is no number gives the default instead of stopping the program.
    inline qint64 NumberOf(const std::string& i_text, qint64 i_default)
    {
        bool l_ok = false;
        const qint64 l_number = QByteArray::fromStdString(i_text).trimmed().toLongLong(&l_ok);
        return l_ok ? l_number : i_default;
    }

    inline qint64 ItemNumber(ItemPtr i_entry, const char* ip_type, qint64 i_default)
    {
        ItemPtr l_item = i_entry.IsNull() ? ItemPtr() : i_entry.HasItem(ip_type);
        return l_item.IsNull() ? i_default : NumberOf(l_item->GetValue(), i_default);
    }

    inline qint64 SettingNumber(const std::string& i_key, qint64 i_default)
    {
        return HasSetting(i_key) ? NumberOf(GetSetting(i_key), i_default) : i_default;
    }
}
