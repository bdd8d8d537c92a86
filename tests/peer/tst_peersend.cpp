// Sending peer messages over loopback: the bytes of every sender, the choice of
// link among several, the queue of messages for users without a link and its
// delivery when a link comes up, writes that fail, the request counter, the port
// reported after each login, and a share list asked for from a second real client.

#include <QtTest>

#include "support/EngineNode.h"
#include "support/Patience.h"
#include "support/PeerMessengerProbe.h"
#include "support/PeerScene.h"
#include "support/RawPeer.h"
#include "support/ServerDouble.h"
#include "support/StreamText.h"
#include "support/Wire.h"

#include <QPointer>
#include <QTemporaryDir>
#include <QTcpSocket>
#include <QtEndian>

#include <functional>
#include <memory>

using namespace StreamText;

namespace
{
    constexpr quint32 kLoopback = 0x7F000001;

    // The frames in a byte stream, bodies only; a cut frame at the end is left out.
    QList<QByteArray> Frames(const QByteArray& i_bytes)
    {
        QList<QByteArray> l_frames;
        FrameAssembler l_assembler;
        l_assembler.Append(i_bytes);
        WireFrame l_frame;
        while (l_assembler.Next(l_frame))
            l_frames << l_frame.body;
        return l_frames;
    }

    QByteArray FrameOf(const QByteArray& i_body)
    {
        return U32(quint32(i_body.size())) + i_body;
    }

    std::string Setting(const char* ip_key)
    {
        return GetSetting(ip_key);
    }
}

using SendAct = std::function<void(PeerMessenger&, QList<uint>&)>;
Q_DECLARE_METATYPE(SendAct)

class TestPeerSend : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<ServerDouble> mp_double;
    std::unique_ptr<PeerScene::Engine> mp_engine;
    std::unique_ptr<PeerScene::LogRecorder> mp_log;
    QTemporaryDir m_logDir;
    quint16 m_port = 0;
    QDateTime m_now;

    PeerMessenger& M() { return *mp_engine->mp_messenger; }

    // A raw peer whose messaging link to us is up under the given name.
    std::unique_ptr<RawPeer> Link(const QByteArray& i_user)
    {
        auto lp_peer = std::make_unique<RawPeer>();
        if (!lp_peer->Connect(m_port))
            return nullptr;
        const std::size_t l_before = ItemPtr(d.GetType("user")->GetItem(i_user.toStdString())).GetItems("peer_socket").size();
        lp_peer->Write(RawPeer::InitPeer(i_user, "P"));
        if (!QTest::qWaitFor(
                [&] {
                    return ItemPtr(d.GetType("user")->GetItem(i_user.toStdString())).GetItems("peer_socket").size() > l_before;
                }, kPatientWaitMs))
            return nullptr;
        return lp_peer;
    }

    // Our side of a raw peer's link.
    QTcpSocket* OurSocket(Item* ip_link) { return M().FindSocket(ItemPtr(ip_link)); }

    ItemSet LinksOf(const char* ip_user) { return ItemPtr(d.GetType("user")->GetItem(ip_user)).GetItems("peer_socket"); }
    ItemSet UnsentOf(const char* ip_user) { return ItemPtr(d.GetType("user")->GetItem(ip_user)).GetItems("unsent_message"); }

    bool WaitForNoLinks()
    {
        return QTest::qWaitFor([] { return d.GetType("peer_socket")->GetItemCount() == 0; }, kPatientWaitMs);
    }

    void DropAttempts()
    {
        d.GetType("connect_to_peer_request")->GetItems().Remove();
        d.GetType("indirect_connect_to_peer_request")->GetItems().Remove();
        d.GetType("unsent_message")->GetItems().Remove();
    }

private slots:
    void initTestCase()
    {
        SetLogFolder(m_logDir.path() + "/absent");
        mp_double = std::make_unique<ServerDouble>();
        mp_double->ExportAddress();
        mp_engine = std::make_unique<PeerScene::Engine>();
        m_now = QDateTime(QDate(2024, 3, 1), QTime(12, 0, 0));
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
        mp_log = std::make_unique<PeerScene::LogRecorder>();
        mp_double->ClearFrames();
    }

    void cleanup()
    {
        mp_log.reset();
        QVERIFY(WaitForNoLinks());
        DropAttempts();
        QCOMPARE(PeerMessengerProbe::GetQueuedMessageCount(M()), std::size_t(0));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // What each sender puts on the link, byte for byte, to a user with one link.
    void senderBytes_data()
    {
        QTest::addColumn<SendAct>("act");
        QTest::addColumn<QString>("counterBefore"); // transfer_req_counter; "" leaves it alone
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QList<uint>>("returned");
        QTest::addColumn<QString>("counterAfter");

        QTest::newRow("GetUserSharedFiles")
            << SendAct([](PeerMessenger& m, QList<uint>&) { m.GetUserSharedFiles("bob"); }) << QString()
            << QByteArray::fromHex("0400000004000000") << QList<uint>{} << QString();
        QTest::newRow("DenyTransferRequest")
            << SendAct([](PeerMessenger& m, QList<uint>&) { m.DenyTransferRequest("bob", 7, "Complete"); }) << QString()
            << QByteArray::fromHex("15000000" "29000000" "07000000" "00" "08000000") + "Complete" << QList<uint>{} << QString();
        QTest::newRow("AcceptTransferRequest without the size")
            << SendAct([](PeerMessenger& m, QList<uint>&) { m.AcceptTransferRequest("bob", 9, false, 0x123456789LL); })
            << QString() << FrameOf(U32(41) + U32(9) + U8(1)) << QList<uint>{} << QString();
        QTest::newRow("AcceptTransferRequest with the size")
            << SendAct([](PeerMessenger& m, QList<uint>&) { m.AcceptTransferRequest("bob", 9, true, 0x123456789LL); })
            << QString() << FrameOf(U32(41) + U32(9) + U8(1) + I64(0x123456789LL)) << QList<uint>{} << QString();
        QTest::newRow("QueueDownload")
            << SendAct([](PeerMessenger& m, QList<uint>&) { m.QueueDownload("bob", "Music\\Caf\xc3\xa9\\01.mp3"); }) << QString()
            << FrameOf(U32(43) + Str("Music\\Caf\xc3\xa9\\01.mp3")) << QList<uint>{} << QString();
        QTest::newRow("DenyUpload")
            << SendAct([](PeerMessenger& m, QList<uint>&) { m.DenyUpload("bob", "x.mp3", "File not shared."); }) << QString()
            << FrameOf(U32(50) + Str("x.mp3") + Str("File not shared.")) << QList<uint>{} << QString();
        QTest::newRow("RequestUpload twice from 1")
            << SendAct([](PeerMessenger& m, QList<uint>& o_returned) {
                   o_returned << m.RequestUpload("bob", "a.mp3", 5);
                   QCOMPARE(Setting("transfer_req_counter"), std::string("2"));
                   o_returned << m.RequestUpload("bob", "b", 0x100000000LL);
               })
            << "1"
            << FrameOf(U32(40) + U32(1) + U32(1) + Str("a.mp3") + I64(5))
                   + FrameOf(U32(40) + U32(1) + U32(2) + Str("b") + I64(0x100000000LL))
            << QList<uint>{1, 2} << "3";
        // A stored counter is read as every stored number is; one without a number
        // starts again at the default, 1.
        QTest::newRow("RequestUpload, counter with text after the number")
            << SendAct([](PeerMessenger& m, QList<uint>& o_returned) { o_returned << m.RequestUpload("bob", "c", 1); })
            << " 7 requests" << FrameOf(U32(40) + U32(1) + U32(7) + Str("c") + I64(1)) << QList<uint>{7} << "8";
        QTest::newRow("RequestUpload, counter that is no number")
            << SendAct([](PeerMessenger& m, QList<uint>& o_returned) { o_returned << m.RequestUpload("bob", "c", 1); })
            << "seven" << FrameOf(U32(40) + U32(1) + U32(1) + Str("c") + I64(1)) << QList<uint>{1} << "2";
        QTest::newRow("RequestUpload, negative counter")
            << SendAct([](PeerMessenger& m, QList<uint>& o_returned) { o_returned << m.RequestUpload("bob", "c", 1); })
            << "-3" << FrameOf(U32(40) + U32(1) + U32(1) + Str("c") + I64(1)) << QList<uint>{1} << "2";
        // The counter is a 32-bit number and wraps like one.
        QTest::newRow("RequestUpload at the top of the counter")
            << SendAct([](PeerMessenger& m, QList<uint>& o_returned) { o_returned << m.RequestUpload("bob", "c", 1); })
            << "4294967295" << FrameOf(U32(40) + U32(1) + U32(4294967295u) + Str("c") + I64(1)) << QList<uint>{4294967295u}
            << "0";
    }

    void senderBytes()
    {
        QFETCH(SendAct, act);
        QFETCH(QString, counterBefore);
        QFETCH(QByteArray, bytes);
        QFETCH(QList<uint>, returned);
        QFETCH(QString, counterAfter);

        auto lp_bob = Link("bob");
        QVERIFY(lp_bob);
        if (!counterBefore.isEmpty())
            SetSetting("transfer_req_counter", counterBefore.toStdString());
        mp_log->m_lines.clear();

        QList<uint> l_returned;
        act(M(), l_returned);
        QVERIFY(lp_bob->WaitForReceived(bytes.size()));
        QTest::qWait(20);
        QCOMPARE(lp_bob->Received().toHex(), bytes.toHex());
        QCOMPARE(l_returned, returned);
        if (!counterAfter.isEmpty())
            QCOMPARE(QString::fromStdString(Setting("transfer_req_counter")), counterAfter);

        // Every message is announced by its name; one link needs no choosing. A
        // stored counter without a number is logged first.
        QStringList l_lines = mp_log->m_lines;
        if (counterBefore == "seven" || counterBefore == "-3")
            QCOMPARE(l_lines.takeFirst(),
                     QString("1 Setting transfer_req_counter holds \"%1\", which is not a number").arg(counterBefore));
        const QString l_name = PeerMessenger::MessageCodeToString(int(qFromLittleEndian<quint32>(bytes.constData() + 4)));
        QCOMPARE(l_lines.value(0), "1 Send " + l_name + " message to user bob");
        QCOMPARE(l_lines.value(1), QString("2 Found one existing messaging connection to user"));
        QCOMPARE(UnsentOf("bob").size(), std::size_t(0));
        lp_bob->Close();
    }

    // With several links the latest open time wins, and within one second the
    // first in set order.
    void latestLink_data()
    {
        QTest::addColumn<int>("laterOne"); // which link in set order opened a second later: -1 none
        QTest::addColumn<int>("chosen");

        QTest::newRow("same second: the first in set order") << -1 << 0;
        QTest::newRow("the first opened later") << 0 << 0;
        QTest::newRow("the second opened later") << 1 << 1;
    }

    void latestLink()
    {
        QFETCH(int, laterOne);
        QFETCH(int, chosen);

        auto lp_one = Link("bob");
        auto lp_two = Link("bob");
        QVERIFY(lp_one && lp_two);
        const ItemSet l_links = LinksOf("bob");
        QCOMPARE(l_links.size(), std::size_t(2));
        std::vector<Item*> l_ordered(l_links.begin(), l_links.end());
        const QString l_opened = m_now.toString(Qt::TextDate);
        const QString l_later = m_now.addSecs(1).toString(Qt::TextDate);
        if (laterOne >= 0)
            ItemPtr(l_ordered[std::size_t(laterOne)]).Connect(d.GetType("connection_open_time")->GetItem(l_later.toStdString()));

        // Which raw peer is at the other end of each link.
        auto l_peerOf = [&](Item* ip_link) -> RawPeer* {
            const quint16 l_port = OurSocket(ip_link)->peerPort();
            return lp_one->Socket()->localPort() == l_port ? lp_one.get() : lp_two.get();
        };
        RawPeer* lp_expected = l_peerOf(l_ordered[std::size_t(chosen)]);
        RawPeer* lp_other = lp_expected == lp_one.get() ? lp_two.get() : lp_one.get();

        mp_log->m_lines.clear();
        M().GetUserSharedFiles("bob");
        QVERIFY(lp_expected->WaitForReceived(8));
        QTest::qWait(50);
        QCOMPARE(lp_expected->Received(), QByteArray::fromHex("0400000004000000"));
        QCOMPARE(lp_other->Received(), QByteArray());

        QStringList l_lines{"1 Send PM_GET_SHARED_FILE_LIST message to user bob",
                            "2 Found 2 existing messaging connections to user, picking latest",
                            "3 First connection opened " + (laterOne == 0 ? l_later : l_opened)};
        if (laterOne == 1)
            l_lines << "3 Found connection opened " + l_later + ", exchanging";
        QCOMPARE(mp_log->m_lines, l_lines);
    }

    // Queued messages go out on the user's first link in set order (the lowest item
    // address), not on the newest one.
    void queuedGoOutOnTheFirstLink()
    {
        auto lp_one = Link("ivy");
        auto lp_two = Link("ivy");
        QVERIFY(lp_one && lp_two);
        const ItemSet l_links = LinksOf("ivy");
        QCOMPARE(l_links.size(), std::size_t(2));
        ItemPtr l_lowest = *l_links.begin();
        ItemPtr l_highest = *std::next(l_links.begin());
        // The lowest is the older one here, so that newest-first would pick the other.
        l_lowest.Connect(d.GetType("connection_open_time")->GetItem(m_now.addSecs(-60).toString(Qt::TextDate).toStdString()));
        l_highest.Connect(d.GetType("connection_open_time")->GetItem(m_now.toString(Qt::TextDate).toStdString()));

        // Queued while the user has no link in sight.
        ItemPtr l_ivy = d.GetType("user")->GetItem("ivy");
        l_lowest.Disconnect(l_ivy);
        l_highest.Disconnect(l_ivy);
        M().QueueDownload("ivy", "q1");
        M().QueueDownload("ivy", "q2");
        d.GetType("connect_to_peer_request")->GetItems().Remove();
        d.GetType("indirect_connect_to_peer_request")->GetItems().Remove();
        l_lowest.Connect(l_ivy);
        l_highest.Connect(l_ivy);

        M().SendUnsentMessages("ivy");
        auto l_peerOf = [&](ItemPtr i_link) {
            return OurSocket(i_link)->peerPort() == lp_one->Socket()->localPort() ? lp_one.get() : lp_two.get();
        };
        RawPeer* lp_expected = l_peerOf(l_lowest);
        RawPeer* lp_other = l_peerOf(l_highest);
        const QByteArray l_bytes = FrameOf(U32(43) + Str("q1")) + FrameOf(U32(43) + Str("q2"));
        QVERIFY(lp_expected->WaitForReceived(l_bytes.size()));
        QTest::qWait(50);
        QCOMPARE(lp_expected->Received().toHex(), l_bytes.toHex());
        QCOMPARE(lp_other->Received(), QByteArray());
        QCOMPARE(UnsentOf("ivy").size(), std::size_t(0));
        lp_one->Close();
        lp_two->Close();
    }

    // Three messages to a user we cannot reach are queued in order, with one
    // connection attempt; the sender may reuse its stream at once. When the user's
    // client connects, they go out in that order and arrive at its dispatcher.
    void queueUntilLinkUp()
    {
        EngineNode l_bob("bob");
        QVERIFY(l_bob.Start(mp_double->Address()));

        M().QueueDownload("bob", "one");
        MemStream l_second;
        l_second.Write(43u);
        l_second.Write(std::string("two"));
        M().SendMessage("bob", l_second);
        // The sender reuses its stream: the queued message stays as it was.
        l_second.GetBuffer()[8] = 'X';
        l_second.Write(std::string("more"));
        M().QueueDownload("bob", "three");

        const QStringList l_queueing{"2 Did not find messaging connection to user, queueing unsent message",
                                     "1 Attempting peer connection of type P to user bob"};
        const QString l_send = "1 Send PM_QUEUE_UPLOAD message to user bob";
        const QString l_again = "2 Connection attempt to same user of same type already in progress, not re-attempting.";
        const QStringList l_lines = QStringList{l_send} + l_queueing
                                    + QStringList{"2 Also sending indirect connection request.",
                                                  "2 User address not found, requesting address", l_send}
                                    + l_queueing + QStringList{l_again, l_send} + l_queueing + QStringList{l_again};
        QCOMPARE(mp_log->m_lines, l_lines);
        QVERIFY(mp_double->WaitForFrameCount(ServerCode::IndirectConnectionRequest, 1));
        QTest::qWait(50);
        QCOMPARE(mp_double->FramesWithCode(ServerCode::IndirectConnectionRequest).size(), 1);

        const std::list<Item*> l_queued = UnsentOf("bob").SortNumericBy("send_order", true);
        QCOMPARE(l_queued.size(), std::size_t(3));
        QCOMPARE(PeerMessengerProbe::GetQueuedMessageCount(M()), std::size_t(3));
        const long long l_first = ItemPtr(l_queued.front()).HasItem("send_order").AsInt64();
        long long l_expected = l_first;
        for (Item* lp_item : l_queued)
        {
            QCOMPARE(ItemPtr(lp_item).HasItem("send_order").AsInt64(), l_expected++);
            QCOMPARE(ItemPtr(lp_item).HasItem("send_time").AsString(), m_now.toString(Qt::TextDate).toStdString());
        }

        // Bob connects to us.
        mp_log->m_lines.clear();
        l_bob.Command("address alice " + QByteArray::number(kLoopback) + " " + QByteArray::number(m_port));
        l_bob.Command("connect alice P");
        QVERIFY(l_bob.WaitForLine("signal QueueUploadRequested alice three"));
        const QStringList l_signals = l_bob.Signals();
        QCOMPARE(l_signals, (QStringList{"QueueUploadRequested alice one", "QueueUploadRequested alice two",
                                         "QueueUploadRequested alice three"}));
        QCOMPARE(mp_log->m_lines, (QStringList{"1 Accepted messaging connection to user bob",
                                               "1 Sending 3 pending peer messages to user bob",
                                               "1 Peer connection of type P opened from user bob"}));
        QCOMPARE(UnsentOf("bob").size(), std::size_t(0));
        QCOMPARE(PeerMessengerProbe::GetQueuedMessageCount(M()), std::size_t(0));

        // A message to a user with a link goes straight out.
        M().QueueDownload("bob", "four");
        QVERIFY(l_bob.WaitForLine("signal QueueUploadRequested alice four"));
        QCOMPARE(l_bob.Quit(), 0);
    }

    // A write that fails loses a message sent to a user; in a batch of queued
    // messages it stops the batch and keeps every message for the next link.
    void failedWrites()
    {
        auto lp_first = Link("erin");
        QVERIFY(lp_first);
        Item* lp_link = *LinksOf("erin").begin();
        const std::string l_key = lp_link->GetValue();
        QPointer<QTcpSocket> lp_socket = OurSocket(lp_link);
        QVERIFY(lp_socket);
        // The socket stops taking bytes while the messenger still counts it a link.
        QObject::disconnect(lp_socket, nullptr, &M(), nullptr);
        lp_socket->close();
        mp_log->m_lines.clear();

        M().QueueDownload("erin", "lost");
        QCOMPARE(mp_log->m_lines.size(), 3);
        QVERIFY2(mp_log->m_lines[2].startsWith("1 Error writing message to socket: "), qPrintable(mp_log->m_lines[2]));
        QCOMPARE(UnsentOf("erin").size(), std::size_t(0));

        // Queued while there is no link, then a link that cannot be written to.
        ItemPtr(d.GetType("peer_socket")->HasItem(l_key)).Remove();
        for (const char* lp_file : {"a", "b", "c"})
            M().QueueDownload("erin", lp_file);
        ItemPtr l_broken = d.GetType("peer_socket")->NewItem(l_key);
        l_broken.Connect(d.GetType("user")->GetItem("erin"));
        mp_log->m_lines.clear();
        M().SendUnsentMessages("erin");
        QCOMPARE(mp_log->m_lines.size(), 2);
        QCOMPARE(mp_log->m_lines[0], QString("1 Sending 3 pending peer messages to user erin"));
        QVERIFY2(mp_log->m_lines[1].startsWith("1 Error writing message to socket: "), qPrintable(mp_log->m_lines[1]));
        QCOMPARE(UnsentOf("erin").size(), std::size_t(3));
        M().DisposeOfSocket(lp_socket);

        // Nothing of a user without messages or without a link is touched.
        mp_log->m_lines.clear();
        M().SendUnsentMessages("erin");
        M().SendUnsentMessages("nobody");
        QCOMPARE(mp_log->m_lines, QStringList{});

        auto lp_second = Link("erin");
        QVERIFY(lp_second);
        const QByteArray l_expected = FrameOf(U32(43) + Str("a")) + FrameOf(U32(43) + Str("b")) + FrameOf(U32(43) + Str("c"));
        QVERIFY(lp_second->WaitForReceived(l_expected.size()));
        QCOMPARE(Frames(lp_second->Received()), Frames(l_expected));
        QCOMPARE(UnsentOf("erin").size(), std::size_t(0));
        lp_first->Close();
        lp_second->Close();
    }

    // The port really listened on goes to the server after every login, whatever
    // the setting holds by then ("0" asks the system to choose one).
    void portAfterEveryLogin()
    {
        for (int l_login = 0; l_login < 3; ++l_login)
        {
            SetSetting("listening_port", l_login == 0 ? std::to_string(m_port) : l_login == 1 ? "0" : "abc");
            mp_engine->mp_server->Disconnect();
            mp_double->ClearFrames();
            mp_engine->mp_server->Connect();
            auto l_frame = mp_double->WaitForFrame(ServerCode::SetWaitPort);
            QVERIFY(l_frame);
            QCOMPARE(l_frame->Payload(), U32(m_port));
            QVERIFY(mp_double->Session(l_frame->session)->loggedIn);
        }
        SetSetting("listening_port", std::to_string(m_port));
    }

    // Alice asks a second real client for its share list; its shared-folders
    // manager answers on the same link, and alice hands the list on unchanged.
    void shareListRoundTrip()
    {
        EngineNode l_bob("bob");
        QVERIFY(l_bob.Start(mp_double->Address()));
        // Bob shares a real folder; sizes come from the disk, so the big files are sparse.
        QTemporaryDir l_dir;
        const QString l_root = QFileInfo(l_dir.path()).canonicalFilePath();
        auto l_make = [&](const QString& i_path, qint64 i_size) {
            QDir().mkpath(QFileInfo(l_root + i_path).absolutePath());
            QFile l_file(l_root + i_path);
            return l_file.open(QIODevice::WriteOnly) && l_file.resize(i_size);
        };
        QVERIFY(l_make("/Music/Blue/01.mp3", 4012345));
        QVERIFY(l_make("/Music/Blue/cover.jpg", 51234));
        QVERIFY(l_make(QString::fromUtf8("/Music/Caf\xc3\xa9/07.flac"), 4294967296LL));
        QVERIFY(l_make("/Empty/x", 0));
        l_bob.Command("share-folder " + l_root.toUtf8());
        QVERIFY(l_bob.WaitForLine("shared 4"));

        const std::string l_base = QString(l_root).replace('/', '\\').toStdString();
        FileInfoMap l_expected;
        l_expected[l_base];
        l_expected[l_base + "\\Music"];
        l_expected[l_base + "\\Music\\Blue"].insert(File("01.mp3", 4012345, "mp3"));
        l_expected[l_base + "\\Music\\Blue"].insert(File("cover.jpg", 51234));
        l_expected[l_base + "\\Music\\Caf\xc3\xa9"].insert(File("07.flac", 4294967296LL));
        l_expected[l_base + "\\Empty"].insert(File("x", 0));

        QList<std::pair<std::string, FileInfoMap>> l_shares;
        QList<AttributeTranslationTable> l_tables;
        auto l_connection = connect(&M(), &PeerMessenger::UserShare, this,
                                    [&](std::string i_user, FileInfoMap& i_share, AttributeTranslationTable& i_table) {
                                        l_shares << std::make_pair(i_user, i_share);
                                        l_tables << i_table;
                                    });
        ItemPtr l_user = d.GetType("user")->GetItem("bob");
        l_user.Connect(d.GetType("user_address")->GetItem(kLoopback));
        l_user.Connect(d.GetType("user_port")->GetItem(int(l_bob.Port())));

        M().GetUserSharedFiles("bob");
        QVERIFY(QTest::qWaitFor([&] { return !l_shares.isEmpty(); }, kPatientWaitMs));
        disconnect(l_connection);
        QCOMPARE(l_shares.size(), 1);
        QCOMPARE(l_shares[0].first, std::string("bob"));
        QCOMPARE(Render(l_shares[0].second), Render(l_expected));
        QVERIFY(l_shares[0].second == l_expected);
        QCOMPARE(l_tables[0].size(), std::size_t(0));
        QVERIFY(l_bob.HasLine("arealog Shared|1 Shared file list requested by user alice"));
        QVERIFY(mp_log->m_lines.contains("1 Received PM_SHARED_FILE_LIST message from user bob"));

        QCOMPARE(l_bob.Quit(), 0);
        l_user.Disconnect("user_address");
        l_user.Disconnect("user_port");
    }
};

QTEST_GUILESS_MAIN(TestPeerSend)
#include "tst_peersend.moc"
