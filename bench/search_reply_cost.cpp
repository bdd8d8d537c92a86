// What search replies from hostile peers cost the messenger, each reply sent over
// loopback on a messaging link and followed on the same link by a tiny folder
// request (code 36), whose signal says the reply before it has been handled.
//
//   names     40 replies to one search, each from a new link under a new name, each
//             1,000 files all named "a.mp3" in 1,000 folders: the time to handle
//             the 40th over the 1st (goal: at most 2).
//   searches  one name answering 40 searches, each reply 1,000 files named "a.mp3"
//             in folders of their own: the 40th over the 1st (goal: at most 2).
//   memory    peak resident growth of 300 names each sending 1,000 results to one
//             search, beside that of one plain reply of 200 records (as many as an
//             honest client sends).
//
// The timed series raise the bound on results held per search, so that it does not
// hide the cost of the replies it would otherwise refuse; each figure is the best
// of a few rounds. The memory figures keep every bound as the client has it. Each
// part runs in a fresh process of this program, so that none inherits the heap of
// another.

#include "BenchSupport.h"
#include "PeerBench.h"

#include "peer/PeerCodec.h"
#include "tests/support/PeerScene.h"

#include <QCoreApplication>

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace BenchSupport;
using namespace PeerBench;

namespace
{
    constexpr int kReplies = 40;
    constexpr int kFiles = 1000;
    constexpr int kRounds = 5;
    constexpr int kFloodNames = 300;
    constexpr int kPlainRecords = 200;

    // ---- messages ------------------------------------------------------------------

    // A compressed search reply (code 9) of i_user to the search i_token.
    QByteArray ReplyFrame(const std::string& i_user, unsigned int i_token, const std::vector<std::string>& i_paths)
    {
        MemStream l_plain;
        l_plain.Write(i_user);
        l_plain.Write(i_token);
        l_plain.Write(static_cast<unsigned int>(i_paths.size()));
        for (std::size_t l_index = 0; l_index < i_paths.size(); ++l_index)
        {
            FileInfo l_file;
            l_file.m_name = i_paths[l_index];
            l_file.m_fileSize = 4000000 + static_cast<long long>(l_index);
            l_file.m_attributeMap.m_extension = "mp3";
            l_file.m_attributeMap.m_map = {{0, 192}, {2, 0}};
            l_plain.Write(l_file);
        }
        l_plain.Write(true);
        l_plain.Write(120);
        l_plain.Write(0);
        l_plain.Write(0u);
        std::vector<Bytef> l_compressed(std::size_t(l_plain.GetWriteIndex()) * 2 + 12);
        uLongf l_length = static_cast<uLongf>(l_compressed.size());
        compress2(l_compressed.data(), &l_length, reinterpret_cast<const Bytef*>(l_plain.GetBuffer()), uLong(l_plain.GetWriteIndex()), 9);
        MemStream l_body;
        l_body.Write(static_cast<unsigned int>(PeerCodec::PM_FILE_SEARCH_RESULT));
        l_body.WriteBuffer(l_compressed.data(), l_length);
        return Frame(Bytes(l_body));
    }

    std::vector<std::string> Paths(const std::function<std::string(int)>& i_path, int i_count)
    {
        std::vector<std::string> l_paths;
        for (int l_index = 0; l_index < i_count; ++l_index)
            l_paths.push_back(i_path(l_index));
        return l_paths;
    }

    std::string Numbered(const char* ip_format, int i_first, int i_second = 0)
    {
        char l_text[128];
        std::snprintf(l_text, sizeof l_text, ip_format, i_first, i_second);
        return l_text;
    }

    // ---- searches -------------------------------------------------------------------

    // Forgets the searches and everything held for them, as closing their tabs does.
    void CloseSearches()
    {
        for (Item* lp_request : d.GetType("search_request")->GetItems())
            ItemPtr(lp_request).GetItems("search_results").Remove();
        d.GetType("search_request")->GetItems().Remove();
        d.RemoveDisconnectedItems();
    }

    // ---- the measured processes ----------------------------------------------------

    // One timed series per round, each reply i handled in o_best[i] milliseconds at
    // best. i_reply gives the link and the frame of reply i of a round.
    using Series = std::function<double(Scene& io_scene, int i_round, int i_reply)>;

    int MeasureSeries(const Series& i_series)
    {
        Scene l_scene;
        PeerMessengerProbe::SetMaximumResultsPerSearch(l_scene.Messenger(), std::size_t(kReplies) * kFiles * 2);
        std::vector<double> l_best(kReplies, -1);
        for (int l_round = 0; l_round < kRounds; ++l_round)
        {
            // A reply of other names and files first, so that the first timed one
            // pays nothing that every later one would not.
            d.GetType("search_request")->NewItem(9999u);
            const int l_warm = l_scene.Link(Numbered("warm%d", l_round));
            if (l_warm < 0
                || l_scene.Handle(l_warm, ReplyFrame(Numbered("warm%d", l_round), 9999u,
                                                     Paths([](int i_index) { return Numbered("Warm\\%04d\\w.mp3", i_index); }, kFiles)))
                       < 0)
                return 1;
            for (int l_reply = 0; l_reply < kReplies; ++l_reply)
            {
                const double l_elapsed = i_series(l_scene, l_round, l_reply);
                if (l_elapsed < 0)
                    return 1;
                l_best[std::size_t(l_reply)] = l_round == 0 ? l_elapsed : std::min(l_best[std::size_t(l_reply)], l_elapsed);
            }
            CloseSearches();
            if (!l_scene.CloseLinks())
                return 1;
        }
        std::printf("times");
        for (double l_time : l_best)
            std::printf(" %.3f", l_time);
        std::printf("\nheld %zu\n", d.GetType("search_result")->GetItemCount());
        return 0;
    }

    // 40 names, one search, the same 1,000 folders each with an "a.mp3".
    int MeasureNames()
    {
        const std::vector<std::string> l_paths = Paths([](int i_index) { return Numbered("Music\\Album %04d\\a.mp3", i_index); }, kFiles);
        return MeasureSeries([&](Scene& io_scene, int i_round, int i_reply) -> double {
            if (i_reply == 0)
                d.GetType("search_request")->NewItem(1u);
            const std::string l_name = Numbered("name%d_%02d", i_round, i_reply);
            const int l_fd = io_scene.Link(l_name);
            return l_fd < 0 ? -1 : io_scene.Handle(l_fd, ReplyFrame(l_name, 1u, l_paths));
        });
    }

    // One name, 40 searches, each reply 1,000 folders of its own with an "a.mp3".
    int MeasureSearches()
    {
        int l_fd = -1;
        return MeasureSeries([&](Scene& io_scene, int i_round, int i_reply) -> double {
            const std::string l_name = Numbered("solo%d", i_round);
            if (i_reply == 0)
                l_fd = io_scene.Link(l_name);
            const unsigned int l_token = 1u + unsigned(i_reply);
            d.GetType("search_request")->NewItem(l_token);
            const std::vector<std::string> l_paths = Paths(
                [&](int i_index) { return Numbered("Search %02d\\Album %04d\\a.mp3", i_reply, i_index); }, kFiles);
            return l_fd < 0 ? -1 : io_scene.Handle(l_fd, ReplyFrame(l_name, l_token, l_paths));
        });
    }

    // i_names names each send one reply of i_files files of their own to one
    // search, under the client's own bounds; prints the peak resident growth.
    int MeasureMemory(int i_names, int i_files)
    {
        Scene l_scene;
        d.GetType("search_request")->NewItem(1u);
        std::vector<QByteArray> l_frames;
        for (int l_name = 0; l_name < i_names; ++l_name)
            l_frames.push_back(ReplyFrame(Numbered("flood%03d", l_name), 1u,
                                          Paths([&](int i_index) { return Numbered("User %03d\\Album\\%04d.mp3", l_name, i_index); }, i_files)));
        const long long l_start = ResetPeak();
        for (int l_name = 0; l_name < i_names; ++l_name)
        {
            const int l_fd = l_scene.Link(Numbered("flood%03d", l_name));
            if (l_fd < 0 || l_scene.Handle(l_fd, l_frames[std::size_t(l_name)]) < 0 || !l_scene.CloseLinks())
                return 1;
        }
        std::printf("peak %lld\nheld %zu\n", StatusBytes("VmHWM") - l_start, d.GetType("search_result")->GetItemCount());
        return 0;
    }

    // ---- the run -------------------------------------------------------------------

    bool PrintSeries(const char* ip_title, const QString& i_mode)
    {
        const auto l_figures = RunChild({i_mode});
        if (l_figures.count("times") == 0 || l_figures.at("times").size() != kReplies)
            return false;
        const QList<QByteArray>& l_times = l_figures.at("times");
        const double l_first = l_times.first().toDouble();
        const double l_last = l_times.last().toDouble();
        std::printf("%s\n", ip_title);
        std::printf("  reply 1: %8.1f ms   reply 10: %8.1f ms   reply 20: %8.1f ms   reply %d: %8.1f ms\n", l_first,
                    l_times.at(9).toDouble(), l_times.at(19).toDouble(), kReplies, l_last);
        std::printf("  reply %d over reply 1: ratio %6.2f (goal <= 2)\n", kReplies, l_last / l_first);
        return true;
    }
}

int main(int argc, char** argv)
{
    QCoreApplication l_application(argc, argv);
    if (argc == 2 && std::strcmp(argv[1], "--names") == 0)
        return MeasureNames();
    if (argc == 2 && std::strcmp(argv[1], "--searches") == 0)
        return MeasureSearches();
    if (argc == 2 && std::strcmp(argv[1], "--flood") == 0)
        return MeasureMemory(kFloodNames, kFiles);
    if (argc == 2 && std::strcmp(argv[1], "--plain") == 0)
        return MeasureMemory(1, kPlainRecords);

    if (!PrintSeries("40 names, each 1,000 files named a.mp3, to one search:", "--names")
        || !PrintSeries("one name answering 40 searches, each 1,000 files named a.mp3:", "--searches"))
        return 1;
    const auto l_flood = RunChild({"--flood"});
    const auto l_plain = RunChild({"--plain"});
    if (l_flood.count("peak") == 0 || l_plain.count("peak") == 0)
        return 1;
    const long long l_floodPeak = l_flood.at("peak").value(0).toLongLong();
    const long long l_plainPeak = l_plain.at("peak").value(0).toLongLong();
    std::printf("%d names x %d results to one search, peak resident growth: %8.1f MiB (%s results held)\n", kFloodNames, kFiles,
                MiB(l_floodPeak), l_flood.at("held").value(0).constData());
    std::printf("  baseline, one plain reply of %d records:             %8.1f MiB, ratio %7.1f\n", kPlainRecords, MiB(l_plainPeak),
                double(l_floodPeak) / double(std::max(l_plainPeak, 1LL)));
    return 0;
}
