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
#include <functional>
#include <thread>
#include <vector>

namespace
{
    // One measured transfer: the file opened, the clock started, the peer thread
    // started on the server's port and its connection accepted (null when it did not
    // come). Seconds() stops the clock and waits for the peer.
    class Session
    {
    public:
        Session(QTcpServer& io_server, const QString& i_path, QIODevice::OpenMode i_mode, const std::function<void(quint16)>& i_peer)
            : m_file(i_path)
        {
            m_file.open(i_mode);
            m_start = BenchSupport::Clock::now();
            m_peer = std::thread(i_peer, io_server.serverPort());
            if (io_server.waitForNewConnection(10000))
                mp_socket = io_server.nextPendingConnection();
        }
        ~Session()
        {
            if (m_peer.joinable())
                m_peer.join();
            delete mp_socket;
        }

        double Seconds()
        {
            const double l_seconds = BenchSupport::Milliseconds(m_start) / 1000;
            m_peer.join();
            return l_seconds;
        }

        QFile m_file;
        QTcpSocket* mp_socket = nullptr;

    private:
        BenchSupport::Clock::time_point m_start;
        std::thread m_peer;
    };

    std::function<void(quint16)> Sender(qint64 i_size)
    {
        return [i_size](quint16 i_port) { TransferBench::Send(i_port, i_size); };
    }

    std::function<void(quint16)> Receiver(qint64 i_size, std::atomic<qint64>* op_received)
    {
        return [i_size, op_received](quint16 i_port) { TransferBench::Receive(i_port, i_size, op_received); };
    }

    double UploadBaseline(QTcpServer& io_server, const QString& i_path, qint64 i_size)
    {
        std::atomic<qint64> l_received{0};
        Session l_session(io_server, i_path, QIODevice::ReadOnly, Receiver(i_size, &l_received));
        QTcpSocket* lp_socket = l_session.mp_socket;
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
            l_ok = l_session.m_file.read(l_buffer.data(), l_chunk) == l_chunk && lp_socket->write(l_buffer.data(), l_chunk) == l_chunk;
            while (l_ok && lp_socket->bytesToWrite() > 0)
                l_ok = lp_socket->waitForBytesWritten(30000);
            l_done += l_chunk;
        }
        if (lp_socket != nullptr)
            lp_socket->waitForDisconnected(30000);
        const double l_seconds = l_session.Seconds();
        return l_ok && l_received == i_size ? double(i_size) / l_seconds : -1;
    }

    double UploadWorker(QTcpServer& io_server, const QString& i_path, qint64 i_size)
    {
        std::atomic<qint64> l_received{0};
        Session l_session(io_server, i_path, QIODevice::ReadOnly, Receiver(i_size, &l_received));
        if (l_session.mp_socket == nullptr)
            return -1;
        l_session.mp_socket->setParent(nullptr);
        UploadThread l_worker(l_session.mp_socket, &l_session.m_file, 1, nullptr);
        l_session.mp_socket->moveToThread(&l_worker);
        qint64 l_reported = 0;
        const bool l_complete = TransferBench::RunWorker(l_worker, &UploadThread::UploadProgress, &UploadThread::UploadComplete,
                                                         &UploadThread::UploadError, l_reported);
        const double l_seconds = l_session.Seconds();
        return l_complete && l_reported == i_size && l_received == i_size ? double(i_size) / l_seconds : -1;
    }

    double Baseline(QTcpServer& io_server, const QString& i_path, qint64 i_size)
    {
        Session l_session(io_server, i_path, QIODevice::WriteOnly | QIODevice::Truncate, Sender(i_size));
        QTcpSocket* lp_socket = l_session.mp_socket;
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
            l_ok = l_ok && l_session.m_file.write(l_buffer.data(), l_chunk) == l_chunk;
            l_done += l_chunk;
        }
        if (lp_socket != nullptr)
            lp_socket->close();
        l_session.m_file.close();
        const double l_seconds = l_session.Seconds();
        return l_ok ? double(i_size) / l_seconds : -1;
    }

    double Worker(QTcpServer& io_server, const QString& i_path, qint64 i_size)
    {
        Session l_session(io_server, i_path, QIODevice::WriteOnly | QIODevice::Truncate, Sender(i_size));
        if (l_session.mp_socket == nullptr)
            return -1;
        l_session.mp_socket->setParent(nullptr);
        DownloadThread l_worker(l_session.mp_socket, &l_session.m_file, i_size, 0);
        l_session.mp_socket->moveToThread(&l_worker);
        qint64 l_reported = 0;
        const bool l_complete = TransferBench::RunWorker(l_worker, &DownloadThread::DownloadProgress, &DownloadThread::DownloadComplete,
                                                         &DownloadThread::DownloadError, l_reported);
        const double l_seconds = l_session.Seconds();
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
