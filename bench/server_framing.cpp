// Frame reassembly of the server connection: 200,000 small frames come over loopback
// in pieces cut at random points and the Server decodes every one of them. The
// baseline, measured in the same run, drains the same bytes cut at the same points
// through a plain QTcpSocket read loop. Each figure is the best of a few rounds.

#include "BenchSupport.h"
#include "data/DataSaver.h"
#include "data/TimerManager.h"
#include "server/Server.h"
#include "server/Settings.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QEventLoop>
#include <QTcpSocket>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

using BenchSupport::PutUInt32;

namespace
{
    constexpr int kFrames = 200000;
    constexpr int kRounds = 5;

    QByteArray Frame(quint32 i_code, const QByteArray& i_payload)
    {
        QByteArray l_frame;
        PutUInt32(l_frame, quint32(4 + i_payload.size()));
        PutUInt32(l_frame, i_code);
        return l_frame + i_payload;
    }

    bool SendAll(int i_fd, const char* ip_bytes, size_t i_length)
    {
        while (i_length > 0)
        {
            ssize_t l_sent = ::send(i_fd, ip_bytes, i_length, MSG_NOSIGNAL);
            if (l_sent <= 0)
                return false;
            ip_bytes += l_sent;
            i_length -= size_t(l_sent);
        }
        return true;
    }

    bool ReceiveAll(int i_fd, char* op_bytes, size_t i_length)
    {
        while (i_length > 0)
        {
            ssize_t l_read = ::recv(i_fd, op_bytes, i_length, 0);
            if (l_read <= 0)
                return false;
            op_bytes += l_read;
            i_length -= size_t(l_read);
        }
        return true;
    }

    // One connection's worth of a plain-socket server on its own thread: accepts,
    // answers a login when asked to, writes the stream piece by piece and closes.
    class Sender
    {
    public:
        Sender(const QByteArray& i_stream, const std::vector<int>& i_cuts, bool i_answerLogin)
        {
            m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in l_address{};
            l_address.sin_family = AF_INET;
            l_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::bind(m_listener, reinterpret_cast<sockaddr*>(&l_address), sizeof l_address);
            ::listen(m_listener, 1);
            socklen_t l_length = sizeof l_address;
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&l_address), &l_length);
            m_port = ntohs(l_address.sin_port);
            m_thread = std::thread([this, &i_stream, &i_cuts, i_answerLogin] { Run(i_stream, i_cuts, i_answerLogin); });
        }

        ~Sender()
        {
            m_thread.join();
            ::close(m_listener);
        }

        quint16 Port() const { return m_port; }

    private:
        void Run(const QByteArray& i_stream, const std::vector<int>& i_cuts, bool i_answerLogin)
        {
            int l_fd = ::accept(m_listener, nullptr, nullptr);
            if (l_fd < 0)
                return;
            int l_one = 1;
            ::setsockopt(l_fd, IPPROTO_TCP, TCP_NODELAY, &l_one, sizeof l_one);
            if (i_answerLogin)
            {
                unsigned char l_length[4];
                if (!ReceiveAll(l_fd, reinterpret_cast<char*>(l_length), 4))
                {
                    ::close(l_fd);
                    return;
                }
                std::vector<char> l_login(l_length[0] | l_length[1] << 8 | l_length[2] << 16 | size_t(l_length[3]) << 24);
                ReceiveAll(l_fd, l_login.data(), l_login.size());
                QByteArray l_reply;
                l_reply.append(char(1));
                PutUInt32(l_reply, 5);
                l_reply.append("hello");
                PutUInt32(l_reply, 0x7F000001);
                PutUInt32(l_reply, 0);
                QByteArray l_frame = Frame(1, l_reply);
                SendAll(l_fd, l_frame.constData(), size_t(l_frame.size()));
            }
            const char* lp_next = i_stream.constData();
            for (int l_cut : i_cuts)
            {
                if (!SendAll(l_fd, lp_next, size_t(l_cut)))
                    break;
                lp_next += l_cut;
            }
            ::shutdown(l_fd, SHUT_WR);
            char l_drain[256];
            while (::recv(l_fd, l_drain, sizeof l_drain, 0) > 0)
            {
            }
            ::close(l_fd);
        }

        int m_listener = -1;
        quint16 m_port = 0;
        std::thread m_thread;
    };

    // Spins the event loop until i_done holds; false when it took over a minute.
    bool RunUntil(const std::function<bool()>& i_done)
    {
        return BenchSupport::RunUntil(i_done, 60000, QEventLoop::WaitForMoreEvents, 100);
    }

    double MeasureServer(Server& io_server, const QByteArray& i_stream, const std::vector<int>& i_cuts)
    {
        Sender l_sender(i_stream, i_cuts, true);
        qputenv("QUILLFEN_SERVER", QByteArray("127.0.0.1:") + QByteArray::number(l_sender.Port()));
        int l_decoded = 0;
        QElapsedTimer l_clock;
        io_server.SetMessageTap([&](int i_code, const char*, long) {
            if (i_code == 1)
                l_clock.start();
            else
                ++l_decoded;
        });
        io_server.Connect();
        bool l_done = RunUntil([&] { return l_decoded == kFrames; });
        double l_elapsed = l_clock.nsecsElapsed() / 1e6;
        io_server.SetMessageTap(nullptr);
        // The sender closes when done; the connection ends from its side.
        RunUntil([&] { return io_server.GetConnectionStatus() == CS_DISCONNECTED; });
        if (!l_done)
        {
            std::fprintf(stderr, "server: only %d of %d frames decoded\n", l_decoded, kFrames);
            return -1;
        }
        return l_elapsed;
    }

    double MeasureBaseline(const QByteArray& i_stream, const std::vector<int>& i_cuts)
    {
        Sender l_sender(i_stream, i_cuts, false);
        QTcpSocket l_socket;
        qint64 l_received = 0;
        std::vector<char> l_buffer(64 * 1024);
        QElapsedTimer l_clock;
        QObject::connect(&l_socket, &QTcpSocket::connected, [&] { l_clock.start(); });
        QObject::connect(&l_socket, &QTcpSocket::readyRead, [&] {
            qint64 l_read;
            while ((l_read = l_socket.read(l_buffer.data(), qint64(l_buffer.size()))) > 0)
                l_received += l_read;
        });
        l_socket.connectToHost(QHostAddress::LocalHost, l_sender.Port());
        bool l_done = RunUntil([&] { return l_received == i_stream.size(); });
        double l_elapsed = l_clock.nsecsElapsed() / 1e6;
        l_socket.close();
        if (!l_done)
        {
            std::fprintf(stderr, "baseline: only %lld of %lld bytes\n", (long long)l_received, (long long)i_stream.size());
            return -1;
        }
        return l_elapsed;
    }
}

int main(int argc, char** argv)
{
    QCoreApplication l_application(argc, argv);
    TimerManager l_timers;
    BenchSupport::StopTimers(l_timers);
    DataSaver l_saver;
    Server l_server;
    l_server.CreateData();
    DeclareSettingsTypes();
    SetSetting("username", "bench");
    SetSetting("password", "bench");
    SetSetting("use_upnp", "no");

    // Small frames of the sizes most server messages have: a code and 0 to 60 bytes.
    std::mt19937 l_random(2242);
    QByteArray l_stream;
    for (int l_index = 0; l_index < kFrames; ++l_index)
    {
        QByteArray l_payload(int(l_random() % 61), 'x');
        l_stream += Frame(200 + l_random() % 50, l_payload);
    }
    // Cut points anywhere, lengths and codes included: pieces of 1 to 1500 bytes.
    std::vector<int> l_cuts;
    for (qsizetype l_left = l_stream.size(); l_left > 0;)
    {
        int l_piece = int(std::min<qsizetype>(l_left, 1 + l_random() % 1500));
        l_cuts.push_back(l_piece);
        l_left -= l_piece;
    }

    double l_bestServer = -1;
    double l_bestBaseline = -1;
    for (int l_round = 0; l_round < kRounds; ++l_round)
    {
        double l_baseline = MeasureBaseline(l_stream, l_cuts);
        double l_decoded = MeasureServer(l_server, l_stream, l_cuts);
        if (l_baseline < 0 || l_decoded < 0)
            return 1;
        l_bestBaseline = l_bestBaseline < 0 ? l_baseline : std::min(l_bestBaseline, l_baseline);
        l_bestServer = l_bestServer < 0 ? l_decoded : std::min(l_bestServer, l_decoded);
    }

    std::printf("%d frames, %lld bytes in %zu pieces (best of %d rounds)\n", kFrames, (long long)l_stream.size(),
                l_cuts.size(), kRounds);
    std::printf("  Server framing and decoding: %8.2f ms (%.0f frames/s)\n", l_bestServer, kFrames / (l_bestServer / 1e3));
    std::printf("  baseline, plain socket drain: %7.2f ms\n", l_bestBaseline);
    std::printf("  ratio Server / baseline: %.2f\n", l_bestServer / l_bestBaseline);
    return 0;
}
