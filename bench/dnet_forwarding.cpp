// Forwarding in the distributed network: a parent on its own thread sends 20,000
// search frames over loopback to the node, which passes each one on to N children
// (1, 10 and 50), plain sockets on another thread that read and count what they
// get. The baseline, measured in the same run and topology, is a plain relay: a
// QTcpSocket that reads whatever has come from the parent and writes those bytes to
// every child. Each figure is the best of a few rounds.

#include "BenchSupport.h"
#include "data/DataSaver.h"
#include "data/TimerManager.h"
#include "server/DNetManager.h"
#include "server/Server.h"
#include "server/Settings.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QTcpSocket>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <random>
#include <thread>
#include <vector>

using BenchSupport::PutUInt32;

namespace
{
    // Number of search frames in the stream; also the divisor for the frames-per-second figure.
    constexpr int kFrames = 20000;
    // Each child count is measured this many times for the relay and the node alike, and only the
    // smallest time is kept.
    constexpr int kRounds = 3;

    // Appends a length from PutUInt32 followed by the bytes themselves, so the reader can find
    // where the text ends.
    void PutString(QByteArray& io_bytes, const QByteArray& i_text)
    {
        PutUInt32(io_bytes, quint32(i_text.size()));
        io_bytes += i_text;
    }

    // The port field stays zero from the value-initialisation, so the system picks a free loopback
    // port and getsockname reads it back into o_port; a backlog of 64 lets all 50 children queue
    // their connects before the thread accepts them.
    int Listen(quint16& o_port)
    {
        int l_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in l_address{};
        l_address.sin_family = AF_INET;
        l_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(l_listener, reinterpret_cast<sockaddr*>(&l_address), sizeof l_address);
        ::listen(l_listener, 64);
        socklen_t l_length = sizeof l_address;
        ::getsockname(l_listener, reinterpret_cast<sockaddr*>(&l_address), &l_length);
        o_port = ntohs(l_address.sin_port);
        return l_listener;
    }

    // The parent: accepts one connection, writes the stream, closes its side and
    // waits for the other side to close.
    class Parent
    {
    public:
        explicit Parent(const QByteArray& i_stream)
        {
            m_listener = Listen(m_port);
            // The thread holds i_stream by reference, so the stream must outlive this Parent; it
            // starts at once and blocks in accept until the node or relay connects.
            m_thread = std::thread([this, &i_stream] {
                int l_fd = ::accept(m_listener, nullptr, nullptr);
                if (l_fd < 0)
                    return;
                const char* lp_next = i_stream.constData();
                size_t l_left = size_t(i_stream.size());
                // Loops because send may take only part of the buffer; MSG_NOSIGNAL keeps a closed
                // peer from raising SIGPIPE, and an error stops early, which the children then see
                // as a short stream.
                while (l_left > 0)
                {
                    ssize_t l_sent = ::send(l_fd, lp_next, l_left, MSG_NOSIGNAL);
                    if (l_sent <= 0)
                        break;
                    lp_next += l_sent;
                    l_left -= size_t(l_sent);
                }
                ::shutdown(l_fd, SHUT_WR);
                char l_drain[256];
                while (::recv(l_fd, l_drain, sizeof l_drain, 0) > 0)
                {
                }
                ::close(l_fd);
            });
        }
        // Blocks until the peer has closed its side, so a Parent must go only after the node or
        // relay has let go of its connection.
        ~Parent()
        {
            m_thread.join();
            ::close(m_listener);
        }
        quint16 Port() const { return m_port; }

    private:
        int m_listener = -1;
        quint16 m_port = 0;
        std::thread m_thread;
    };

    // The children: accepts i_count connections and reads from all of them until
    // each has had i_expected bytes; then closes them all.
    class Children
    {
    public:
        // The thread first accepts all i_count connections, then reads them together with poll
        // until each has i_expected bytes or one is lost.
        Children(int i_count, qint64 i_expected)
        {
            m_listener = Listen(m_port);
            m_thread = std::thread([this, i_count, i_expected] {
                std::vector<pollfd> l_fds;
                for (int l_index = 0; l_index < i_count; ++l_index)
                {
                    int l_fd = ::accept(m_listener, nullptr, nullptr);
                    if (l_fd < 0)
                        return;
                    l_fds.push_back(pollfd{l_fd, POLLIN, 0});
                }
                // Counts per child, indexed like l_fds.
                std::vector<qint64> l_received(size_t(i_count), 0);
                std::vector<char> l_buffer(256 * 1024);
                int l_complete = 0;
                bool l_lost = false;
                while (l_complete < i_count && !l_lost)
                {
                    // A 60 s poll timeout or a poll error ends the loop with m_ok left false.
                    if (::poll(l_fds.data(), l_fds.size(), 60000) <= 0)
                        break;
                    for (size_t l_index = 0; l_index < l_fds.size() && !l_lost; ++l_index)
                    {
                        // A finished child has events set to 0, but poll may still report POLLHUP
                        // or POLLERR for it, so both checks are needed to skip it.
                        if (l_fds[l_index].events == 0 || (l_fds[l_index].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                            continue;
                        ssize_t l_read = ::recv(l_fds[l_index].fd, l_buffer.data(), l_buffer.size(), 0);
                        // End of stream or an error before the expected count means the sender
                        // stopped early, and the whole round fails.
                        if (l_read <= 0)
                        {
                            l_lost = true;
                            break;
                        }
                        l_received[l_index] += l_read;
                        if (l_received[l_index] >= i_expected)
                        {
                            // Complete: stays open until all are, but is watched no more.
                            l_fds[l_index].events = 0;
                            ++l_complete;
                        }
                    }
                }
                // m_ok is stored before m_done, so a caller that sees Done() true also reads the
                // final Ok().
                m_ok = l_complete == i_count;
                m_done = true;
                // Closing here is the children's side ending the link, which the node or relay
                // then notices.
                for (pollfd& l_fd : l_fds)
                    ::close(l_fd.fd);
            });
        }
        // Waits until every child is complete, a link was lost or poll timed out.
        ~Children()
        {
            m_thread.join();
            ::close(m_listener);
        }
        quint16 Port() const { return m_port; }
        bool Done() const { return m_done; }
        bool Ok() const { return m_ok; }

    private:
        int m_listener = -1;
        quint16 m_port = 0;
        // Atomic because the Qt thread polls these while the reader thread writes them.
        std::atomic<bool> m_done{false};
        std::atomic<bool> m_ok{false};
        std::thread m_thread;
    };

    // Shared waiting limits for every wait in this file; the result is ignored where a wait only
    // tidies up.
    bool RunUntil(const std::function<bool()>& i_done)
    {
        return BenchSupport::RunUntil(i_done, 120000, QEventLoop::AllEvents, 10);
    }

    // Sockets are made without a Qt parent and connect asynchronously; the wait returns once all
    // report ConnectedState. The caller owns them: the relay deletes them, the node is handed
    // them.
    std::vector<QTcpSocket*> ConnectChildren(int i_count, quint16 i_port)
    {
        std::vector<QTcpSocket*> l_sockets;
        for (int l_index = 0; l_index < i_count; ++l_index)
        {
            QTcpSocket* lp_socket = new QTcpSocket;
            lp_socket->connectToHost(QHostAddress::LocalHost, i_port);
            l_sockets.push_back(lp_socket);
        }
        RunUntil([&] {
            return std::all_of(l_sockets.begin(), l_sockets.end(),
                               [](QTcpSocket* ip_socket) { return ip_socket->state() == QAbstractSocket::ConnectedState; });
        });
        return l_sockets;
    }

    // Milliseconds until every child has all it should get; -1 on failure.
    double MeasureNode(DNetManager& io_node, const QByteArray& i_stream, int i_children)
    {
        // Adoption puts the (empty) group leader in front of the first search.
        const qint64 l_leaderFrame = 4 + 1 + 4;
        // Each child expects the stream plus the 9-byte leader frame (4 + 1 + 4); for a stream of
        // S bytes that is S + 9.
        Children l_children(i_children, i_stream.size() + l_leaderFrame);
        // Declared after the children, so it is destroyed first: its join waits for the node to
        // close the parent link, then the children's join follows.
        Parent l_parent(i_stream);
        std::vector<QTcpSocket*> l_sockets = ConnectChildren(i_children, l_children.Port());
        // The children are registered under names child0, child1, ... before the parent connects,
        // so they are in place when the first search arrives.
        for (int l_index = 0; l_index < i_children; ++l_index)
            io_node.OnDNetConnectionRequested("child" + std::to_string(l_index), l_sockets[size_t(l_index)]);

        // The clock includes connecting to the parent, as it does for the relay.
        QElapsedTimer l_clock;
        l_clock.start();
        QTcpSocket* lp_parent = new QTcpSocket;
        // One-shot: the handler removes every connection of lp_parent to itself before handing the
        // socket to the node as its parent.
        QObject::connect(lp_parent, &QTcpSocket::connected, [&io_node, lp_parent] {
            QObject::disconnect(lp_parent, nullptr, nullptr, nullptr);
            io_node.OnDNetConnectionAccepted("parent", lp_parent);
        });
        lp_parent->connectToHost(QHostAddress::LocalHost, l_parent.Port());
        // True once the reader thread has finished, whether it succeeded or not; Ok() tells which.
        const bool l_done = RunUntil([&] { return l_children.Done(); });
        const double l_elapsed = double(l_clock.nsecsElapsed()) / 1e6;
        // Both sides end their links; the node lets go of them.
        RunUntil([] {
            // Waits until no dnet_child or dnet_parent_candidate items remain and the parent user
            // value is null, so the next round starts with a node holding no links.
            return d.GetType("dnet_child")->GetItemCount() == 0 && d.GetType("dnet_parent_candidate")->GetItemCount() == 0
                   && d.GetType("dnet_global")->HasItem("dnet_parent_user").HasItem("dnet_value").IsNull();
        });
        // Runs pending deleteLater deletions now, so they do not pile up across rounds.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Checked only after the cleanup, so even a failed round leaves the node without links.
        if (!l_done || !l_children.Ok())
        {
            std::fprintf(stderr, "node: the children did not get everything (%d children)\n", i_children);
            return -1;
        }
        return l_elapsed;
    }

    double MeasureRelay(const QByteArray& i_stream, int i_children)
    {
        // The relay copies raw bytes with no leader frame, so each child expects exactly the
        // stream size.
        Children l_children(i_children, i_stream.size());
        Parent l_parent(i_stream);
        std::vector<QTcpSocket*> l_sockets = ConnectChildren(i_children, l_children.Port());

        QElapsedTimer l_clock;
        l_clock.start();
        QTcpSocket l_socket;
        // Forwards whatever has arrived, unframed, to every child in one write each.
        QObject::connect(&l_socket, &QTcpSocket::readyRead, [&] {
            const QByteArray l_bytes = l_socket.readAll();
            for (QTcpSocket* lp_child : l_sockets)
                lp_child->write(l_bytes);
        });
        // Closing on disconnect brings the state to UnconnectedState, which the wait below watches
        // for; it also ends the Parent thread's drain loop.
        QObject::connect(&l_socket, &QTcpSocket::disconnected, [&] { l_socket.close(); });
        l_socket.connectToHost(QHostAddress::LocalHost, l_parent.Port());
        const bool l_done = RunUntil([&] { return l_children.Done(); });
        const double l_elapsed = double(l_clock.nsecsElapsed()) / 1e6;
        RunUntil([&] { return l_socket.state() == QAbstractSocket::UnconnectedState; });
        // Deleted before the Children destructor joins; the reader thread has already closed its
        // ends.
        for (QTcpSocket* lp_child : l_sockets)
            delete lp_child;
        if (!l_done || !l_children.Ok())
        {
            std::fprintf(stderr, "relay: the children did not get everything (%d children)\n", i_children);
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
    // One node serves every round of every child count, which is why MeasureNode waits for it to
    // let go of all links.
    DNetManager l_dnet;

    // Searches as users type them: a name, a token and a query of 5 to 40 bytes.
    std::mt19937 l_random(4711);
    QByteArray l_stream;
    for (int l_index = 0; l_index < kFrames; ++l_index)
    {
        // Every body starts with the same byte and constant, then a name from searcher0 to
        // searcher999, the frame index and a query of 5 + r % 36 bytes, so 5 to 40.
        QByteArray l_body(1, '\x03');
        PutUInt32(l_body, 49);
        PutString(l_body, "searcher" + QByteArray::number(int(l_random() % 1000)));
        PutUInt32(l_body, quint32(l_index));
        PutString(l_body, QByteArray(5 + int(l_random() % 36), 'q'));
        // Each frame is its body's length followed by the body.
        PutUInt32(l_stream, quint32(l_body.size()));
        l_stream += l_body;
    }

    std::printf("%d search frames, %lld bytes from the parent (best of %d rounds)\n", kFrames, (long long)l_stream.size(),
                kRounds);
    for (int l_children : {1, 10, 50})
    {
        double l_bestNode = -1;
        double l_bestRelay = -1;
        for (int l_round = 0; l_round < kRounds; ++l_round)
        {
            // The relay runs first in each round, then the node.
            const double l_relay = MeasureRelay(l_stream, l_children);
            const double l_node = MeasureNode(l_dnet, l_stream, l_children);
            // Any failed measurement ends the program with status 1 at once.
            if (l_relay < 0 || l_node < 0)
                return 1;
            // The first round seeds the best time; later rounds keep the minimum.
            l_bestRelay = l_bestRelay < 0 ? l_relay : std::min(l_bestRelay, l_relay);
            l_bestNode = l_bestNode < 0 ? l_node : std::min(l_bestNode, l_node);
        }
        // Frames per second from the best node time: 20000 frames in 250 ms give 80000 frames/s.
        std::printf("  %2d children: node %8.2f ms (%.0f frames/s), plain relay %8.2f ms, ratio node / relay: %.2f\n", l_children,
                    l_bestNode, kFrames / (l_bestNode / 1e3), l_bestRelay, l_bestNode / l_bestRelay);
    }
    return 0;
}
