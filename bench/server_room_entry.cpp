// Entering a room of 10,000 users: the server connection decodes one code-14 body
// (names, statuses, statistics, countries, owner and operators) into the item graph.
// The baseline, measured in the same run, reads the same body with plain stream
// reads into local containers and touches no graph. Three figures: the first entry,
// which creates every user item; the first entry of another room with the same
// users; and entering that room again, which replaces the room's users and each
// user's values. Each is the best of a few rounds; every round has users of its own.

#include "BenchSupport.h"

#include "data/DataSaver.h"
#include "data/MemStream.h"
#include "data/TimerManager.h"
#include "data/UserStats.h"
#include "server/Server.h"
#include "server/ServerMessages.h"
#include "server/Settings.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <list>
#include <set>
#include <string>

namespace
{
    constexpr int kUsers = 10000;
    constexpr int kOperators = 20;
    constexpr int kRounds = 7;
    constexpr unsigned int kEnterRoom = 14;

    std::string Name(const std::string& i_prefix, int i_index)
    {
        char l_name[16];
        std::snprintf(l_name, sizeof l_name, "user%05d", i_index);
        std::string l_full(i_prefix);
        l_full.append(l_name);
        return l_full;
    }

    // The body after the code, as the server sends it, with an owner and operators.
    MemStream RoomBody(const std::string& i_room, const std::string& i_users)
    {
        auto l_name = [&i_users](int i_index) { return Name(i_users, i_index); };
        MemStream l_body = BenchSupport::EnterRoomBody(i_room, kUsers, l_name, [](int i_index) {
            UserStats l_record;
            l_record.m_averageDownloadSpeed = 1000 + i_index % 5000;
            l_record.m_downloadNumber = i_index;
            l_record.m_sharedFilesNumber = i_index % 3000;
            l_record.m_sharedFoldersNumber = i_index % 40;
            return l_record;
        });
        std::set<std::string> l_operators;
        for (int l_index = 0; l_index < kOperators; ++l_index)
            l_operators.insert(Name(i_users, l_index * 7));
        l_body.Write(Name(i_users, 3));
        l_body.Write(l_operators);
        return l_body;
    }

    // A fresh stream over the same bytes, positioned at the start.
    MemStream Copy(const MemStream& i_body)
    {
        MemStream l_copy;
        l_copy.WriteBuffer(i_body.GetBuffer(), static_cast<unsigned long>(i_body.GetWriteIndex()));
        return l_copy;
    }

    // The baseline: every field read, nothing done with it.
    long long PlainRead(MemStream& io_body)
    {
        std::string l_room;
        std::list<std::string> l_names;
        std::list<int> l_statuses;
        std::list<UserStats> l_stats;
        std::list<int> l_slots;
        std::list<std::string> l_countries;
        std::string l_owner;
        std::set<std::string> l_operators;
        io_body.Read(l_room);
        io_body.Read(l_names);
        io_body.Read(l_statuses);
        io_body.Read(l_stats);
        io_body.Read(l_slots);
        io_body.Read(l_countries);
        io_body.Read(l_owner);
        io_body.Read(l_operators);
        return static_cast<long long>(l_names.size() + l_stats.size() + l_countries.size() + l_operators.size());
    }

    template <typename Work>
    qint64 Time(Work i_work)
    {
        QElapsedTimer l_timer;
        l_timer.start();
        i_work();
        return l_timer.nsecsElapsed();
    }
}

int main(int argc, char** argv)
{
    QCoreApplication l_app(argc, argv);
    TimerManager l_timers;
    DataSaver l_saver;
    Server l_server;
    l_server.CreateData();
    DeclareSettingsTypes();
    const ServerMessageDecoder l_decode = FindServerMessageDecoder(kEnterRoom);

    // Every round has users of its own: it enters a room with them, which creates
    // them; then a second room with the same users, twice.
    qint64 l_bestFirst = -1;
    qint64 l_bestAgain = -1;
    qint64 l_bestPlain = -1;
    qint64 l_firstEver = -1;
    long long l_sink = 0;
    auto l_keepBest = [](qint64& io_best, qint64 i_time) { io_best = io_best < 0 ? i_time : std::min(io_best, i_time); };
    for (int l_round = 0; l_round < kRounds; ++l_round)
    {
        const std::string l_number = std::to_string(l_round);
        const std::string l_users = std::string("r").append(l_number).append("_");
        MemStream l_new = RoomBody(std::string("new").append(l_number), l_users);
        const MemStream l_body = RoomBody(std::string("room").append(l_number), l_users);
        MemStream l_plain = Copy(l_body);
        const qint64 l_plainTime = Time([&] { l_sink += PlainRead(l_plain); });
        const qint64 l_newTime = Time([&] { l_decode(l_server, l_new); });
        MemStream l_first = Copy(l_body);
        const qint64 l_firstTime = Time([&] { l_decode(l_server, l_first); });
        MemStream l_again = Copy(l_body);
        const qint64 l_againTime = Time([&] { l_decode(l_server, l_again); });
        l_keepBest(l_bestPlain, l_plainTime);
        l_keepBest(l_firstEver, l_newTime);
        l_keepBest(l_bestFirst, l_firstTime);
        l_keepBest(l_bestAgain, l_againTime);
    }

    ItemPtr l_room = d.GetType("room")->GetItem("room0");
    const std::size_t l_members = l_room.GetItems("user").size();

    std::printf("code-14 body of %d users, %d operators (%zu members decoded, checksum %lld)\n", kUsers, kOperators,
                l_members, l_sink);
    std::printf("baseline, plain stream reads:               %8.2f ms\n", l_bestPlain / 1e6);
    std::printf("first entry (creates the user items):       %8.2f ms  ratio %6.1f\n", l_firstEver / 1e6,
                double(l_firstEver) / double(l_bestPlain));
    std::printf("first entry of a room, users known:         %8.2f ms  ratio %6.1f\n", l_bestFirst / 1e6,
                double(l_bestFirst) / double(l_bestPlain));
    std::printf("entering the same room again:               %8.2f ms  ratio %6.1f\n", l_bestAgain / 1e6,
                double(l_bestAgain) / double(l_bestPlain));
    return l_members == std::size_t(kUsers) ? 0 : 1;
}
