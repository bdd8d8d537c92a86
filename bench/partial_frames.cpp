// What strangers can make the client hold with frames they never finish: peers on
// loopback open messaging links and each sends most of one large frame, then stalls.
// Two loads: 16 links each sending 60 MiB of a 64 MiB frame of a code whose fields
// are read (a transfer request), and 40 links each sending 32 MiB of a 64 MiB search
// reply. The baseline, measured the same way in the same run: one plain reply of 200
// records on one link. Printed: the peak resident growth of each, its ratio to the
// baseline, and how many links were closed to keep within the budget for partly
// received frames. Each figure comes from a fresh process of this program, the
// lowest of a few runs, so that no measurement inherits the heap of another.
//
//   partial_frames

#include "BenchSupport.h"
#include "PeerBench.h"

#include "peer/PeerCodec.h"
#include "server/FrameBudget.h"
#include "tests/support/PeerScene.h"

#include <QCoreApplication>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace BenchSupport;
using namespace PeerBench;

namespace
{
    constexpr unsigned int kSearch = 77;
    constexpr int kRecords = 200;
    constexpr int kRuns = 2;
    constexpr qint32 kFrameLength = 64 * 1024 * 1024;

    struct Load
    {
        const char* mp_mode;
        int m_links;
        unsigned int m_code;
        qint64 m_sent; // body bytes each link sends of its frame
    };
    const Load kKept{"--kept", 16, PeerCodec::PM_TRANSFER_REQUEST, 60ll * 1024 * 1024};
    const Load kReplies{"--replies", 40, PeerCodec::PM_FILE_SEARCH_RESULT, 32ll * 1024 * 1024};

    // ---- the measured process --------------------------------------------------------

    // The baseline: one plain reply, then a small message that shows it was handled.
    int MeasurePlain()
    {
        ReplyCost l_cost;
        if (!MeasureReply(kSearch, Frame(PlainSearchReply("peer", kSearch, kRecords)), l_cost))
            return 1;
        std::printf("peak %lld\nclosed 0\n", l_cost.m_peak);
        return 0;
    }

    // Many links, each sending most of one frame and then stalling.
    int MeasureLoad(const Load& i_load)
    {
        Scene l_scene;
        d.GetType("search_request")->NewItem(kSearch);

        std::vector<int> l_fds;
        for (int l_link = 0; l_link < i_load.m_links; ++l_link)
        {
            const int l_fd = l_scene.Link("stranger" + std::to_string(l_link));
            if (l_fd < 0)
                return 1;
            l_fds.push_back(l_fd);
        }

        // The same bytes for every link: the length, the code and filler.
        QByteArray l_part;
        PutUInt32(l_part, quint32(kFrameLength));
        PutUInt32(l_part, i_load.m_code);
        l_part += QByteArray(qsizetype(i_load.m_sent) - 4, 'z');

        const long long l_before = ResetPeak();
        std::atomic<int> l_sent{0};
        std::vector<std::thread> l_senders;
        for (int l_fd : l_fds)
            l_senders.emplace_back([&l_sent, &l_part, l_fd] {
                SendAll(l_fd, l_part);
                ++l_sent;
            });
        // Every link has sent what it sends, and the engine has read all of it, or
        // closed the link.
        auto l_allRead = [&] {
            if (l_sent < i_load.m_links)
                return false;
            for (Item* lp_link : d.GetType("peer_socket")->GetItems())
                if (PeerMessengerProbe::GetFrameBytesRead(l_scene.Messenger(), l_scene.Messenger().FindSocket(ItemPtr(lp_link))) < i_load.m_sent)
                    return false;
            return true;
        };
        const bool l_finished = RunUntil(l_allRead);
        const long long l_peak = StatusBytes("VmHWM") - l_before;
        const std::size_t l_closed = std::size_t(i_load.m_links) - d.GetType("peer_socket")->GetItemCount();
        for (int l_fd : l_fds)
            ::shutdown(l_fd, SHUT_RDWR);
        for (std::thread& l_sender : l_senders)
            l_sender.join();
        if (!l_finished)
            return 1;
        std::printf("peak %lld\nclosed %zu\n", l_peak, l_closed);
        return 0;
    }
}

int main(int argc, char** argv)
{
    QCoreApplication l_application(argc, argv);
    if (argc == 2 && std::strcmp(argv[1], "--plain") == 0)
        return MeasurePlain();
    for (const Load& l_load : {kKept, kReplies})
        if (argc == 2 && std::strcmp(argv[1], l_load.mp_mode) == 0)
            return MeasureLoad(l_load);

    std::vector<ChildFigures> l_figures;
    if (!BestChildFigures(kRuns, {"--plain", kKept.mp_mode, kReplies.mp_mode}, {"peak"}, {"closed"}, l_figures))
        return 1;
    auto l_peak = [&](std::size_t i_mode) { return l_figures[i_mode].at("peak").value(0).toLongLong(); };
    auto l_closed = [&](std::size_t i_mode) { return l_figures[i_mode].at("closed").value(0).toLongLong(); };
    const double l_floor = std::max<double>(double(l_peak(0)), 1.0);
    const double l_goal = MiB(static_cast<long long>(GetFrameBudget())) + 16.0;
    std::printf("partial frames: peak resident growth while strangers stall with most of a 64 MiB frame sent on each link\n");
    std::printf("  plain reply of %d records on one link (baseline): %8.2f MiB\n", kRecords, MiB(l_peak(0)));
    std::printf("  %d links, %lld MiB of a transfer request each:    %8.2f MiB, ratio %6.1f, links closed %lld\n", kKept.m_links,
                kKept.m_sent / (1024 * 1024), MiB(l_peak(1)), double(l_peak(1)) / l_floor, l_closed(1));
    std::printf("  %d links, %lld MiB of a search reply each:        %8.2f MiB, ratio %6.1f, links closed %lld\n", kReplies.m_links,
                kReplies.m_sent / (1024 * 1024), MiB(l_peak(2)), double(l_peak(2)) / l_floor, l_closed(2));
    std::printf("  goal: at most the budget for partly received frames plus 16 MiB, %.0f MiB\n", l_goal);
    return 0;
}
