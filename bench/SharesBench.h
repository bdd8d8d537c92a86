#pragma once

// The engine that the shared-folders benchmarks run the real manager in: stopped
// timers, data saver, server connection with its types, peer messenger (which
// declares the audio types), settings, distributed-network node and the manager.
// The manager declares its types, so a program makes one.

#include "BenchSupport.h"

#include "data/DataSaver.h"
#include "data/TimerManager.h"
#include "peer/PeerMessenger.h"
#include "server/DNetManager.h"
#include "server/Server.h"
#include "server/Settings.h"
#include "shares/SharedFoldersManager.h"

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
}
