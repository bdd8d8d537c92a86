// The distributed-network node of this process over loopback: the real server
// connection and peer messenger of the client "alice" against the server double,
// and hand-written peers as the possible parents (they listen; the node connects to
// them through peer messaging) and as children (they connect to alice's listening
// port and say "D"). Covers adoption, what the server and the children hear, the
// parent's changes, closed links, hostile frames, the capacity decision, the child
// depth, the login reports and the cut-off of a child that stops reading.

#include <QtTest>

#include "support/DNetScene.h"
#include "support/PeerScene.h"
#include "support/RawPeer.h"
#include "support/ServerDouble.h"
#include "support/Wire.h"

#include "server/DNetManager.h"

#include <QPointer>
#include <QTcpSocket>

#include <climits>
#include <map>
#include <memory>
#include <set>

using namespace DNetScene;

namespace
{
    constexpr quint32 kLoopback = 0x7F000001;

    // One step of a scenario. The link says who acts:
    //   "server"         the server sends the body inside a code 93
    //   "cand:NAME"      NAME's link sends the body as a frame; NAME becomes a possible
    //                    parent (the server proposes it) on first use; once adopted
    //                    it is the parent's link
    //   "child:NAME"     NAME connects as a child; the body, if any, comes in the
    //                    same write as its first message
    //   "kid:NAME"       the child NAME sends the body as a frame
    //   "close:NAME"     NAME's candidate or parent link is closed from NAME's side
    //   "leave:NAME"     the child NAME closes its link
    struct Step
    {
        QByteArray link;
        QByteArray body;
    };
    using Steps = QList<Step>;
    using ChildFrames = QMap<QString, QStringList>;

    // A search of a kind that the node only passes on. Every check of what children
    // received ends by having the server send one: once a child has it, whatever the
    // node wrote to that child before has arrived.
    const QByteArray kSentinel = OtherSearch(50, "sentinel");

    QString FrameLine(qint64 i_length)
    {
        return QString("1 Frame of %1 bytes announced on a distributed network connection, at most %2 allowed, closing connection")
            .arg(i_length)
            .arg(DNetManager::MAXIMUM_FRAME_LENGTH);
    }

    QString Hex(const QByteArray& i_body)
    {
        return "hex " + QString::fromLatin1(i_body.toHex());
    }

    // "child: frame" lines, so that a failed comparison shows them.
    QStringList Flat(const QMap<QString, QStringList>& i_frames)
    {
        QStringList l_lines;
        for (auto l_it = i_frames.begin(); l_it != i_frames.end(); ++l_it)
        {
            l_lines << l_it.key() + ":";
            for (const QString& l_frame : l_it.value())
                l_lines << l_it.key() + ": " + l_frame;
        }
        return l_lines;
    }
}

Q_DECLARE_METATYPE(Steps)
Q_DECLARE_METATYPE(ChildFrames)

class TestDNet : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<ServerDouble> mp_double;
    std::unique_ptr<PeerScene::Engine> mp_engine;
    std::unique_ptr<DNetManager> mp_dnet;
    std::unique_ptr<PeerScene::LogRecorder> mp_log;
    QTemporaryDir m_logDir;
    quint16 m_port = 0;
    quint32 m_syncId = 1000;

    // Since the last Mark().
    qsizetype m_frameStart = 0;
    QStringList m_searches;
    int m_framesRead = 0;

    // Candidates and the parent, and the children, by user; links the test closed.
    std::map<QByteArray, std::unique_ptr<RawPeer>> m_links;
    std::map<QByteArray, std::unique_ptr<RawPeer>> m_children;
    std::map<QByteArray, qsizetype> m_childMarks;
    std::set<QByteArray> m_closedByTest;
    std::vector<std::unique_ptr<RawPeer>> m_replaced;

    DNetManager& N() { return *mp_dnet; }
    int Session() { return mp_double->SessionOfUser("alice"); }

    // Everything from here on is the row's.
    void Mark()
    {
        mp_log->m_lines.clear();
        m_searches.clear();
        m_frameStart = mp_double->Frames().size();
        for (auto& l_entry : m_children)
            m_childMarks[l_entry.first] = l_entry.second->Received().size();
    }

    // Every server message sent so far has been handled.
    bool SyncServer() { return mp_double->Sync(Session(), ++m_syncId); }

    bool ServerSays(quint32 i_code, const QByteArray& i_payload)
    {
        return mp_double->Send(Session(), i_code, i_payload) && SyncServer();
    }

    // The distributed-network reports that reached the server since the mark.
    QStringList Reports(const QList<quint32>& i_codes = {71, 100, 126, 127, 129})
    {
        QStringList l_reports;
        const QList<WireFrame>& l_frames = mp_double->Frames();
        for (qsizetype l_index = m_frameStart; l_index < l_frames.size(); ++l_index)
        {
            const WireFrame& l_frame = l_frames[l_index];
            if (!i_codes.contains(l_frame.code) || l_frame.session != Session())
                continue;
            WireReader l_reader = l_frame.Reader();
            if (l_frame.code == 126)
                l_reports << QString("126 %1").arg(l_reader.Int32());
            else if (l_frame.code == 127)
                l_reports << "127 " + QString::fromLatin1(l_reader.String());
            else
                l_reports << QString("%1 %2").arg(l_frame.code).arg(l_reader.UInt8());
        }
        return l_reports;
    }

    static bool HasCandidate(const QByteArray& i_user)
    {
        for (Item* lp_item : d.GetType("dnet_parent_candidate")->GetItems())
            if (ItemPtr(lp_item).HasItem("user").AsString() == i_user.toStdString())
                return true;
        return false;
    }

    static bool HasChild(const QByteArray& i_user)
    {
        return !d.GetType("user")->HasItem(i_user.toStdString()).HasItem("dnet_child").IsNull();
    }

    static bool IsParent(const QByteArray& i_user)
    {
        return HasKey("dnet_parent_user") && KeyText("dnet_parent_user") == QString::fromLatin1(i_user);
    }

    // The link of a candidate or the parent; a new one is proposed by the server
    // and waits until the node holds it as a candidate.
    RawPeer* Link(const QByteArray& i_user)
    {
        auto l_it = m_links.find(i_user);
        if (l_it != m_links.end())
            return l_it->second.get();
        auto lp_peer = std::make_unique<RawPeer>();
        const quint16 l_port = lp_peer->Listen();
        if (l_port == 0)
            return nullptr;
        mp_double->Send(Session(), ServerCode::DNetPossibleParents,
                        WireWriter().UInt32(1).String(i_user).UInt32(kLoopback).UInt32(l_port).Bytes());
        if (!lp_peer->WaitForAccepted() || !QTest::qWaitFor([&] { return HasCandidate(i_user); }, kPatientWaitMs))
            return nullptr;
        return (m_links[i_user] = std::move(lp_peer)).get();
    }

    RawPeer* Child(const QByteArray& i_user, const QByteArray& i_behind = {})
    {
        auto lp_peer = RawPeer::Link(m_port, i_user, [&i_user] { return HasChild(i_user); }, "D", i_behind);
        if (!lp_peer)
            return nullptr;
        m_childMarks[i_user] = 0;
        return (m_children[i_user] = std::move(lp_peer)).get();
    }

    // Writes one frame and waits until the node has read it or ended the link.
    bool Send(RawPeer& io_peer, const QByteArray& i_body)
    {
        const int l_before = m_framesRead;
        io_peer.Write(Frame(i_body));
        return QTest::qWaitFor([&] { return m_framesRead > l_before || !io_peer.IsConnected(); }, kPatientWaitMs);
    }

    void Run(const Steps& i_steps)
    {
        for (const Step& l_step : i_steps)
        {
            const qsizetype l_colon = l_step.link.indexOf(':');
            const QByteArray l_kind = l_colon < 0 ? l_step.link : l_step.link.left(l_colon);
            const QByteArray l_name = l_colon < 0 ? QByteArray() : l_step.link.mid(l_colon + 1);
            if (l_kind == "server")
                QVERIFY(ServerSays(ServerCode::DNetMessage, l_step.body));
            else if (l_kind == "cand")
            {
                RawPeer* lp_link = Link(l_name);
                QVERIFY2(lp_link != nullptr, l_name.constData());
                QVERIFY(Send(*lp_link, l_step.body));
            }
            else if (l_kind == "child")
                QVERIFY(Child(l_name, l_step.body.isEmpty() ? QByteArray() : Frame(l_step.body)));
            else if (l_kind == "kid")
                QVERIFY(Send(*m_children.at(l_name), l_step.body));
            else if (l_kind == "close")
            {
                m_links.at(l_name)->Close();
                m_closedByTest.insert(l_name);
                QVERIFY(QTest::qWaitFor([&] { return !HasCandidate(l_name) && !IsParent(l_name); }, kPatientWaitMs));
            }
            else if (l_kind == "leave")
            {
                m_children.at(l_name)->Close();
                QVERIFY(QTest::qWaitFor([&] { return !HasChild(l_name); }, kPatientWaitMs));
            }
            else
                QFAIL(l_step.link.constData());
        }
    }

    // What each child received since the mark, up to the sentinel (which the
    // server sends now). Children whose link has ended show all they got.
    ChildFrames ChildrenFrames()
    {
        ChildFrames l_result;
        if (!ServerSays(ServerCode::DNetMessage, kSentinel))
            return l_result;
        for (auto& l_entry : m_children)
        {
            RawPeer& l_peer = *l_entry.second;
            const qsizetype l_mark = m_childMarks[l_entry.first];
            auto l_bodies = [&] { return Bodies(l_peer.Received().mid(l_mark)); };
            // Frames that stop short of the mark show as such in the lines compared.
            (void)QTest::qWaitFor([&] { return !l_peer.IsConnected() || l_bodies().contains(kSentinel); }, kPatientWaitMs);
            QStringList l_lines;
            for (const QByteArray& l_body : l_bodies())
            {
                if (l_body == kSentinel)
                    break;
                l_lines << DescribeBody(l_body);
            }
            l_result[QString::fromLatin1(l_entry.first)] = l_lines;
        }
        return l_result;
    }

    bool LinkEnded(RawPeer& io_peer)
    {
        return io_peer.WaitForDisconnected();
    }

    bool Relogin()
    {
        mp_engine->mp_server->Disconnect();
        if (!QTest::qWaitFor([this] { return mp_double->SessionOfUser("alice") == 0; }, kPatientWaitMs))
            return false;
        mp_engine->mp_server->Connect();
        return QTest::qWaitFor([this] { return mp_engine->mp_server->IsConnected(); }, kPatientWaitMs)
               && mp_double->WaitForUser("alice") != 0 && SyncServer();
    }

    // The server's two values for the capacity decision; -1 makes them unknown.
    bool ServerValues(int i_minSpeed, int i_ratio)
    {
        return mp_double->Send(Session(), ServerCode::DNetParentMinSpeed, WireWriter().Int32(i_minSpeed).Bytes())
               && ServerSays(ServerCode::DNetParentSpeedConnectionRatio, WireWriter().Int32(i_ratio).Bytes());
    }

private slots:
    void initTestCase()
    {
        SetLogFolder(m_logDir.path() + "/absent");
        mp_double = std::make_unique<ServerDouble>();
        mp_double->ExportAddress();
        mp_engine = std::make_unique<PeerScene::Engine>();
        // Built after peer messaging, the node attaches to it by itself.
        mp_dnet = std::make_unique<DNetManager>();
        QCOMPARE(dnetManager, mp_dnet.get());
        m_port = mp_engine->Start("alice");
        QVERIFY(m_port != 0);

        connect(mp_dnet.get(), &DNetManager::DNetSearchRequest, this, [this](std::string i_user, quint32 i_req, std::string i_query) {
            m_searches << QString("%1 %2 %3").arg(Text(i_user)).arg(i_req).arg(Text(i_query));
        });
        mp_dnet->SetMessageTap([this](QTcpSocket*, const char*, long) { ++m_framesRead; });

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
        m_closedByTest.clear();
        QVERIFY(SyncServer());
        Mark();
    }

    void cleanup()
    {
        // A row that lowered it and failed midway leaves no lowered ceiling behind.
        N().SetMaximumChildren(DNetManager::MAXIMUM_CHILDREN);
        for (auto& l_entry : m_links)
            l_entry.second->Close();
        for (auto& l_entry : m_children)
            l_entry.second->Close();
        QVERIFY(QTest::qWaitFor(
            [] {
                return d.GetType("dnet_parent_candidate")->GetItemCount() == 0 && d.GetType("dnet_child")->GetItemCount() == 0
                       && !HasKey("dnet_parent_user");
            }, kPatientWaitMs));
        m_links.clear();
        m_children.clear();
        m_childMarks.clear();
        m_replaced.clear();
        // Each row is a run of its own: users may be proposed again, and the depth
        // the children of the last row made counts no more.
        for (Item* lp_user : d.GetType("user")->GetItems())
            ItemPtr(lp_user).Disconnect("attempted_dnet_connection");
        ItemPtr l_depth = d.GetType("dnet_global")->HasItem("dnet_child_depth");
        if (!l_depth.IsNull())
            l_depth.Disconnect("dnet_value");
        QVERIFY(SyncServer());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        mp_log.reset();
    }

    // Attaching again, as engine_node does, connects nothing twice: one request per
    // proposed user, one hand-over per link.
    void attachedOnce()
    {
        mp_dnet->AttachPeerMessaging(*mp_engine->mp_messenger);
        mp_dnet->AttachPeerMessaging(*mp_engine->mp_messenger);
        {
            PeerScene::LogRecorder l_peerLog;
            QVERIFY(Link("p"));
            QVERIFY(Child("c"));
            QCOMPARE(l_peerLog.m_lines.filter("Attempting peer connection of type D").size(), 1);
            QCOMPARE(l_peerLog.m_lines.filter("already in progress").size(), 0);
        }
        SetLogSink(mp_log.get());
        QVERIFY(Child("d"));
        QCOMPARE(mp_log->m_lines, QStringList{"1 Child connection accepted from d"});
    }

    // With a parent, a further link that comes up (the answer to an older request)
    // is ended at once, and the parent stays.
    void secondParentRefused()
    {
        RawPeer* lp_parent = Link("p");
        QVERIFY(lp_parent);
        QVERIFY(Send(*lp_parent, Search("s", 1, "q")));
        QVERIFY(IsParent("p"));
        // The adoption's own reports are on their way to the server: they are in
        // before the mark, so that only what the late link causes counts.
        QVERIFY(SyncServer());
        Mark();

        RawPeer l_late;
        PeerScene::SetAddress("late", l_late.Listen());
        mp_engine->mp_messenger->RequestDNetConnection("late");
        QVERIFY(l_late.WaitForAccepted());
        QVERIFY(l_late.WaitForDisconnected());
        QCOMPARE(mp_log->m_lines, (QStringList{"1 Parent connection to user late accepted", "2 Rejecting, already have parent"}));
        QVERIFY(IsParent("p"));
        QVERIFY(!HasCandidate("late"));
        // Whatever the refusal sent to the server has arrived once a message the
        // server sent after it has been answered.
        QVERIFY(SyncServer());
        QCOMPARE(Reports(), QStringList{});
        ItemPtr l_lateUser = d.GetType("user")->GetItem("late");
        l_lateUser.Disconnect("user_address");
        l_lateUser.Disconnect("user_port");
    }

    // A candidate whose frames came in the same write as the first message of its
    // link: they wait in the socket at the hand-over and are read all the same.
    void candidateBytesWaitingAtHandOver()
    {
        mp_engine->mp_messenger->RequestDNetConnection("q");
        ItemPtr l_indirect = ItemPtr(d.GetType("user")->GetItem("q")).GetItems("indirect_connect_to_peer_request");
        QVERIFY(!l_indirect.IsNull());
        RawPeer l_q;
        QVERIFY(l_q.Connect(m_port));
        l_q.Write(RawPeer::InitIndirect(l_indirect.AsUInt()) + Frame(Level(4)) + Frame(Search("s", 9, "words")));
        QVERIFY(QTest::qWaitFor([] { return IsParent("q"); }, kPatientWaitMs));
        QCOMPARE(m_searches, QStringList{"s 9 words"});
        QCOMPARE(KeyText("dnet_level"), QString("5"));
        l_q.Close();
        QVERIFY(QTest::qWaitFor([] { return !HasKey("dnet_parent_user"); }, kPatientWaitMs));
        d.GetType("connect_to_peer_request")->GetItems().Remove();
    }

    // Messages from candidates, the parent and the server: what is emitted, what the
    // server hears, what every child receives (in order), which links the node ends
    // and the node's state afterwards.
    void messages_data()
    {
        QTest::addColumn<QStringList>("children");
        QTest::addColumn<Steps>("steps");
        QTest::addColumn<QStringList>("searches");
        QTest::addColumn<QStringList>("reports");
        QTest::addColumn<ChildFrames>("frames");
        QTest::addColumn<QStringList>("ended");
        QTest::addColumn<QString>("state");

        const QStringList l_kid{"kid"};
        const QByteArray l_search = Search("seeker", 7, "some words");
        const QString l_searchText = "search seeker 7 some words";

        QTest::newRow("candidate announces 4 and gl, then searches: adopted")
            << l_kid << Steps{{"cand:p", Level(4)}, {"cand:p", Leader("gl")}, {"cand:p", l_search}}
            << QStringList{"seeker 7 some words"} << QStringList{"126 5", "127 gl", "71 0"}
            << ChildFrames{{"kid", {"level 5", "leader gl", l_searchText}}} << QStringList{}
            << "parent=p level=5 leader=gl children=kid";
        QTest::newRow("the other candidates go when one is adopted")
            << l_kid << Steps{{"cand:p", Level(2)}, {"cand:q", Leader("lq")}, {"cand:q", l_search}}
            << QStringList{"seeker 7 some words"} << QStringList{"127 lq", "71 0"}
            << ChildFrames{{"kid", {"leader lq", l_searchText}}} << QStringList{"p"} << "parent=q leader=lq children=kid";
        QTest::newRow("a candidate that announced nothing: no level, the empty leader")
            << l_kid << Steps{{"cand:p", l_search}} << QStringList{"seeker 7 some words"} << QStringList{"127 ", "71 0"}
            << ChildFrames{{"kid", {"leader ", l_searchText}}} << QStringList{} << "parent=p leader= children=kid";
        QTest::newRow("a candidate's -1 alone records no level")
            << l_kid << Steps{{"cand:p", Level(-1)}, {"cand:p", l_search}} << QStringList{"seeker 7 some words"}
            << QStringList{"127 ", "71 0"} << ChildFrames{{"kid", {"leader ", l_searchText}}} << QStringList{}
            << "parent=p leader= children=kid";
        QTest::newRow("a candidate's -1 keeps the level it recorded")
            << l_kid << Steps{{"cand:p", Level(4)}, {"cand:p", Level(-1)}, {"cand:p", l_search}}
            << QStringList{"seeker 7 some words"} << QStringList{"126 5", "127 ", "71 0"}
            << ChildFrames{{"kid", {"level 5", "leader ", l_searchText}}} << QStringList{} << "parent=p level=5 leader= children=kid";
        QTest::newRow("a candidate's later level replaces the recorded one")
            << l_kid << Steps{{"cand:p", Level(4)}, {"cand:p", Level(6)}, {"cand:p", l_search}}
            << QStringList{"seeker 7 some words"} << QStringList{"126 7", "127 ", "71 0"}
            << ChildFrames{{"kid", {"level 7", "leader ", l_searchText}}} << QStringList{} << "parent=p level=7 leader= children=kid";

        const QByteArray l_other = OtherSearch(26, "abc");
        QTest::newRow("a search of another kind from a candidate: passed on, no adoption")
            << l_kid << Steps{{"cand:p", Level(3)}, {"cand:p", l_other}} << QStringList{} << QStringList{}
            << ChildFrames{{"kid", {Hex(l_other)}}} << QStringList{} << "candidates=p@4 children=kid";
        QTest::newRow("a search of another kind from the server: passed on")
            << l_kid << Steps{{"server", l_other}} << QStringList{} << QStringList{} << ChildFrames{{"kid", {Hex(l_other)}}}
            << QStringList{} << "children=kid";
        QTest::newRow("a search from the server: emitted and passed on, no parent")
            << l_kid << Steps{{"server", l_search}} << QStringList{"seeker 7 some words"} << QStringList{}
            << ChildFrames{{"kid", {l_searchText}}} << QStringList{} << "children=kid";
        const QByteArray l_odd = Search("seeker", 8, QByteArray("ab\0cd", 5)) + "tail";
        QTest::newRow("a search is passed on as it came: NUL and bytes behind it included")
            << l_kid << Steps{{"server", l_odd}, {"cand:p", l_odd}} << QStringList{"seeker 8 ab", "seeker 8 ab"}
            << QStringList{"127 ", "71 0"} << ChildFrames{{"kid", {Hex(l_odd), "leader ", Hex(l_odd)}}} << QStringList{}
            << "parent=p leader= children=kid";
        QTest::newRow("level and group leader from the server change nothing")
            << l_kid << Steps{{"server", Level(3)}, {"server", Leader("x")}} << QStringList{} << QStringList{}
            << ChildFrames{{"kid", {}}} << QStringList{} << "children=kid";

        QTest::newRow("the parent announces 4 again, then 6, then -1 twice")
            << l_kid
            << Steps{{"cand:p", Level(4)}, {"cand:p", l_search}, {"cand:p", Level(4)}, {"cand:p", Level(6)}, {"cand:p", Level(-1)},
                     {"cand:p", Level(-1)}}
            << QStringList{"seeker 7 some words"} << QStringList{"126 5", "127 ", "71 0", "126 7", "126 -1"}
            << ChildFrames{{"kid", {"level 5", "leader ", l_searchText, "level 7", "level -1"}}} << QStringList{}
            << "parent=p leader= children=kid";
        const QByteArray l_nulLeader = Leader(QByteArray("x\0y", 3));
        QTest::newRow("the parent's group leader: same ignored, new passed on as it came")
            << l_kid
            << Steps{{"cand:p", Leader("gl")}, {"cand:p", l_search}, {"cand:p", Leader("gl")}, {"cand:p", Leader("new")},
                     {"cand:p", l_nulLeader}, {"cand:p", Leader(QByteArray("x\0z", 3))}}
            << QStringList{"seeker 7 some words"} << QStringList{"127 gl", "71 0", "127 new", "127 x"}
            << ChildFrames{{"kid", {"leader gl", l_searchText, "leader new", Hex(l_nulLeader)}}} << QStringList{}
            << "parent=p leader=x children=kid";
        QTest::newRow("the parent's searches")
            << l_kid << Steps{{"cand:p", Search("s", 1, "a")}, {"cand:p", Search("s", 2, "b")}, {"cand:p", l_other}}
            << QStringList{"s 1 a", "s 2 b"} << QStringList{"127 ", "71 0"}
            << ChildFrames{{"kid", {"leader ", "search s 1 a", "search s 2 b", Hex(l_other)}}} << QStringList{}
            << "parent=p leader= children=kid";
        QTest::newRow("a child that joins later hears level and group leader at once")
            << l_kid << Steps{{"cand:p", Level(4)}, {"cand:p", Leader("gl")}, {"cand:p", l_search}, {"child:late", {}}}
            << QStringList{"seeker 7 some words"} << QStringList{"126 5", "127 gl", "71 0"}
            << ChildFrames{{"kid", {"level 5", "leader gl", l_searchText}}, {"late", {"level 5", "leader gl"}}} << QStringList{}
            << "parent=p level=5 leader=gl children=kid,late";

        // Two nodes that are each other's child and candidate must not pass searches
        // round between them.
        QTest::newRow("a candidate that is our child: not adopted, gets nothing back")
            << QStringList{"kid", "p"} << Steps{{"cand:p", l_search}} << QStringList{"seeker 7 some words"} << QStringList{}
            << ChildFrames{{"kid", {l_searchText}}, {"p", {}}} << QStringList{} << "candidates=p children=kid,p";
        QTest::newRow("the parent's user as a child gets nothing of the parent's back")
            << l_kid
            << Steps{{"cand:p", Level(4)}, {"cand:p", Search("s", 1, "a")}, {"child:p", {}}, {"cand:p", Search("s", 2, "b")},
                     {"cand:p", Level(6)}, {"server", Search("s", 3, "c")}}
            << QStringList{"s 1 a", "s 2 b", "s 3 c"} << QStringList{"126 5", "127 ", "71 0", "126 7"}
            << ChildFrames{{"kid", {"level 5", "leader ", "search s 1 a", "search s 2 b", "level 7", "search s 3 c"}},
                           {"p", {"level 5", "leader ", "search s 3 c"}}}
            << QStringList{} << "parent=p level=7 leader= children=kid,p";

        QTest::newRow("a candidate's link closes")
            << l_kid << Steps{{"cand:p", Level(3)}, {"cand:q", Level(5)}, {"close:p", {}}} << QStringList{} << QStringList{}
            << ChildFrames{{"kid", {}}} << QStringList{} << "candidates=q@6 children=kid";
        QTest::newRow("the parent's link closes: reported once, children not told")
            << l_kid << Steps{{"cand:p", Level(4)}, {"cand:p", Leader("gl")}, {"cand:p", l_search}, {"close:p", {}}}
            << QStringList{"seeker 7 some words"} << QStringList{"126 5", "127 gl", "71 0", "71 1", "127 ", "126 -1"}
            << ChildFrames{{"kid", {"level 5", "leader gl", l_searchText}}} << QStringList{} << "children=kid";
    }

    void messages()
    {
        QFETCH(QStringList, children);
        QFETCH(Steps, steps);
        QFETCH(QStringList, searches);
        QFETCH(QStringList, reports);
        QFETCH(ChildFrames, frames);
        QFETCH(QStringList, ended);
        QFETCH(QString, state);

        for (const QString& l_child : children)
            QVERIFY(Child(l_child.toLatin1()));
        Mark();
        Run(steps);
        if (QTest::currentTestFailed())
            return;

        QCOMPARE(Flat(ChildrenFrames()), Flat(frames));
        QVERIFY(SyncServer());
        QCOMPARE(m_searches, searches);
        QCOMPARE(Reports(), reports);
        for (const QString& l_name : ended)
            QVERIFY(LinkEnded(*m_links.at(l_name.toLatin1())));
        QStringList l_ended;
        for (auto& l_entry : m_links)
            if (!m_closedByTest.count(l_entry.first) && !l_entry.second->IsConnected())
                l_ended << QString::fromLatin1(l_entry.first);
        QCOMPARE(l_ended, ended);
        QCOMPARE(DescribeNode(), state);
        // An error and then the disconnection of the parent's link clear it once.
        QVERIFY(mp_log->m_lines.count("1 Parent socket closed") <= 1);
    }

    // Frames that cannot be read close their link: the log line where there is one,
    // nothing emitted, nothing passed on, and no buffer beyond the bytes that came.
    void badInput_data()
    {
        QTest::addColumn<QByteArray>("link");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QStringList>("lines");

        const QString l_codeLine = "1 Error reading message code, closing parent/candidate connection";
        const QString l_candidateClosed = "1 Parent candidate socket closed";
        const QString l_parentClosed = "1 Parent socket closed";
        const QString l_childClosed = "1 Child socket closed";
        const QString l_childCode7 = "1 Received message from child, code 7";
        const QByteArray l_longLeader = QByteArray(1, '\x05') + U32(131073) + QByteArray(131073, 'x');

        QTest::newRow("candidate: empty frame") << QByteArray("cand") << U32(0) << QStringList{l_codeLine, l_candidateClosed};
        QTest::newRow("parent: empty frame") << QByteArray("parent") << U32(0) << QStringList{l_codeLine, l_parentClosed};
        QTest::newRow("child: empty frame") << QByteArray("child") << U32(0)
                                            << QStringList{"1 Error reading message code, closing child connection", l_childClosed};
        QTest::newRow("candidate: length -1, a search behind it")
            << QByteArray("cand") << U32(0xFFFFFFFF) + Frame(Search("s", 1, "q")) << QStringList{FrameLine(-1), l_candidateClosed};
        QTest::newRow("child: length -1") << QByteArray("child") << U32(0xFFFFFFFF) + Frame(Depth(1))
                                          << QStringList{FrameLine(-1), l_childClosed};
        QTest::newRow("candidate: length 0x7FFFFFFF") << QByteArray("cand") << U32(0x7FFFFFFF) + "abc"
                                                      << QStringList{FrameLine(0x7FFFFFFF), l_candidateClosed};
        QTest::newRow("parent: length one over the cap")
            << QByteArray("parent") << U32(DNetManager::MAXIMUM_FRAME_LENGTH + 1) + "abc"
            << QStringList{FrameLine(DNetManager::MAXIMUM_FRAME_LENGTH + 1), l_parentClosed};
        QTest::newRow("candidate: level of 3 bytes") << QByteArray("cand") << Frame(QByteArray("\x04\x01\x02\x03", 4))
                                                     << QStringList{l_candidateClosed};
        QTest::newRow("parent: level of the largest int") << QByteArray("parent") << Frame(Level(INT_MAX))
                                                          << QStringList{l_parentClosed};
        QTest::newRow("candidate: group leader of 131,073 bytes") << QByteArray("cand") << Frame(l_longLeader)
                                                                  << QStringList{l_candidateClosed};
        QTest::newRow("parent: group leader of 131,073 bytes") << QByteArray("parent") << Frame(l_longLeader)
                                                               << QStringList{l_parentClosed};
        QTest::newRow("candidate: search without its kind") << QByteArray("cand") << Frame(QByteArray("\x03\x31\x00", 3))
                                                            << QStringList{l_candidateClosed};
        QTest::newRow("candidate: search cut in its query") << QByteArray("cand") << Frame(Search("s", 1, "q").chopped(1))
                                                            << QStringList{l_candidateClosed};
        QTest::newRow("parent: search cut in its token")
            << QByteArray("parent") << Frame(QByteArray(1, '\x03') + U32(49) + Str("s") + QByteArray("\x01\x02", 2))
            << QStringList{l_parentClosed};
        QTest::newRow("child: depth of 3 bytes") << QByteArray("child") << Frame(QByteArray("\x07\x01\x02\x03", 4))
                                                 << QStringList{l_childCode7, l_childClosed};
        QTest::newRow("child: depth of the largest int") << QByteArray("child") << Frame(Depth(INT_MAX))
                                                         << QStringList{l_childCode7, l_childClosed};
    }

    void badInput()
    {
        QFETCH(QByteArray, link);
        QFETCH(QByteArray, bytes);
        QFETCH(QStringList, lines);

        QVERIFY(Child("kid"));
        RawPeer* lp_peer = nullptr;
        QStringList l_reports;
        if (link == "child")
            lp_peer = Child("bad");
        else
        {
            lp_peer = Link("p");
            QVERIFY(lp_peer);
            if (link == "parent")
            {
                QVERIFY(Send(*lp_peer, Search("s", 1, "adopt")));
                QVERIFY(IsParent("p"));
                l_reports = QStringList{"71 1", "127 ", "126 -1"};
            }
        }
        QVERIFY(lp_peer);
        QVERIFY(SyncServer());
        Mark();
        const long l_buffer = N().GetReadBufferSize();

        lp_peer->Write(bytes);
        QVERIFY(lp_peer->WaitForDisconnected());
        QVERIFY(QTest::qWaitFor([&] { return mp_log->m_lines.size() >= lines.size(); }, kPatientWaitMs));
        QCOMPARE(ChildrenFrames().value("kid"), QStringList());
        QVERIFY(SyncServer());
        QCOMPARE(mp_log->m_lines, lines);
        QCOMPARE(m_searches, QStringList());
        QCOMPARE(Reports(), l_reports);
        QCOMPARE(DescribeNode(), QString("children=kid"));
        QVERIFY(N().GetReadBufferSize() <= qMax<long>(l_buffer, long(bytes.size())));
    }

    // What children send: only their depth counts; the node's depth is one more
    // than the deepest reported, reported to the server as "has depth" whenever it
    // changes, and recomputed only when a child reports.
    void childMessages_data()
    {
        QTest::addColumn<QStringList>("children");
        QTest::addColumn<Steps>("steps");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QStringList>("reports");
        QTest::addColumn<QString>("state");

        const QString l_code7 = "1 Received message from child, code 7";
        QTest::newRow("a code other than 7") << QStringList{"kid"} << Steps{{"kid:kid", QByteArray("\x09" "abc")}}
                                             << QStringList{"1 Received message from child, code 9"} << QStringList{}
                                             << "children=kid";
        QTest::newRow("depths 0, 2, then 0 again")
            << QStringList{"a", "b"} << Steps{{"kid:a", Depth(0)}, {"kid:b", Depth(2)}, {"kid:a", Depth(0)}}
            << QStringList{l_code7, "1 Received child depth 0 from a", "1 New child depth is 1", l_code7,
                           "1 Received child depth 2 from b", "1 New child depth is 3", l_code7, "1 Received child depth 0 from a"}
            << QStringList{"129 1", "129 1"} << "depth=3 children=a:0,b:2";
        QTest::newRow("-1 alone counts as 0") << QStringList{"a"} << Steps{{"kid:a", Depth(-1)}}
                                              << QStringList{l_code7, "1 Received child depth -1 from a"} << QStringList{}
                                              << "children=a:-1";
        QTest::newRow("back to no depth")
            << QStringList{"a"} << Steps{{"kid:a", Depth(0)}, {"kid:a", Depth(-1)}}
            << QStringList{l_code7, "1 Received child depth 0 from a", "1 New child depth is 1", l_code7,
                           "1 Received child depth -1 from a", "1 New child depth is 0"}
            << QStringList{"129 1", "129 0"} << "children=a:-1";
        QTest::newRow("a child that left counts until the next report")
            << QStringList{"a", "b"} << Steps{{"kid:a", Depth(2)}, {"leave:a", {}}, {"kid:b", Depth(0)}}
            << QStringList{l_code7, "1 Received child depth 2 from a", "1 New child depth is 3", "1 Child socket closed", l_code7,
                           "1 Received child depth 0 from b", "1 New child depth is 1"}
            << QStringList{"129 1", "129 1"} << "depth=1 children=b:0";
        QTest::newRow("a depth that came with the first message")
            << QStringList{} << Steps{{"child:x", Depth(0)}}
            << QStringList{"1 Child connection accepted from x", l_code7, "1 Received child depth 0 from x", "1 New child depth is 1"}
            << QStringList{"129 1"} << "depth=1 children=x:0";
    }

    void childMessages()
    {
        QFETCH(QStringList, children);
        QFETCH(Steps, steps);
        QFETCH(QStringList, lines);
        QFETCH(QStringList, reports);
        QFETCH(QString, state);

        for (const QString& l_child : children)
            QVERIFY(Child(l_child.toLatin1()));
        Mark();
        Run(steps);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(QTest::qWaitFor([&] { return mp_log->m_lines.size() >= lines.size(); }, kPatientWaitMs));
        QVERIFY(SyncServer());
        QCOMPARE(mp_log->m_lines, lines);
        QCOMPARE(Reports(), reports);
        QCOMPARE(DescribeNode(), state);
        // A child's messages never end its link.
        for (auto& l_entry : m_children)
            if (HasChild(l_entry.first))
                QVERIFY(l_entry.second->IsConnected());
    }

    // A newer link of the same user replaces the child silently.
    void childReplaced()
    {
        RawPeer* lp_old = Child("kid");
        QVERIFY(lp_old);
        Mark();
        m_replaced.push_back(std::move(m_children["kid"]));
        QVERIFY(Child("kid"));
        QVERIFY(lp_old->WaitForDisconnected());
        QCOMPARE(mp_log->m_lines,
                 QStringList({"1 Child connection accepted from kid", "2 Child connection already found, closing old connection."}));
        QCOMPARE(DescribeNode(), QString("children=kid"));
        QCOMPARE(Flat(ChildrenFrames()), QStringList{"kid:"});
    }

    // A whole child frame far above the read-ahead of a peer socket (100,004 bytes,
    // a search the node only passes on) is read, whether the child connected to us
    // or we answered its relayed request.
    void largeChildFrame_data()
    {
        QTest::addColumn<bool>("relayed");
        QTest::newRow("the child connected to us") << false;
        QTest::newRow("we answered its relayed request") << true;
    }

    void largeChildFrame()
    {
        QFETCH(bool, relayed);

        if (!relayed)
            QVERIFY(Child("big"));
        else
        {
            auto lp_peer = std::make_unique<RawPeer>();
            const quint16 l_port = lp_peer->Listen();
            QVERIFY(l_port != 0);
            QVERIFY(ServerSays(ServerCode::IndirectConnectionRequest,
                               WireWriter().String("big").String("D").UInt32(kLoopback).Int32(l_port).UInt32(5150).UInt8(0).Bytes()));
            QVERIFY(lp_peer->WaitForAccepted());
            QVERIFY(lp_peer->WaitForReceived(9));
            QCOMPARE(lp_peer->Received().left(9), RawPeer::InitIndirect(5150));
            QVERIFY(QTest::qWaitFor([] { return HasChild("big"); }, kPatientWaitMs));
            m_childMarks["big"] = lp_peer->Received().size();
            m_children["big"] = std::move(lp_peer);
        }
        Mark();
        const QByteArray l_body = OtherSearch(50, QByteArray(100004 - 5, 'q'));
        QCOMPARE(l_body.size(), 100004);
        QVERIFY(Send(*m_children.at("big"), l_body));
        QCOMPARE(mp_log->m_lines, QStringList{"1 Received message from child, code 3"});
        QVERIFY(m_children.at("big")->IsConnected());
        QCOMPARE(DescribeNode(), QString("children=big"));
    }

    // Past the ceiling on children a newcomer's link is ended with a line; a child
    // that comes back still replaces its old link. Arrivals are "NAME", or "NAME!"
    // for one that is refused.
    void childCeiling_data()
    {
        QTest::addColumn<QByteArrayList>("arrivals");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QString>("state");

        const QString l_accepted = "1 Child connection accepted from %1";
        QTest::newRow("a third child") << QByteArrayList{"a", "b", "c!"}
                                       << QStringList{l_accepted.arg("a"), l_accepted.arg("b"),
                                                      "1 Child connection from c refused: 2 children already, the most taken"}
                                       << "children=a,b";
        QTest::newRow("a child that comes back") << QByteArrayList{"a", "b", "a"}
                                                 << QStringList{l_accepted.arg("a"), l_accepted.arg("b"), l_accepted.arg("a"),
                                                                "2 Child connection already found, closing old connection."}
                                                 << "children=a,b";
    }

    void childCeiling()
    {
        QFETCH(QByteArrayList, arrivals);
        QFETCH(QStringList, lines);
        QFETCH(QString, state);

        N().SetMaximumChildren(2);
        for (QByteArray l_user : arrivals)
        {
            if (!l_user.endsWith('!'))
            {
                RawPeer* lp_old = m_children.count(l_user) != 0 ? m_children[l_user].get() : nullptr;
                if (lp_old != nullptr)
                    m_replaced.push_back(std::move(m_children[l_user]));
                QVERIFY(Child(l_user));
                // The old link is known to end once the new one is a child.
                if (lp_old != nullptr)
                    QVERIFY(lp_old->WaitForDisconnected());
                continue;
            }
            l_user.chop(1);
            auto lp_peer = std::make_unique<RawPeer>();
            QVERIFY(lp_peer->Connect(m_port));
            lp_peer->Write(RawPeer::InitPeer(l_user, "D"));
            QVERIFY(lp_peer->WaitForDisconnected());
            QVERIFY(!HasChild(l_user));
            m_replaced.push_back(std::move(lp_peer));
        }
        QCOMPARE(mp_log->m_lines, lines);
        QCOMPARE(DescribeNode(), state);
        for (auto& l_entry : m_children)
            QVERIFY(l_entry.second->IsConnected());
    }

    // A relayed request for a child link is put to the node before any socket is
    // opened. At the ceiling a newcomer is answered as failed through the server and
    // never called; with room left a newcomer is called and taken, and so is a child
    // that comes back at the ceiling, whose new link replaces its old one. Each
    // newcomer is new to the client: its address is the one in the request.
    // A relayed request names where its user is now: a user we reached before at
    // another port is answered at the new one.
    void relayedRequestFromNewAddress()
    {
        auto lp_old = std::make_unique<RawPeer>();
        const quint16 l_oldPort = lp_old->Listen();
        QVERIFY(l_oldPort != 0);
        QVERIFY(ServerSays(ServerCode::IndirectConnectionRequest,
                           WireWriter().String("mover").String("D").UInt32(kLoopback).Int32(l_oldPort).UInt32(7170).UInt8(0).Bytes()));
        QVERIFY(lp_old->WaitForAccepted());
        QVERIFY(QTest::qWaitFor([&] { return HasChild("mover"); }, kPatientWaitMs));
        // The old address takes no second connection: one sent there stays unanswered.
        m_replaced.push_back(std::move(lp_old));

        auto lp_new = std::make_unique<RawPeer>();
        const quint16 l_newPort = lp_new->Listen();
        QVERIFY(l_newPort != 0);
        QVERIFY(ServerSays(ServerCode::IndirectConnectionRequest,
                           WireWriter().String("mover").String("D").UInt32(kLoopback).Int32(l_newPort).UInt32(7171).UInt8(0).Bytes()));
        QVERIFY2(lp_new->WaitForAccepted(), "the request was answered at the user's old address");
        QVERIFY(lp_new->WaitForReceived(9));
        QCOMPARE(lp_new->Received().left(9), RawPeer::InitIndirect(7171));
        m_children["mover"] = std::move(lp_new);
    }

    void relayedChildCeiling_data()
    {
        QTest::addColumn<QByteArrayList>("children");
        QTest::addColumn<QByteArray>("user");
        QTest::addColumn<bool>("taken");
        QTest::addColumn<QString>("state");

        QTest::newRow("a newcomer at the ceiling") << QByteArrayList{"a", "b"} << QByteArray("c") << false << "children=a,b";
        QTest::newRow("a newcomer with room left") << QByteArrayList{"a"} << QByteArray("d") << true << "children=a,d";
        QTest::newRow("a child that comes back at the ceiling")
            << QByteArrayList{"a", "b"} << QByteArray("a") << true << "children=a,b";
    }

    void relayedChildCeiling()
    {
        QFETCH(QByteArrayList, children);
        QFETCH(QByteArray, user);
        QFETCH(bool, taken);
        QFETCH(QString, state);

        N().SetMaximumChildren(2);
        for (const QByteArray& l_child : children)
            QVERIFY(Child(l_child));
        Mark();

        // The user's address: whatever the client opens to the user arrives here.
        auto lp_called = std::make_unique<RawPeer>();
        const quint16 l_port = lp_called->Listen();
        QVERIFY(l_port != 0);
        const quint32 l_token = 6160;
        // Once the round trip is over the client has handled the request, and its
        // answer to the server has arrived.
        QVERIFY(ServerSays(ServerCode::IndirectConnectionRequest,
                           WireWriter().String(user).String("D").UInt32(kLoopback).Int32(l_port).UInt32(l_token).UInt8(0).Bytes()));
        auto l_refusals = [&] {
            QStringList l_lines;
            const QList<WireFrame>& l_frames = mp_double->Frames();
            for (qsizetype l_index = m_frameStart; l_index < l_frames.size(); ++l_index)
            {
                if (l_frames[l_index].code != ServerCode::CantConnectToPeer || l_frames[l_index].session != Session())
                    continue;
                WireReader l_reader = l_frames[l_index].Reader();
                const quint32 l_refused = l_reader.UInt32();
                l_lines << QString("1001 %1 %2").arg(l_refused).arg(QString::fromLatin1(l_reader.String()));
            }
            return l_lines;
        };

        if (!taken)
        {
            QCOMPARE(l_refusals(), QStringList{QString("1001 %1 %2").arg(l_token).arg(QString::fromLatin1(user))});
            // A socket the client opened while handling the request waits at the
            // address ahead of one opened after the round trip: the first one
            // accepted there must be the test's own.
            QTcpSocket l_probe;
            l_probe.connectToHost(QHostAddress::LocalHost, l_port);
            // The address listens for one connection only, so a probe behind the
            // client's is turned away.
            QVERIFY(lp_called->WaitForAccepted());
            QVERIFY(QTest::qWaitFor([&] { return l_probe.state() != QAbstractSocket::ConnectingState; }, kPatientWaitMs));
            QVERIFY2(l_probe.state() == QAbstractSocket::ConnectedState && lp_called->Socket()->peerPort() == l_probe.localPort(),
                     qPrintable(QString("the client opened a socket to %1's address").arg(QString::fromLatin1(user))));
            QVERIFY(!HasChild(user));
        }
        else
        {
            QVERIFY(lp_called->WaitForAccepted());
            QVERIFY(lp_called->WaitForReceived(9));
            QCOMPARE(lp_called->Received().left(9), RawPeer::InitIndirect(l_token));
            if (m_children.count(user) != 0)
            {
                // The old link ends when the new one is taken in its place.
                QVERIFY(m_children.at(user)->WaitForDisconnected());
                m_replaced.push_back(std::move(m_children[user]));
            }
            else
                QVERIFY(QTest::qWaitFor([&] { return HasChild(user); }, kPatientWaitMs));
            m_childMarks[user] = lp_called->Received().size();
            m_children[user] = std::move(lp_called);
            QVERIFY(SyncServer());
            QCOMPARE(l_refusals(), QStringList());
            // The new link is the child's now: what the node passes on reaches it.
            RawPeer& l_new = *m_children.at(user);
            const qsizetype l_mark = l_new.Received().size();
            QVERIFY(ServerSays(ServerCode::DNetMessage, kSentinel));
            QVERIFY(QTest::qWaitFor([&] { return Bodies(l_new.Received().mid(l_mark)).contains(kSentinel); }, kPatientWaitMs));
        }
        QCOMPARE(DescribeNode(), state);
        for (auto& l_entry : m_children)
            QVERIFY(l_entry.second->IsConnected());
    }

    void possibleParents()
    {
        RawPeer l_x;
        RawPeer l_y;
        const quint16 l_xPort = l_x.Listen();
        const quint16 l_yPort = l_y.Listen();
        auto l_list = [&](const QList<QByteArray>& i_users) {
            WireWriter l_writer;
            l_writer.UInt32(quint32(i_users.size()));
            for (const QByteArray& l_user : i_users)
                l_writer.String(l_user).UInt32(kLoopback).UInt32(l_user == "y" ? l_yPort : l_xPort);
            return l_writer.Bytes();
        };
        auto l_requests = [&](const QByteArray& i_user) {
            int l_count = 0;
            const QList<WireFrame>& l_frames = mp_double->Frames();
            for (qsizetype l_index = m_frameStart; l_index < l_frames.size(); ++l_index)
                if (l_frames[l_index].code == ServerCode::IndirectConnectionRequest)
                {
                    WireReader l_reader = l_frames[l_index].Reader();
                    l_reader.UInt32();
                    l_count += l_reader.String() == i_user ? 1 : 0;
                }
            return l_count;
        };

        // A user named twice is tried once.
        QVERIFY(ServerSays(ServerCode::DNetPossibleParents, l_list({"x", "y", "x"})));
        QVERIFY(l_x.WaitForAccepted());
        QVERIFY(l_y.WaitForAccepted());
        QVERIFY(QTest::qWaitFor([] { return HasCandidate("x") && HasCandidate("y"); }, kPatientWaitMs));
        QVERIFY(SyncServer());
        QCOMPARE(mp_log->m_lines.mid(0, 4),
                 QStringList({"1 Received possible parents list, 3 entries", "2 Attempting parent connection to x",
                              "2 Attempting parent connection to y", "2 Already attempted parent connection to x, skipping"}));
        QCOMPARE(l_requests("x"), 1);
        QCOMPARE(l_requests("y"), 1);
        QCOMPARE(DescribeNode(), QString("candidates=x,y"));

        // With a parent a list is not looked at.
        l_x.Write(Frame(Search("s", 1, "q")));
        QVERIFY(QTest::qWaitFor([] { return IsParent("x"); }, kPatientWaitMs));
        QVERIFY(l_y.WaitForDisconnected());
        Mark();
        QVERIFY(ServerSays(ServerCode::DNetPossibleParents, l_list({"z"})));
        QCOMPARE(mp_log->m_lines, QStringList{"1 Received possible parents list, but already have a parent. Not processing."});
        QVERIFY(!ItemPtr(d.GetType("user")->GetItem("z")).IsConnected("attempted_dnet_connection"));
        QCOMPARE(l_requests("z"), 0);

        // Once the parent is gone, only users not tried before are.
        l_x.Close();
        QVERIFY(QTest::qWaitFor([] { return !HasKey("dnet_parent_user"); }, kPatientWaitMs));
        Mark();
        QVERIFY(ServerSays(ServerCode::DNetPossibleParents, l_list({"x", "y"})));
        QCOMPARE(mp_log->m_lines,
                 QStringList({"1 Received possible parents list, 2 entries", "2 Already attempted parent connection to x, skipping",
                              "2 Already attempted parent connection to y, skipping"}));
        QCOMPARE(l_requests("x") + l_requests("y"), 0);
        QCOMPARE(DescribeNode(), QString("-"));
    }

    // The capacity decision when the server's second value arrives, from a known
    // earlier decision (false, or true when primed), with the row's children.
    void capacity_data()
    {
        QTest::addColumn<int>("minSpeed");
        QTest::addColumn<int>("ratio");
        QTest::addColumn<QByteArray>("speed");
        QTest::addColumn<int>("children");
        QTest::addColumn<bool>("primed");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QStringList>("reports");
        QTest::addColumn<int>("ceiling"); // on children, 0 for the client's own

        const QString l_determining = "1 Determining whether we can accept child connections.";
        const QString l_changed = "2 Status changed, sending notification.";
        const QString l_unchanged = "2 No status change, not notifying.";
        auto l_capacity = [](int i_children, qint64 i_capacity) {
            return QString("2 Currently have %1 child connections, max capacity %2").arg(i_children).arg(i_capacity);
        };
        const QString l_below = "2 Below minimum parent speed, so no.";

        QTest::newRow("3 children, capacity 20") << 20 << 50 << QByteArray("102400") << 3 << false
                                                 << QStringList{l_determining, l_capacity(3, 20), l_changed} << QStringList{"100 1"} << 0;
        QTest::newRow("20 children fill a capacity of 20") << 20 << 50 << QByteArray("102400") << 20 << false
                                                           << QStringList{l_determining, l_capacity(20, 20), l_unchanged}
                                                           << QStringList{} << 0;
        QTest::newRow("20 children after a yes") << 20 << 50 << QByteArray("102400") << 20 << true
                                                 << QStringList{l_determining, l_capacity(20, 20), l_changed} << QStringList{"100 0"} << 0;
        QTest::newRow("the same yes again") << 20 << 50 << QByteArray("102400") << 3 << true
                                            << QStringList{l_determining, l_capacity(3, 20), l_unchanged} << QStringList{} << 0;
        QTest::newRow("a speed equal to the minimum is not below it") << 20 << 50 << QByteArray("20480") << 0 << false
                                                                      << QStringList{l_determining, l_capacity(0, 4), l_changed}
                                                                      << QStringList{"100 1"} << 0;
        QTest::newRow("one below the minimum") << 20 << 50 << QByteArray("20479") << 0 << true
                                               << QStringList{l_determining, l_below, l_changed} << QStringList{"100 0"} << 0;
        QTest::newRow("a negative ratio") << 20 << -5 << QByteArray("102400") << 0 << true
                                          << QStringList{l_determining, l_capacity(0, -200), l_changed} << QStringList{"100 0"} << 0;
        QTest::newRow("a ratio of 0") << 20 << 0 << QByteArray("102400") << 0 << true
                                      << QStringList{l_determining, l_capacity(0, 0), l_changed} << QStringList{"100 0"} << 0;
        QTest::newRow("a speed whose tenfold needs more than 32 bits")
            << 20 << 50 << QByteArray("2000000000") << 3 << false << QStringList{l_determining, l_capacity(3, 390625), l_changed}
            << QStringList{"100 1"} << 0;
        QTest::newRow("a minimum whose kilobytes need more than 32 bits")
            << INT_MAX << 50 << QByteArray("2000000000") << 0 << true << QStringList{l_determining, l_below, l_changed}
            << QStringList{"100 0"} << 0;
        // Read as every stored number is: the leading number of the text, in an int.
        QTest::newRow("a speed that is no number")
            << 20 << 50 << QByteArray("fast") << 0 << true
            << QStringList{"1 Setting upload_speed holds \"fast\", which is not a number"} << QStringList{} << 0;
        QTest::newRow("a speed too large for an int")
            << 20 << 50 << QByteArray("3000000000") << 0 << true
            << QStringList{"1 Setting upload_speed holds \"3000000000\", which is not a number"} << QStringList{} << 0;
        QTest::newRow("a speed with text after the number")
            << 20 << 50 << QByteArray(" 102400 B/s") << 3 << false << QStringList{l_determining, l_capacity(3, 20), l_changed}
            << QStringList{"100 1"} << 0;
        // At our own ceiling on children there is no room, whatever the speed allows.
        QTest::newRow("2 children at a ceiling of 2, capacity 20") << 20 << 50 << QByteArray("102400") << 2 << false
                                                                   << QStringList{l_determining, l_capacity(2, 20), l_unchanged}
                                                                   << QStringList{} << 2;
    }

    void capacity()
    {
        QFETCH(int, minSpeed);
        QFETCH(int, ratio);
        QFETCH(QByteArray, speed);
        QFETCH(int, children);
        QFETCH(bool, primed);
        QFETCH(QStringList, lines);
        QFETCH(QStringList, reports);
        QFETCH(int, ceiling);

        for (int l_child = 0; l_child < children; ++l_child)
            QVERIFY(Child("c" + QByteArray::number(l_child)));
        if (ceiling != 0)
            N().SetMaximumChildren(std::size_t(ceiling));
        // A login starts the decision over at "no"; with the server's values unknown
        // nothing more happens then.
        QVERIFY(ServerValues(-1, -1));
        N().OnConnected();
        if (primed)
        {
            SetSetting("upload_speed", "1024000");
            QVERIFY(ServerValues(0, 1));
            QVERIFY(Reports({100}).endsWith("100 1"));
            QVERIFY(ServerValues(-1, -1));
        }
        SetSetting("upload_speed", speed.toStdString());
        QVERIFY(SyncServer());
        Mark();

        QVERIFY(ServerValues(minSpeed, ratio));
        QStringList l_lines = mp_log->m_lines;
        l_lines.removeIf([](const QString& i_line) { return i_line.startsWith("1 Received parent "); });
        QCOMPARE(l_lines, lines);
        QCOMPARE(Reports({100}), reports);

        QVERIFY(ServerValues(-1, -1));
    }

    // Only one of the server's values: no decision. A new speed: a decision.
    void capacityInputs()
    {
        QVERIFY(ServerValues(-1, -1));
        N().OnConnected();
        SetSetting("upload_speed", "500000");
        QVERIFY(SyncServer());
        Mark();
        QVERIFY(ServerSays(ServerCode::DNetParentMinSpeed, WireWriter().Int32(1).Bytes()));
        QCOMPARE(mp_log->m_lines, QStringList{"1 Received parent minimum speed 1"});
        QCOMPARE(Reports({100}), QStringList{});
        QVERIFY(ServerSays(ServerCode::DNetParentSpeedConnectionRatio, WireWriter().Int32(10).Bytes()));
        QCOMPARE(Reports({100}), QStringList{"100 1"});
        // A new value of the speed decides again; the same value stored again does not.
        SetSetting("upload_speed", "1000");
        SetSetting("upload_speed", "1000");
        QVERIFY(SyncServer());
        QCOMPARE(Reports({100}), QStringList({"100 1", "100 0"}));
        QCOMPARE(mp_log->m_lines.count("1 Determining whether we can accept child connections."), 2);
        QVERIFY(ServerValues(-1, -1));
    }

    // After a login the server hears, in order: whether the node has a parent, the
    // group leader and the level when known, and the capacity only when it is yes.
    void login()
    {
        QVERIFY(ServerValues(-1, -1));
        QVERIFY(Relogin());
        QCOMPARE(Reports(), QStringList{"71 1"});

        RawPeer* lp_parent = Link("p");
        QVERIFY(lp_parent);
        QVERIFY(Send(*lp_parent, Level(4)));
        QVERIFY(Send(*lp_parent, Leader("gl")));
        QVERIFY(Send(*lp_parent, Search("s", 1, "q")));
        SetSetting("upload_speed", "1024000");
        QVERIFY(ServerValues(0, 1));
        Mark();
        QVERIFY(Relogin());
        QCOMPARE(Reports(), QStringList({"71 0", "127 gl", "126 5", "100 1"}));

        QVERIFY(ServerValues(2000, 1));
        Mark();
        QVERIFY(Relogin());
        QCOMPARE(Reports(), QStringList({"71 0", "127 gl", "126 5"}));
        QVERIFY(ServerValues(-1, -1));
    }

    // A child that stops reading is cut off once too much waits for it; the others
    // get everything, however many there are.
    void stalledChild()
    {
        RawPeer* lp_kid = Child("kid");
        QVERIFY(lp_kid);
        QTcpSocket l_stalled;
        l_stalled.setReadBufferSize(1);
        l_stalled.connectToHost(QHostAddress::LocalHost, m_port);
        QVERIFY(l_stalled.waitForConnected(kPatientWaitMs));
        l_stalled.write(RawPeer::InitPeer("stalled", "D"));
        QVERIFY(QTest::qWaitFor([] { return HasChild("stalled"); }, kPatientWaitMs));
        RawPeer* lp_candidate = Link("p");
        QVERIFY(lp_candidate);
        Mark();

        // Searches of another kind pass through without being read further.
        const QByteArray l_big = OtherSearch(26, QByteArray(1000 * 1000, 'x'));
        int l_sent = 0;
        while (l_sent < 60 && HasChild("stalled"))
        {
            QVERIFY(Send(*lp_candidate, l_big));
            ++l_sent;
        }
        QVERIFY(!HasChild("stalled"));
        QVERIFY(l_sent > 4);
        QVERIFY(mp_log->m_lines.contains("1 Child socket closed"));
        QVERIFY(mp_log->m_lines.first().startsWith("1 Child connection has "));
        const qsizetype l_expected = qsizetype(l_sent) * (l_big.size() + 4);
        QVERIFY(QTest::qWaitFor([&] { return lp_kid->Received().size() >= l_expected; }, kPatientWaitMs));
        QCOMPARE(Bodies(lp_kid->Received()).count(l_big), l_sent);
        QVERIFY(lp_kid->IsConnected());
        QCOMPARE(DescribeNode(), QString("candidates=p children=kid"));
    }
};

QTEST_GUILESS_MAIN(TestDNet)
#include "tst_dnet.moc"
