#pragma once

// Header-only helpers for tests, benchmarks and engine_node that run the real
// shared-folders manager: the engine it needs (server connection, peer messenger,
// distributed-network node), files written on disk, and the own shares in the item
// graph as sorted lines. The manager declares its types, so a process makes one.

#include "PeerScene.h"

#include "server/DNetManager.h"
#include "shares/SharedFoldersManager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <memory>
#include <set>
#include <string>

namespace SharesScene
{
    inline std::string Utf8(const QString& i_text)
    {
        const QByteArray l_bytes = i_text.toUtf8();
        return std::string(l_bytes.constData(), std::size_t(l_bytes.size()));
    }

    inline QString FromUtf8(const std::string& i_text)
    {
        return QString::fromUtf8(i_text.data(), qsizetype(i_text.size()));
    }

    // Writes i_bytes to i_path, making the folders on the way.
    inline bool WriteFile(const QString& i_path, const QByteArray& i_bytes = QByteArray())
    {
        QDir().mkpath(QFileInfo(i_path).absolutePath());
        QFile l_file(i_path);
        return l_file.open(QIODevice::WriteOnly | QIODevice::Truncate) && l_file.write(i_bytes) == i_bytes.size();
    }

    // Records i_path as a shared folder, as the add-shared-folder dialog does, with
    // the access given: "public", "userlist", a group name, or nothing.
    inline ItemPtr ShareFolder(const QString& i_path, const std::string& i_access = "public")
    {
        ItemPtr l_folder = d.GetType("shared_folder")->GetItem(Utf8(i_path));
        if (i_access == "public")
            l_folder.NewItem("shared_public");
        else if (i_access == "userlist")
            l_folder.NewItem("shared_userlist");
        else if (!i_access.empty())
            l_folder.Connect(d.GetType("user_list_group")->GetItem(i_access));
        return l_folder;
    }

    // One own file in i_folder, shared to everyone, as a scan records it: its name,
    // size, bitrate and bitrate mode.
    inline ItemPtr OwnFile(const QString& i_folder, const std::string& i_name, qint64 i_size, int i_bitrate,
                           const std::string& i_mode)
    {
        ItemPtr l_share = ShareFolder(i_folder);
        ItemPtr l_folder = d.GetType("shared_file_folder")->GetItem(Utf8(i_folder));
        l_share.Connect(l_folder);
        ItemPtr l_file = l_folder.NewItem("shared_file");
        l_file.Connect(d.GetType("shared_file_name")->GetItem(i_name));
        l_file.Connect(d.GetType("shared_file_size")->GetItem(i_size));
        l_file.Connect(d.GetType("bitrate")->GetItem(i_bitrate));
        l_file.Connect(d.GetType("bitrate_mode")->GetItem(i_mode));
        return l_file;
    }

    // Forgets every shared folder and sweeps what hung from them.
    inline void UnshareAll()
    {
        d.GetType("shared_folder")->GetItems().Remove();
        d.RemoveDisconnectedItems();
    }

    // Every own shared file as "FOLDER/NAME SIZE" (paths relative to i_root when they
    // lie below it), sorted.
    inline QStringList Files(const QString& i_root = QString())
    {
        QStringList l_lines;
        for (Item* lp_file : d.GetType("shared_file")->GetItems())
        {
            ItemPtr l_file(lp_file);
            QString l_folder = FromUtf8(l_file.HasItem("shared_file_folder").AsString());
            if (!i_root.isEmpty() && l_folder.startsWith(i_root))
                l_folder = l_folder.mid(i_root.size());
            l_lines << l_folder + "/" + FromUtf8(l_file.HasItem("shared_file_name").AsString()) + " "
                           + FromUtf8(l_file.HasItem("shared_file_size").AsString());
        }
        l_lines.sort();
        return l_lines;
    }

    // The search tokens of one file.
    inline std::set<std::string> Tokens(ItemPtr i_file)
    {
        std::set<std::string> l_tokens;
        for (Item* lp_token : i_file.GetItems("search_token"))
            l_tokens.insert(lp_token->GetValue());
        return l_tokens;
    }

    // The engine the manager needs, in the main window's order, with the manager.
    struct Engine : PeerScene::Engine
    {
        std::unique_ptr<DNetManager> mp_dnet;
        std::unique_ptr<SharedFoldersManager> mp_shares;

        Engine()
        {
            mp_dnet = std::make_unique<DNetManager>();
            mp_dnet->AttachPeerMessaging(*mp_messenger);
            mp_shares = std::make_unique<SharedFoldersManager>();
        }

        ~Engine()
        {
            mp_shares.reset();
            mp_dnet.reset();
        }
    };
}
