#pragma once

// The engine that the shared-folders benchmarks run the real manager in: stopped
// timers, data saver, server connection with its types, peer messenger (which
// declares the audio types), settings, distributed-network node and the manager.
// The manager declares its types, so a program makes one. Window benchmarks save
// that engine's graph as the data file their window starts from.

#include "BenchSupport.h"

#include "data/DataSaver.h"
#include "data/TimerManager.h"
#include "peer/PeerMessenger.h"
#include "platform/Paths.h"
#include "server/DNetManager.h"
#include "server/Server.h"
#include "server/Settings.h"
#include "shares/SharedFoldersManager.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <memory>

namespace SharesBench
{
    struct Engine
    {
        TimerManager m_timers;
        DataSaver m_saver;
        std::unique_ptr<Server> mp_server;
        std::unique_ptr<PeerMessenger> mp_messenger;
        std::unique_ptr<DNetManager> mp_dnet;
        std::unique_ptr<SharedFoldersManager> mp_shares;

        Engine()
        {
            BenchSupport::StopTimers(m_timers);
            mp_server = std::make_unique<Server>();
            mp_server->CreateData();
            mp_messenger = std::make_unique<PeerMessenger>();
            DeclareSettingsTypes();
            mp_dnet = std::make_unique<DNetManager>();
            mp_shares = std::make_unique<SharedFoldersManager>();
        }

        ~Engine()
        {
            mp_shares.reset();
            mp_dnet.reset();
            mp_messenger.reset();
            mp_server.reset();
        }
    };

    // The data file of a window run, with the gateway search off; a process of its
    // own writes it, since the window's process makes the engine anew. 0 when saved.
    inline int SaveWindowDataFile(int argc, char* argv[])
    {
        QCoreApplication l_app(argc, argv);
        Engine l_engine;
        SetSetting("use_upnp", "no");
        const QString l_file = platform::DataFilePath();
        QDir().mkpath(QFileInfo(l_file).path());
        return dataSaver->Save(&d, QFile::encodeName(l_file).constData()) ? 0 : 1;
    }

    // Files of a share list as items of the own shares, without any disk: each folder
    // of i_list (peer spelling) becomes a folder item (graph spelling) of one public
    // shared folder, each record a file with its size and, from its pairs, a bitrate
    // and bitrate mode.
    inline void AddShare(const FileInfoMap& i_list, const std::string& i_share = "Music")
    {
        ItemPtr l_share = d.GetType("shared_folder")->GetItem(i_share);
        l_share.NewItem("shared_public");
        for (const auto& l_entry : i_list)
        {
            std::string l_path = l_entry.first;
            std::replace(l_path.begin(), l_path.end(), '\\', '/');
            ItemPtr l_folder = d.GetType("shared_file_folder")->GetItem(l_path);
            l_share.Connect(l_folder);
            for (const FileInfo& l_info : l_entry.second)
            {
                ItemPtr l_file = l_folder.NewItem("shared_file");
                l_file.Connect(d.GetType("shared_file_name")->GetItem(l_info.m_name));
                l_file.Connect(d.GetType("shared_file_size")->GetItem(l_info.m_fileSize));
                for (const auto& l_pair : l_info.m_attributeMap.m_map)
                {
                    if (l_pair.first == ATTRIBUTE_BITRATE)
                        l_file.Connect(d.GetType("bitrate")->GetItem(l_pair.second));
                    else if (l_pair.first == ATTRIBUTE_VBR)
                        l_file.Connect(d.GetType("bitrate_mode")->GetItem(l_pair.second != 0 ? "vbr" : "cbr"));
                }
                sharedFoldersManager->TokenizeSharedFile(l_file);
            }
        }
    }
}
