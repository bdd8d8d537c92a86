#pragma once

// What the benchmarks of peer messaging share: the bytes of a built message, search
// replies sound and deflated from zeros, the small folder request that marks the
// end of what a link sent before it, a plain blocking socket that opens a messaging
// link to an engine under any name, and an engine on loopback with such peers.

#include "BenchSupport.h"

#include "data/FileInfo.h"
#include "data/Log.h"
#include "data/MemStream.h"
#include "peer/Compression.h"
#include "peer/PeerCodec.h"
#include "tests/support/PeerScene.h"

#include <QByteArray>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

namespace PeerBench
{
    inline QByteArray Bytes(const MemStream& i_stream)
    {
        return QByteArray(i_stream.GetBuffer(), qsizetype(i_stream.GetWriteIndex()));
    }

    // Spins the event loop until i_done holds; false when that took over ten minutes.
    inline bool RunUntil(const std::function<bool()>& i_done)
    {
        return BenchSupport::RunUntil(i_done, 600000, QEventLoop::AllEvents, 10);
    }

    // ---- messages -------------------------------------------------------------------

    // A folder request (code 36): its signal says that everything the link sent
    // before it has been handled.
    inline QByteArray MarkFrame()
    {
        MemStream l_body;
        l_body.Write(static_cast<unsigned int>(PeerCodec::PM_GET_SHARED_FILES_IN_FOLDER));
        l_body.Write(1u);
        l_body.Write(std::string("mark"));
        return BenchSupport::Frame(Bytes(l_body));
    }

    // An upload failure (code 46): a small message whose signal says that the link
    // got past everything it sent before it.
    inline QByteArray DoneFrame()
    {
        MemStream l_body;
        l_body.Write(static_cast<unsigned int>(PeerCodec::PM_UPLOAD_FAILED));
        l_body.Write(std::string("done"));
        return BenchSupport::Frame(Bytes(l_body));
    }

    // The plain body of a reply of i_user to the search i_token up to the end of its
    // files.
    inline MemStream SearchReplyHead(const std::string& i_user, unsigned int i_token, const std::vector<FileInfo>& i_files)
    {
        MemStream l_plain;
        l_plain.Write(i_user);
        l_plain.Write(i_token);
        l_plain.Write(static_cast<unsigned int>(i_files.size()));
        for (const FileInfo& l_file : i_files)
            l_plain.Write(l_file);
        return l_plain;
    }

    // The end of a search reply whose head and files io_plain holds, as a sound
    // sender writes it (free slot, speed, queue and an empty table), compressed
    // behind its code.
    inline QByteArray FinishSearchReply(MemStream& io_plain)
    {
        io_plain.Write(static_cast<unsigned char>(1));
        io_plain.Write(0);
        io_plain.Write(0u);
        io_plain.Write(0u);
        MemStream l_message;
        l_message.Write(static_cast<unsigned int>(PeerCodec::PM_FILE_SEARCH_RESULT));
        CompressBody(io_plain, l_message);
        return Bytes(l_message);
    }

    // A search reply from i_user to the search i_token with i_records of the made-up
    // files in seven folders.
    inline QByteArray PlainSearchReply(const std::string& i_user, unsigned int i_token, int i_records)
    {
        std::vector<FileInfo> l_files;
        for (int l_index = 0; l_index < i_records; ++l_index)
            l_files.push_back(BenchSupport::MakeFile(static_cast<unsigned int>(l_index),
                                                     BenchSupport::FolderName(static_cast<unsigned int>(l_index % 7)) + "\\"));
        MemStream l_plain = SearchReplyHead(i_user, i_token, l_files);
        return FinishSearchReply(l_plain);
    }

    // A search reply (code 9) whose plain body is i_head and then i_zeros zero bytes,
    // deflated a piece of 64 KiB at a time as a sender would stream it.
    inline QByteArray ZeroTailedSearchReply(const MemStream& i_head, std::size_t i_zeros)
    {
        static const Bytef s_zeros[1 << 16] = {};
        QByteArray l_message;
        BenchSupport::PutUInt32(l_message, PeerCodec::PM_FILE_SEARCH_RESULT);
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
                l_message.append(reinterpret_cast<const char*>(l_chunk), qsizetype(sizeof l_chunk - l_stream.avail_out));
            } while (l_stream.avail_out == 0);
        };
        l_deflate(reinterpret_cast<const Bytef*>(i_head.GetBuffer()), std::size_t(i_head.GetWriteIndex()),
                  i_zeros == 0 ? Z_FINISH : Z_NO_FLUSH);
        for (std::size_t l_left = i_zeros; l_left > 0;)
        {
            const std::size_t l_take = std::min(l_left, sizeof s_zeros);
            l_left -= l_take;
            l_deflate(s_zeros, l_take, l_left == 0 ? Z_FINISH : Z_NO_FLUSH);
        }
        deflateEnd(&l_stream);
        return l_message;
    }

    // ---- the engine and its peers ---------------------------------------------------

    // A blocking socket to the engine on 127.0.0.1:i_port, without send delay, that
    // has sent the first message of a messaging link as i_name; -1 when it failed.
    // The engine has the link once it has read that message.
    inline int OpenMessagingLink(quint16 i_port, const std::string& i_name)
    {
        const int l_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (l_fd < 0)
            return -1;
        sockaddr_in l_address{};
        l_address.sin_family = AF_INET;
        l_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        l_address.sin_port = htons(i_port);
        int l_one = 1;
        ::setsockopt(l_fd, IPPROTO_TCP, TCP_NODELAY, &l_one, sizeof l_one);
        if (::connect(l_fd, reinterpret_cast<sockaddr*>(&l_address), sizeof l_address) != 0
            || !BenchSupport::SendAll(l_fd, BenchSupport::Frame(Bytes(PeerCodec::PeerConnection(i_name, "P")))))
        {
            ::close(l_fd);
            return -1;
        }
        return l_fd;
    }

    // One engine listening on loopback, and peers that link to it under any name.
    class Scene
    {
    public:
        Scene()
        {
            SetLogFolder(m_scratch.path() + "/absent");
            m_port = m_engine.Start("bench");
            QObject::connect(m_engine.mp_messenger.get(), &PeerMessenger::SharedFilesInFolderRequested, [this] { ++m_marks; });
        }
        ~Scene()
        {
            for (int l_fd : m_links)
                ::close(l_fd);
        }

        PeerMessenger& Messenger() { return *m_engine.mp_messenger; }

        // A new messaging link under i_name; -1 when it could not be made.
        int Link(const std::string& i_name)
        {
            const std::size_t l_before = d.GetType("peer_socket")->GetItemCount();
            const int l_fd = OpenMessagingLink(m_port, i_name);
            if (l_fd < 0)
                return -1;
            if (!RunUntil([&] { return d.GetType("peer_socket")->GetItemCount() == l_before + 1; }))
            {
                ::close(l_fd);
                return -1;
            }
            m_links.push_back(l_fd);
            return l_fd;
        }

        // Sends the frame on the link and waits until the engine has handled it;
        // the milliseconds that took, or -1. The frame is written from this thread:
        // it must be far smaller than what the loopback socket buffers, so that the
        // write returns before the engine reads it.
        double Handle(int i_fd, const QByteArray& i_frame)
        {
            const int l_before = m_marks;
            BenchSupport::Clock::time_point l_start = BenchSupport::Clock::now();
            if (!BenchSupport::SendAll(i_fd, i_frame + MarkFrame()) || !RunUntil([&] { return m_marks == l_before + 1; }))
                return -1;
            return BenchSupport::Milliseconds(l_start);
        }

        // Like Handle, for frames of any size: they are written from a thread of
        // their own while the engine reads them.
        double Stream(int i_fd, const QByteArray& i_frames)
        {
            const int l_before = m_marks;
            return SendUntil(i_fd, i_frames + MarkFrame(), [&] { return m_marks == l_before + 1; });
        }

        // Writes i_bytes on the link from a thread of its own until i_done holds,
        // then shuts the link down; the milliseconds until i_done held, or -1.
        double SendUntil(int i_fd, const QByteArray& i_bytes, const std::function<bool()>& i_done)
        {
            const BenchSupport::Clock::time_point l_start = BenchSupport::Clock::now();
            std::thread l_sender([&] { BenchSupport::SendAll(i_fd, i_bytes); });
            const bool l_done = RunUntil(i_done);
            const double l_milliseconds = BenchSupport::Milliseconds(l_start);
            ::shutdown(i_fd, SHUT_RDWR);
            l_sender.join();
            return l_done ? l_milliseconds : -1;
        }

        // Closes one link and waits until the engine has let it go.
        bool CloseLink(int i_fd)
        {
            const std::size_t l_before = d.GetType("peer_socket")->GetItemCount();
            ::close(i_fd);
            m_links.erase(std::remove(m_links.begin(), m_links.end(), i_fd), m_links.end());
            return RunUntil([&] { return d.GetType("peer_socket")->GetItemCount() == l_before - 1; });
        }

        // Closes every link and waits until the engine has let them go.
        bool CloseLinks()
        {
            for (int l_fd : m_links)
                ::close(l_fd);
            m_links.clear();
            return RunUntil([] { return d.GetType("peer_socket")->GetItemCount() == 0; });
        }

    private:
        QTemporaryDir m_scratch;
        PeerScene::Engine m_engine;
        quint16 m_port = 0;
        int m_marks = 0;
        std::vector<int> m_links;
    };

    // What one reply cost, from its first byte sent until it was dealt with.
    struct ReplyCost
    {
        long long m_peak = -1; // resident growth, in bytes
        double m_milliseconds = -1;
        bool m_linkKept = false;
        int m_results = 0; // result signals
    };

    // Sends i_reply and DoneFrame on a fresh messaging link from "peer" to an engine
    // that runs the search i_search; the reply has been dealt with once that frame
    // has come or the link has gone. False when neither happened.
    inline bool MeasureReply(unsigned int i_search, const QByteArray& i_reply, ReplyCost& o_cost)
    {
        Scene l_scene;
        d.GetType("search_request")->NewItem(i_search);
        const QByteArray l_frames = i_reply + DoneFrame();
        bool l_done = false;
        int l_results = 0;
        QObject::connect(&l_scene.Messenger(), &PeerMessenger::UploadFailed, [&l_done] { l_done = true; });
        QObject::connect(&l_scene.Messenger(), &PeerMessenger::SearchResults, [&l_results] { ++l_results; });

        const int l_fd = l_scene.Link("peer");
        if (l_fd < 0)
            return false;
        const long long l_before = BenchSupport::ResetPeak();
        o_cost.m_milliseconds =
            l_scene.SendUntil(l_fd, l_frames, [&] { return l_done || d.GetType("peer_socket")->GetItemCount() == 0; });
        o_cost.m_peak = BenchSupport::StatusBytes("VmHWM") - l_before;
        o_cost.m_linkKept = l_done;
        o_cost.m_results = l_results;
        return o_cost.m_milliseconds >= 0;
    }
}
