// What replies to a search that already holds all it may cost the window's thread.
// The search is filled first, by 25 names each sending 1,000 files of their own.
// Then one more peer sends 400 frames on one link, each a reply to that search
// whose plain body is its head, one file and zeros up to the ceiling on plain reply
// bodies, and then a small message that shows when all of them have been dealt
// with. The baseline, measured the same way in the same run: 400 plain replies of
// that one file to the same full search. Printed: the time from the first byte sent
// until the small message has come, for each, and their ratio (goal: at most 2);
// and the same for frames of 9 MiB of zeros, whatever the ceiling. Each figure is
// the best of a few rounds in each of a few fresh processes of this program.
//
//   search_reply_full

#include "BenchSupport.h"
#include "PeerBench.h"

#include "data/Log.h"
#include "peer/PeerCodec.h"
#include "tests/support/PeerScene.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <sys/socket.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>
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
    constexpr int kFillers = 25;
    constexpr int kFillerFiles = 1000;
    constexpr int kFrames = 400;
    constexpr std::size_t kCeiling = PeerMessenger::MAXIMUM_SEARCH_REPLY_SIZE;
    constexpr std::size_t kNineMiB = 9u * 1024u * 1024u;
    constexpr int kRounds = 5;
    constexpr int kRuns = 3;

    // The plain body of a reply of i_user to our search up to the end of its files.
    MemStream ReplyHead(const std::string& i_user, const std::vector<FileInfo>& i_files)
    {
        MemStream l_plain;
        l_plain.Write(i_user);
        l_plain.Write(kSearch);
        l_plain.Write(static_cast<unsigned int>(i_files.size()));
        for (const FileInfo& l_file : i_files)
            l_plain.Write(l_file);
        return l_plain;
    }

    // A reply as a sound sender makes it.
    QByteArray PlainReply(const std::string& i_user, const std::vector<FileInfo>& i_files)
    {
        MemStream l_plain = ReplyHead(i_user, i_files);
        return Frame(FinishSearchReply(l_plain));
    }

    // The head and files of a reply, then i_zeros zero bytes, deflated a piece at a
    // time as a sender would stream it.
    QByteArray ZeroTailedReply(const std::string& i_user, const std::vector<FileInfo>& i_files, std::size_t i_zeros)
    {
        MemStream l_head = ReplyHead(i_user, i_files);
        static const Bytef s_zeros[1 << 16] = {};
        QByteArray l_body;
        PutUInt32(l_body, PeerCodec::PM_FILE_SEARCH_RESULT);
        z_stream l_stream{};
        deflateInit(&l_stream, 9);
        Bytef l_chunk[1 << 16];
        auto l_deflate = [&](const Bytef* ip_in, std::size_t i_length, int i_flush) {
            l_stream.next_in = const_cast<Bytef*>(ip_in);
            l_stream.avail_in = uInt(i_length);
            do
            {
                l_stream.next_out = l_chunk;
                l_stream.avail_out = sizeof l_chunk;
                deflate(&l_stream, i_flush);
                l_body.append(reinterpret_cast<const char*>(l_chunk), qsizetype(sizeof l_chunk - l_stream.avail_out));
            } while (l_stream.avail_out == 0);
        };
        l_deflate(reinterpret_cast<const Bytef*>(l_head.GetBuffer()), std::size_t(l_head.GetWriteIndex()), Z_NO_FLUSH);
        for (std::size_t l_left = i_zeros; l_left > 0;)
        {
            const std::size_t l_take = std::min(l_left, sizeof s_zeros);
            l_left -= l_take;
            l_deflate(s_zeros, l_take, l_left == 0 ? Z_FINISH : Z_NO_FLUSH);
        }
        deflateEnd(&l_stream);
        return Frame(l_body);
    }

    bool RunUntil(const std::function<bool()>& i_done)
    {
        return BenchSupport::RunUntil(i_done, 600000, QEventLoop::AllEvents, 10);
    }

    // A messaging link to the engine under i_name; -1 when it failed.
    int Link(quint16 i_port, const std::string& i_name)
    {
        const std::size_t l_before = d.GetType("peer_socket")->GetItemCount();
        const int l_fd = OpenMessagingLink(i_port, i_name);
        if (l_fd >= 0 && !RunUntil([&] { return d.GetType("peer_socket")->GetItemCount() == l_before + 1; }))
        {
            ::close(l_fd);
            return -1;
        }
        return l_fd;
    }

    // Fills the search, then sends the 400 frames and the mark on a new link: plain
    // replies when i_zeros is 0, else replies that go on with that many zeros; prints
    // the milliseconds until the mark has come.
    int Measure(std::size_t i_zeros)
    {
        QTemporaryDir l_scratch;
        SetLogFolder(l_scratch.path() + "/absent");
        PeerScene::Engine l_engine;
        const quint16 l_port = l_engine.Start("bench");
        d.GetType("search_request")->NewItem(kSearch);
        int l_marks = 0;
        QObject::connect(l_engine.mp_messenger.get(), &PeerMessenger::SharedFilesInFolderRequested, [&l_marks] { ++l_marks; });

        std::vector<int> l_links;
        for (int l_filler = 0; l_filler < kFillers; ++l_filler)
        {
            const std::string l_name = "filler" + std::to_string(l_filler);
            std::vector<FileInfo> l_files;
            for (int l_index = 0; l_index < kFillerFiles; ++l_index)
                l_files.push_back(MakeFile(unsigned(l_index), l_name + "\\" + FolderName(unsigned(l_index % 7)) + "\\"));
            const int l_fd = Link(l_port, l_name);
            if (l_fd < 0 || !SendAll(l_fd, PlainReply(l_name, l_files) + MarkFrame())
                || !RunUntil([&] { return l_marks == l_filler + 1; }))
                return 1;
            l_links.push_back(l_fd);
        }
        const std::size_t l_held = d.GetType("search_result")->GetItemCount();

        // Each round on a link of its own, under the same name.
        const std::vector<FileInfo> l_one{MakeFile(0, "Late\\")};
        const QByteArray l_frame = i_zeros != 0 ? ZeroTailedReply("late", l_one, i_zeros) : PlainReply("late", l_one);
        QByteArray l_frames;
        for (int l_index = 0; l_index < kFrames; ++l_index)
            l_frames += l_frame;
        l_frames += MarkFrame();
        double l_best = -1;
        for (int l_round = 0; l_round < kRounds; ++l_round)
        {
            const int l_fd = Link(l_port, "late");
            if (l_fd < 0)
                return 1;
            const int l_marksBefore = l_marks;
            const Clock::time_point l_start = Clock::now();
            std::thread l_sender([&] { SendAll(l_fd, l_frames); });
            const bool l_finished = RunUntil([&] { return l_marks == l_marksBefore + 1; });
            const double l_milliseconds = Milliseconds(l_start);
            ::shutdown(l_fd, SHUT_RDWR);
            l_sender.join();
            ::close(l_fd);
            if (!l_finished || !RunUntil([] { return d.GetType("peer_socket")->GetItemCount() == std::size_t(kFillers); }))
                return 1;
            l_best = l_round == 0 ? l_milliseconds : std::min(l_best, l_milliseconds);
        }
        for (int l_link : l_links)
            ::close(l_link);
        std::printf("time %.3f\nheld %zu\nadded %zu\nframe %lld\n", l_best, l_held,
                    d.GetType("search_result")->GetItemCount() - l_held, static_cast<long long>(l_frame.size()));
        return 0;
    }

    struct Figures
    {
        double m_milliseconds = -1;
        QByteArray m_held;
        QByteArray m_added;
        QByteArray m_frame;
    };

    // The shortest time of a few fresh processes.
    bool Best(const QString& i_mode, Figures& o_figures)
    {
        for (int l_run = 0; l_run < kRuns; ++l_run)
        {
            const auto l_figures = RunChild(QStringList{i_mode});
            if (l_figures.count("time") == 0 || l_figures.count("held") == 0 || l_figures.count("added") == 0
                || l_figures.count("frame") == 0)
                return false;
            const double l_time = l_figures.at("time").value(0).toDouble();
            o_figures.m_milliseconds = l_run == 0 ? l_time : std::min(o_figures.m_milliseconds, l_time);
            o_figures.m_held = l_figures.at("held").value(0);
            o_figures.m_added = l_figures.at("added").value(0);
            o_figures.m_frame = l_figures.at("frame").value(0);
        }
        return true;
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

    Figures l_plain;
    Figures l_ceiling;
    Figures l_nine;
    if (!Best("--plain", l_plain) || !Best("--ceiling", l_ceiling) || !Best("--nine", l_nine))
        return 1;
    std::printf("%d replies to a search holding %s results, on one link:\n", kFrames, l_plain.m_held.constData());
    std::printf("  plain, one file each (baseline),          %5s bytes a frame: %9.2f ms, results added %s\n",
                l_plain.m_frame.constData(), l_plain.m_milliseconds, l_plain.m_added.constData());
    std::printf("  one file and zeros to the ceiling (%zu KiB), %5s bytes a frame: %9.2f ms, results added %s\n", kCeiling / 1024,
                l_ceiling.m_frame.constData(), l_ceiling.m_milliseconds, l_ceiling.m_added.constData());
    std::printf("  one file and 9 MiB of zeros,              %5s bytes a frame: %9.2f ms, results added %s\n",
                l_nine.m_frame.constData(), l_nine.m_milliseconds, l_nine.m_added.constData());
    std::printf("  ratio zeros to the ceiling / plain: %.2f (goal <= 2); 9 MiB of zeros / plain: %.2f\n",
                l_ceiling.m_milliseconds / l_plain.m_milliseconds, l_nine.m_milliseconds / l_plain.m_milliseconds);
    return 0;
}
