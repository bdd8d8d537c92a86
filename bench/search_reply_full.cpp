// What replies to a search that already holds all it may cost the window's thread.
// The search is filled first, by 25 names each sending 1,000 files of their own.
// Then one more peer sends 400 frames on one link, each a reply to that search
// whose plain body is its head and one file followed by as many zeros as the
// ceiling on plain reply bodies, and then a small message that shows when all of
// them have been dealt with. The baseline, measured the same way in the same run:
// 400 plain replies of that one file to the same full search. Printed: the time
// from the first byte sent until the small message has come, for each, and their
// ratio (goal: at most 2); and the same for frames of 9 MiB of zeros, whatever the
// ceiling. Each figure is the best of a few rounds in each of a few fresh processes
// of this program, the baseline's processes taking turns with the others'.
//
//   search_reply_full

#include "BenchSupport.h"
#include "PeerBench.h"

#include "peer/PeerMessenger.h"

#include <QCoreApplication>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace BenchSupport;
using namespace PeerBench;

namespace
{
    constexpr unsigned int kSearch = 77;
    constexpr int kFillers = 25;
    constexpr int kFillerFiles = 1000;
    constexpr int kFrames = 400;
    constexpr std::size_t kCeiling = PeerMessenger::MAXIMUM_SEARCH_REPLY_SIZE;
    constexpr std::size_t kNineMiB = 9u * 1024u * 1024u;
    constexpr int kRounds = 5;
    constexpr int kRuns = 3;

    // A reply as a sound sender makes it.
    QByteArray PlainReply(const std::string& i_user, const std::vector<FileInfo>& i_files)
    {
        MemStream l_plain = SearchReplyHead(i_user, kSearch, i_files);
        return Frame(FinishSearchReply(l_plain));
    }

    // Fills the search, then sends the 400 frames and the mark on a new link: plain
    // replies when i_zeros is 0, else replies that go on with that many zeros; prints
    // the milliseconds until the mark has come.
    int Measure(std::size_t i_zeros)
    {
        Scene l_scene;
        d.GetType("search_request")->NewItem(kSearch);
        for (int l_filler = 0; l_filler < kFillers; ++l_filler)
        {
            const std::string l_name = "filler" + std::to_string(l_filler);
            std::vector<FileInfo> l_files;
            for (int l_index = 0; l_index < kFillerFiles; ++l_index)
                l_files.push_back(MakeFile(unsigned(l_index), l_name + "\\" + FolderName(unsigned(l_index % 7)) + "\\"));
            const int l_fd = l_scene.Link(l_name);
            if (l_fd < 0 || l_scene.Handle(l_fd, PlainReply(l_name, l_files)) < 0)
                return 1;
        }
        const std::size_t l_held = d.GetType("search_result")->GetItemCount();

        // Each round on a link of its own, under the same name.
        const std::vector<FileInfo> l_one{MakeFile(0, "Late\\")};
        const QByteArray l_frame =
            i_zeros != 0 ? Frame(ZeroTailedSearchReply(SearchReplyHead("late", kSearch, l_one), i_zeros)) : PlainReply("late", l_one);
        QByteArray l_frames;
        for (int l_index = 0; l_index < kFrames; ++l_index)
            l_frames += l_frame;
        double l_best = -1;
        for (int l_round = 0; l_round < kRounds; ++l_round)
        {
            const int l_fd = l_scene.Link("late");
            if (l_fd < 0)
                return 1;
            const double l_milliseconds = l_scene.Stream(l_fd, l_frames);
            if (l_milliseconds < 0 || !l_scene.CloseLink(l_fd))
                return 1;
            l_best = l_round == 0 ? l_milliseconds : std::min(l_best, l_milliseconds);
        }
        std::printf("time %.3f\nheld %zu\nadded %zu\nframe %lld\n", l_best, l_held,
                    d.GetType("search_result")->GetItemCount() - l_held, static_cast<long long>(l_frame.size()));
        return 0;
    }
}

int main(int argc, char** argv)
{
    QCoreApplication l_application(argc, argv);
    if (argc == 2 && std::strcmp(argv[1], "--ceiling") == 0)
        return Measure(kCeiling);
    if (argc == 2 && std::strcmp(argv[1], "--nine") == 0)
        return Measure(kNineMiB);
    if (argc == 2 && std::strcmp(argv[1], "--plain") == 0)
        return Measure(0);

    std::vector<ChildFigures> l_figures;
    if (!BestChildFigures(kRuns, {"--plain", "--ceiling", "--nine"}, {"time"}, {"held", "added", "frame"}, l_figures))
        return 1;
    auto l_text = [&](std::size_t i_mode, const char* ip_name) { return l_figures[i_mode].at(ip_name).first().constData(); };
    auto l_milliseconds = [&](std::size_t i_mode) { return l_figures[i_mode].at("time").value(0).toDouble(); };
    std::printf("%d replies to a search holding %s results, on one link:\n", kFrames, l_text(0, "held"));
    std::printf("  plain, one file each (baseline),           %5s bytes a frame: %9.2f ms, results added %s\n", l_text(0, "frame"),
                l_milliseconds(0), l_text(0, "added"));
    std::printf("  one file and a ceiling's %zu KiB of zeros, %5s bytes a frame: %9.2f ms, results added %s\n", kCeiling / 1024,
                l_text(1, "frame"), l_milliseconds(1), l_text(1, "added"));
    std::printf("  one file and 9 MiB of zeros,               %5s bytes a frame: %9.2f ms, results added %s\n", l_text(2, "frame"),
                l_milliseconds(2), l_text(2, "added"));
    std::printf("  ratio a ceiling of zeros / plain: %.2f (goal <= 2); 9 MiB of zeros / plain: %.2f\n", l_milliseconds(1) / l_milliseconds(0),
                l_milliseconds(2) / l_milliseconds(0));
    return 0;
}
