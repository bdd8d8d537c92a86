// How many parent candidates the distributed-network node of "alice" holds at once,
// over loopback against the server double: a possible-parents list longer than the
// room left is tried as far as the room goes and the rest waits its turn, an attempt
// that peer messaging gives up or a candidate that goes makes room for the next user
// waiting, a candidate that sends no search in its time is closed, and a candidate
// that does send one is still adopted. The possible parents are hand-written peers
// that listen, or a closed port; the node's clock, peer messaging's clock and the
// half-minute timer are driven by the test.

#include <QtTest>

#include "support/DNetScene.h"
#include "support/PeerMessengerProbe.h"
#include "support/PeerScene.h"
#include "support/RawPeer.h"
#include "support/ServerDouble.h"
#include "support/Wire.h"

#include "data/TimerManager.h"
#include "server/DNetManager.h"

#include <QTcpServer>

#include <algorithm>
#include <map>
#include <memory>

using namespace DNetScene;

namespace
{
    constexpr quint32 kLoopback = 0x7F000001;
    // The lifetime the rows lower the candidates' to, and the clock they move.
    constexpr qint64 kLifetimeMs = 60 * 1000;
    // Past the time peer messaging gives a connection attempt.
    constexpr qint64 kPastAttemptMs = 61 * 1000;
    // How far the stack may reach below where the first try was asked for from: a
    // few event-loop frames, far less than a try nested in the failure before it,
    // for every user of a long list.
    constexpr quintptr kStackReach = 256 * 1024;
}

class TestDNetCandidates : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<ServerDouble> mp_double;
    std::unique_ptr<PeerScene::Engine> mp_engine;
    std::unique_ptr<DNetManager> mp_dnet;
    std::unique_ptr<PeerScene::LogRecorder> mp_log;
    QTemporaryDir m_logDir;
    quint32 m_syncId = 1000;
    qint64 m_now = 1000000;
    // How far peer messaging's clock runs ahead of the system's.
    qint64 m_peerAhead = 0;
    qsizetype m_frameStart = 0;
    // Every link the node asked for since init(): how many, the most attempts and
    // candidates held at any of them, the deepest and shallowest stack they were
    // asked from, and how many were asked for inside peer messaging's report that an
    // attempt failed.
    int m_tries = 0;
    std::size_t m_mostHeld = 0;
    quintptr m_stackLow = ~quintptr(0);
    quintptr m_stackHigh = 0;
    bool m_inFailure = false;
    int m_triesInFailure = 0;
    // The listening possible parents, and their ports, by user.
    std::map<QByteArray, std::unique_ptr<RawPeer>> m_peers;
    std::map<QByteArray, quint16> m_ports;

    DNetManager& N() { return *mp_dnet; }
    int Session() { return mp_double->SessionOfUser("alice"); }
    bool SyncServer() { return mp_double->Sync(Session(), ++m_syncId); }

    void Mark()
    {
        mp_log->m_lines.clear();
        m_frameStart = mp_double->Frames().size();
    }

    // The listening peer of a proposed user.
    RawPeer& Peer(const QByteArray& i_user) { return *m_peers.at(i_user); }

    static QList<QByteArray> Users(const char* ip_prefix, int i_from, int i_to)
    {
        QList<QByteArray> l_users;
        for (int l_index = i_from; l_index < i_to; ++l_index)
            l_users << ip_prefix + QByteArray::number(l_index).rightJustified(2, '0');
        return l_users;
    }

    // The server proposes the users, each at its own peer's port, or at i_port.
    bool Propose(const QList<QByteArray>& i_users, quint16 i_port = 0)
    {
        WireWriter l_writer;
        l_writer.UInt32(quint32(i_users.size()));
        for (const QByteArray& l_user : i_users)
        {
            const quint16 l_port = i_port != 0 ? i_port : PortOf(l_user);
            l_writer.String(l_user).UInt32(kLoopback).UInt32(l_port);
        }
        return mp_double->Send(Session(), ServerCode::DNetPossibleParents, l_writer.Bytes()) && SyncServer();
    }

    // The port of the user's listening peer, made on first use.
    quint16 PortOf(const QByteArray& i_user)
    {
        auto l_it = m_ports.find(i_user);
        if (l_it != m_ports.end())
            return l_it->second;
        auto lp_peer = std::make_unique<RawPeer>();
        const quint16 l_port = lp_peer->Listen();
        m_peers[i_user] = std::move(lp_peer);
        return m_ports[i_user] = l_port;
    }

    // The users the node asked the server to relay a link request to since the mark.
    QStringList Relayed()
    {
        QStringList l_users;
        const QList<WireFrame>& l_frames = mp_double->Frames();
        for (qsizetype l_index = m_frameStart; l_index < l_frames.size(); ++l_index)
            if (l_frames[l_index].code == ServerCode::IndirectConnectionRequest && l_frames[l_index].session == Session())
            {
                WireReader l_reader = l_frames[l_index].Reader();
                l_reader.UInt32();
                l_users << QString::fromLatin1(l_reader.String());
            }
        return l_users;
    }

    static QStringList Candidates()
    {
        QStringList l_users;
        for (Item* lp_item : d.GetType("dnet_parent_candidate")->GetItems())
            l_users << Text(ItemPtr(lp_item).HasItem("user").AsString());
        l_users.sort();
        return l_users;
    }

    static bool Attempted(const QByteArray& i_user)
    {
        ItemPtr l_user = d.GetType("user")->HasItem(i_user.toStdString());
        return !l_user.IsNull() && l_user.IsConnected("attempted_dnet_connection");
    }

    static QStringList Names(const QList<QByteArray>& i_users)
    {
        QStringList l_names;
        for (const QByteArray& l_user : i_users)
            l_names << QString::fromLatin1(l_user);
        return l_names;
    }

    // One tick of the real half-minute timer, its interval lowered for it.
    static bool Tick()
    {
        QTimer& l_tick = timerManager->m_everyHalfMinute;
        QSignalSpy l_ticks(&l_tick, &QTimer::timeout);
        l_tick.setSingleShot(true);
        l_tick.start(1);
        const bool l_ticked = l_ticks.wait(kPatientWaitMs);
        l_tick.stop();
        l_tick.setSingleShot(false);
        l_tick.setInterval(TimerManager::HALF_MINUTE_MS);
        return l_ticked;
    }

    QStringList LinesWith(const QString& i_text) const { return mp_log->m_lines.filter(i_text); }

    // The users get a port where nothing listens.
    void Refusing(const QList<QByteArray>& i_users)
    {
        const quint16 l_closed = PeerScene::ClosedPort();
        for (const QByteArray& l_user : i_users)
            m_ports[l_user] = l_closed;
    }

    // Peer messaging's attempts still under way.
    static std::size_t Attempts() { return d.GetType("connect_to_peer_request")->GetItemCount(); }

private slots:
    void initTestCase()
    {
        SetLogFolder(m_logDir.path() + "/absent");
        mp_double = std::make_unique<ServerDouble>();
        mp_double->ExportAddress();
        mp_engine = std::make_unique<PeerScene::Engine>();
        PeerMessenger* lp_messenger = mp_engine->mp_messenger.get();
        PeerMessengerProbe::SetClock(*lp_messenger, [this] { return QDateTime::currentDateTime().addMSecs(m_peerAhead); });
        // Around the node's own receiver of the report: whatever the node asks for
        // between these two, it asks for inside the report.
        connect(lp_messenger, &PeerMessenger::DNetConnectionFailed, this, [this] { m_inFailure = true; });
        mp_dnet = std::make_unique<DNetManager>();
        connect(lp_messenger, &PeerMessenger::DNetConnectionFailed, this, [this] { m_inFailure = false; });
        connect(mp_dnet.get(), &DNetManager::DNetConnectionWanted, this, [this] {
            ++m_tries;
            m_mostHeld = std::max(m_mostHeld, N().GetParentCandidateCount());
            const quintptr l_frame = reinterpret_cast<quintptr>(__builtin_frame_address(0));
            m_stackLow = std::min(m_stackLow, l_frame);
            m_stackHigh = std::max(m_stackHigh, l_frame);
            if (m_inFailure)
                ++m_triesInFailure;
        });
        QVERIFY(mp_engine->Start("alice") != 0);
        mp_dnet->SetClock([this] { return m_now; });
        QVERIFY(mp_engine->LogIn(*mp_double));
    }

    void cleanupTestCase()
    {
        mp_log.reset();
        mp_dnet.reset();
        mp_engine.reset();
        mp_double.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void init()
    {
        mp_log = std::make_unique<PeerScene::LogRecorder>("Distributed Network");
        QVERIFY(SyncServer());
        Mark();
        m_tries = 0;
        m_mostHeld = 0;
        m_stackLow = ~quintptr(0);
        m_stackHigh = 0;
        m_triesInFailure = 0;
    }

    void cleanup()
    {
        // An empty list leaves nobody waiting, so that closing the peers tries no one.
        QVERIFY(Propose({}));
        for (auto& l_entry : m_peers)
            l_entry.second->Close();
        QVERIFY(QTest::qWaitFor(
            [] { return d.GetType("dnet_parent_candidate")->GetItemCount() == 0 && !HasKey("dnet_parent_user"); },
            kPatientWaitMs));
        // Attempts that never came up are given up, by peer messaging and the node,
        // and every user may be proposed again: each row is a run of its own.
        m_peerAhead += 24 * 3600 * 1000LL;
        mp_engine->mp_messenger->EveryHalfMinute();
        QCOMPARE(Attempts(), std::size_t(0));
        QCoreApplication::sendPostedEvents();
        m_now += 24 * 3600 * 1000LL;
        N().EveryHalfMinute();
        QCOMPARE(N().GetParentCandidateCount(), std::size_t(0));
        for (Item* lp_user : d.GetType("user")->GetItems())
            ItemPtr(lp_user).Disconnect("attempted_dnet_connection");
        N().SetMaximumParentCandidates(DNetManager::MAXIMUM_PARENT_CANDIDATES);
        N().SetMaximumKeptPossibleParents(DNetManager::MAXIMUM_KEPT_POSSIBLE_PARENTS);
        N().SetParentCandidateLifetime(DNetManager::PARENT_CANDIDATE_LIFETIME_MS);
        mp_double->SetBehaviours({});
        m_peers.clear();
        m_ports.clear();
        QVERIFY(SyncServer());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        mp_log.reset();
    }

    // A list of 30 with room for 5 and 10 places to wait: the first 5 are tried (one
    // relayed request and one connection each), the next 10 wait untried and the
    // last 15 are dropped, each in one line. A later list takes the place of the
    // users waiting, and its users are tried, in its order, as candidates go.
    void listBeyondTheCeiling()
    {
        N().SetMaximumParentCandidates(5);
        N().SetMaximumKeptPossibleParents(10);
        const QList<QByteArray> l_users = Users("p", 0, 30);
        QVERIFY(Propose(l_users));
        QCOMPARE(Relayed(), Names(l_users.mid(0, 5)));
        QVERIFY(QTest::qWaitFor([] { return d.GetType("dnet_parent_candidate")->GetItemCount() == 5; }, kPatientWaitMs));
        QCOMPARE(Candidates(), Names(l_users.mid(0, 5)));
        for (const QByteArray& l_user : l_users.mid(0, 5))
            QVERIFY2(Attempted(l_user) && Peer(l_user).WaitForAccepted(), l_user.constData());
        QCOMPARE(mp_log->m_lines.first(), QString("1 Received possible parents list, 30 entries"));
        QCOMPARE(LinesWith("Attempting parent connection").size(), 5);
        QCOMPARE(LinesWith("Keeping") + LinesWith("Dropped"),
                 QStringList({"1 Keeping 10 possible parents to try as room is made: 5 parent connections attempted or "
                              "kept already, the most at once",
                              "1 Dropped 15 possible parents: at most 10 are kept to try later"}));
        for (const QByteArray& l_user : l_users.mid(5))
            QVERIFY2(!Attempted(l_user) && !Peer(l_user).IsConnected(), l_user.constData());

        Mark();
        const QList<QByteArray> l_later = l_users.mid(20, 3) + l_users.mid(0, 1);
        QVERIFY(Propose(l_later));
        QCOMPARE(Relayed(), QStringList());
        QCOMPARE(LinesWith("Already attempted"), QStringList{"2 Already attempted parent connection to p00, skipping"});
        QCOMPARE(LinesWith("Keeping"), QStringList{"1 Keeping 3 possible parents to try as room is made: 5 parent "
                                                   "connections attempted or kept already, the most at once"});
        QCOMPARE(N().GetParentCandidateCount(), std::size_t(5));

        for (int l_index = 0; l_index < 4; ++l_index)
        {
            Peer(l_users[l_index]).Close();
            QVERIFY(QTest::qWaitFor([&] { return !Candidates().contains(Names(l_users.mid(l_index, 1)).first()); },
                                    kPatientWaitMs));
        }
        QVERIFY(QTest::qWaitFor([&] { return Candidates() == Names(l_users.mid(4, 1) + l_users.mid(20, 3)); }, kPatientWaitMs));
        QVERIFY(SyncServer());
        QCOMPARE(Relayed(), Names(l_users.mid(20, 3)));
        for (const QByteArray& l_user : l_users.mid(5, 15))
            QVERIFY2(!Attempted(l_user), l_user.constData());
        QCOMPARE(m_mostHeld, std::size_t(5));
    }

    // Two candidates and an attempt that never comes up, and that peer messaging
    // does not give up either, fill a room of 3. Just before their time nothing is
    // closed and a user proposed meanwhile waits; just after it, both links are
    // closed, the attempt is given up, and the user waiting is tried.
    void expiredCandidatesMakeRoom()
    {
        N().SetMaximumParentCandidates(3);
        N().SetParentCandidateLifetime(kLifetimeMs);
        Refusing({"ghost"});
        QVERIFY(Propose({"ghost"}));
        QVERIFY(Propose({"a", "b"}));
        QVERIFY(QTest::qWaitFor([] { return Candidates() == QStringList({"a", "b"}); }, kPatientWaitMs));
        QCOMPARE(N().GetParentCandidateCount(), std::size_t(3));

        m_now += kLifetimeMs - 1;
        QVERIFY(Tick());
        QCOMPARE(Candidates(), QStringList({"a", "b"}));
        Mark();
        QVERIFY(Propose({"c"}));
        QCOMPARE(Relayed(), QStringList());
        QVERIFY(!Attempted("c"));

        m_now += 1;
        Mark();
        QVERIFY(Tick());
        QVERIFY(Peer("a").WaitForDisconnected());
        QVERIFY(Peer("b").WaitForDisconnected());
        QCOMPARE(LinesWith("sent no search"), QStringList({"1 Parent candidate a sent no search in 60 seconds, closing",
                                                           "1 Parent candidate b sent no search in 60 seconds, closing"}));
        QCOMPARE(LinesWith("did not come up"), QStringList{"2 Parent connection to user ghost did not come up, giving up"});
        QVERIFY(QTest::qWaitFor([] { return Candidates() == QStringList({"c"}); }, kPatientWaitMs));
        QVERIFY(SyncServer());
        QCOMPARE(Relayed(), QStringList({"c"}));
        QCOMPARE(N().GetParentCandidateCount(), std::size_t(1));

        Mark();
        QVERIFY(Propose({"c", "d", "e", "f"}));
        QCOMPARE(Relayed(), QStringList({"d", "e"}));
        QVERIFY(QTest::qWaitFor([] { return Candidates() == QStringList({"c", "d", "e"}); }, kPatientWaitMs));
        QVERIFY(!Attempted("f"));
    }

    // An honest round under a low ceiling: the candidate that sends a search becomes
    // the parent, the others go, the room is free again, and the parent outlives
    // any candidate's time.
    void searchingCandidateAdopted()
    {
        N().SetMaximumParentCandidates(3);
        N().SetParentCandidateLifetime(kLifetimeMs);
        QVERIFY(Propose({"a", "b", "c", "h"}));
        QVERIFY(QTest::qWaitFor([] { return Candidates() == QStringList({"a", "b", "c"}); }, kPatientWaitMs));
        Peer("b").Write(Frame(Search("s", 7, "q")));
        QVERIFY(QTest::qWaitFor([] { return KeyText("dnet_parent_user") == "b"; }, kPatientWaitMs));
        QVERIFY(Peer("a").WaitForDisconnected());
        QVERIFY(Peer("c").WaitForDisconnected());
        QCOMPARE(N().GetParentCandidateCount(), std::size_t(0));
        // The user waiting is not needed any more.
        QVERIFY(SyncServer());
        QCOMPARE(Relayed(), QStringList({"a", "b", "c"}));
        QVERIFY(!Attempted("h"));

        m_now += 10 * kLifetimeMs;
        QVERIFY(Tick());
        QCOMPARE(KeyText("dnet_parent_user"), QString("b"));
        QVERIFY(Peer("b").IsConnected());

        // Once the parent is gone, a new list has the whole room.
        Peer("b").Close();
        QVERIFY(QTest::qWaitFor([] { return !HasKey("dnet_parent_user"); }, kPatientWaitMs));
        Mark();
        QVERIFY(Propose({"d", "e", "f", "g"}));
        QCOMPARE(Relayed(), QStringList({"d", "e", "f"}));
        QVERIFY(QTest::qWaitFor([] { return Candidates() == QStringList({"d", "e", "f"}); }, kPatientWaitMs));
        QVERIFY(!Attempted("h"));
    }

    // Ten possible parents at a closed port whose relayed requests the server
    // answers as failed, then ten that listen: as each of the ten attempts fails,
    // the next user waiting is tried, with neither clock moved; the ten that listen
    // become the candidates, in list order.
    void failedAttemptsMakeRoom()
    {
        mp_double->SetBehaviour(ServerDouble::ConnectionRequestRelay);
        const QList<QByteArray> l_dead = Users("dead", 0, 10);
        const QList<QByteArray> l_live = Users("live", 0, 10);
        Refusing(l_dead);
        QVERIFY(Propose(l_dead + l_live));
        QCOMPARE(Relayed().mid(0, 10), Names(l_dead));
        QVERIFY(QTest::qWaitFor([&] { return Relayed().contains("live00"); }, kPatientWaitMs));
        QVERIFY(QTest::qWaitFor([&] { return Candidates() == Names(l_live); }, kPatientWaitMs));
        QVERIFY(SyncServer());
        QCOMPARE(Relayed(), Names(l_dead + l_live));
        QCOMPARE(LinesWith("failed").size(), 10);
        QVERIFY(LinesWith("did not come up").isEmpty());
        QCOMPARE(m_mostHeld, DNetManager::MAXIMUM_PARENT_CANDIDATES);
    }

    // The same with a server that never answers the relayed requests: the direct
    // attempts fail at once and make no room, the relayed halves do when peer
    // messaging's time for them is up, still long before the node's own lifetime.
    void expiredAttemptsMakeRoom()
    {
        const QList<QByteArray> l_dead = Users("dead", 0, 10);
        const QList<QByteArray> l_live = Users("live", 0, 10);
        Refusing(l_dead);
        QVERIFY(Propose(l_dead + l_live));
        QVERIFY(QTest::qWaitFor([] { return d.GetType("connect_to_peer_request_socket")->GetItemCount() == 0; },
                                kPatientWaitMs));
        QVERIFY(SyncServer());
        QCoreApplication::sendPostedEvents();
        QCOMPARE(Relayed(), Names(l_dead));
        QCOMPARE(Attempts(), std::size_t(10));

        m_peerAhead += kPastAttemptMs;
        mp_engine->mp_messenger->EveryHalfMinute();
        QVERIFY(QTest::qWaitFor([&] { return Candidates() == Names(l_live); }, kPatientWaitMs));
        QVERIFY(SyncServer());
        QCOMPARE(Relayed(), Names(l_dead + l_live));
        QVERIFY(LinesWith("did not come up").isEmpty());
        QCOMPARE(m_mostHeld, DNetManager::MAXIMUM_PARENT_CANDIDATES);
    }

    // Thirty that accept and stay silent: ten are held, the others wait untried;
    // as candidates close one by one each room goes to the next user, and at no
    // time are more than ten held or linked.
    void silentCandidatesHoldTheRoom()
    {
        const QList<QByteArray> l_users = Users("q", 0, 30);
        QVERIFY(Propose(l_users));
        QVERIFY(QTest::qWaitFor([&] { return Candidates() == Names(l_users.mid(0, 10)); }, kPatientWaitMs));
        QVERIFY(SyncServer());
        QCOMPARE(Relayed(), Names(l_users.mid(0, 10)));
        QVERIFY(!Attempted(l_users[10]));

        for (int l_index = 0; l_index < 20; ++l_index)
        {
            Peer(l_users[l_index]).Close();
            const QStringList l_held = Names(l_users.mid(l_index + 1, 10));
            QVERIFY2(QTest::qWaitFor([&] { return Candidates() == l_held; }, kPatientWaitMs), l_users[l_index].constData());
            int l_linked = 0;
            for (const QByteArray& l_user : l_users)
                l_linked += Peer(l_user).IsConnected() ? 1 : 0;
            QCOMPARE(l_linked, 10);
        }
        QVERIFY(SyncServer());
        QCOMPARE(Relayed(), Names(l_users));
        QCOMPARE(m_mostHeld, DNetManager::MAXIMUM_PARENT_CANDIDATES);
    }

    // Candidates closed for sending no search in their time: their rooms go to the
    // users waiting.
    void closedCandidatesMakeRoom()
    {
        N().SetMaximumParentCandidates(3);
        N().SetParentCandidateLifetime(kLifetimeMs);
        QVERIFY(Propose({"a", "b", "c", "d", "e"}));
        QVERIFY(QTest::qWaitFor([] { return Candidates() == QStringList({"a", "b", "c"}); }, kPatientWaitMs));
        QVERIFY(!Attempted("d"));

        m_now += kLifetimeMs;
        QVERIFY(Tick());
        QCOMPARE(LinesWith("sent no search").size(), 3);
        QVERIFY(QTest::qWaitFor([] { return Candidates() == QStringList({"d", "e"}); }, kPatientWaitMs));
        QVERIFY(SyncServer());
        QCOMPARE(Relayed(), QStringList({"a", "b", "c", "d", "e"}));
    }

    // Two thousand users that all fail at once are all tried, in list order, ten at
    // a time, and no try is asked for inside the report of the failure before it:
    // the stack does not grow with the list.
    void longListOfFailures()
    {
        constexpr int kUsers = 2000;
        mp_double->SetBehaviour(ServerDouble::ConnectionRequestRelay);
        N().SetMaximumKeptPossibleParents(kUsers);
        const QList<QByteArray> l_users = Users("n", 0, kUsers);
        Refusing(l_users);
        QVERIFY(Propose(l_users));
        // Worked through as long as it keeps going: each step, a new try or a failed
        // attempt let go, comes within the patient limit of the one before, while the
        // whole list may take longer than that on a busy machine.
        const auto l_done = [this] { return m_tries == kUsers && N().GetParentCandidateCount() == 0; };
        while (!l_done())
        {
            const int l_tries = m_tries;
            const std::size_t l_held = N().GetParentCandidateCount();
            QVERIFY2(QTest::qWaitFor([&] { return l_done() || m_tries != l_tries || N().GetParentCandidateCount() != l_held; },
                                     kPatientWaitMs),
                     qPrintable(QString("stalled after %1 of %2 tries, %3 held").arg(l_tries).arg(kUsers).arg(l_held)));
        }
        QCOMPARE(Relayed(), Names(l_users));
        QCOMPARE(m_triesInFailure, 0);
        QVERIFY2(m_stackHigh - m_stackLow < kStackReach, QByteArray::number(qulonglong(m_stackHigh - m_stackLow)).constData());
        QCOMPARE(m_mostHeld, DNetManager::MAXIMUM_PARENT_CANDIDATES);
    }
};

QTEST_MAIN(TestDNetCandidates)
#include "tst_dnetcandidates.moc"
