// File bytes over loopback, N MiB (default 1,024), both directions.
// Download side: a sender thread pushes the bytes into a TCP connection;
// DownloadThread receives them in its 8 KiB chunks into a partial file, with one
// progress signal per chunk delivered to the GUI thread. The baseline receives the
// same bytes from the same sender with a plain blocking loop of 8 KiB reads and
// file writes.
// Upload side: UploadThread sends a file of that size, request number first, from
// the offset a receiver thread answers with; the baseline sends the same file to the
// same receiver with a plain loop of 8 KiB file reads and socket writes.
// Both are measured in the same run; it prints bytes/s and the ratio (worker ÷
// baseline) of each side.

#include "BenchSupport.h"

#include "transfers/DownloadThread.h"
#include "transfers/UploadThread.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <thread>
#include <vector>

namespace
{
    // Connects to 127.0.0.1:i_port and writes i_size bytes of a fixed pattern.
    void Send(quint16 i_port, qint64 i_size)
    {
        const int l_socket = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in l_address{};
        l_address.sin_family = AF_INET;
        l_address.sin_port = htons(i_port);
        l_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(l_socket, reinterpret_cast<sockaddr*>(&l_address), sizeof l_address) != 0)
        {
            ::close(l_socket);
            return;
        }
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

    // Accepts the sender's connection; the sender runs until it has written all.
    QTcpSocket* Accept(QTcpServer& io_server, std::thread& o_sender, qint64 i_size)
    {
        o_sender = std::thread(Send, io_server.serverPort(), i_size);
        if (!io_server.waitForNewConnection(10000))
            return nullptr;
        return io_server.nextPendingConnection();
    }

    // Connects to 127.0.0.1:i_port, reads the 4-byte request number, answers with
    // offset 0 and reads i_size bytes; closes then. o_received counts what came.
    void Receive(quint16 i_port, qint64 i_size, qint64* op_received)
    {
        const int l_socket = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in l_address{};
        l_address.sin_family = AF_INET;
        l_address.sin_port = htons(i_port);
        l_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        *op_received = 0;
        if (::connect(l_socket, reinterpret_cast<sockaddr*>(&l_address), sizeof l_address) != 0)
        {
            ::close(l_socket);
            return;
        }
        std::vector<char> l_buffer(65536);
        qint64 l_header = 0;
        while (l_header < 4)
        {
            const ssize_t l_read = ::recv(l_socket, l_buffer.data(), std::size_t(4 - l_header), 0);
            if (l_read <= 0)
                break;
            l_header += l_read;
        }
        const qint64 l_offset = 0;
        ::send(l_socket, &l_offset, sizeof l_offset, 0);
        while (*op_received < i_size)
        {
            const ssize_t l_read = ::recv(l_socket, l_buffer.data(), l_buffer.size(), 0);
            if (l_read <= 0)
                break;
            *op_received += l_read;
        }
        ::close(l_socket);
    }

    QTcpSocket* AcceptReceiver(QTcpServer& io_server, std::thread& o_receiver, qint64 i_size, qint64* op_received)
    {
        o_receiver = std::thread(Receive, io_server.serverPort(), i_size, op_received);
        if (!io_server.waitForNewConnection(10000))
            return nullptr;
        return io_server.nextPendingConnection();
    }

    double UploadBaseline(QTcpServer& io_server, const QString& i_path, qint64 i_size)
    {
        std::thread l_receiver;
        qint64 l_received = 0;
        QFile l_file(i_path);
        l_file.open(QIODevice::ReadOnly);
        const BenchSupport::Clock::time_point l_start = BenchSupport::Clock::now();
        QTcpSocket* lp_socket = AcceptReceiver(io_server, l_receiver, i_size, &l_received);
        bool l_ok = lp_socket != nullptr;
        if (l_ok)
        {
            const quint32 l_req = 1;
            lp_socket->write(reinterpret_cast<const char*>(&l_req), 4);
            while (l_ok && lp_socket->bytesAvailable() < 8)
                l_ok = lp_socket->waitForReadyRead(30000);
            lp_socket->read(8);
        }
        std::vector<char> l_buffer(8192);
        qint64 l_done = 0;
        while (l_ok && l_done < i_size)
        {
            const qint64 l_chunk = std::min<qint64>(8192, i_size - l_done);
            l_ok = l_file.read(l_buffer.data(), l_chunk) == l_chunk && lp_socket->write(l_buffer.data(), l_chunk) == l_chunk;
            while (l_ok && lp_socket->bytesToWrite() > 0)
                l_ok = lp_socket->waitForBytesWritten(30000);
            l_done += l_chunk;
        }
        if (lp_socket != nullptr)
            lp_socket->waitForDisconnected(30000);
        const double l_seconds = BenchSupport::Milliseconds(l_start) / 1000;
        l_receiver.join();
        delete lp_socket;
        return l_ok && l_received == i_size ? double(i_size) / l_seconds : -1;
    }

    double UploadWorker(QTcpServer& io_server, const QString& i_path, qint64 i_size)
    {
        std::thread l_receiver;
        qint64 l_received = 0;
        QFile l_file(i_path);
        l_file.open(QIODevice::ReadOnly);
        const BenchSupport::Clock::time_point l_start = BenchSupport::Clock::now();
        QTcpSocket* lp_socket = AcceptReceiver(io_server, l_receiver, i_size, &l_received);
        if (lp_socket == nullptr)
            return -1;
        lp_socket->setParent(nullptr);
        UploadThread l_worker(lp_socket, &l_file, 1, nullptr);
        lp_socket->moveToThread(&l_worker);
        qint64 l_reported = 0;
        bool l_complete = false;
        QEventLoop l_loop;
        QObject::connect(&l_worker, &UploadThread::UploadProgress, &l_loop, [&](qint64 i_offset, int) { l_reported = i_offset; });
        QObject::connect(&l_worker, &UploadThread::UploadComplete, &l_loop, [&] {
            l_complete = true;
            l_loop.quit();
        });
        QObject::connect(&l_worker, &UploadThread::UploadError, &l_loop, &QEventLoop::quit);
        l_worker.start();
        l_loop.exec();
        l_worker.wait();
        const double l_seconds = BenchSupport::Milliseconds(l_start) / 1000;
        l_receiver.join();
        delete lp_socket;
        return l_complete && l_reported == i_size && l_received == i_size ? double(i_size) / l_seconds : -1;
    }

    double Baseline(QTcpServer& io_server, const QString& i_path, qint64 i_size)
    {
        std::thread l_sender;
        QFile l_file(i_path);
        l_file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        const BenchSupport::Clock::time_point l_start = BenchSupport::Clock::now();
        QTcpSocket* lp_socket = Accept(io_server, l_sender, i_size);
        std::vector<char> l_buffer(8192);
        qint64 l_done = 0;
        bool l_ok = lp_socket != nullptr;
        while (l_ok && l_done < i_size)
        {
            const qint64 l_chunk = std::min<qint64>(8192, i_size - l_done);
            qint64 l_filled = 0;
            while (l_ok && l_filled < l_chunk)
            {
                const qint64 l_read = lp_socket->read(l_buffer.data() + l_filled, l_chunk - l_filled);
                l_ok = l_read >= 0;
                l_filled += std::max<qint64>(l_read, 0);
                if (l_ok && l_filled < l_chunk && lp_socket->bytesAvailable() == 0)
                    l_ok = lp_socket->waitForReadyRead(30000);
            }
            l_ok = l_ok && l_file.write(l_buffer.data(), l_chunk) == l_chunk;
            l_done += l_chunk;
        }
        if (lp_socket != nullptr)
            lp_socket->close();
        l_file.close();
        const double l_seconds = BenchSupport::Milliseconds(l_start) / 1000;
        l_sender.join();
        delete lp_socket;
        return l_ok ? double(i_size) / l_seconds : -1;
    }

    double Worker(QTcpServer& io_server, const QString& i_path, qint64 i_size)
    {
        std::thread l_sender;
        QFile l_file(i_path);
        l_file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        const BenchSupport::Clock::time_point l_start = BenchSupport::Clock::now();
        QTcpSocket* lp_socket = Accept(io_server, l_sender, i_size);
        if (lp_socket == nullptr)
            return -1;
        lp_socket->setParent(nullptr);
        DownloadThread l_worker(lp_socket, &l_file, i_size, 0);
        lp_socket->moveToThread(&l_worker);
        qint64 l_reported = 0;
        bool l_complete = false;
        QEventLoop l_loop;
        QObject::connect(&l_worker, &DownloadThread::DownloadProgress, &l_loop, [&](qint64 i_offset, int) { l_reported = i_offset; });
        QObject::connect(&l_worker, &DownloadThread::DownloadComplete, &l_loop, [&] {
            l_complete = true;
            l_loop.quit();
        });
        QObject::connect(&l_worker, &DownloadThread::DownloadError, &l_loop, &QEventLoop::quit);
        l_worker.start();
        l_loop.exec();
        l_worker.wait();
        const double l_seconds = BenchSupport::Milliseconds(l_start) / 1000;
        l_sender.join();
        delete lp_socket;
        return l_complete && l_reported == i_size ? double(i_size) / l_seconds : -1;
    }
}

int main(int argc, char* argv[])
{
    QCoreApplication l_application(argc, argv);
    std::size_t l_mebibytes = 0;
    if (!BenchSupport::CountArgument(argc, argv, 1024, 1, l_mebibytes))
        return 2;
    const qint64 l_size = qint64(l_mebibytes) * 1024 * 1024;
    QTemporaryDir l_folder;
    QTcpServer l_server;
    if (!l_server.listen(QHostAddress::LocalHost, 0))
        return 1;

    double l_raw = -1;
    double l_worker = -1;
    for (int l_round = 0; l_round < 2; ++l_round)
    {
        l_raw = std::max(l_raw, Baseline(l_server, l_folder.path() + "/raw", l_size));
        QFile::remove(l_folder.path() + "/raw");
        l_worker = std::max(l_worker, Worker(l_server, l_folder.path() + "/worker", l_size));
        QFile::remove(l_folder.path() + "/worker");
    }
    // The upload side sends a file of the same size.
    const QString l_source = l_folder.path() + "/source";
    {
        QFile l_file(l_source);
        l_file.open(QIODevice::WriteOnly);
        QByteArray l_block(1024 * 1024, 'x');
        for (std::size_t l_index = 0; l_index < l_mebibytes; ++l_index)
            l_file.write(l_block);
    }
    double l_rawUpload = -1;
    double l_workerUpload = -1;
    for (int l_round = 0; l_round < 2; ++l_round)
    {
        l_rawUpload = std::max(l_rawUpload, UploadBaseline(l_server, l_source, l_size));
        l_workerUpload = std::max(l_workerUpload, UploadWorker(l_server, l_source, l_size));
    }
    if (l_raw <= 0 || l_worker <= 0 || l_rawUpload <= 0 || l_workerUpload <= 0)
    {
        std::fprintf(stderr, "transfer_loopback: a transfer failed\n");
        return 1;
    }
    std::printf("download of %zu MiB: DownloadThread %.0f bytes/s, raw loop %.0f bytes/s, ratio %.3f\n", l_mebibytes, l_worker,
                l_raw, l_worker / l_raw);
    std::printf("upload of %zu MiB: UploadThread %.0f bytes/s, raw loop %.0f bytes/s, ratio %.3f\n", l_mebibytes, l_workerUpload,
                l_rawUpload, l_workerUpload / l_rawUpload);
    return 0;
}
