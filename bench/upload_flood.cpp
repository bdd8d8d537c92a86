// Memory of an upload whose downloader goes on sending after its offset: a file of
// 16 MiB goes to a downloader that floods the link with N MiB (default 64) from a
// thread of its own. UploadThread does the upload; the baseline is the same upload
// by a plain loop of 8 KiB writes on a socket that keeps all it is sent, which is
// what the flood costs a reader that never throws it away. UploadThread with a
// plain downloader shows the upload's own cost. Each figure is the growth of the
// process's resident set at its peak over one upload (the kernel's high-water mark,
// lowered to the present before each run), the smaller of two rounds; it prints
// the MiB of each and the ratio flooded UploadThread ÷ baseline. Every upload runs
// in a process of its own.

#include "BenchSupport.h"
#include "TransferBench.h"

#include "transfers/UploadThread.h"

#include <QCoreApplication>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace
{
    constexpr qint64 FILE_SIZE = 16 * 1024 * 1024;
    constexpr int SOCKET_WAIT_MS = 30000;

    // The high-water mark of the resident set in bytes, or -1.
    qint64 PeakResident()
    {
        QFile l_status("/proc/self/status");
        if (!l_status.open(QIODevice::ReadOnly))
            return -1;
        for (const QByteArray& l_line : l_status.readAll().split('\n'))
            if (l_line.startsWith("VmHWM:"))
                return l_line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
        return -1;
    }

    // Lowers the high-water mark to the present resident set.
    bool ResetPeakResident()
    {
        QFile l_refs("/proc/self/clear_refs");
        return l_refs.open(QIODevice::WriteOnly) && l_refs.write("5") == 1;
    }

    // The growth of the peak resident set over one run of i_upload, or -1 when the
    // upload failed or the figures cannot be read.
    qint64 PeakGrowth(const std::function<bool()>& i_upload)
    {
        if (!ResetPeakResident())
            return -1;
        const qint64 l_before = PeakResident();
        if (l_before < 0 || !i_upload())
            return -1;
        const qint64 l_after = PeakResident();
        return l_after < 0 ? -1 : l_after - l_before;
    }

    // Runs one upload in a process of its own, so that no run reuses memory that
    // another freed: the growth of its peak resident set, or -1.
    qint64 InChild(int argc, char* argv[], const std::function<bool(QTcpServer&)>& i_upload)
    {
        int l_pipe[2];
        if (::pipe(l_pipe) != 0)
            return -1;
        const pid_t l_child = ::fork();
        if (l_child == 0)
        {
            ::close(l_pipe[0]);
            qint64 l_growth = -1;
            {
                QCoreApplication l_application(argc, argv);
                QTcpServer l_server;
                if (l_server.listen(QHostAddress::LocalHost, 0))
                    l_growth = PeakGrowth([&] { return i_upload(l_server); });
            }
            const bool l_written = ::write(l_pipe[1], &l_growth, sizeof l_growth) == sizeof l_growth;
            ::_exit(l_written ? 0 : 1);
        }
        ::close(l_pipe[1]);
        qint64 l_growth = -1;
        if (l_child < 0 || ::read(l_pipe[0], &l_growth, sizeof l_growth) != sizeof l_growth)
            l_growth = -1;
        ::close(l_pipe[0]);
        if (l_child > 0)
            ::waitpid(l_child, nullptr, 0);
        return l_growth;
    }

    // The uploader's end of one file link: the downloader thread started on the
    // server's port and its connection accepted (null when it did not come).
    class Link
    {
    public:
        Link(QTcpServer& io_server, qint64 i_flood)
        {
            m_peer = std::thread(TransferBench::ReceiveWhileFlooding, io_server.serverPort(), FILE_SIZE, i_flood, &m_received);
            if (io_server.waitForNewConnection(10000))
                mp_socket = io_server.nextPendingConnection();
        }
        ~Link()
        {
            if (m_peer.joinable())
                m_peer.join();
            delete mp_socket;
        }

        // Waits for the downloader; true when it received the whole file.
        bool Received()
        {
            m_peer.join();
            return m_received == FILE_SIZE;
        }

        QTcpSocket* mp_socket = nullptr;

    private:
        std::atomic<qint64> m_received{0};
        std::thread m_peer;
    };

    bool WorkerUpload(QTcpServer& io_server, const QString& i_path, qint64 i_flood)
    {
        Link l_link(io_server, i_flood);
        QFile l_file(i_path);
        if (l_link.mp_socket == nullptr || !l_file.open(QIODevice::ReadOnly))
            return false;
        l_link.mp_socket->setParent(nullptr);
        UploadThread l_worker(l_link.mp_socket, &l_file, 1, nullptr);
        l_link.mp_socket->moveToThread(&l_worker);
        qint64 l_reported = 0;
        const bool l_complete = TransferBench::RunWorker(l_worker, &UploadThread::UploadProgress, &UploadThread::UploadComplete,
                                                         &UploadThread::UploadError, l_reported);
        return l_link.Received() && l_complete && l_reported == FILE_SIZE;
    }

    bool PlainUpload(QTcpServer& io_server, const QString& i_path, qint64 i_flood)
    {
        Link l_link(io_server, i_flood);
        QFile l_file(i_path);
        QTcpSocket* lp_socket = l_link.mp_socket;
        bool l_ok = lp_socket != nullptr && l_file.open(QIODevice::ReadOnly);
        if (l_ok)
        {
            const quint32 l_req = 1;
            lp_socket->write(reinterpret_cast<const char*>(&l_req), 4);
            while (l_ok && lp_socket->bytesAvailable() < 8)
                l_ok = lp_socket->waitForReadyRead(SOCKET_WAIT_MS);
            lp_socket->read(8);
        }
        std::vector<char> l_buffer(8192);
        qint64 l_done = 0;
        while (l_ok && l_done < FILE_SIZE)
        {
            const qint64 l_chunk = std::min<qint64>(8192, FILE_SIZE - l_done);
            l_ok = l_file.read(l_buffer.data(), l_chunk) == l_chunk && lp_socket->write(l_buffer.data(), l_chunk) == l_chunk;
            while (l_ok && lp_socket->bytesToWrite() > 0)
                l_ok = lp_socket->waitForBytesWritten(SOCKET_WAIT_MS);
            l_done += l_chunk;
        }
        if (lp_socket != nullptr)
            lp_socket->waitForDisconnected(SOCKET_WAIT_MS);
        return l_link.Received() && l_ok;
    }
}

int main(int argc, char* argv[])
{
    std::size_t l_mebibytes = 0;
    if (!BenchSupport::CountArgument(argc, argv, 64, 1, l_mebibytes))
        return 2;
    const qint64 l_flood = qint64(l_mebibytes) * 1024 * 1024;
    QTemporaryDir l_folder;
    const QString l_source = l_folder.path() + "/source";
    {
        QFile l_file(l_source);
        if (!l_file.open(QIODevice::WriteOnly) || l_file.write(QByteArray(FILE_SIZE, 'x')) != FILE_SIZE)
            return 1;
    }

    qint64 l_quiet = -1;
    qint64 l_worker = -1;
    qint64 l_plain = -1;
    auto l_smaller = [](qint64 i_best, qint64 i_run) { return i_best < 0 || i_run < 0 ? std::max(i_best, i_run) : std::min(i_best, i_run); };
    for (int l_round = 0; l_round < 2; ++l_round)
    {
        l_quiet = l_smaller(l_quiet, InChild(argc, argv, [&](QTcpServer& io_server) { return WorkerUpload(io_server, l_source, 0); }));
        l_worker = l_smaller(l_worker, InChild(argc, argv, [&](QTcpServer& io_server) { return WorkerUpload(io_server, l_source, l_flood); }));
        l_plain = l_smaller(l_plain, InChild(argc, argv, [&](QTcpServer& io_server) { return PlainUpload(io_server, l_source, l_flood); }));
    }
    if (l_quiet < 0 || l_worker < 0 || l_plain <= 0)
    {
        std::fprintf(stderr, "upload_flood: an upload failed or the resident set could not be read\n");
        return 1;
    }
    const double l_mib = 1024.0 * 1024.0;
    std::printf("upload of %lld MiB, downloader flooding %zu MiB: UploadThread peak growth %.1f MiB (%.1f MiB without the flood), "
                "plain loop %.1f MiB, ratio %.3f\n",
                FILE_SIZE / (1024 * 1024), l_mebibytes, double(l_worker) / l_mib, double(l_quiet) / l_mib, double(l_plain) / l_mib,
                double(l_worker) / double(l_plain));
    return 0;
}
