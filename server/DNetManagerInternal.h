#pragma once

// What the sources of the distributed-network node share: the log area, the names
// of links, the node's own state under its keys, and how a stored number is read.
// Only the node's own sources include it.

#include "data/Data.h"
#include "server/Settings.h"

#include <QString>
#include <QTcpSocket>

#include <charconv>
#include <string>
#include <utility>

namespace DNetManagerInternal
{
    const char* const kLogArea = "Distributed Network";

    inline QString Latin1(const std::string& i_text)
    {
        return QString::fromLatin1(i_text.data(), qsizetype(i_text.size()));
    }

    // The name of a link's items: its socket's address in unsigned decimal, the
    // text Value gives an address, made without a stream: forwarding names every
    // child once per frame.
    inline std::string SocketKey(const QTcpSocket* ip_socket)
    {
        char l_text[24];
        const auto l_result = std::to_chars(l_text, l_text + sizeof l_text,
                                            static_cast<unsigned long long>(reinterpret_cast<quintptr>(ip_socket)));
        return std::string(l_text, l_result.ptr);
    }

    // The key item of the node's own state, created on look-up.
    inline ItemPtr Key(const char* ip_key)
    {
        return d.GetType("dnet_global")->GetItem(ip_key);
    }

    // The key's value item; null while the key has no value.
    inline ItemPtr KeyValue(const char* ip_key)
    {
        return d.GetType("dnet_global")->HasItem(ip_key).HasItem("dnet_value");
    }

    inline void SetKey(const char* ip_key, Value i_value)
    {
        Key(ip_key).Connect(d.GetType("dnet_value")->GetItem(std::move(i_value)));
    }

    inline void ClearKey(const char* ip_key)
    {
        ItemPtr l_key = d.GetType("dnet_global")->HasItem(ip_key);
        if (!l_key.IsNull())
            l_key.Disconnect("dnet_value");
    }

    inline bool HasParent()
    {
        return !KeyValue("dnet_parent_user").IsNull();
    }

    // The number a value item of the node holds, by the rule of every stored number;
    // i_none for no item, or for text without a number.
    inline int NumberOf(ItemPtr i_value, int i_none)
    {
        int l_number = i_none;
        if (i_value.IsNull() || !ReadLeadingNumber(i_value->GetValue(), l_number))
            return i_none;
        return l_number;
    }
}
