// The one budget for partly received frames over every link, with the budget
// lowered: raw peers on loopback hold frames half sent (stalled, or trickling a byte
// now and then), a distributed-network child holds half a frame in its socket, and
// a fresh link still gets its messages handled. When a frame cannot be paid for, the
// link whose frame holds the most is closed, with one line for a burst of such
// closings, never a share list we asked for; what was paid comes back when the
// frame is handled or its link goes.

#include <QtTest>

#include "support/Deflate.h"
#include "support/Patience.h"
#include "support/PeerMessengerProbe.h"
#include "support/PeerScene.h"
#include "support/RawPeer.h"
#include "support/StreamText.h"

#include "data/LogBurst.h"
#include "peer/PeerCodec.h"
#include "server/DNetManager.h"
#include "server/FrameBudget.h"

#include <QTemporaryDir>

#include <bit>
#include <map>
#include <memory>

using namespace StreamText;

namespace
{
    constexpr quint32 kSearch = 77;
    // The body length of the search reply frames that links hold half sent.
    constexpr qlonglong kReplyFrameLength = 1000000;

    // What a P link's partial frame of i_length body bytes holds once i_bytes of it
    // have come: its buffer grows in powers of two, never past the frame.
    qlonglong PeerLinkHolds(qlonglong i_bytes, qlonglong i_length = kReplyFrameLength)
    {
        return qMin(i_length, qlonglong(std::bit_ceil(quint64(i_bytes))));
    }

    qlonglong PastFloor(qlonglong i_held)
    {
        return qMax<qlonglong>(0, i_held - qlonglong(FRAME_BUDGET_FLOOR));
    }

    // An upload refusal of i_length body bytes, its two names sharing them.
    QByteArray Refusal(qsizetype i_length)
    {
        const qsizetype l_names = i_length - 12;
        return U32(PeerCodec::PM_UPLOAD_DENIED) + Str(QByteArray(l_names / 2, 'n')) + Str(QByteArray(l_names - l_names / 2, 'r'));
    }

    // The largest there is: two names at the length limit.
    QByteArray LargestRefusal()
    {
        return Refusal(qsizetype(PeerCodec::LargestBody(PeerCodec::PM_UPLOAD_DENIED)));
    }

    // A reply of 200 records to our search, as an honest peer sends one.
    QByteArray HonestReply(const QByteArray& i_user)
    {
        QByteArray l_plain = Str(i_user) + U32(kSearch) + U32(200);
        for (int l_index = 0; l_index < 200; ++l_index)
            l_plain += Record("Music\\Album " + QByteArray::number(l_index % 9) + "\\Track " + QByteArray::number(l_index) + ".mp3",
                              4000000 + l_index, "mp3", {{0, 320}, {1, 200 + quint32(l_index)}});
        l_plain += U8(1) + I32(100) + I32(0) + U32(0);
        return U32(PeerCodec::PM_FILE_SEARCH_RESULT) + Deflate(l_plain);
    }
}

class TestFrameBudget : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<PeerScene::Engine> mp_engine;
    std::unique_ptr<DNetManager> mp_dnet;
    std::unique_ptr<PeerScene::LogRecorder> mp_logs;
    QTemporaryDir m_logDir;
    quint16 m_port = 0;
    std::map<QByteArray, std::unique_ptr<RawPeer>> m_peers;
    QStringList m_handled;

    PeerMessenger& M() { return *mp_engine->mp_messenger; }

    // Our side of the user's messaging link.
    QTcpSocket* SocketOf(const QByteArray& i_user) { return M().FindSocket(PeerScene::LinkOf(i_user)); }

    // The lines about the budget, of the two logs that links reach, "P " before the
    // peer messenger's and "D " before the distributed network's.
    QStringList BudgetLines() const { return mp_logs->m_lines.filter("Partly received frames"); }

    // What ends a budget line: the links closed so far, and that the rest of the
    // burst is not logged.
    static QString BurstNote(int i_closed)
    {
        return QString(" (%1 closed for this so far; those that follow within %2 ms of each other are not logged)")
            .arg(i_closed)
            .arg(kHeldOpenMs);
    }

    RawPeer* Peer(const QByteArray& i_user)
    {
        auto l_it = m_peers.find(i_user);
        return l_it == m_peers.end() ? nullptr : l_it->second.get();
    }

    // A raw peer with a messaging link to us as i_user.
    RawPeer* Link(const QByteArray& i_user)
    {
        auto lp_peer = RawPeer::Link(m_port, i_user, [i_user] { return !PeerScene::LinkOf(i_user).IsNull(); });
        if (!lp_peer)
            return nullptr;
        return (m_peers[i_user] = std::move(lp_peer)).get();
    }

    // A raw peer that is a child of our node in the distributed network as i_user.
    RawPeer* Child(const QByteArray& i_user)
    {
        const std::size_t l_children = d.GetType("dnet_child")->GetItemCount();
        auto lp_peer =
            RawPeer::Link(m_port, i_user, [l_children] { return d.GetType("dnet_child")->GetItemCount() == l_children + 1; }, "D");
        if (!lp_peer)
            return nullptr;
        return (m_peers[i_user] = std::move(lp_peer)).get();
    }

    // Sends the start of a frame of i_length body bytes: i_head, then filler up to
    // i_sent bytes of the body, and waits until the budget pays i_paid in all.
    bool StartFrame(RawPeer& io_peer, qlonglong i_length, const QByteArray& i_head, qlonglong i_sent, qlonglong i_paid)
    {
        io_peer.Write(RawPeer::UInt32(quint32(i_length)) + i_head + QByteArray(qsizetype(i_sent) - i_head.size(), 'z'));
        return QTest::qWaitFor([i_paid] { return qlonglong(GetFrameBudgetInUse()) == i_paid; }, kPatientWaitMs);
    }

    // The holders of a row: "reply:USER:SENT" (a P link sends SENT bytes of a search
    // reply's frame), "asked:USER:SENT" (the same of a share list we asked for, of
    // SENT + 1 bytes), "dnet:USER:SENT" (a child sends SENT bytes of a frame, length
    // included). Returns what the budget pays for them.
    bool Hold(const QStringList& i_holders, qlonglong& o_paid)
    {
        o_paid = 0;
        for (const QString& l_holder : i_holders)
        {
            const QStringList l_parts = l_holder.split(':');
            const QByteArray l_kind = l_parts[0].toLatin1();
            const QByteArray l_user = l_parts[1].toLatin1();
            const qlonglong l_sent = l_parts[2].toLongLong();
            if (l_kind == "dnet")
            {
                RawPeer* lp_child = Child(l_user);
                o_paid += PastFloor(l_sent);
                if (lp_child == nullptr || !StartFrame(*lp_child, DNetManager::MAXIMUM_FRAME_LENGTH, {}, l_sent - 4, o_paid))
                    return false;
                continue;
            }
            RawPeer* lp_peer = Link(l_user);
            if (lp_peer == nullptr)
                return false;
            const qlonglong l_length = l_kind == "asked" ? l_sent + 1 : kReplyFrameLength;
            o_paid += PastFloor(PeerLinkHolds(l_sent, l_length));
            if (l_kind == "asked")
            {
                M().GetUserSharedFiles(l_user.toStdString());
                if (!lp_peer->WaitForReceived(8))
                    return false;
                const QByteArray l_list = U32(PeerCodec::PM_SHARED_FILE_LIST) + Deflate(ShareList({Folder("Music")}));
                if (!StartFrame(*lp_peer, l_length, l_list, l_sent, o_paid))
                    return false;
                continue;
            }
            if (!StartFrame(*lp_peer, l_length, U32(PeerCodec::PM_FILE_SEARCH_RESULT), l_sent, o_paid))
                return false;
        }
        return true;
    }

    void CloseAll()
    {
        for (auto& l_entry : m_peers)
            l_entry.second->Close();
        QVERIFY(QTest::qWaitFor([] { return d.GetType("peer_socket")->GetItemCount() == 0; }, kPatientWaitMs));
        QVERIFY(QTest::qWaitFor([] { return d.GetType("dnet_child")->GetItemCount() == 0; }, kPatientWaitMs));
        // Everything paid has come back.
        QTRY_COMPARE(GetFrameBudgetInUse(), std::size_t(0));
        m_peers.clear();
    }

private slots:
    void initTestCase()
    {
        SetLogFolder(m_logDir.path() + "/absent");
        mp_engine = std::make_unique<PeerScene::Engine>();
        m_port = mp_engine->Start("alice");
        QVERIFY(m_port != 0);
        mp_dnet = std::make_unique<DNetManager>();
        PeerMessenger* lp_m = &M();
        connect(lp_m, &PeerMessenger::SearchResults, this, [this](ItemPtr i_results) {
            m_handled << QString("SearchResults %1 %2")
                             .arg(PeerScene::ValueOf(i_results, "user"))
                             .arg(i_results.GetItems("search_result").size());
        });
        connect(lp_m, &PeerMessenger::FileTransferRequested, this, [this](std::string i_user, int, uint i_req, std::string, qint64) {
            m_handled << QString("FileTransferRequested %1 %2").arg(PeerScene::Text(i_user)).arg(i_req);
        });
        connect(lp_m, &PeerMessenger::UploadDenied, this, [this](std::string i_user, std::string i_file, std::string) {
            m_handled << QString("UploadDenied %1 %2").arg(PeerScene::Text(i_user)).arg(i_file.size());
        });
        connect(lp_m, &PeerMessenger::UploadFailed, this, [this](std::string i_user, std::string i_file) {
            m_handled << QString("UploadFailed %1 %2").arg(PeerScene::Text(i_user)).arg(i_file.size());
        });
        connect(lp_m, &PeerMessenger::UserShare, this, [this](std::string i_user, FileInfoMap& i_share, AttributeTranslationTable&) {
            m_handled << QString("UserShare %1 %2").arg(PeerScene::Text(i_user)).arg(i_share.size());
        });
    }

    void cleanupTestCase()
    {
        mp_logs.reset();
        mp_dnet.reset();
        mp_engine.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        SetFrameBudget(DEFAULT_FRAME_BUDGET);
    }

    void init()
    {
        m_handled.clear();
        mp_logs = std::make_unique<PeerScene::LogRecorder>(
            PeerScene::LogRecorder::Areas{{"Peer Messenger", "P "}, {"Distributed Network", "D "}});
        d.GetType("search_request")->NewItem(kSearch);
        // However slow the machine, the closings of one case are one burst.
        SetFrameBudgetQuietTime(kHeldOpenMs);
        SetFrameBudget(1024 * 1024);
    }

    void cleanup()
    {
        CloseAll();
        mp_logs.reset();
        d.GetType("search_result")->GetItems().Remove();
        d.GetType("search_results")->GetItems().Remove();
        d.GetType("search_request")->GetItems().Remove();
        SetFrameBudgetQuietTime(LogBurst::DEFAULT_QUIET_TIME_MS);
        SetFrameBudget(DEFAULT_FRAME_BUDGET);
    }

    // Links that stall or trickle fill the budget to the brim; a fresh link's
    // honest reply and transfer request still go through, and its largest upload
    // refusal, which needs room past its floor, closes the link holding the most.
    void strangersFillTheBudget()
    {
        qlonglong l_paid = 0;
        QVERIFY(Hold({"reply:stalled:400000", "reply:trickler:200000", "reply:idler:200000"}, l_paid));
        SetFrameBudget(std::size_t(l_paid));
        // A byte now and then keeps a link alive, not its frame paid for.
        Peer("trickler")->Write("z");
        QVERIFY(QTest::qWaitFor([&] { return PeerMessengerProbe::GetFrameBytesRead(M(), SocketOf("trickler")) == 200001; },
                                kPatientWaitMs));

        RawPeer* lp_fresh = Link("fresh");
        QVERIFY(lp_fresh);
        lp_fresh->Write(RawPeer::Frame(HonestReply("fresh")));
        lp_fresh->Write(RawPeer::Frame(U32(PeerCodec::PM_TRANSFER_REQUEST) + I32(1) + U32(31) + Str("Music\\a.mp3") + I64(5)));
        QTRY_COMPARE(m_handled, QStringList({"SearchResults fresh 200", "FileTransferRequested fresh 31"}));
        QCOMPARE(qlonglong(GetFrameBudgetInUse()), l_paid);
        QVERIFY(BudgetLines().isEmpty());

        lp_fresh->Write(RawPeer::Frame(LargestRefusal()));
        QVERIFY(Peer("stalled")->WaitForDisconnected());
        QTRY_COMPARE(m_handled.size(), 3);
        QCOMPARE(m_handled.last(), QString("UploadDenied fresh %1").arg(InputStream::MAXIMUM_LENGTH));
        QCOMPARE(BudgetLines(),
                 QStringList{QString("P 1 Partly received frames would hold more than the %1 bytes allowed over all connections, "
                                     "closing the one that holds the most: %2 bytes from user stalled")
                                     .arg(l_paid)
                                     .arg(PeerLinkHolds(400000))
                                 + BurstNote(1)});
        // The refusal, handled, pays nothing any more.
        QCOMPARE(qlonglong(GetFrameBudgetInUse()), l_paid - PastFloor(PeerLinkHolds(400000)));

        Peer("trickler")->Write("z");
        QVERIFY(QTest::qWaitFor([&] { return PeerMessengerProbe::GetFrameBytesRead(M(), SocketOf("trickler")) == 200002; },
                                kPatientWaitMs));
        for (const QByteArray l_user : {"trickler", "idler", "fresh"})
            QVERIFY2(Peer(l_user)->IsConnected(), l_user.constData());
    }

    // A socket takes in at most its read-ahead from the system before the read loop
    // sees it. The frames left behind one that was inflated wait for a later turn
    // within it, the rest in the system; in the end every one is handled.
    void readAheadBoundsWhatWaits()
    {
        RawPeer* lp_burster = Link("burster");
        QVERIFY(lp_burster);
        QTcpSocket* lp_link = SocketOf("burster");
        QVERIFY(lp_link != nullptr);
        // One reply, then upload failures past the read-ahead, all of it in the
        // system before the read loop sees any: a socket holds less than 113,000
        // bytes that nobody reads before its peer has to wait.
        const QByteArray l_reply = RawPeer::Frame(U32(PeerCodec::PM_FILE_SEARCH_RESULT)
                                                  + Deflate(Str("burster") + U32(kSearch) + U32(1) + Record("Music\\a.mp3", 5)
                                                            + U8(1) + I32(100) + I32(0) + U32(0)));
        const QByteArray l_failure = RawPeer::Frame(U32(PeerCodec::PM_UPLOAD_FAILED) + Str(QByteArray(1000, 'f')));
        const int l_failures = 90;
        QByteArray l_burst = l_reply;
        for (int l_index = 0; l_index < l_failures; ++l_index)
            l_burst += l_failure;
        QVERIFY(l_burst.size() > PeerMessenger::MAXIMUM_READ_AHEAD);
        // Looked at on the turn after the reply's, before the frames behind it are
        // read: posted while the reply is handled, ahead of the read to come.
        qint64 l_waiting = -1;
        QMetaObject::Connection l_watch = connect(&M(), &PeerMessenger::SearchResults, this, [&] {
            QMetaObject::invokeMethod(this, [&] { l_waiting = lp_link->bytesAvailable(); }, Qt::QueuedConnection);
        });
        lp_burster->Write(l_burst);
        QVERIFY(RawPeer::WaitForUnread(lp_link, int(l_burst.size())));

        QTRY_COMPARE(m_handled.size(), 1 + l_failures);
        disconnect(l_watch);
        QVERIFY2(l_waiting > 0 && l_waiting <= PeerMessenger::MAXIMUM_READ_AHEAD - l_reply.size(), qPrintable(QString::number(l_waiting)));
        QCOMPARE(m_handled.last(), QString("UploadFailed burster 1000"));
        QCOMPARE(GetFrameBudgetInUse(), std::size_t(0));
        QVERIFY(lp_burster->IsConnected());
    }

    // Which link gives way when a newcomer's frame needs room: the one whose partial
    // frame holds the most, of whatever kind, but never a share list we asked for.
    // room: the budget left once the holders are in.
    void largestHolderGivesWay_data()
    {
        QTest::addColumn<QStringList>("holders");
        QTest::addColumn<qlonglong>("room");
        QTest::addColumn<QByteArray>("newcomer"); // what the newcomer writes; a share list is asked for first
        QTest::addColumn<QString>("dropped");     // "P:user NAME" or "D:NAME"
        QTest::addColumn<qlonglong>("droppedHeld");
        QTest::addColumn<QStringList>("handled");

        const QString l_denied = QString("UploadDenied newcomer %1").arg(InputStream::MAXIMUM_LENGTH);
        QTest::newRow("a list we asked for is passed over")
            << QStringList{"asked:lister:400000", "reply:holder:300000", "dnet:child:200000", "reply:small:100000"} << qlonglong(0)
            << RawPeer::Frame(LargestRefusal()) << "P:user holder" << PeerLinkHolds(300000)
            << QStringList{l_denied, "UserShare lister 1"};
        QTest::newRow("a child's partial frame in its socket")
            << QStringList{"dnet:child:700000", "reply:small:100000"} << qlonglong(0) << RawPeer::Frame(LargestRefusal()) << "D:child"
            << qlonglong(700000) << QStringList{l_denied};
        // Up to 262,144 bytes the newcomer fits; its next step is the whole frame.
        QTest::newRow("the newcomer itself holds the most")
            << QStringList{"reply:small:100000", "reply:other:100000"} << PastFloor(PeerLinkHolds(200000))
            << RawPeer::UInt32(500000) + U32(PeerCodec::PM_FILE_SEARCH_RESULT) + QByteArray(450000 - 4, 'z') << "P:user newcomer"
            << qlonglong(500000) << QStringList{};
        // Past its floor the refusal grows to its whole length at once.
        QTest::newRow("only a list we asked for holds anything")
            << QStringList{"asked:lister:400000"} << qlonglong(0) << RawPeer::Frame(Refusal(100000)) << "P:user newcomer"
            << qlonglong(100000) << QStringList{"UserShare lister 1"};
        // Once the others have given way, what the list needs more is paid past the
        // budget.
        const QByteArray l_list = U32(PeerCodec::PM_SHARED_FILE_LIST) + Deflate(ShareList({Folder("Music")}));
        QTest::newRow("a list we asked for grows past the budget")
            << QStringList{"reply:small:100000"} << qlonglong(0) << RawPeer::Frame(l_list + QByteArray(300000 - l_list.size(), 'z'))
            << "P:user small" << PeerLinkHolds(100000) << QStringList{"UserShare newcomer 1"};
    }

    void largestHolderGivesWay()
    {
        QFETCH(QStringList, holders);
        QFETCH(qlonglong, room);
        QFETCH(QByteArray, newcomer);
        QFETCH(QString, dropped);
        QFETCH(qlonglong, droppedHeld);
        QFETCH(QStringList, handled);

        qlonglong l_paid = 0;
        QVERIFY(Hold(holders, l_paid));
        SetFrameBudget(std::size_t(l_paid + room));
        mp_logs->m_lines.clear();

        RawPeer* lp_newcomer = Link("newcomer");
        QVERIFY(lp_newcomer);
        if (newcomer.mid(4, 4) == U32(PeerCodec::PM_SHARED_FILE_LIST))
        {
            M().GetUserSharedFiles("newcomer");
            QVERIFY(lp_newcomer->WaitForReceived(8));
        }
        lp_newcomer->Write(newcomer);
        const QByteArray l_dropped = dropped.section(' ', -1).section(':', -1).toLatin1();
        QVERIFY(Peer(l_dropped)->WaitForDisconnected());
        // The share list we asked for comes whole at last.
        if (Peer("lister") != nullptr)
            Peer("lister")->Write("z");
        QTRY_COMPARE(m_handled.size(), handled.size());
        m_handled.sort();
        handled.sort();
        QCOMPARE(m_handled, handled);

        const QString l_line = dropped.startsWith("D:")
                                   ? QString("D 1 Partly received frames would hold more than the %1 bytes allowed over all "
                                             "connections, closing the distributed network link that holds the most: %2 bytes")
                                   : QString("P 1 Partly received frames would hold more than the %1 bytes allowed over all "
                                             "connections, closing the one that holds the most: %2 bytes from ")
                                         + dropped.section(':', 1);
        QCOMPARE(BudgetLines(), QStringList{l_line.arg(l_paid + room).arg(droppedHeld) + BurstNote(1)});
        for (auto& l_entry : m_peers)
            if (l_entry.first != l_dropped)
                QVERIFY2(l_entry.second->IsConnected(), l_entry.first.constData());
    }

    // Strangers who fill the budget from many links at once close link after link:
    // the log gets one line for the burst, whichever kind of link each was, and the
    // first line of the next burst counts every link closed so far. Each newcomer
    // here, messaging link or child, sends more of a frame than the budget has room
    // for and is itself the one closed.
    void closingsInABurstLogOnce()
    {
        qlonglong l_paid = 0;
        QVERIFY(Hold({"reply:small:100000", "reply:other:100000"}, l_paid));
        const qlonglong l_room = PastFloor(PeerLinkHolds(200000));
        SetFrameBudget(std::size_t(l_paid + l_room));
        mp_logs->m_lines.clear();

        const QStringList l_newcomers = {"reply:first", "dnet:child", "reply:second", "dnet:other-child", "reply:third"};
        for (const QString& l_newcomer : l_newcomers)
        {
            const QByteArray l_user = l_newcomer.section(':', 1).toLatin1();
            RawPeer* lp_newcomer = l_newcomer.startsWith("dnet:") ? Child(l_user) : Link(l_user);
            QVERIFY2(lp_newcomer, l_user.constData());
            lp_newcomer->Write(RawPeer::UInt32(500000) + U32(PeerCodec::PM_FILE_SEARCH_RESULT) + QByteArray(450000 - 4, 'z'));
            QVERIFY2(lp_newcomer->WaitForDisconnected(), l_user.constData());
        }
        QCOMPARE(GetFrameBudgetDrops(), std::size_t(l_newcomers.size()));
        const QString l_first = QString("P 1 Partly received frames would hold more than the %1 bytes allowed over all "
                                        "connections, closing the one that holds the most: %2 bytes from user first")
                                    .arg(l_paid + l_room)
                                    .arg(PeerLinkHolds(450000, 500000));
        QCOMPARE(BudgetLines(), QStringList{l_first + BurstNote(1)});

        // A new quiet time begins a new burst; the count goes on.
        SetFrameBudgetQuietTime(kHeldOpenMs);
        RawPeer* lp_last = Link("last");
        QVERIFY(lp_last);
        lp_last->Write(RawPeer::UInt32(500000) + U32(PeerCodec::PM_FILE_SEARCH_RESULT) + QByteArray(450000 - 4, 'z'));
        QVERIFY(lp_last->WaitForDisconnected());
        QCOMPARE(BudgetLines().size(), 2);
        QCOMPARE(BudgetLines().last(), QString(l_first).replace("user first", "user last") + BurstNote(l_newcomers.size() + 1));
        for (const QByteArray l_user : {"small", "other"})
            QVERIFY2(Peer(l_user)->IsConnected(), l_user.constData());
    }
};

QTEST_GUILESS_MAIN(TestFrameBudget)
#include "tst_framebudget.moc"
