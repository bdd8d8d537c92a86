// Share-list requests on one link that reads nothing: a peer on loopback opens a
// messaging link to an engine that shares 10,000 files (100 folders, mostly MP3s
// with their attributes), sends 2,000 share-list requests (code 4, 8 bytes each)
// in one go and never reads a byte, then a small folder request that shows when
// everything before it has been handled. The figure is the time from the first
// byte sent until then, over the time of one share-list build for the same files
// measured in the same process just before (the best of a few builds); the flood
// starts with nothing kept, so its first request builds too. Also printed: the
// peak resident growth over the flood, which is what the unread answers hold, and
// the manager's own part: as many answers from the kept list, asked in-process.
// Each figure comes from a fresh process of this program, the best of a few runs.
//
//   share_list_flood

#include "BenchSupport.h"
#include "PeerBench.h"
#include "SharesBench.h"

#include "server/DNetManager.h"
#include "shares/SharedFoldersManager.h"
#include "tests/support/PeerScene.h"
#include "tests/support/SharesScene.h"
#include "tests/support/SharedFoldersManagerProbe.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace BenchSupport;

namespace
{
    constexpr unsigned int kFiles = 10000;
    constexpr int kRequests = 2000;
    constexpr int kBuilds = 5;
    constexpr int kRuns = 3;

    // One engine with the share, one flood; prints its figures.
    int Measure()
    {
        QTemporaryDir l_scratch;
        SetLogFolder(l_scratch.path() + "/absent");
        SharesScene::Engine l_engine;
        const quint16 l_port = l_engine.Start("bench");
        SharedFoldersManager& l_manager = *l_engine.mp_shares;
        SharesBench::AddShare(MakeShareList(kFiles));

        MemStream l_list;
        const double l_build = Best(kBuilds, [&] {
            SharedFoldersManagerProbe::ForgetKeptAnswers(l_manager);
            return Time([&] { l_list = l_manager.GetSharedFilesMessage("peer"); });
        });
        const std::size_t l_listBytes = std::size_t(l_list.GetWriteIndex());
        SharedFoldersManagerProbe::ForgetKeptAnswers(l_manager);
        const std::size_t l_buildsBefore = SharedFoldersManagerProbe::GetShareListBuildCount(l_manager);

        int l_marks = 0;
        QObject::connect(l_engine.mp_messenger.get(), &PeerMessenger::SharedFilesInFolderRequested, [&l_marks] { ++l_marks; });
        const int l_fd = PeerBench::OpenMessagingLink(l_port, "peer");
        if (l_fd < 0 || !PeerBench::RunUntil([] { return d.GetType("peer_socket")->GetItemCount() == 1; }))
            return 1;

        QByteArray l_requests;
        for (int l_request = 0; l_request < kRequests; ++l_request)
        {
            MemStream l_body;
            l_body.Write(static_cast<unsigned int>(PeerCodec::PM_GET_SHARED_FILE_LIST));
            l_requests += Frame(PeerBench::Bytes(l_body));
        }
        l_requests += PeerBench::MarkFrame();

        const long long l_before = ResetPeak();
        // 16 KiB: the loopback socket takes them all before the engine reads any.
        const Clock::time_point l_start = Clock::now();
        if (!SendAll(l_fd, l_requests) || !PeerBench::RunUntil([&] { return l_marks == 1; }))
            return 1;
        const double l_flood = Milliseconds(l_start);
        const long long l_peak = StatusBytes("VmHWM") - l_before;
        const bool l_linkKept = d.GetType("peer_socket")->GetItemCount() == 1;
        const std::size_t l_builds = SharedFoldersManagerProbe::GetShareListBuildCount(l_manager) - l_buildsBefore;
        ::close(l_fd);
        // The manager's part of the flood once the list is kept; the rest is reading
        // the requests and writing the answers to the link.
        const double l_answers = Time([&] {
            for (int l_request = 0; l_request < kRequests; ++l_request)
            {
                MemStream l_answer = l_manager.GetSharedFilesMessage("peer");
                DoNotOptimize(l_answer.GetBuffer());
            }
        });

        std::printf("ratio %.4f\npeak %lld\nflood %.3f\nbuild %.3f\nanswers %.3f\nlist %zu\nbuilds %zu\nkept %d\n", l_flood / l_build, l_peak,
                    l_flood, l_build, l_answers, l_listBytes, l_builds, l_linkKept ? 1 : 0);
        return 0;
    }
}

int main(int argc, char** argv)
{
    QCoreApplication l_application(argc, argv);
    if (argc == 2 && std::strcmp(argv[1], "--flood") == 0)
        return Measure();

    std::vector<ChildFigures> l_figures;
    if (!BestChildFigures(kRuns, {"--flood"}, {"ratio", "peak"}, {"flood", "build", "answers", "list", "builds", "kept"}, l_figures))
        return 1;
    const ChildFigures& l_best = l_figures[0];
    auto l_number = [&](const char* ip_name) { return l_best.at(ip_name).value(0).toDouble(); };
    std::printf("Share-list requests: %d requests on one link that reads nothing, with %u shared files (a list of %.1f KiB)\n",
                kRequests, kFiles, l_number("list") / 1024.0);
    std::printf("  flood %.2f ms with %.0f build(s), one request's build %.2f ms: ratio %.2f (goal <= 5); link %s\n",
                l_number("flood"), l_number("builds"), l_number("build"), l_number("ratio"),
                l_best.at("kept").value(0) == "1" ? "kept" : "dropped");
    std::printf("  of which the manager's answers from the kept list: %.2f ms\n", l_number("answers"));
    std::printf("  peak resident growth over the flood: %.2f MiB (unsent answers a link may hold: %.2f MiB plus one answer)\n",
                MiB(l_best.at("peak").value(0).toLongLong()), MiB(PeerMessenger::MAXIMUM_LINK_ANSWER_BACKLOG));
    return 0;
}
