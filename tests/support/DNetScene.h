#pragma once

// Header-only helpers for tests (and the engine_node program) that run a
// distributed-network node: the node's state in the item graph as one short line,
// the bodies of distributed-network messages spelled out byte by byte, and a
// reader that turns the frames a child receives back into readable text. Only code
// that links the server library includes it.

#include "data/Data.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QtEndian>

#include <string>

namespace DNetScene
{
    inline QString Text(const std::string& i_text)
    {
        return QString::fromLatin1(i_text.data(), qsizetype(i_text.size()));
    }

    inline QString KeyText(const char* ip_key)
    {
        ItemPtr l_value = d.GetType("dnet_global")->HasItem(ip_key).HasItem("dnet_value");
        return l_value.IsNull() ? QString() : Text(l_value->GetValue());
    }

    inline bool HasKey(const char* ip_key)
    {
        return !d.GetType("dnet_global")->HasItem(ip_key).HasItem("dnet_value").IsNull();
    }

    // The node's state in one line, each part left out when empty:
    //   parent=USER level=N leader=NAME depth=N
    //   candidates=USER[@LEVEL][#LEADER],...    sorted
    //   children=USER[:DEPTH],...               sorted
    // "-" when there is nothing at all.
    inline QString DescribeNode()
    {
        QStringList l_parts;
        if (HasKey("dnet_parent_user"))
            l_parts << "parent=" + KeyText("dnet_parent_user");
        if (HasKey("dnet_level"))
            l_parts << "level=" + KeyText("dnet_level");
        if (HasKey("dnet_group_leader"))
            l_parts << "leader=" + KeyText("dnet_group_leader");
        if (HasKey("dnet_child_depth"))
            l_parts << "depth=" + KeyText("dnet_child_depth");

        QStringList l_candidates;
        for (Item* lp_item : d.GetType("dnet_parent_candidate")->GetItems())
        {
            ItemPtr l_candidate(lp_item);
            QString l_text = Text(l_candidate.HasItem("user").AsString());
            if (l_candidate.IsConnected("dnet_candidate_level"))
                l_text += "@" + Text(l_candidate.HasItem("dnet_candidate_level").AsString());
            if (l_candidate.IsConnected("dnet_candidate_leader"))
                l_text += "#" + Text(l_candidate.HasItem("dnet_candidate_leader").AsString());
            l_candidates << l_text;
        }
        l_candidates.sort();
        if (!l_candidates.isEmpty())
            l_parts << "candidates=" + l_candidates.join(',');

        QStringList l_children;
        for (Item* lp_item : d.GetType("dnet_child")->GetItems())
        {
            ItemPtr l_child(lp_item);
            QString l_text = Text(l_child.HasItem("user").AsString());
            if (l_child.IsConnected("dnet_child_depth"))
                l_text += ":" + Text(l_child.HasItem("dnet_child_depth").AsString());
            l_children << l_text;
        }
        l_children.sort();
        if (!l_children.isEmpty())
            l_parts << "children=" + l_children.join(',');
        return l_parts.isEmpty() ? QString("-") : l_parts.join(' ');
    }

    // --- Message bodies, written by hand --------------------------------------------

    inline QByteArray U32(quint32 i_value)
    {
        const char l_bytes[4] = {char(i_value & 0xFF), char((i_value >> 8) & 0xFF), char((i_value >> 16) & 0xFF),
                                 char((i_value >> 24) & 0xFF)};
        return QByteArray(l_bytes, 4);
    }

    inline QByteArray Str(const QByteArray& i_text)
    {
        return U32(quint32(i_text.size())) + i_text;
    }

    inline QByteArray Frame(const QByteArray& i_body)
    {
        return U32(quint32(i_body.size())) + i_body;
    }

    inline QByteArray Level(qint32 i_level)
    {
        return QByteArray(1, '\x04') + U32(quint32(i_level));
    }

    inline QByteArray Leader(const QByteArray& i_leader)
    {
        return QByteArray(1, '\x05') + Str(i_leader);
    }

    inline QByteArray Depth(qint32 i_depth)
    {
        return QByteArray(1, '\x07') + U32(quint32(i_depth));
    }

    // A file search on behalf of i_user (kind 49).
    inline QByteArray Search(const QByteArray& i_user, quint32 i_token, const QByteArray& i_query)
    {
        return QByteArray(1, '\x03') + U32(49) + Str(i_user) + U32(i_token) + Str(i_query);
    }

    // A search of another kind: the node reads only the kind.
    inline QByteArray OtherSearch(quint32 i_kind, const QByteArray& i_rest)
    {
        return QByteArray(1, '\x03') + U32(i_kind) + i_rest;
    }

    // --- Reading what a child received ----------------------------------------------

    // The complete frame bodies in i_bytes; a trailing partial frame is left out.
    inline QList<QByteArray> Bodies(const QByteArray& i_bytes)
    {
        QList<QByteArray> l_bodies;
        qsizetype l_position = 0;
        while (i_bytes.size() - l_position >= 4)
        {
            const quint32 l_length = qFromLittleEndian<quint32>(i_bytes.constData() + l_position);
            if (quint64(i_bytes.size() - l_position - 4) < l_length)
                break;
            l_bodies << i_bytes.mid(l_position + 4, qsizetype(l_length));
            l_position += 4 + qsizetype(l_length);
        }
        return l_bodies;
    }

    // "level N", "leader NAME", "depth N", "search USER TOKEN QUERY" for the bodies
    // it knows exactly (nothing behind the last field, no NUL in a leader's name),
    // else "hex HEX".
    inline QString DescribeBody(const QByteArray& i_body)
    {
        auto l_u32 = [&](qsizetype i_at) { return qFromLittleEndian<quint32>(i_body.constData() + i_at); };
        const qsizetype l_size = i_body.size();
        if (l_size == 5 && i_body[0] == '\x04')
            return QString("level %1").arg(qint32(l_u32(1)));
        if (l_size == 5 && i_body[0] == '\x07')
            return QString("depth %1").arg(qint32(l_u32(1)));
        if (l_size >= 5 && i_body[0] == '\x05' && l_u32(1) == quint32(l_size - 5) && !i_body.mid(5).contains('\0'))
            return "leader " + QString::fromLatin1(i_body.mid(5));
        if (l_size >= 9 && i_body[0] == '\x03' && l_u32(1) == 49)
        {
            qsizetype l_at = 5;
            const quint32 l_userLength = l_u32(l_at);
            if (quint64(l_size) >= quint64(l_at) + 4 + l_userLength + 8)
            {
                const QByteArray l_user = i_body.mid(l_at + 4, qsizetype(l_userLength));
                l_at += 4 + qsizetype(l_userLength);
                const quint32 l_token = l_u32(l_at);
                const quint32 l_queryLength = l_u32(l_at + 4);
                if (quint64(l_size) == quint64(l_at) + 8 + l_queryLength)
                    return QString("search %1 %2 %3")
                        .arg(QString::fromLatin1(l_user))
                        .arg(l_token)
                        .arg(QString::fromLatin1(i_body.mid(l_at + 8)));
            }
        }
        return "hex " + QString::fromLatin1(i_body.toHex());
    }

    inline QStringList Describe(const QByteArray& i_bytes)
    {
        QStringList l_lines;
        for (const QByteArray& l_body : Bodies(i_bytes))
            l_lines << DescribeBody(l_body);
        return l_lines;
    }
}
