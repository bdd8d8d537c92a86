// The peer read loop: a peer opens a messaging link to the messenger and sends
// 100,000 coded frames of 4 to 404 bytes (codes it keeps the link for), cut into pieces at random points; the
// messenger reassembles and handles every one (each received message is also a log
// line). The baseline, measured in the same run, reads the same bytes cut at the
// same points with a plain QTcpSocket length-prefix reader that copies each body out.
// Each figure is the best of a few rounds.

#include "BenchSupport.h"
#include "data/Log.h"
#include "tests/support/PeerScene.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <thread>
#include <vector>

using BenchSupport::PutUInt32;

namespace
{
    // These are the measured frames; the stream carries one more, the leading frame built in main,
    // so both readers wait for kFrames + 1.
    constexpr int kFrames = 100000;
    constexpr int kRounds = 3;

    // Prefixes the body with its length as four bytes; the baseline reader decodes those bytes low
    // byte first.
    QByteArray Frame(const QByteArray& i_body)
    {
        QByteArray l_frame;
        PutUInt32(l_frame, quint32(i_body.size()));
        return l_frame + i_body;
    }

    // Connects to 127.0.0.1:i_port on its own thread, writes the stream piece by
    // piece and closes.
    class Sender
    {
    public:
        // The thread starts at construction. It copies the port but keeps references to the stream
        // and the cuts, so both must outlive the Sender; here they live in main for all rounds.
        Sender(quint16 i_port, const QByteArray& i_stream, const std::vector<int>& i_cuts)
            : m_thread([=, &i_stream, &i_cuts] { Run(i_port, i_stream, i_cuts); })
        {
        }
        // Because of this join, leaving a Sender's scope blocks until its thread has sent
        // everything and has seen the other side close.
        ~Sender() { m_thread.join(); }

    private:
        static void Run(quint16 i_port, const QByteArray& i_stream, const std::vector<int>& i_cuts)
        {
            int l_fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in l_address{};
            l_address.sin_family = AF_INET;
            l_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            l_address.sin_port = htons(i_port);
            if (::connect(l_fd, reinterpret_cast<sockaddr*>(&l_address), sizeof l_address) != 0)
            {
                ::close(l_fd);
                return;
            }
            int l_one = 1;
            ::setsockopt(l_fd, IPPROTO_TCP, TCP_NODELAY, &l_one, sizeof l_one);
            const char* lp_next = i_stream.constData();
            for (int l_cut : i_cuts)
            {
                for (int l_left = l_cut; l_left > 0;)
                {
                    // send may take fewer bytes than asked, so the inner loop sends the rest.
                    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE,
                    // and any error ends the thread.
                    ssize_t l_sent = ::send(l_fd, lp_next, size_t(l_left), MSG_NOSIGNAL);
                    if (l_sent <= 0)
                    {
                        ::close(l_fd);
                        return;
                    }
                    lp_next += l_sent;
                    l_left -= int(l_sent);
                }
            }
            ::shutdown(l_fd, SHUT_WR);
            char l_drain[256];
            // After the half-close, the thread reads until the receiver closes or fails, so each
            // measurement has to close its end before its Sender is destroyed.
            while (::recv(l_fd, l_drain, sizeof l_drain, 0) > 0)
            {
            }
            ::close(l_fd);
        }

        std::thread m_thread;
    };

    bool RunUntil(const std::function<bool()>& i_done)
    {
        return BenchSupport::RunUntil(i_done, 120000, QEventLoop::WaitForMoreEvents, 100);
    }

    double MeasureMessenger(PeerMessenger& io_messenger, quint16 i_port, const QByteArray& i_stream, const std::vector<int>& i_cuts)
    {
        int l_frames = 0;
        QElapsedTimer l_clock;
        // The first frame is the link's first message: the clock starts with it.
        PeerMessengerProbe::SetMessageTap(io_messenger, [&](QTcpSocket*, const char*, long) {
            // Starting the clock at the first frame leaves connecting out of the figure; the time
            // spans from the leading frame to the last of the kFrames + 1.
            if (l_frames++ == 0)
                l_clock.start();
        });
        Sender l_sender(i_port, i_stream, i_cuts);
        const bool l_done = RunUntil([&] { return l_frames == kFrames + 1; });
        const double l_elapsed = l_clock.nsecsElapsed() / 1e6;
        PeerMessengerProbe::SetMessageTap(io_messenger, nullptr);
        // Waits until no peer_socket item is left and then runs the pending deleteLater deletions,
        // so the next round starts with no sockets.
        RunUntil([] { return d.GetType("peer_socket")->GetItemCount() == 0; });
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (!l_done)
        {
            std::fprintf(stderr, "messenger: only %d of %d frames handled\n", l_frames, kFrames + 1);
            return -1;
        }
        return l_elapsed;
    }

    double MeasureBaseline(const QByteArray& i_stream, const std::vector<int>& i_cuts)
    {
        QTcpServer l_server;
        l_server.listen(QHostAddress::LocalHost, 0);
        QTcpSocket* lp_socket = nullptr;
        int l_frames = 0;
        // -1 means the next four bytes are a length prefix; any other value is the length of the
        // body still awaited.
        qint32 l_length = -1;
        QByteArray l_body;
        QElapsedTimer l_clock;
        QObject::connect(&l_server, &QTcpServer::newConnection, [&] {
            lp_socket = l_server.nextPendingConnection();
            QObject::connect(lp_socket, &QTcpSocket::readyRead, [&] {
                // readyRead does not fire again for bytes that are already buffered, so each call
                // drains every complete frame and returns only when one is short.
                for (;;)
                {
                    if (l_length < 0)
                    {
                        if (lp_socket->bytesAvailable() < 4)
                            return;
                        char l_bytes[4];
                        lp_socket->read(l_bytes, 4);
                        l_length = qint32(quint8(l_bytes[0]) | quint8(l_bytes[1]) << 8 | quint8(l_bytes[2]) << 16
                                          | quint32(quint8(l_bytes[3])) << 24);
                    }
                    if (lp_socket->bytesAvailable() < l_length)
                        return;
                    // Each body is copied out into the same buffer, resized to fit the frame, so
                    // the baseline pays for one copy per body.
                    l_body.resize(l_length);
                    lp_socket->read(l_body.data(), l_length);
                    if (l_frames++ == 0)
                        l_clock.start();
                    l_length = -1;
                }
            });
        });
        Sender l_sender(l_server.serverPort(), i_stream, i_cuts);
        const bool l_done = RunUntil([&] { return l_frames == kFrames + 1; });
        const double l_elapsed = l_clock.nsecsElapsed() / 1e6;
        // The sender waits for our close before it lets go.
        if (lp_socket != nullptr)
            lp_socket->abort();
        if (!l_done)
        {
            std::fprintf(stderr, "baseline: only %d of %d frames\n", l_frames, kFrames + 1);
            return -1;
        }
        return l_elapsed;
    }
}

int main(int argc, char** argv)
{
    QCoreApplication l_application(argc, argv);
    QTemporaryDir l_scratch;
    // Log lines go to a folder under the scratch directory that is never created.
    SetLogFolder(l_scratch.path() + "/absent");
    PeerScene::Engine l_engine;
    const quint16 l_port = l_engine.Start("bench");

    // A fixed seed makes the codes, body sizes and cut points the same on every run of the
    // program.
    std::mt19937 l_random(2235);
    // The leading frame is a byte of 1, then the length-prefixed fields "peer" and "P", then a
    // zero. Both readers count it, but it only starts their clocks and is not itself timed.
    QByteArray l_stream = Frame(QByteArray(1, '\1') + [] {
        QByteArray l_fields;
        PutUInt32(l_fields, 4);
        l_fields += "peer";
        PutUInt32(l_fields, 1);
        l_fields += "P";
        PutUInt32(l_fields, 0);
        return l_fields;
    }());
    for (int l_index = 0; l_index < kFrames; ++l_index)
    {
        QByteArray l_body;
        // Codes the messenger logs and keeps the link for, whatever their bodies hold.
        static const quint32 s_keptCodes[] = {37, 51, 60, 99};
        // The body is a four-byte code followed by 0 to 400 filler bytes, 4 to 404 bytes in all,
        // which the frame prefix makes 8 to 408.
        PutUInt32(l_body, s_keptCodes[l_random() % 4]);
        l_body += QByteArray(int(l_random() % 401), 'x');
        l_stream += Frame(l_body);
    }
    std::vector<int> l_cuts;
    for (qsizetype l_left = l_stream.size(); l_left > 0;)
    {
        // Pieces are 1 to 4000 bytes long and the last is cut to what remains, so the cuts always
        // sum to the stream's size.
        int l_piece = int(std::min<qsizetype>(l_left, 1 + l_random() % 4000));
        l_cuts.push_back(l_piece);
        l_left -= l_piece;
    }

    double l_bestMessenger = -1;
    double l_bestBaseline = -1;
    // Each round measures the baseline and then the messenger over the same stream and cuts. A
    // value of -1 marks a best not yet set, and any failed measurement ends the program with 1.
    for (int l_round = 0; l_round < kRounds; ++l_round)
    {
        const double l_baseline = MeasureBaseline(l_stream, l_cuts);
        const double l_messenger = MeasureMessenger(*l_engine.mp_messenger, l_port, l_stream, l_cuts);
        if (l_baseline < 0 || l_messenger < 0)
            return 1;
        l_bestBaseline = l_bestBaseline < 0 ? l_baseline : std::min(l_bestBaseline, l_baseline);
        l_bestMessenger = l_bestMessenger < 0 ? l_messenger : std::min(l_bestMessenger, l_messenger);
    }

    // Throughput is taken over the whole stream in MiB, leading frame included, while the frame
    // rate counts only kFrames.
    const double l_megabytes = double(l_stream.size()) / (1024.0 * 1024.0);
    std::printf("%d frames, %lld bytes in %zu pieces (best of %d rounds)\n", kFrames, (long long)l_stream.size(), l_cuts.size(),
                kRounds);
    std::printf("  peer read loop and dispatch: %8.2f ms (%.0f frames/s, %.1f MB/s)\n", l_bestMessenger,
                kFrames / (l_bestMessenger / 1e3), l_megabytes / (l_bestMessenger / 1e3));
    std::printf("  baseline, QTcpSocket reader: %8.2f ms (%.0f frames/s, %.1f MB/s)\n", l_bestBaseline,
                kFrames / (l_bestBaseline / 1e3), l_megabytes / (l_bestBaseline / 1e3));
    std::printf("  ratio messenger / baseline: %.2f\n", l_bestMessenger / l_bestBaseline);
    return 0;
}
