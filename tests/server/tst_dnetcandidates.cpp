// How many parent candidates the distributed-network node of "alice" holds at once,
// over loopback against the server double: a possible-parents list longer than the
// room left is tried only as far as the room goes, a candidate that sends no search
// in its time is closed and makes room, and a candidate that does send one is still
// adopted. The possible parents are hand-written peers that listen; the node's clock
// and its half-minute timer are driven by the test.

#include <QtTest>

#include "support/DNetScene.h"
#include "support/PeerScene.h"
#include "support/RawPeer.h"
#include "support/ServerDouble.h"
#include "support/Wire.h"

#include "data/TimerManager.h"
#include "server/DNetManager.h"

#include <QTcpServer>

#include <map>
#include <memory>

using namespace DNetScene;

namespace
{
    constexpr quint32 kLoopback = 0x7F000001;
    // The lifetime the rows lower the candidates' to, and the clock they move.
    constexpr qint64 kLifetimeMs = 60 * 1000;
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
    qsizetype m_frameStart = 0;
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

private slots:
    void initTestCase()
    {
        SetLogFolder(m_logDir.path() + "/absent");
        mp_double = std::make_unique<ServerDouble>();
        mp_double->ExportAddress();
        mp_engine = std::make_unique<PeerScene::Engine>();
        mp_dnet = std::make_unique<DNetManager>();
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
    }

    void cleanup()
    {
        for (auto& l_entry : m_peers)
            l_entry.second->Close();
        QVERIFY(QTest::qWaitFor(
            [] { return d.GetType("dnet_parent_candidate")->GetItemCount() == 0 && !HasKey("dnet_parent_user"); },
            kPatientWaitMs));
        // Attempts that never came up are given up, and every user may be proposed
        // again: each row is a run of its own.
        m_now += 24 * 3600 * 1000LL;
        N().EveryHalfMinute();
        QCOMPARE(N().GetParentCandidateCount(), std::size_t(0));
        for (Item* lp_user : d.GetType("user")->GetItems())
            ItemPtr(lp_user).Disconnect("attempted_dnet_connection");
        N().SetMaximumParentCandidates(DNetManager::MAXIMUM_PARENT_CANDIDATES);
        N().SetParentCandidateLifetime(DNetManager::PARENT_CANDIDATE_LIFETIME_MS);
        m_peers.clear();
        m_ports.clear();
        QVERIFY(SyncServer());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        mp_log.reset();
    }

    // A list of 30 with room for 5: the first 5 are tried (one relayed request and
    // one connection each), the other 25 are skipped in one line and stay untried;
    // while the 5 are held, a further list is skipped whole.
    void listBeyondTheCeiling()
    {
        N().SetMaximumParentCandidates(5);
        const QList<QByteArray> l_users = Users("p", 0, 30);
        QVERIFY(Propose(l_users));
        QCOMPARE(Relayed(), Names(l_users.mid(0, 5)));
        QVERIFY(QTest::qWaitFor([] { return d.GetType("dnet_parent_candidate")->GetItemCount() == 5; }, kPatientWaitMs));
        QCOMPARE(Candidates(), Names(l_users.mid(0, 5)));
        for (const QByteArray& l_user : l_users.mid(0, 5))
            QVERIFY2(Attempted(l_user) && Peer(l_user).WaitForAccepted(), l_user.constData());
        QCOMPARE(mp_log->m_lines.first(), QString("1 Received possible parents list, 30 entries"));
        QCOMPARE(LinesWith("Attempting parent connection").size(), 5);
        QCOMPARE(LinesWith("Skipped"),
                 QStringList{"1 Skipped 25 possible parents: 5 parent connections attempted or kept already, the most at once"});
        for (const QByteArray& l_user : l_users.mid(5))
            QVERIFY2(!Attempted(l_user) && !Peer(l_user).IsConnected(), l_user.constData());

        Mark();
        QVERIFY(Propose(l_users.mid(5, 10)));
        QCOMPARE(Relayed(), QStringList());
        QCOMPARE(LinesWith("Skipped"),
                 QStringList{"1 Skipped 10 possible parents: 5 parent connections attempted or kept already, the most at once"});
        QCOMPARE(N().GetParentCandidateCount(), std::size_t(5));
    }

    // Two candidates and an attempt that never comes up fill a room of 3. Just
    // before their time nothing is closed; just after it, both links are closed,
    // the attempt is given up, and the next list's users are tried.
    void expiredCandidatesMakeRoom()
    {
        N().SetMaximumParentCandidates(3);
        N().SetParentCandidateLifetime(kLifetimeMs);
        quint16 l_deadPort = 0;
        {
            QTcpServer l_closed;
            QVERIFY(l_closed.listen(QHostAddress::LocalHost));
            l_deadPort = l_closed.serverPort();
        }
        QVERIFY(Propose({"ghost"}, l_deadPort));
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
        QCOMPARE(Candidates(), QStringList());
        QCOMPARE(LinesWith("sent no search"), QStringList({"1 Parent candidate a sent no search in 60 seconds, closing",
                                                           "1 Parent candidate b sent no search in 60 seconds, closing"}));
        QCOMPARE(LinesWith("did not come up"), QStringList{"2 Parent connection to user ghost did not come up, giving up"});
        QCOMPARE(N().GetParentCandidateCount(), std::size_t(0));

        Mark();
        QVERIFY(Propose({"c", "d", "e", "f"}));
        QCOMPARE(Relayed(), QStringList({"c", "d", "e"}));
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
        QVERIFY(Propose({"a", "b", "c"}));
        QVERIFY(QTest::qWaitFor([] { return Candidates() == QStringList({"a", "b", "c"}); }, kPatientWaitMs));
        Peer("b").Write(Frame(Search("s", 7, "q")));
        QVERIFY(QTest::qWaitFor([] { return KeyText("dnet_parent_user") == "b"; }, kPatientWaitMs));
        QVERIFY(Peer("a").WaitForDisconnected());
        QVERIFY(Peer("c").WaitForDisconnected());
        QCOMPARE(N().GetParentCandidateCount(), std::size_t(0));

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
    }
};

QTEST_MAIN(TestDNetCandidates)
#include "tst_dnetcandidates.moc"
