// One file of N MiB (default 256) moved between two client engines in other
// processes (engine_node in its transfers mode) through the whole path: bob
// searches for it through the server double, queues the file with alice, alice
// offers it, and the bytes go over a file link into bob's download folder. The
// clock runs from the search until bob's engine reports the download complete.
// The baseline copies the same file over a plain loopback connection in the same
// run: one thread reads it and sends it in 64 KiB blocks, another receives them and
// writes them to a file. Both copies are compared with the original.
// Prints both times, throughputs and the ratio (whole path ÷ plain copy, in time).
//
// Needs the harness programs (tests/engine_node) of the same build directory; run
// inside a private network namespace with only loopback up.

#include "BenchSupport.h"
#include "TransferBench.h"

#include "support/EngineNode.h"
#include "support/ServerDouble.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

namespace
{
    constexpr qint64 c_mebibyte = 1024 * 1024;
    // Long enough for a slow disk; the whole path normally takes a few seconds.
    constexpr int c_transferLimitMs = 600000;

    bool WriteRandomFile(const QString& i_path, qint64 i_size)
    {
        QFile l_file(i_path);
        if (!l_file.open(QIODevice::WriteOnly))
            return false;
        std::vector<quint64> l_block(c_mebibyte / sizeof(quint64));
        quint64 l_state = 0x9e3779b97f4a7c15ULL;
        for (qint64 l_done = 0; l_done < i_size; l_done += c_mebibyte)
        {
            for (quint64& l_word : l_block)
            {
                // xorshift64: incompressible and quick to make.
                l_state ^= l_state << 13;
                l_state ^= l_state >> 7;
                l_state ^= l_state << 17;
                l_word = l_state;
            }
            const qint64 l_chunk = std::min(c_mebibyte, i_size - l_done);
            if (l_file.write(reinterpret_cast<const char*>(l_block.data()), l_chunk) != l_chunk)
                return false;
        }
        return true;
    }

    bool SameBytes(const QString& i_first, const QString& i_second)
    {
        QFile l_first(i_first);
        QFile l_second(i_second);
        if (!l_first.open(QIODevice::ReadOnly) || !l_second.open(QIODevice::ReadOnly) || l_first.size() != l_second.size())
            return false;
        while (!l_first.atEnd())
            if (l_first.read(c_mebibyte) != l_second.read(c_mebibyte))
                return false;
        return true;
    }

    // A blocking listening socket on 127.0.0.1 at a port the system chooses, or -1.
    int ListenOnLoopback(quint16& o_port)
    {
        const int l_socket = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in l_address{};
        l_address.sin_family = AF_INET;
        l_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t l_length = sizeof l_address;
        if (l_socket < 0 || ::bind(l_socket, reinterpret_cast<sockaddr*>(&l_address), sizeof l_address) != 0
            || ::listen(l_socket, 1) != 0 || ::getsockname(l_socket, reinterpret_cast<sockaddr*>(&l_address), &l_length) != 0)
        {
            if (l_socket >= 0)
                ::close(l_socket);
            return -1;
        }
        o_port = ntohs(l_address.sin_port);
        return l_socket;
    }

    // The plain copy: seconds, or -1 when it failed.
    double PlainCopy(const QString& i_source, const QString& i_target, qint64 i_size)
    {
        quint16 l_port = 0;
        const int l_listener = ListenOnLoopback(l_port);
        QFile l_source(i_source);
        QFile l_target(i_target);
        if (l_listener < 0 || !l_source.open(QIODevice::ReadOnly) || !l_target.open(QIODevice::WriteOnly))
            return -1;
        const int l_sourceFd = l_source.handle();
        const int l_targetFd = l_target.handle();
        const BenchSupport::Clock::time_point l_start = BenchSupport::Clock::now();
        std::thread l_sender([l_port, l_sourceFd] {
            const int l_socket = TransferBench::ConnectToLoopback(l_port);
            if (l_socket < 0)
                return;
            std::vector<char> l_block(65536);
            ssize_t l_read;
            bool l_ok = true;
            while (l_ok && (l_read = ::read(l_sourceFd, l_block.data(), l_block.size())) > 0)
                for (ssize_t l_sent = 0; l_ok && l_sent < l_read;)
                {
                    const ssize_t l_now = ::send(l_socket, l_block.data() + l_sent, std::size_t(l_read - l_sent), 0);
                    l_ok = l_now > 0;
                    l_sent += l_now;
                }
            ::close(l_socket);
        });
        qint64 l_received = 0;
        const int l_socket = ::accept(l_listener, nullptr, nullptr);
        if (l_socket >= 0)
        {
            std::vector<char> l_block(65536);
            ssize_t l_read;
            while (l_received < i_size && (l_read = ::recv(l_socket, l_block.data(), l_block.size(), 0)) > 0)
            {
                if (::write(l_targetFd, l_block.data(), std::size_t(l_read)) != l_read)
                    break;
                l_received += l_read;
            }
            ::close(l_socket);
        }
        l_sender.join();
        const double l_seconds = BenchSupport::Milliseconds(l_start) / 1000;
        ::close(l_listener);
        return l_received == i_size ? l_seconds : -1;
    }

    std::unique_ptr<EngineNode> StartNode(const QByteArray& i_user, const QString& i_server, const QString& i_share)
    {
        auto lp_node = std::make_unique<EngineNode>(i_user);
        if (!lp_node->Start(i_server, 20000, {"dnet", "transfers"}))
            return nullptr;
        if (!i_share.isEmpty())
        {
            const qsizetype l_from = lp_node->Lines().size();
            lp_node->Command("share-folder " + i_share.toUtf8());
            if (lp_node->WaitForPrefix("shared ", l_from, 60000).isEmpty())
                return nullptr;
        }
        lp_node->Command("login");
        return lp_node->WaitForLine("logged-in") ? std::move(lp_node) : nullptr;
    }

    int Fail(const char* ip_why)
    {
        std::fprintf(stderr, "end_to_end: %s\n", ip_why);
        return 1;
    }
}

int main(int argc, char* argv[])
{
    QCoreApplication l_application(argc, argv);
    std::size_t l_mebibytes = 0;
    if (!BenchSupport::CountArgument(argc, argv, 256, 1, l_mebibytes))
        return 2;
    const qint64 l_size = qint64(l_mebibytes) * c_mebibyte;
    if (qEnvironmentVariableIsEmpty("QUILLFEN_TEST_BINARY_DIR"))
        qputenv("QUILLFEN_TEST_BINARY_DIR", QUILLFEN_BINARY_DIR);

    QTemporaryDir l_scratch;
    const QString l_share = l_scratch.path() + "/alice-share";
    const QString l_source = l_share + "/bench-payload.bin";
    if (!QDir().mkpath(l_share) || !WriteRandomFile(l_source, l_size))
        return Fail("cannot write the file to move");

    ServerDouble l_server;
    l_server.SetBehaviours(ServerDouble::AllBehaviours);
    std::unique_ptr<EngineNode> lp_alice = StartNode("alice", l_server.Address(), l_share);
    std::unique_ptr<EngineNode> lp_bob = StartNode("bob", l_server.Address(), QString());
    if (!lp_alice || !lp_bob)
        return Fail("an engine node did not start or log in (is tests/engine_node built?)");
    const QString l_downloads = QString::fromUtf8(lp_bob->WaitForPrefix("downloads ").mid(10));

    QByteArray l_peerFolder = l_share.toUtf8();
    l_peerFolder.replace('/', '\\');
    const QByteArray l_prefix = "transfer download alice " + l_peerFolder + "\\bench-payload.bin";

    const BenchSupport::Clock::time_point l_start = BenchSupport::Clock::now();
    const qsizetype l_from = lp_bob->Lines().size();
    lp_bob->Command("search bench-payload.bin");
    if (lp_bob->WaitForPrefix("signal SearchResults alice ", l_from).isEmpty())
        return Fail("bob's search found nothing at alice");
    lp_bob->Command("download alice bench-payload.bin " + l_peerFolder + " " + QByteArray::number(l_size) + " 0");
    QElapsedTimer l_limit;
    l_limit.start();
    QByteArray l_status;
    while ((l_status = lp_bob->TransferLine(l_prefix).split(' ').value(4)) != "complete")
    {
        if (l_limit.elapsed() > c_transferLimitMs || l_status.contains("error") || l_status.contains("denied"))
            return Fail(("the download did not complete: " + lp_bob->TransferLine(l_prefix)).constData());
        // Every status answer is a round trip; a short pause keeps bob's GUI thread
        // free for the worker's progress signals.
        QThread::msleep(5);
    }
    const double l_wholePath = BenchSupport::Milliseconds(l_start) / 1000;
    if (!SameBytes(l_source, l_downloads + "/complete/alice-share/bench-payload.bin"))
        return Fail("the downloaded file differs from alice's");
    lp_bob->Quit();
    lp_alice->Quit();

    const QString l_plainTarget = l_scratch.path() + "/plain-copy.bin";
    const double l_plain = PlainCopy(l_source, l_plainTarget, l_size);
    if (l_plain <= 0 || !SameBytes(l_source, l_plainTarget))
        return Fail("the plain loopback copy failed");

    const double l_mib = double(l_mebibytes);
    std::printf("end_to_end: %zu MiB\n", l_mebibytes);
    std::printf("  whole path (search, queue request, offer, file link): %.3f s, %.1f MiB/s\n", l_wholePath, l_mib / l_wholePath);
    std::printf("  plain loopback copy:                                  %.3f s, %.1f MiB/s\n", l_plain, l_mib / l_plain);
    std::printf("  ratio (whole path / plain copy, time): %.2f\n", l_wholePath / l_plain);
    return 0;
}
