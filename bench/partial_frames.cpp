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

#include "data/Log.h"
#include "peer/PeerCodec.h"
#include "server/FrameBudget.h"
#include "tests/support/PeerScene.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace BenchSupport;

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

    QByteArray Bytes(const MemStream& i_stream)
    {
        return QByteArray(i_stream.GetBuffer(), qsizetype(i_stream.GetWriteIndex()));
    }

    bool RunUntil(const std::function<bool()>& i_done)
    {
        return BenchSupport::RunUntil(i_done, 600000, QEventLoop::AllEvents, 10);
    }

    // ---- the measured process --------------------------------------------------------

    // The baseline: one plain reply, then a small message that shows it was handled.
    int MeasurePlain()
    {
        QTemporaryDir l_scratch;
        SetLogFolder(l_scratch.path() + "/absent");
        PeerScene::Engine l_engine;
        const quint16 l_port = l_engine.Start("bench");
        d.GetType("search_request")->NewItem(kSearch);
        MemStream l_after;
        l_after.Write(static_cast<unsigned int>(PeerCodec::PM_UPLOAD_FAILED));
        l_after.Write(std::string("done"));
        const QByteArray l_frames = Frame(PlainSearchReply("peer", kSearch, kRecords)) + Frame(Bytes(l_after));
        bool l_done = false;
        QObject::connect(l_engine.mp_messenger.get(), &PeerMessenger::UploadFailed, [&l_done] { l_done = true; });

        const int l_fd = OpenPeerLink(l_port, "peer");
        if (l_fd < 0 || !RunUntil([] { return d.GetType("peer_socket")->GetItemCount() == 1; }))
            return 1;
        const long long l_before = ResetPeak();
        std::thread l_sender([&] { SendAll(l_fd, l_frames); });
        const bool l_finished = RunUntil([&] { return l_done || d.GetType("peer_socket")->GetItemCount() == 0; });
        const long long l_peak = StatusBytes("VmHWM") - l_before;
        l_sender.join();
        ::close(l_fd);
        if (!l_finished)
            return 1;
        std::printf("peak %lld\nclosed 0\n", l_peak);
        return 0;
    }

    // Many links, each sending most of one frame and then stalling.
    int MeasureLoad(const Load& i_load)
    {
        QTemporaryDir l_scratch;
        SetLogFolder(l_scratch.path() + "/absent");
        PeerScene::Engine l_engine;
        const quint16 l_port = l_engine.Start("bench");
        d.GetType("search_request")->NewItem(kSearch);

        std::vector<int> l_fds;
        for (int l_link = 0; l_link < i_load.m_links; ++l_link)
        {
            const int l_fd = OpenPeerLink(l_port, "stranger" + std::to_string(l_link));
            if (l_fd < 0)
                return 1;
            l_fds.push_back(l_fd);
        }
        if (!RunUntil([&] { return d.GetType("peer_socket")->GetItemCount() == std::size_t(i_load.m_links); }))
            return 1;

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
                if (PeerMessengerProbe::GetFrameBytesRead(*l_engine.mp_messenger, l_engine.mp_messenger->FindSocket(ItemPtr(lp_link)))
                    < i_load.m_sent)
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
        for (int l_fd : l_fds)
            ::close(l_fd);
        if (!l_finished)
            return 1;
        std::printf("peak %lld\nclosed %zu\n", l_peak, l_closed);
        return 0;
    }

    // ---- the run ---------------------------------------------------------------------

    struct Figures
    {
        long long m_peak = -1;
        long long m_closed = 0;
    };

    // The lowest peak of a few fresh processes.
    bool Lowest(const QString& i_mode, Figures& o_figures)
    {
        for (int l_run = 0; l_run < kRuns; ++l_run)
        {
            const std::map<QByteArray, QList<QByteArray>> l_figures = RunChild({i_mode});
            if (l_figures.count("peak") == 0 || l_figures.count("closed") == 0)
                return false;
            const long long l_peak = l_figures.at("peak").value(0).toLongLong();
            if (l_run == 0 || l_peak < o_figures.m_peak)
            {
                o_figures.m_peak = l_peak;
                o_figures.m_closed = l_figures.at("closed").value(0).toLongLong();
            }
        }
        return true;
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

    Figures l_plain;
    Figures l_kept;
    Figures l_replies;
    if (!Lowest("--plain", l_plain) || !Lowest(kKept.mp_mode, l_kept) || !Lowest(kReplies.mp_mode, l_replies))
        return 1;
    const double l_floor = std::max<double>(double(l_plain.m_peak), 1.0);
    const double l_goal = MiB(static_cast<long long>(GetFrameBudget())) + 16.0;
    std::printf("partial frames: peak resident growth while strangers stall with most of a 64 MiB frame sent on each link\n");
    std::printf("  plain reply of %d records on one link (baseline): %8.2f MiB\n", kRecords, MiB(l_plain.m_peak));
    std::printf("  %d links, %lld MiB of a transfer request each:    %8.2f MiB, ratio %6.1f, links closed %lld\n", kKept.m_links,
                kKept.m_sent / (1024 * 1024), MiB(l_kept.m_peak), double(l_kept.m_peak) / l_floor, l_kept.m_closed);
    std::printf("  %d links, %lld MiB of a search reply each:        %8.2f MiB, ratio %6.1f, links closed %lld\n", kReplies.m_links,
                kReplies.m_sent / (1024 * 1024), MiB(l_replies.m_peak), double(l_replies.m_peak) / l_floor, l_replies.m_closed);
    std::printf("  goal: at most the budget for partly received frames plus 16 MiB, %.0f MiB\n", l_goal);
    return 0;
}
