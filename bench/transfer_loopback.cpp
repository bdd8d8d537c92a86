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
#include "TransferBench.h"

#include "transfers/DownloadThread.h"
#include "transfers/UploadThread.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

namespace
{
    // Accepts the sender's connection; the sender runs until it has written all.
    QTcpSocket* Accept(QTcpServer& io_server, std::thread& o_sender, qint64 i_size)
    {
        o_sender = std::thread(TransferBench::Send, io_server.serverPort(), i_size);
        if (!io_server.waitForNewConnection(10000))
            return nullptr;
        return io_server.nextPendingConnection();
    }

    QTcpSocket* AcceptReceiver(QTcpServer& io_server, std::thread& o_receiver, qint64 i_size, std::atomic<qint64>* op_received)
    {
        o_receiver = std::thread(TransferBench::Receive, io_server.serverPort(), i_size, op_received);
        if (!io_server.waitForNewConnection(10000))
            return nullptr;
        return io_server.nextPendingConnection();
    }

    double UploadBaseline(QTcpServer& io_server, const QString& i_path, qint64 i_size)
    {
        std::thread l_receiver;
        std::atomic<qint64> l_received{0};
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
        std::atomic<qint64> l_received{0};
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
        const bool l_complete = TransferBench::RunWorker(l_worker, &UploadThread::UploadProgress, &UploadThread::UploadComplete,
                                                         &UploadThread::UploadError, l_reported);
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
        const bool l_complete = TransferBench::RunWorker(l_worker, &DownloadThread::DownloadProgress, &DownloadThread::DownloadComplete,
                                                         &DownloadThread::DownloadError, l_reported);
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
