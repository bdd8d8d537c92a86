#pragma once

// What the transfer benchmarks share: plain-socket peers on loopback threads (a
// sender of raw bytes, a downloader that answers offset 0 and one that goes on
// sending after it), and the run of one transfer worker to its end on an event loop
// that takes its progress signals.

#include <QEventLoop>
#include <QObject>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace TransferBench
{
    // A blocking socket connected to 127.0.0.1:i_port, or -1.
    inline int ConnectToLoopback(quint16 i_port)
    {
        const int l_socket = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in l_address{};
        l_address.sin_family = AF_INET;
        l_address.sin_port = htons(i_port);
        l_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(l_socket, reinterpret_cast<sockaddr*>(&l_address), sizeof l_address) != 0)
        {
            ::close(l_socket);
            return -1;
        }
        return l_socket;
    }

    // Writes i_size bytes of a fixed pattern, then waits for the other side to close.
    inline void Send(quint16 i_port, qint64 i_size)
    {
        const int l_socket = ConnectToLoopback(i_port);
        if (l_socket < 0)
            return;
        std::vector<char> l_block(65536);
        for (std::size_t l_index = 0; l_index < l_block.size(); ++l_index)
            l_block[l_index] = char(l_index * 131 + 7);
        qint64 l_left = i_size;
        while (l_left > 0)
        {
            const ssize_t l_sent = ::send(l_socket, l_block.data(), std::size_t(std::min<qint64>(l_left, qint64(l_block.size()))), 0);
            if (l_sent <= 0)
                break;
            l_left -= l_sent;
        }
        ::shutdown(l_socket, SHUT_WR);
        char l_byte;
        while (::recv(l_socket, &l_byte, 1, 0) > 0)
        {
        }
        ::close(l_socket);
    }

    // The downloading side's opening of a file link: reads the 4-byte request
    // number and answers offset 0. The socket, or -1.
    inline int OpenFileLinkAtStart(quint16 i_port)
    {
        const int l_socket = ConnectToLoopback(i_port);
        if (l_socket < 0)
            return -1;
        char l_header[4];
        qint64 l_have = 0;
        while (l_have < 4)
        {
            const ssize_t l_read = ::recv(l_socket, l_header + l_have, std::size_t(4 - l_have), 0);
            if (l_read <= 0)
                break;
            l_have += l_read;
        }
        const qint64 l_offset = 0;
        ::send(l_socket, &l_offset, sizeof l_offset, MSG_NOSIGNAL);
        return l_socket;
    }

    // The downloading side of a file link: reads the 4-byte request number,
    // answers offset 0 and counts what comes, until i_size bytes are in or the link
    // closes; closes then.
    inline void Receive(quint16 i_port, qint64 i_size, std::atomic<qint64>* op_received)
    {
        const int l_socket = OpenFileLinkAtStart(i_port);
        if (l_socket < 0)
            return;
        std::vector<char> l_buffer(65536);
        while (*op_received < i_size)
        {
            const ssize_t l_read = ::recv(l_socket, l_buffer.data(), l_buffer.size(), 0);
            if (l_read <= 0)
                break;
            *op_received += l_read;
        }
        ::close(l_socket);
    }

    // The downloading side of a file link that does not stop talking: reads the
    // request number, answers offset 0 and then, from a thread of its own, sends
    // i_flood more bytes while it reads the file. After the first mebibyte it stops
    // reading until the flood has gone out or has stood still for 300 ms, so that
    // the uploader waits on its writes with the whole flood offered to it. Once
    // i_size bytes are in, it shuts the link down, which also ends a flood the
    // uploader held back. With i_flood 0 it is a plain downloader.
    inline void ReceiveWhileFlooding(quint16 i_port, qint64 i_size, qint64 i_flood, std::atomic<qint64>* op_received)
    {
        const int l_socket = OpenFileLinkAtStart(i_port);
        if (l_socket < 0)
            return;

        std::atomic<qint64> l_flooded{0};
        std::atomic<bool> l_floodOver{false};
        std::thread l_flooder([&] {
            std::vector<char> l_block(65536, 'z');
            while (l_flooded < i_flood)
            {
                const ssize_t l_sent =
                    ::send(l_socket, l_block.data(), std::size_t(std::min<qint64>(i_flood - l_flooded, qint64(l_block.size()))), MSG_NOSIGNAL);
                if (l_sent <= 0)
                    break;
                l_flooded += l_sent;
            }
            l_floodOver = true;
        });

        std::vector<char> l_buffer(65536);
        bool l_paused = false;
        while (*op_received < i_size)
        {
            if (!l_paused && *op_received >= 1024 * 1024)
            {
                l_paused = true;
                qint64 l_seen = -1;
                while (!l_floodOver && l_flooded != l_seen)
                {
                    l_seen = l_flooded;
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                }
            }
            const ssize_t l_read = ::recv(l_socket, l_buffer.data(), l_buffer.size(), 0);
            if (l_read <= 0)
                break;
            *op_received += l_read;
        }
        ::shutdown(l_socket, SHUT_RDWR);
        l_flooder.join();
        ::close(l_socket);
    }

    // Starts the worker and runs an event loop until its end signal; o_reported is
    // the position of its last progress signal. True when it succeeded.
    template <typename Worker, typename Progress, typename Done, typename Failed>
    bool RunWorker(Worker& io_worker, Progress i_progress, Done i_done, Failed i_failed, qint64& o_reported)
    {
        bool l_complete = false;
        QEventLoop l_loop;
        QObject::connect(&io_worker, i_progress, &l_loop, [&o_reported](qint64 i_offset, int) { o_reported = i_offset; });
        QObject::connect(&io_worker, i_done, &l_loop, [&] {
            l_complete = true;
            l_loop.quit();
        });
        QObject::connect(&io_worker, i_failed, &l_loop, &QEventLoop::quit);
        io_worker.start();
        l_loop.exec();
        io_worker.wait();
        return l_complete;
    }
}
