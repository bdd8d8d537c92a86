// The ceiling on open peer sockets. In this process, with the ceiling lowered and a
// clock the test sets: which socket makes way for a newly accepted one (the fresh
// connection's first message is then handled), that a burst logs once, and that
// listening starts again after accepting failed. In an engine_node whose open-file
// limit is lowered: strangers open more connections than the limit allows, and a
// download's file still opens and the data file still saves.
//
// Accepting is made to fail as Qt fails it, not by taking every descriptor: the
// sanitizers check an object's type through a pipe, and in a process without a free
// descriptor that check reports sound code.

#include <QtTest>

#include "support/EngineNode.h"
#include "support/Patience.h"
#include "support/PeerMessengerProbe.h"
#include "support/PeerScene.h"
#include "support/RawPeer.h"
#include "support/ServerDouble.h"
#include "support/TransferScene.h"
#include "support/Wire.h"

#include "platform/HeldDescriptors.h"

#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>

#include <sys/resource.h>

#include <climits>
#include <map>
#include <memory>
#include <vector>

namespace
{
    // The start of the first line the ceiling logs in a burst.
    const QString kCeilingLine = "1 Peer sockets at their ceiling of ";
}

// bob logged in with one song shared, and alice logged in under an open-file limit,
// on a server double of their own.
struct LowLimitScene
{
    ServerDouble m_server;
    QTemporaryDir m_folder;
    EngineNode m_bob{"bob"};
    EngineNode m_alice{"alice"};
    QByteArray m_bytes;
    QString m_share;

    // Fails the current test when a node does not come up.
    void Start(int i_limit, quint32 i_seed)
    {
        using namespace TransferScene;
        m_server.SetBehaviours(ServerDouble::AllBehaviours);
        QVERIFY(m_bob.Start(m_server.Address(), kPatientWaitMs, {"transfers"}));
        m_bytes = Content(200000, i_seed);
        m_share = m_folder.path() + "/share";
        QVERIFY(!ShareOn(m_bob, m_share, "song.mp3", m_bytes).isEmpty());
        QVERIFY(LogIn(m_bob));

        m_alice.SetOpenFileLimit(i_limit);
        QVERIFY(m_alice.Start(m_server.Address(), kPatientWaitMs, {"transfers"}));
        QVERIFY(LogIn(m_alice));
    }
};

class TestSocketCeiling : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<ServerDouble> mp_double;
    std::unique_ptr<PeerScene::Engine> mp_engine;
    quint32 m_syncId = 5000;
    quint32 m_token = 100;
    std::unique_ptr<PeerScene::LogRecorder> mp_log;
    QTemporaryDir m_logDir;
    quint16 m_port = 0;
    // The messenger's "now". Every test starts an hour after the last one, so that
    // no burst of the ceiling's log runs on from one test into the next.
    QDateTime m_start = QDateTime(QDate(2024, 3, 1), QTime(12, 0, 0));
    QDateTime m_now;
    std::map<QString, std::unique_ptr<RawPeer>> m_peers;

    PeerMessenger& M() { return *mp_engine->mp_messenger; }

    // The messenger's end of a raw peer's connection; null until it is accepted.
    QTcpSocket* Accepted(RawPeer& i_peer) { return PeerMessengerProbe::FindSocketFrom(M(), i_peer.Socket()->localPort()); }

    static bool IsUninitialized(QTcpSocket* ip_socket)
    {
        return !d.GetType("uninitialized_socket")->HasItem(PeerMessenger::SocketKey(ip_socket)).IsNull();
    }

    // A connection that the messenger has accepted, made at i_at; with a kind it says
    // who it is: "link" a messaging link, "file" a file link that never sends the
    // number of its transfer.
    RawPeer* Open(const QString& i_name, const QString& i_kind, const QDateTime& i_at)
    {
        m_now = i_at;
        auto lp_peer = std::make_unique<RawPeer>();
        if (!lp_peer->Connect(m_port) || !QTest::qWaitFor([&] { return Accepted(*lp_peer) != nullptr; }, kPatientWaitMs))
            return nullptr;
        QTcpSocket* lp_accepted = Accepted(*lp_peer);
        if (i_kind == "link")
        {
            lp_peer->Write(RawPeer::InitPeer(i_name.toLatin1(), "P"));
            if (!QTest::qWaitFor([&] { return !PeerScene::LinkOf(i_name.toLatin1()).IsNull(); }, kPatientWaitMs))
                return nullptr;
        }
        else if (i_kind == "file")
        {
            lp_peer->Write(RawPeer::InitPeer(i_name.toLatin1(), "F"));
            if (!QTest::qWaitFor([&] { return !IsUninitialized(lp_accepted); }, kPatientWaitMs))
                return nullptr;
        }
        return (m_peers[i_name] = std::move(lp_peer)).get();
    }

    // Part of a first message, arriving at i_at.
    bool SendPart(RawPeer& io_peer, const QDateTime& i_at)
    {
        m_now = i_at;
        io_peer.Write(RawPeer::UInt32(20) + "ab");
        QTcpSocket* lp_accepted = Accepted(io_peer);
        return QTest::qWaitFor([&] { return PeerMessengerProbe::GetLastReceipt(M(), lp_accepted) == i_at; }, kPatientWaitMs);
    }

    int CeilingLines() const { return int(mp_log->m_lines.filter(kCeilingLine).size()); }

    // The server relays a request of i_user to connect to 127.0.0.1:i_port for a
    // link of i_kind; returns once alice has handled it.
    bool Relay(const QByteArray& i_user, const QByteArray& i_kind, quint16 i_port)
    {
        const int l_session = mp_double->SessionOfUser("alice");
        return mp_double->Send(l_session, ServerCode::IndirectConnectionRequest,
                               WireWriter().String(i_user).String(i_kind).UInt32(0x7F000001).Int32(i_port).UInt32(++m_token).UInt8(0).Bytes())
               && mp_double->Sync(l_session, ++m_syncId);
    }

    // The tokens alice answered with code 1001 since the row began, as "USER/TOKEN".
    QStringList Refusals(qsizetype i_from)
    {
        QStringList l_refusals;
        const QList<WireFrame> l_frames = mp_double->FramesWithCode(ServerCode::CantConnectToPeer);
        for (qsizetype l_index = i_from; l_index < l_frames.size(); ++l_index)
        {
            WireReader l_reader = l_frames[l_index].Reader();
            const quint32 l_token = l_reader.UInt32();
            l_refusals << QString::fromLatin1(l_reader.String()) + "/" + QString::number(l_token);
        }
        return l_refusals;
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
        m_start = m_start.addSecs(3600);
        m_now = m_start;
        mp_log = std::make_unique<PeerScene::LogRecorder>();
        PeerMessengerProbe::SetRoomIdleTime(M(), PeerMessenger::ROOM_IDLE_TIME_MS);
    }

    void cleanup()
    {
        PeerMessengerProbe::SetSocketCeiling(M(), -1);
        PeerMessengerProbe::SetMaximumRelayedSocketsPerUser(M(), PeerMessenger::MAXIMUM_RELAYED_SOCKETS_PER_USER);
        M().SetFileLinkAwaited(nullptr);
        for (auto& l_entry : m_peers)
            l_entry.second->Close();
        QVERIFY(QTest::qWaitFor([] { return platform::HeldDescriptors::Count() == 0; }, kPatientWaitMs));
        QCOMPARE(PeerScene::DescribePeers(), QString("-"));
        m_peers.clear();
        mp_log.reset();
    }

    // The ceiling from the open-file limit (a soft limit of 0 keeps the test's own):
    // the reserve comes off, never more than half; while UPnP may run (any setting
    // but "no"), the whole process stays below select()'s 1,024.
    void ceilingFromLimit_data()
    {
        QTest::addColumn<int>("limit");
        QTest::addColumn<QByteArray>("upnp");
        QTest::addColumn<int>("ceiling");

        rlimit l_own{};
        QVERIFY(getrlimit(RLIMIT_NOFILE, &l_own) == 0);
        QVERIFY(l_own.rlim_cur > 2048 && l_own.rlim_cur < rlim_t(INT_MAX));
        QTest::newRow("as found, UPnP off") << 0 << QByteArray("no") << int(l_own.rlim_cur) - 128;
        QTest::newRow("as found, UPnP on") << 0 << QByteArray("yes") << 1024 - 128;
        QTest::newRow("as found, UPnP not yet set") << 0 << QByteArray() << 1024 - 128;
        QTest::newRow("a desktop's 1,024") << 1024 << QByteArray("no") << 1024 - 128;
        QTest::newRow("below 1,024 with UPnP on") << 300 << QByteArray("yes") << 300 - 128;
        QTest::newRow("a small limit keeps half") << 200 << QByteArray("no") << 100;
    }

    void ceilingFromLimit()
    {
        QFETCH(int, limit);
        QFETCH(QByteArray, upnp);
        QFETCH(int, ceiling);

        rlimit l_saved{};
        QVERIFY(getrlimit(RLIMIT_NOFILE, &l_saved) == 0);
        if (limit > 0)
        {
            rlimit l_lower = l_saved;
            l_lower.rlim_cur = rlim_t(limit);
            QVERIFY(setrlimit(RLIMIT_NOFILE, &l_lower) == 0);
        }
        if (upnp.isEmpty())
            ItemPtr(d.GetType("global")->HasItem("use_upnp")).Disconnect("global_value");
        else
            SetSetting("use_upnp", upnp.toStdString());
        const int l_ceiling = M().GetSocketCeiling();
        SetSetting("use_upnp", "no");
        QVERIFY(setrlimit(RLIMIT_NOFILE, &l_saved) == 0);
        QCOMPARE(l_ceiling, ceiling);
    }

    // The sockets open at the ceiling, each "NAME KIND IDLE [PART]": KIND "silent"
    // (no first message), "link" or "file" (a file link without its number), IDLE
    // the seconds since it was made, PART the seconds since part of a first message
    // came. Then a fresh peer connects and opens a messaging link; the socket that
    // has to make way for it, and the messenger's sockets afterwards.
    void roomForNewcomer_data()
    {
        QTest::addColumn<QStringList>("sockets");
        QTest::addColumn<QString>("closed");
        QTest::addColumn<QString>("after");

        QTest::newRow("the silent socket idle longest") << QStringList{"s1 silent 30", "s2 silent 20", "s3 silent 10"} << "s1"
                                                        << "links=fresh uninitialized=2";
        QTest::newRow("a silent socket before a link idle longer") << QStringList{"l1 link 60", "s1 silent 10"} << "s1"
                                                                   << "links=fresh,l1";
        QTest::newRow("a file link still owing its number before a link")
            << QStringList{"l1 link 60", "f1 file 10"} << "f1" << "links=fresh,l1";
        QTest::newRow("the link idle longest once all have introduced themselves")
            << QStringList{"l1 link 10", "l2 link 30"} << "l2" << "links=fresh,l1";
        QTest::newRow("a silent socket that is not idle stays") << QStringList{"s1 silent 1", "l1 link 20"} << "l1"
                                                                << "links=fresh uninitialized=1";
        QTest::newRow("part of a first message is activity") << QStringList{"s1 silent 30 1", "s2 silent 20"} << "s2"
                                                             << "links=fresh uninitialized=1";
        QTest::newRow("none idle: the newcomer goes") << QStringList{"s1 silent 1", "l1 link 4"} << "newcomer"
                                                      << "links=l1 uninitialized=1";
    }

    void roomForNewcomer()
    {
        QFETCH(QStringList, sockets);
        QFETCH(QString, closed);
        QFETCH(QString, after);

        for (const QString& l_socket : sockets)
        {
            const QStringList l_words = l_socket.split(' ');
            RawPeer* lp_peer = Open(l_words[0], l_words[1], m_start.addSecs(-l_words[2].toInt()));
            QVERIFY2(lp_peer != nullptr, qPrintable(l_socket));
            if (l_words.size() > 3)
                QVERIFY(SendPart(*lp_peer, m_start.addSecs(-l_words[3].toInt())));
        }
        QCOMPARE(platform::HeldDescriptors::Count(), int(sockets.size()));
        PeerMessengerProbe::SetSocketCeiling(M(), int(sockets.size()));

        m_now = m_start;
        auto lp_fresh = std::make_unique<RawPeer>();
        QVERIFY(lp_fresh->Connect(m_port));
        lp_fresh->Write(RawPeer::InitPeer("fresh", "P"));
        RawPeer& l_closed = closed == "newcomer" ? *lp_fresh : *m_peers.at(closed);
        QVERIFY(l_closed.WaitForDisconnected());
        if (closed != "newcomer")
            QTRY_VERIFY(!PeerScene::LinkOf("fresh").IsNull());
        m_peers["newcomer"] = std::move(lp_fresh);

        QCOMPARE(PeerScene::DescribePeers(), after);
        QCOMPARE(platform::HeldDescriptors::Count(), int(sockets.size()));
        // One line for the burst, none for the socket.
        QCOMPARE(CeilingLines(), 1);
        QCOMPARE(mp_log->m_lines.filter("Disposing of socket").size(), 0);
    }

    // Strangers keep coming at the ceiling: the first newcomers push the idle ones
    // out, the rest find nobody idle. One line for all of it; a burst after a quiet
    // spell logs again.
    void burstLogsOnce()
    {
        const int l_ceiling = 3;
        for (int l_index = 0; l_index < l_ceiling; ++l_index)
            QVERIFY(Open(QString("old%1").arg(l_index), "silent", m_start.addSecs(-30)));
        PeerMessengerProbe::SetSocketCeiling(M(), l_ceiling);

        m_now = m_start;
        std::vector<RawPeer*> l_burst;
        for (int l_index = 0; l_index < 2 * l_ceiling; ++l_index)
        {
            auto lp_peer = std::make_unique<RawPeer>();
            QVERIFY(lp_peer->Connect(m_port));
            l_burst.push_back(lp_peer.get());
            m_peers[QString("new%1").arg(l_index)] = std::move(lp_peer);
        }
        auto l_closed = [this] {
            int l_count = 0;
            for (auto& l_entry : m_peers)
                l_count += l_entry.second->IsConnected() ? 0 : 1;
            return l_count;
        };
        // Every old socket and as many newcomers as came after them.
        QTRY_COMPARE(l_closed(), 2 * l_ceiling);
        for (int l_index = 0; l_index < l_ceiling; ++l_index)
            QVERIFY(!m_peers.at(QString("old%1").arg(l_index))->IsConnected());
        QCOMPARE(PeerScene::DescribePeers(), QString("uninitialized=%1").arg(l_ceiling));
        QCOMPARE(CeilingLines(), 1);
        QCOMPARE(mp_log->m_lines.filter("Disposing of socket").size(), 0);

        m_now = m_start.addSecs(60);
        RawPeer* lp_later = Open("later", "silent", m_now);
        QVERIFY(lp_later != nullptr);
        QTRY_COMPARE(l_closed(), 2 * l_ceiling + 1);
        QVERIFY(lp_later->IsConnected());
        QCOMPARE(CeilingLines(), 2);
    }

    // A relayed request makes alice open a socket only where she would keep an
    // accepted one: at the ceiling an idle socket makes way for it, else the server
    // hears she cannot connect (1001) and nothing is opened. Nor is a socket opened
    // for a kind nobody reads, nor past a user's answers under way. Sockets open
    // before: "NAME KIND IDLE" as in roomForNewcomer ("silent", "link"), or "NAME
    // answer-F" for our answer to NAME's relayed "F" that never sends its number.
    // Then the relayed requests "USER KIND", in order (a user's address is that of
    // its first request, so each row has users of its own), with the ceiling at what is
    // open (-1: none); what the host they name accepted; the refusals; what went.
    void relayedRequest_data()
    {
        QTest::addColumn<QStringList>("open");
        QTest::addColumn<int>("ceiling");
        QTest::addColumn<QStringList>("requests");
        QTest::addColumn<int>("accepted");
        QTest::addColumn<QStringList>("refused");
        QTest::addColumn<QString>("closed");

        QTest::newRow("at the ceiling, none idle") << QStringList{"s1 silent 1"} << 1 << QStringList{"zed P", "zed F", "zed D"} << 0
                                                   << QStringList{"zed", "zed", "zed"} << "";
        QTest::newRow("at the ceiling, an idle stranger makes way")
            << QStringList{"s1 silent 30", "l1 link 1"} << 2 << QStringList{"ann P"} << 1 << QStringList{} << "s1";
        QTest::newRow("a file link our download awaits, none idle")
            << QStringList{"s1 silent 1"} << 1 << QStringList{"uploader F"} << 1 << QStringList{} << "";
        QTest::newRow("a file link our download awaits pushes an idle one out")
            << QStringList{"s1 silent 30"} << 1 << QStringList{"uploader2 F"} << 1 << QStringList{} << "s1";
        QTest::newRow("a kind nobody reads, far below the ceiling")
            << QStringList{} << -1 << QStringList{"zed X", "zed "} << 0 << QStringList{"zed", "zed"} << "";
        QTest::newRow("one user's answers under way, past the bound")
            << QStringList{"mal answer-F", "mal answer-F"} << -1 << QStringList{"mal F", "mal P", "eve P"} << 1
            << QStringList{"mal", "mal"} << "";
    }

    void relayedRequest()
    {
        QFETCH(QStringList, open);
        QFETCH(int, ceiling);
        QFETCH(QStringList, requests);
        QFETCH(int, accepted);
        QFETCH(QStringList, refused);
        QFETCH(QString, closed);

        PeerMessengerProbe::SetMaximumRelayedSocketsPerUser(M(), 2);
        M().SetFileLinkAwaited([](const std::string& i_user) { return i_user.rfind("uploader", 0) == 0; });
        // The other users: a host that takes every connection and says nothing.
        QTcpServer l_host;
        QVERIFY(l_host.listen(QHostAddress::LocalHost));
        std::vector<std::unique_ptr<QTcpSocket>> l_taken;
        auto l_take = [&] {
            while (QTcpSocket* lp_socket = l_host.nextPendingConnection())
                l_taken.emplace_back(lp_socket);
        };
        connect(&l_host, &QTcpServer::newConnection, this, l_take);
        auto l_closeTaken = qScopeGuard([&] { l_taken.clear(); });

        for (const QString& l_socket : open)
        {
            const QStringList l_words = l_socket.split(' ');
            if (l_words[1] == "answer-F")
            {
                const std::size_t l_before = l_taken.size();
                QVERIFY(Relay(l_words[0].toLatin1(), "F", l_host.serverPort()));
                QVERIFY(QTest::qWaitFor([&] { return l_taken.size() == l_before + 1; }, kPatientWaitMs));
                continue;
            }
            QVERIFY2(Open(l_words[0], l_words[1], m_start.addSecs(-l_words[2].toInt())) != nullptr, qPrintable(l_socket));
        }
        const int l_held = platform::HeldDescriptors::Count();
        if (ceiling >= 0)
            PeerMessengerProbe::SetSocketCeiling(M(), l_held);
        const std::size_t l_takenBefore = l_taken.size();
        const qsizetype l_refusedBefore = mp_double->FramesWithCode(ServerCode::CantConnectToPeer).size();

        m_now = m_start;
        for (const QString& l_request : requests)
            QVERIFY(Relay(l_request.section(' ', 0, 0).toLatin1(), l_request.section(' ', 1).toLatin1(), l_host.serverPort()));
        if (accepted > 0)
            QVERIFY2(QTest::qWaitFor([&] { return int(l_taken.size() - l_takenBefore) >= accepted; }, kPatientWaitMs),
                     qPrintable(mp_log->m_lines.join('\n')));
        if (!closed.isEmpty())
            QVERIFY(m_peers.at(closed)->WaitForDisconnected());
        // Every answer alice made has reached the host by now.
        QVERIFY(mp_double->Sync(mp_double->SessionOfUser("alice"), ++m_syncId));
        QCoreApplication::processEvents();

        QCOMPARE(int(l_taken.size() - l_takenBefore), accepted);
        QStringList l_refused = Refusals(l_refusedBefore);
        for (QString& l_entry : l_refused)
            l_entry = l_entry.section('/', 0, 0);
        QCOMPARE(l_refused, refused);
        for (auto& l_entry : m_peers)
            QCOMPARE(l_entry.second->IsConnected(), l_entry.first != closed);
        if (ceiling >= 0)
            QVERIFY(platform::HeldDescriptors::Count() <= l_held + (requests.first().startsWith("uploader") && closed.isEmpty() ? 1 : 0));
        if (!refused.isEmpty())
            QCOMPARE(mp_log->m_lines.filter("Relayed connection request from user").size(), 1);
        // The answers still waiting for their number go with the host's sockets.
        l_taken.clear();
        QVERIFY(QTest::qWaitFor([] { return d.GetType("peer_socket")->GetItemCount() <= 1; }, kPatientWaitMs));
        for (Item* lp_link : d.GetType("peer_socket")->GetItems())
            if (QTcpSocket* lp_socket = M().FindSocket(ItemPtr(lp_link)))
                if (m_peers.count(PeerScene::ValueOf(lp_link, "user")) == 0)
                    lp_socket->abort();
        QVERIFY(QTest::qWaitFor([this] { return PeerMessengerProbe::GetRelayedSocketCount(M(), "mal") == 0; }, kPatientWaitMs));
    }

    // Accepting a connection fails for a reason that lasts, twice: listening pauses
    // and starts again by itself, the peer that waited is heard, and the failures
    // log once.
    void listensAgainAfterAcceptFails()
    {
        PeerMessengerProbe::SetAcceptRetryPause(M(), 200);
        PeerMessengerProbe::FailAccepting(M(), QAbstractSocket::SocketResourceError);
        PeerMessengerProbe::FailAccepting(M(), QAbstractSocket::SocketResourceError);
        RawPeer* lp_late = Open("late", "link", m_now);
        PeerMessengerProbe::SetAcceptRetryPause(M(), PeerMessenger::ACCEPT_RETRY_PAUSE_MS);
        QVERIFY(lp_late != nullptr);
        QCOMPARE(mp_log->m_lines.filter("Accepting a peer connection failed").size(), 1);
    }

    // Accepting fails for want of a descriptor while the count is below the
    // ceiling: the socket idle longest gives its own back before listening resumes.
    void acceptFailureMakesRoom()
    {
        RawPeer* lp_idle = Open("idle", "silent", m_start.addSecs(-30));
        QVERIFY(lp_idle != nullptr);
        RawPeer* lp_busy = Open("busy", "link", m_start);
        QVERIFY(lp_busy != nullptr);
        PeerMessengerProbe::SetAcceptRetryPause(M(), 200);
        PeerMessengerProbe::FailAccepting(M(), QAbstractSocket::SocketResourceError);
        PeerMessengerProbe::SetAcceptRetryPause(M(), PeerMessenger::ACCEPT_RETRY_PAUSE_MS);
        QVERIFY(lp_idle->WaitForDisconnected());
        QVERIFY(lp_busy->IsConnected());
        RawPeer* lp_late = Open("late", "link", m_start);
        QVERIFY(lp_late != nullptr);
    }

    // alice runs with an open-file limit of 256 and the server relays 400 requests
    // to connect, from 400 names and then 40 more from one, to a host that takes
    // every connection and says nothing. She opens no more than her ceiling allows
    // and answers the rest with 1001; her descriptors stay within the ceiling and
    // those she held uncounted before. Once the strangers are idle they make way:
    // she downloads from bob (his relayed file link is taken) and saves.
    void relayedFloodUnderLowLimit()
    {
        using namespace TransferScene;
        const int l_limit = 256;
        const int l_ceiling = l_limit - PeerMessenger::DESCRIPTOR_RESERVE;
        LowLimitScene l_scene;
        l_scene.Start(l_limit, 9);
        if (QTest::currentTestFailed())
            return;
        ServerDouble& l_server = l_scene.m_server;
        QTemporaryDir& l_folder = l_scene.m_folder;
        EngineNode& l_bob = l_scene.m_bob;
        EngineNode& l_alice = l_scene.m_alice;
        const QByteArray& l_bytes = l_scene.m_bytes;
        const QString& l_share = l_scene.m_share;
        auto l_descriptors = [&] {
            const qsizetype l_from = l_alice.Lines().size();
            l_alice.Command("descriptors");
            const QList<QByteArray> l_words = l_alice.WaitForPrefix("descriptors ", l_from).split(' ');
            return std::make_pair(l_words.value(1).toInt(), l_words.value(2).toInt());
        };
        const auto [l_openBefore, l_heldBefore] = l_descriptors();
        const int l_uncounted = l_openBefore - l_heldBefore;

        QTcpServer l_host;
        QVERIFY(l_host.listen(QHostAddress::LocalHost));
        std::vector<std::unique_ptr<QTcpSocket>> l_taken;
        connect(&l_host, &QTcpServer::newConnection, this, [&] {
            while (QTcpSocket* lp_socket = l_host.nextPendingConnection())
                l_taken.emplace_back(lp_socket);
        });
        const int l_names = 400;
        const int l_fromOne = 40;
        for (int l_index = 0; l_index < l_names + l_fromOne; ++l_index)
        {
            const QByteArray l_user = l_index < l_names ? "s" + QByteArray::number(l_index) : QByteArray("one");
            QVERIFY(l_server.SendToUser("alice", ServerCode::IndirectConnectionRequest,
                                        WireWriter().String(l_user).String(l_index % 2 == 0 ? "P" : "F").UInt32(0x7F000001)
                                            .Int32(l_host.serverPort()).UInt32(quint32(l_index + 1)).UInt8(0).Bytes()) != 0);
        }
        auto l_refused = [&] { return int(l_server.FramesWithCode(ServerCode::CantConnectToPeer).size()); };
        QVERIFY2(QTest::qWaitFor([&] { return l_refused() + int(l_taken.size()) == l_names + l_fromOne; }, kPatientWaitMs),
                 qPrintable(QString("%1 refused, %2 opened").arg(l_refused()).arg(l_taken.size())));
        const auto [l_openAfter, l_heldAfter] = l_descriptors();
        QVERIFY2(int(l_taken.size()) <= l_ceiling, qPrintable(QString::number(l_taken.size())));
        QVERIFY2(l_openAfter <= l_ceiling + l_uncounted,
                 qPrintable(QString("%1 open, %2 counted, %3 uncounted").arg(l_openAfter).arg(l_heldAfter).arg(l_uncounted)));
        QVERIFY(l_heldAfter <= l_ceiling);
        QVERIFY(!l_alice.LinesAfter("log").filter("Relayed connection request from user").isEmpty());

        // The strangers have been idle long enough.
        l_alice.Command("room-idle 0");
        QVERIFY(l_alice.WaitForLine("room-idle 0"));
        QVERIFY(DownloadWhole(l_alice, "bob", l_share, "song.mp3", l_bytes));
        l_alice.Command("save " + l_folder.path().toUtf8() + "/alice.dat");
        QCOMPARE(l_alice.WaitForPrefix("saved "), QByteArray("saved 1"));
        QVERIFY(QFileInfo(l_folder.path() + "/alice.dat").size() > 0);
        l_taken.clear();
        QCOMPARE(l_alice.Quit(), 0);
        QCOMPARE(l_bob.Quit(), 0);
    }

    // alice runs with an open-file limit of 256 and strangers open more connections
    // than that. Her ceiling is what the limit leaves after the reserve; she still
    // downloads from bob (its file opens) and saves her data file.
    void downloadAndSaveUnderLowLimit()
    {
        using namespace TransferScene;
        const int l_limit = 256;
        const int l_ceiling = l_limit - PeerMessenger::DESCRIPTOR_RESERVE;
        const int l_strangers = l_limit + 64;
        LowLimitScene l_scene;
        l_scene.Start(l_limit, 7);
        if (QTest::currentTestFailed())
            return;
        QTemporaryDir& l_folder = l_scene.m_folder;
        EngineNode& l_bob = l_scene.m_bob;
        EngineNode& l_alice = l_scene.m_alice;
        const QByteArray& l_bytes = l_scene.m_bytes;
        const QString& l_share = l_scene.m_share;
        l_alice.Command("ceiling");
        QCOMPARE(l_alice.WaitForPrefix("ceiling ").mid(8).toInt(), l_ceiling);
        // Every stranger counts as idle, so the newest always find room.
        l_alice.Command("room-idle 0");
        QVERIFY(l_alice.WaitForLine("room-idle 0"));

        // In batches that the listening queue takes whole, each settled before the
        // next: once alice has taken a batch, as many of the oldest strangers are
        // closed as the newest took past the ceiling.
        std::vector<std::unique_ptr<QTcpSocket>> l_sockets;
        auto l_closed = [&] {
            int l_count = 0;
            for (const auto& lp_socket : l_sockets)
            {
                if (lp_socket->state() == QAbstractSocket::HostLookupState || lp_socket->state() == QAbstractSocket::ConnectingState)
                    return -1;
                l_count += lp_socket->state() == QAbstractSocket::UnconnectedState ? 1 : 0;
            }
            return l_count;
        };
        bool l_settled = true;
        while (int(l_sockets.size()) < l_strangers)
        {
            for (int l_index = 0; l_index < 16 && int(l_sockets.size()) < l_strangers; ++l_index)
            {
                l_sockets.push_back(std::make_unique<QTcpSocket>());
                l_sockets.back()->connectToHost(QHostAddress::LocalHost, l_alice.Port());
            }
            // Past a batch that never settles the rest only need to come.
            if (!l_settled)
                continue;
            const int l_total = int(l_sockets.size());
            l_settled = QTest::qWaitFor(
                [&] {
                    if (l_total <= l_ceiling)
                        return l_closed() == 0 && l_alice.State() == QString("uninitialized=%1").arg(l_total);
                    return l_closed() == l_total - l_ceiling;
                },
                kPatientWaitMs);
        }
        // Every stranger has had its answer, whatever alice made of them (nothing to
        // wait for once the batches settled).
        const bool l_answered = QTest::qWaitFor([&] { return l_closed() >= 0; }, kPatientWaitMs);

        QVERIFY(DownloadWhole(l_alice, "bob", l_share, "song.mp3", l_bytes));

        l_alice.Command("save " + l_folder.path().toUtf8() + "/alice.dat");
        QCOMPARE(l_alice.WaitForPrefix("saved "), QByteArray("saved 1"));
        QVERIFY(QFileInfo(l_folder.path() + "/alice.dat").size() > 0);

        QVERIFY(l_answered);
        QVERIFY2(l_settled, qPrintable(QString("%1 of %2 strangers closed").arg(l_closed()).arg(l_strangers)));
        QVERIFY(!l_alice.LinesAfter("log").filter(kCeilingLine.mid(2)).isEmpty());
        QCOMPARE(l_alice.Quit(), 0);
        QCOMPARE(l_bob.Quit(), 0);
    }
};

QTEST_GUILESS_MAIN(TestSocketCeiling)
#include "tst_socketceiling.moc"
