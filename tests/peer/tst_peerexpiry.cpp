// The half-minute expiry under a clock the test sets: queued messages, both halves
// of connection attempts, answers to other users' relayed requests and idle
// messaging links, each at its boundary.

#include <QtTest>

#include "support/Patience.h"
#include "support/PeerMessengerProbe.h"
#include "support/PeerScene.h"
#include "support/RawPeer.h"
#include "support/ServerDouble.h"
#include "support/Wire.h"

#include "platform/HeldDescriptors.h"

#include <QDir>
#include <QPointer>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

class TestPeerExpiry : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<ServerDouble> mp_double;
    std::unique_ptr<PeerScene::Engine> mp_engine;
    std::unique_ptr<PeerScene::LogRecorder> mp_log;
    QTemporaryDir m_logDir;
    quint16 m_port = 0;
    // The messenger's "now"; whole seconds at the start of every test, as the
    // times it stores as text have.
    QDateTime m_start;
    QDateTime m_now;

    PeerMessenger& M() { return *mp_engine->mp_messenger; }

    void SweepAt(qint64 i_milliseconds)
    {
        m_now = m_start.addMSecs(i_milliseconds);
        M().EveryHalfMinute();
    }

    // Descriptors the process has open now.
    static int OpenDescriptors() { return int(QDir("/proc/self/fd").entryList(QDir::Files | QDir::System).size()); }

    // A peer connected to the messenger that never reads: a plain descriptor with a
    // small receive buffer, so the messenger's bytes soon stay unsent.
    int SilentPeer()
    {
        const int l_socket = ::socket(AF_INET, SOCK_STREAM, 0);
        const int l_small = 4096;
        ::setsockopt(l_socket, SOL_SOCKET, SO_RCVBUF, &l_small, sizeof l_small);
        sockaddr_in l_address{};
        l_address.sin_family = AF_INET;
        l_address.sin_port = htons(m_port);
        l_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(l_socket, reinterpret_cast<sockaddr*>(&l_address), sizeof l_address) != 0)
        {
            ::close(l_socket);
            return -1;
        }
        return l_socket;
    }

    std::unique_ptr<RawPeer> Link(const QByteArray& i_user)
    {
        return RawPeer::Link(m_port, i_user, [] { return d.GetType("peer_socket")->GetItemCount() == 1; });
    }

private slots:
    void initTestCase()
    {
        SetLogFolder(m_logDir.path() + "/absent");
        mp_double = std::make_unique<ServerDouble>();
        mp_double->ExportAddress();
        mp_engine = std::make_unique<PeerScene::Engine>();
        PeerMessengerProbe::SetClock(M(), [this] { return m_now; });
        m_port = mp_engine->Start("alice");
        QVERIFY(m_port != 0);
        QVERIFY(mp_engine->LogIn(*mp_double));
    }

    void cleanupTestCase()
    {
        mp_log.reset();
        mp_engine.reset();
        mp_double.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void init()
    {
        m_start = QDateTime(QDate(2024, 3, 1), QTime(12, 0, 0));
        m_now = m_start;
        mp_log = std::make_unique<PeerScene::LogRecorder>();
        mp_double->ClearFrames();
    }

    void cleanup()
    {
        mp_log.reset();
        QVERIFY(QTest::qWaitFor(
            [] {
                return d.GetType("peer_socket")->GetItemCount() == 0 && d.GetType("peer_connection_request_socket")->GetItemCount() == 0;
            }, kPatientWaitMs));
        d.GetType("connect_to_peer_request")->GetItems().Remove();
        d.GetType("indirect_connect_to_peer_request")->GetItems().Remove();
        d.GetType("connect_to_peer_request_socket")->GetItems().Remove();
        d.GetType("unsent_message")->GetItems().Remove();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // A queued message lives 300 seconds; then its copy goes without a word.
    void queuedMessage_data()
    {
        QTest::addColumn<qint64>("age");
        QTest::addColumn<bool>("expired");

        QTest::newRow("299,999 ms") << qint64(299999) << false;
        QTest::newRow("300,000 ms") << qint64(300000) << true;
    }

    void queuedMessage()
    {
        QFETCH(qint64, age);
        QFETCH(bool, expired);

        M().QueueDownload("quinn", "a.mp3");
        m_now = m_start.addMSecs(500);
        M().QueueDownload("quinn", "b.mp3");
        QCOMPARE(PeerMessengerProbe::GetQueuedMessageCount(M()), std::size_t(2));
        // Only the queue is looked at here.
        d.GetType("connect_to_peer_request")->GetItems().Remove();
        d.GetType("indirect_connect_to_peer_request")->GetItems().Remove();
        mp_log->m_lines.clear();

        SweepAt(age);
        // Both were queued within the same second, so both carry the same time.
        QCOMPARE(d.GetType("unsent_message")->GetItemCount(), std::size_t(expired ? 0 : 2));
        QCOMPARE(PeerMessengerProbe::GetQueuedMessageCount(M()), std::size_t(expired ? 0 : 2));
        QCOMPARE(mp_log->m_lines, QStringList{});
        SweepAt(age + 30000);
        QCOMPARE(PeerMessengerProbe::GetQueuedMessageCount(M()), std::size_t(0));
        QCOMPARE(mp_log->m_lines, QStringList{});
    }

    // Both halves of an attempt expire after 60 seconds; the attempt goes once
    // neither is left. The direct half is still connecting when it times out.
    void connectionAttempt_data()
    {
        QTest::addColumn<bool>("addressKnown");
        QTest::addColumn<qint64>("age");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QString>("state");

        const QString l_relayed = "1 Indirect connection request of type P to zed expired, removing.";
        const QString l_direct = "1 Direct connection attempt of type P to zed timed out, closing.";
        const QString l_inspect = "1 Inspecting peer connection request of type P to user zed for possible removal.";
        const QString l_removed = "2 Neither socket nor indirect request found. Removing.";

        QTest::newRow("both halves, 59,999 ms") << true << qint64(59999) << QStringList{} << "direct=P/zed requests=P/zed/connecting indirect=";
        QTest::newRow("both halves, 60,000 ms")
            << true << qint64(60000)
            << QStringList{l_relayed, l_inspect, "2 Socket found. Not removing request.", l_direct, l_inspect, l_removed} << "-";
        QTest::newRow("relayed half only, 65 s") << false << qint64(65000) << QStringList{l_relayed, l_inspect, l_removed} << "-";
    }

    void connectionAttempt()
    {
        QFETCH(bool, addressKnown);
        QFETCH(qint64, age);
        QFETCH(QStringList, lines);
        QFETCH(QString, state);

        ItemPtr l_zed = d.GetType("user")->GetItem("zed");
        if (addressKnown)
            PeerScene::SetAddress("zed", PeerScene::ClosedPort());
        M().ConnectToUser("zed", "P");
        QPointer<QTcpSocket> lp_socket;
        if (addressKnown)
        {
            lp_socket = M().FindSocket(ItemPtr(*d.GetType("connect_to_peer_request_socket")->GetItems().begin()));
            QVERIFY(lp_socket);
            QCOMPARE(lp_socket->state(), QAbstractSocket::ConnectingState);
        }
        const QString l_token = QString::fromStdString((*d.GetType("indirect_connect_to_peer_request")->GetItems().begin())->GetValue());
        mp_log->m_lines.clear();

        // No event is handled in between: the direct half is still connecting.
        SweepAt(age);
        QCOMPARE(mp_log->m_lines, lines);
        QCOMPARE(PeerScene::DescribePeers(), state == "-" ? state : state + l_token + "/P/zed");
        if (state == "-" && lp_socket)
        {
            // Closed and let go: its refusal reaches nobody, and it is deleted.
            QCOMPARE(M().FindSocket(PeerMessenger::SocketKey(lp_socket)), nullptr);
            QTRY_VERIFY(lp_socket.isNull());
            QCOMPARE(mp_log->m_lines, lines);
        }
        l_zed.Disconnect("user_address");
        l_zed.Disconnect("user_port");
        l_zed.Disconnect("user_address_request");
        if (lp_socket)
            lp_socket->abort();
    }

    // Our answer to another user's relayed request that has not connected after
    // 60 seconds is given up: the server hears that we cannot connect.
    void answeringSocket()
    {
        PeerScene::SetAddress("yan", PeerScene::ClosedPort());
        ItemPtr l_request = d.GetType("peer_connection_request")->NewItem();
        l_request.Connect(d.GetType("peer_connection_request_id")->GetItem(4242u));
        l_request.Connect(d.GetType("peer_connection_type")->GetItem("P"));
        l_request.Connect(d.GetType("user")->GetItem("yan"));
        QCOMPARE(d.GetType("peer_connection_request_socket")->GetItemCount(), std::size_t(1));
        QPointer<QTcpSocket> lp_socket =
            M().FindSocket(ItemPtr(*d.GetType("peer_connection_request_socket")->GetItems().begin()));
        QVERIFY(lp_socket);
        QCOMPARE(lp_socket->state(), QAbstractSocket::ConnectingState);
        mp_log->m_lines.clear();

        SweepAt(59999);
        QCOMPARE(mp_log->m_lines, QStringList{});
        SweepAt(60000);
        QCOMPARE(mp_log->m_lines, (QStringList{"1 Indirect connection attempt of type P to yan timed out, closing.",
                                               "1 Disposing of socket", "2 Identified as peer connection request socket",
                                               "2 Request found, removing"}));
        QCOMPARE(PeerScene::DescribePeers(), QString("-"));
        auto l_frame = mp_double->WaitForFrame(ServerCode::CantConnectToPeer);
        QVERIFY(l_frame);
        QCOMPARE(l_frame->Payload(), WireWriter().UInt32(4242).String("yan").Bytes());
        QTRY_VERIFY(lp_socket.isNull());
        ItemPtr l_yan = d.GetType("user")->GetItem("yan");
        l_yan.Disconnect("user_address");
        l_yan.Disconnect("user_port");
    }

    // A messaging link is closed 120 seconds after the last bytes it received; what
    // we send on it does not count, part of a frame does.
    void idleLink_data()
    {
        QTest::addColumn<qint64>("receivedAt"); // -1: nothing received
        QTest::addColumn<bool>("partFrame");    // what arrived then: part of a frame, else a whole one
        QTest::addColumn<QList<qint64>>("sentAt");
        QTest::addColumn<qint64>("sweepAt");
        QTest::addColumn<bool>("expired");

        QTest::newRow("idle 119,999 ms") << qint64(-1) << false << QList<qint64>{} << qint64(119999) << false;
        QTest::newRow("idle 120,000 ms") << qint64(-1) << false << QList<qint64>{} << qint64(120000) << true;
        QTest::newRow("received 100 s before") << qint64(25000) << false << QList<qint64>{} << qint64(125000) << false;
        QTest::newRow("received 125 s before") << qint64(5000) << false << QList<qint64>{} << qint64(130000) << true;
        QTest::newRow("part of a large frame 100 s before") << qint64(25000) << true << QList<qint64>{} << qint64(125000) << false;
        QTest::newRow("part of a large frame 125 s before") << qint64(5000) << true << QList<qint64>{} << qint64(130000) << true;
        QTest::newRow("only sending") << qint64(-1) << false << QList<qint64>{30000, 60000, 110000} << qint64(125000) << true;
    }

    void idleLink()
    {
        QFETCH(qint64, receivedAt);
        QFETCH(bool, partFrame);
        QFETCH(QList<qint64>, sentAt);
        QFETCH(qint64, sweepAt);
        QFETCH(bool, expired);

        auto lp_kim = Link("kim");
        QVERIFY(lp_kim);
        QTcpSocket* lp_ours = M().FindSocket(ItemPtr(*d.GetType("peer_socket")->GetItems().begin()));
        QCOMPARE(PeerMessengerProbe::GetLastActivity(M(), lp_ours), m_start);
        for (qint64 l_at : sentAt)
        {
            m_now = m_start.addMSecs(l_at);
            M().QueueDownload("kim", "x");
        }
        if (!sentAt.isEmpty())
            QVERIFY(lp_kim->WaitForReceived(qsizetype(sentAt.size()) * 13));
        if (receivedAt >= 0)
        {
            m_now = m_start.addMSecs(receivedAt);
            const QByteArray l_frame = RawPeer::Frame(RawPeer::UInt32(52) + QByteArray(100000, 'x'));
            lp_kim->Write(partFrame ? l_frame.left(5000) : l_frame);
            QVERIFY(QTest::qWaitFor([&] { return PeerMessengerProbe::GetLastActivity(M(), lp_ours) == m_now; }, kPatientWaitMs));
        }
        QCOMPARE(PeerMessengerProbe::GetLastActivity(M(), lp_ours), m_start.addMSecs(receivedAt >= 0 ? receivedAt : 0));
        mp_log->m_lines.clear();

        SweepAt(sweepAt);
        if (expired)
        {
            QCOMPARE(mp_log->m_lines, (QStringList{"1 Peer connection to user kim expired, closing.", "1 Disposing of socket",
                                                   "2 Identified as peer socket"}));
            QVERIFY(lp_kim->WaitForDisconnected());
            QCOMPARE(d.GetType("peer_socket")->GetItemCount(), std::size_t(0));
            QCOMPARE(d.GetType("last_activity_time")->GetItemCount(), std::size_t(0));
        }
        else
        {
            QCOMPARE(mp_log->m_lines, QStringList{});
            QTest::qWait(20);
            QVERIFY(lp_kim->IsConnected());
            lp_kim->Close();
        }
    }

    // Links whose peer never reads expire with bytes still unsent: each is logged
    // once, no longer a link, and keeps counting against the ceiling while it holds
    // its descriptor; after the grace time it is aborted and the descriptor is back.
    // The count follows the process's descriptors all along.
    void closingLinksHoldTheirDescriptors()
    {
        const int l_links = 4;
        const int l_held = platform::HeldDescriptors::Count();
        const int l_open = OpenDescriptors();
        std::vector<int> l_peers;
        auto l_closePeers = qScopeGuard([&] {
            for (int l_peer : l_peers)
                ::close(l_peer);
        });
        for (int l_index = 0; l_index < l_links; ++l_index)
        {
            const int l_peer = SilentPeer();
            QVERIFY(l_peer >= 0);
            l_peers.push_back(l_peer);
            const QByteArray l_init = RawPeer::InitPeer("mute" + QByteArray::number(l_index), "P");
            QCOMPARE(::write(l_peer, l_init.constData(), size_t(l_init.size())), ssize_t(l_init.size()));
            QVERIFY(QTest::qWaitFor([&] { return d.GetType("peer_socket")->GetItemCount() == std::size_t(l_index + 1); },
                                    kPatientWaitMs));
        }
        // More than the system takes in for a peer that reads nothing.
        MemStream l_big;
        const QByteArray l_filler(16 * 1024 * 1024, 'x');
        l_big.WriteBuffer(l_filler.constData(), static_cast<unsigned long>(l_filler.size()));
        for (Item* lp_link : d.GetType("peer_socket")->GetItems())
            QVERIFY(M().SendMessage(M().FindSocket(ItemPtr(lp_link)), l_big));
        QTest::qWait(50);
        for (Item* lp_link : d.GetType("peer_socket")->GetItems())
            QVERIFY(M().FindSocket(ItemPtr(lp_link))->bytesToWrite() > 0);
        QCOMPARE(platform::HeldDescriptors::Count() - l_held, l_links);
        QCOMPARE(OpenDescriptors() - l_open, 2 * l_links);
        mp_log->m_lines.clear();

        SweepAt(120000);
        QCOMPARE(mp_log->m_lines.filter("expired").size(), l_links);
        QCOMPARE(d.GetType("peer_socket")->GetItemCount(), std::size_t(0));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(PeerMessengerProbe::GetClosingCount(M()), std::size_t(l_links));
        QCOMPARE(platform::HeldDescriptors::Count() - l_held, l_links);
        QCOMPARE(OpenDescriptors() - l_open, 2 * l_links);

        // Within the grace time nothing changes, nor is anything logged again.
        SweepAt(150000);
        QCOMPARE(PeerMessengerProbe::GetClosingCount(M()), std::size_t(l_links));
        QCOMPARE(platform::HeldDescriptors::Count() - l_held, l_links);
        SweepAt(150001);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(PeerMessengerProbe::GetClosingCount(M()), std::size_t(0));
        QCOMPARE(platform::HeldDescriptors::Count(), l_held);
        QCOMPARE(OpenDescriptors() - l_open, l_links);
        QCOMPARE(mp_log->m_lines.filter("expired").size(), l_links);
    }

    // A stored time that is missing counts as long past: nothing waits for ever.
    void missingTimes()
    {
        M().QueueDownload("lou", "x");
        QCOMPARE(PeerMessengerProbe::GetQueuedMessageCount(M()), std::size_t(1));
        ItemPtr(*d.GetType("unsent_message")->GetItems().begin()).Disconnect("send_time");
        ItemPtr(*d.GetType("indirect_connect_to_peer_request")->GetItems().begin()).Disconnect("send_time");
        mp_log->m_lines.clear();

        SweepAt(0);
        QCOMPARE(PeerMessengerProbe::GetQueuedMessageCount(M()), std::size_t(0));
        QCOMPARE(mp_log->m_lines.value(0), QString("1 Indirect connection request of type P to lou expired, removing."));
        QCOMPARE(d.GetType("indirect_connect_to_peer_request")->GetItemCount(), std::size_t(0));
    }

    // Sockets that never finish their first exchange are closed after 60 seconds:
    // an accepted socket without a whole first message, a file link without its
    // request number. (A relayed request of a kind nobody reads gets no socket.)
    void unfinishedHandshake_data()
    {
        QTest::addColumn<QByteArray>("sent");       // by the peer that connects to us
        QTest::addColumn<QByteArray>("relayedKind"); // instead: we answer a relayed request of this kind
        QTest::addColumn<QStringList>("lines");

        const QString l_timedOut = "1 Connection that never finished its handshake timed out, closing.";
        QTest::newRow("nothing sent") << QByteArray() << QByteArray()
                                      << QStringList{l_timedOut, "1 Disposing of socket", "2 Identified as uninitialized socket"};
        QTest::newRow("part of a first message")
            << RawPeer::InitPeer("kim", "P").left(7) << QByteArray()
            << QStringList{l_timedOut, "1 Disposing of socket", "2 Identified as uninitialized socket"};
        QTest::newRow("file link, part of its request number")
            << RawPeer::InitPeer("kim", "F") + QByteArray(3, '\x01') << QByteArray()
            << QStringList{"1 File connection from user kim never sent its request, closing.", "1 Disposing of socket",
                           "2 Socket not identified"};
    }

    void unfinishedHandshake()
    {
        QFETCH(QByteArray, sent);
        QFETCH(QByteArray, relayedKind);
        QFETCH(QStringList, lines);

        RawPeer l_peer;
        if (relayedKind.isEmpty())
        {
            QVERIFY(l_peer.Connect(m_port));
            QVERIFY(QTest::qWaitFor([] { return d.GetType("uninitialized_socket")->GetItemCount() == 1; }, kPatientWaitMs));
            QTcpSocket* lp_ours = M().FindSocket(ItemPtr(*d.GetType("uninitialized_socket")->GetItems().begin()));
            if (!sent.isEmpty())
            {
                l_peer.Write(sent);
                // A file link's request number stays in the socket until all of it is there.
                const qint64 l_left = sent.size() > 7 ? 3 : 0;
                QVERIFY(QTest::qWaitFor(
                    [&] {
                        return PeerMessengerProbe::HasReadState(M(), lp_ours) && lp_ours->bytesAvailable() == l_left
                               && (l_left == 0 || d.GetType("uninitialized_socket")->GetItemCount() == 0);
                    }, kPatientWaitMs));
            }
        }
        else
        {
            PeerScene::SetAddress("kim", l_peer.Listen());
            ItemPtr l_request = d.GetType("peer_connection_request")->NewItem();
            l_request.Connect(d.GetType("peer_connection_request_id")->GetItem(77u));
            l_request.Connect(d.GetType("peer_connection_type")->GetItem(relayedKind.toStdString()));
            l_request.Connect(d.GetType("user")->GetItem("kim"));
            QVERIFY(l_peer.WaitForAccepted());
            QVERIFY(l_peer.WaitForReceived(9));
            QVERIFY(QTest::qWaitFor([] { return d.GetType("peer_connection_request_socket")->GetItemCount() == 0; }, kPatientWaitMs));
        }
        mp_log->m_lines.clear();

        SweepAt(59999);
        QCOMPARE(mp_log->m_lines, QStringList{});
        QVERIFY(l_peer.IsConnected());
        SweepAt(60000);
        QCOMPARE(mp_log->m_lines, lines);
        QVERIFY(l_peer.WaitForDisconnected());
        QCOMPARE(PeerScene::DescribePeers(), QString("-"));
        ItemPtr l_kim = d.GetType("user")->GetItem("kim");
        l_kim.Disconnect("user_address");
        l_kim.Disconnect("user_port");
    }
};

QTEST_GUILESS_MAIN(TestPeerExpiry)
#include "tst_peerexpiry.moc"
