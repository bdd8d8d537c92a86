// The shared-folders manager as the answering side of a distributed search: the
// client "alice" (real server connection, peer messenger, distributed-network node
// and shared-folders manager against the server double) shares a real folder and
// has a messaging link from the searching user, a hand-written peer; searches come
// from the server inside code 93 and the replies (code 9) are read off that peer
// byte for byte. Also the user's own speed, which the manager keeps from the
// server's statistics, and the free slot and queue length of the real upload queue
// while other peers download from alice.

#include <QtTest>
#include <QTemporaryDir>

#include "support/DNetScene.h"
#include "support/Deflate.h"
#include "support/LogCapture.h"
#include "support/Patience.h"
#include "support/RawPeer.h"
#include "support/ServerDouble.h"
#include "support/SharesScene.h"
#include "support/TransferScene.h"
#include "support/StreamText.h"
#include "support/Wire.h"

#include "transfers/TransferQueueManager.h"

#include <memory>

using namespace StreamText;

namespace
{
    // The plain reply of alice to search i_token: her name, the token, the files,
    // the free-slot byte, her speed, the queue length and an empty table. An idle
    // upload queue has a free slot and nothing queued.
    QByteArray Reply(quint32 i_token, const QList<QByteArray>& i_records, qint32 i_speed, quint8 i_free = 1, quint32 i_queued = 0)
    {
        QByteArray l_plain = Str("alice") + U32(i_token) + U32(quint32(i_records.size()));
        for (const QByteArray& l_record : i_records)
            l_plain += l_record;
        return l_plain + U8(i_free) + I32(i_speed) + U32(i_queued) + U32(0);
    }

    constexpr quint32 kSentinelToken = 999999;
}

class TestDNetSearch : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<ServerDouble> mp_double;
    std::unique_ptr<SharesScene::Engine> mp_engine;
    std::unique_ptr<TransferQueueManager> mp_transfers;
    std::unique_ptr<RawPeer> mp_seeker;
    QTemporaryDir m_logDir;
    QTemporaryDir m_dir;
    QString m_root;
    qsizetype m_seen = 0;
    quint32 m_syncId = 0;
    quint16 m_port = 0;
    bool m_sentinelAnswered = false;

    int Session() { return mp_double->SessionOfUser("alice"); }

    // The server says whether a user is online, as it does for a watched user.
    bool AnnounceOnline(const QByteArray& i_user)
    {
        return mp_double->Send(Session(), ServerCode::GetUserStatus,
                               WireWriter().String(i_user).Int32(ServerDouble::StatusOnline).UInt8(0).Bytes())
               && SyncServer();
    }

    // A peer with a messaging link to alice, as a downloader: it asks her for files.
    std::unique_ptr<RawPeer> Downloader(const QByteArray& i_user)
    {
        const std::string l_user = i_user.toStdString();
        return RawPeer::Link(m_port, i_user, [l_user] {
            ItemPtr l_item = d.GetType("user")->HasItem(l_user);
            return !l_item.IsNull() && !l_item.GetItems("peer_socket").empty();
        });
    }

    // The number of alice's latest offer (code 40) to the peer, 0 while none came.
    static quint32 LastOffer(RawPeer& i_peer)
    {
        quint32 l_req = 0;
        for (const WireFrame& l_frame : TransferScene::Frames(i_peer.Received()))
            if (l_frame.code == TransferScene::TransferRequest)
            {
                WireReader l_reader = l_frame.Reader();
                l_reader.Int32();
                l_req = l_reader.UInt32();
            }
        return l_req;
    }

    // Every upload entry as "USER FILE STATUS", sorted.
    static QStringList Uploads()
    {
        QStringList l_lines;
        for (Item* lp_upload : d.GetType("upload_entry")->GetItems())
        {
            ItemPtr l_upload(lp_upload);
            l_lines << QString::fromStdString(l_upload.HasItem("user").AsString() + " "
                                              + l_upload.HasItem("shared_file").HasItem("shared_file_name").AsString() + " ")
                           + TransferScene::Status(l_upload);
        }
        l_lines.sort();
        return l_lines;
    }

    // Alice's reply to "help", searched under a new token, as "free F, queued Q"
    // when it is exactly her usual reply with that free-slot byte and queue length.
    QString HelpReplyQueue(quint32& io_token, const QByteArray& i_help)
    {
        bool l_complete = false;
        const QList<QByteArray> l_replies = Search(++io_token, "help", &l_complete);
        if (!l_complete || l_replies.size() != 1)
            return QString("%1 replies").arg(l_replies.size());
        // After the files: the byte, the speed, the queue length and the table.
        WireReader l_tail(l_replies[0].right(13));
        const quint8 l_free = l_tail.UInt8();
        l_tail.Int32();
        const quint32 l_queued = l_tail.UInt32();
        if (l_replies[0] != Reply(io_token, {i_help}, 5000, l_free, l_queued))
            return "not the reply expected: " + l_replies[0].toHex();
        return QString("free %1, queued %2").arg(l_free).arg(l_queued);
    }

    bool SyncServer() { return mp_double->Sync(Session(), ++m_syncId); }

    // A file of the tree as replies name it.
    QByteArray PeerPath(const QString& i_relative) const
    {
        return QString(m_root + "/" + i_relative).replace('/', '\\').toUtf8();
    }

    // The replies that reached the seeker since the last call, each as its code and
    // its compressed bytes, up to the reply to a sentinel search that only the
    // sentinel file matches.
    QList<WireFrame> Replies()
    {
        mp_double->Send(Session(), ServerCode::DNetMessage, DNetScene::Search("seeker", kSentinelToken, "zzsentinelzz"));
        QList<WireFrame> l_replies;
        m_sentinelAnswered = QTest::qWaitFor(
            [&] {
                FrameAssembler l_assembler;
                l_assembler.Append(mp_seeker->Received().mid(m_seen));
                l_replies.clear();
                WireFrame l_frame;
                while (l_assembler.Next(l_frame))
                {
                    bool l_ok = false;
                    if (l_frame.hasCode && Uncompress(l_frame.Payload(), l_ok).mid(9, 4) == U32(kSentinelToken))
                    {
                        m_seen = mp_seeker->Received().size() - l_assembler.Pending();
                        return true;
                    }
                    l_replies << l_frame;
                }
                return false;
            }, kPatientWaitMs);
        return l_replies;
    }

    // The one reply to a search, or none; "" when the sentinel never came back.
    QList<QByteArray> Search(quint32 i_token, const QByteArray& i_query, bool* op_complete)
    {
        QList<QByteArray> l_plains;
        *op_complete = mp_double->Send(Session(), ServerCode::DNetMessage, DNetScene::Search("seeker", i_token, i_query));
        const QList<WireFrame> l_frames = Replies();
        *op_complete = *op_complete && m_sentinelAnswered;
        for (const WireFrame& l_frame : l_frames)
        {
            bool l_ok = false;
            const QByteArray l_plain = Uncompress(l_frame.Payload(), l_ok);
            *op_complete = *op_complete && l_ok && l_frame.code == 9 && l_frame.Payload() == Deflate(l_plain);
            l_plains << l_plain;
        }
        return l_plains;
    }

private slots:
    void initTestCase()
    {
        SetLogFolder(m_logDir.path() + "/absent");
        mp_double = std::make_unique<ServerDouble>();
        mp_double->ExportAddress();
        mp_engine = std::make_unique<SharesScene::Engine>();
        mp_transfers = std::make_unique<TransferQueueManager>();
        const quint16 l_port = mp_engine->Start("alice");
        QVERIFY(l_port != 0);
        m_port = l_port;
        mp_engine->mp_shares->Init();
        QVERIFY(mp_engine->LogIn(*mp_double));

        // The shared tree; sizes come from the disk, so the files are sparse.
        m_root = QFileInfo(m_dir.path()).canonicalFilePath();
        auto l_make = [this](const QString& i_relative, qint64 i_size) {
            QDir().mkpath(QFileInfo(m_root + "/" + i_relative).absolutePath());
            QFile l_file(m_root + "/" + i_relative);
            return l_file.open(QIODevice::WriteOnly) && l_file.resize(i_size);
        };
        QVERIFY(l_make("Music/Beatles/Help.MP3", 4000000));
        QVERIFY(l_make("Music/Beatles/Yesterday.mp3", 3000000));
        QVERIFY(l_make("Music/Stones/Angie.ogg", 5000000));
        QVERIFY(l_make("Music/Best Of/My Song.mp3", 1234));
        QVERIFY(l_make("Music/Best Of/Live at Leeds.mp3", 99));
        QVERIFY(l_make("zzsentinelzz", 1));
        SharesScene::ShareFolder(m_root);
        // The scanner's result for one file; the others are no audio and stay bare.
        mp_engine->mp_shares->OnMP3Scanned(QString::fromLatin1((m_root + "/Music/Best Of/My Song.mp3").toUtf8()), 1,
                                           "joint stereo", 0, false, 192);

        mp_seeker = RawPeer::Link(l_port, "seeker", [] { return d.GetType("peer_socket")->GetItemCount() == 1; });
        QVERIFY(mp_seeker);
        QVERIFY(Replies().isEmpty());
        QVERIFY(m_sentinelAnswered);
    }

    void cleanupTestCase()
    {
        mp_seeker.reset();
        mp_transfers.reset();
        mp_engine.reset();
        mp_double.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void search_data()
    {
        QTest::addColumn<QByteArray>("query");
        QTest::addColumn<QByteArray>("plain");

        const QByteArray l_help = Record(PeerPath("Music/Beatles/Help.MP3"), 4000000, "mp3");
        const QByteArray l_yesterday = Record(PeerPath("Music/Beatles/Yesterday.mp3"), 3000000, "mp3");
        const QByteArray l_song = Record(PeerPath("Music/Best Of/My Song.mp3"), 1234, "mp3", {{0, 192}, {2, 0}});
        const QByteArray l_leeds = Record(PeerPath("Music/Best Of/Live at Leeds.mp3"), 99, "mp3");

        QTest::newRow("a word of the name, other case in the file") << QByteArray("help") << Reply(7, {l_help}, 5000);
        QTest::newRow("a scanned file carries its bitrate and mode") << QByteArray("my song") << Reply(7, {l_song}, 5000);
        QTest::newRow("a capital never matches") << QByteArray("My song") << QByteArray();
        QTest::newRow("words in folder and name, any order")
            << QByteArray("  yesterday\tbeatles ") << Reply(7, {l_yesterday}, 5000);
        QTest::newRow("a capital folder word never matches") << QByteArray("yesterday BEATLES") << QByteArray();
        QTest::newRow("a word of the folder matches its files") << QByteArray("beatles") << Reply(7, {l_help, l_yesterday}, 5000);
        QTest::newRow("a folder word and a name word") << QByteArray("best song") << Reply(7, {l_song}, 5000);
        // Exclusions look at the name only, letter case and all.
        QTest::newRow("an excluded word in other case") << QByteArray("leeds -live") << Reply(7, {l_leeds}, 5000);
        QTest::newRow("an excluded word as spelled") << QByteArray("leeds -Live") << QByteArray();
        QTest::newRow("an excluded folder word does not count") << QByteArray("leeds -Best") << Reply(7, {l_leeds}, 5000);
        QTest::newRow("a part of the name") << QByteArray("best *Song") << Reply(7, {l_song}, 5000);
        QTest::newRow("a part of the folder does not count") << QByteArray("best *Best") << QByteArray();
        QTest::newRow("only parts never answer") << QByteArray("*Song") << QByteArray();
        // No token holds a blank.
        QTest::newRow("quoted words") << QByteArray("\"best of\"") << QByteArray();
        QTest::newRow("one word found nowhere") << QByteArray("beatles angie") << QByteArray();
        QTest::newRow("no word at all") << QByteArray(" \t ") << QByteArray();
        QTest::newRow("malformed") << QByteArray("help -") << QByteArray();
    }

    // Searches from the server reach the manager through the node; 1 to 200
    // matching files are answered with code 9 and exactly what compress2 at level 9
    // makes of the plain reply.
    void search()
    {
        QFETCH(QByteArray, query);
        QFETCH(QByteArray, plain);

        SetSetting("upload_speed", "5000");
        bool l_complete = false;
        LogCapture l_log;
        SetLogSink(&l_log);
        const QList<QByteArray> l_replies = Search(7, query, &l_complete);
        SetLogSink(nullptr);
        QVERIFY(l_complete);
        // What the manager logged, the sentinel's answer left out.
        QStringList l_lines;
        for (const QString& l_line : l_log.m_lines)
            if ((l_line.startsWith("Search|") || l_line.startsWith("Shared|")) && !l_line.contains("zzsentinelzz"))
                l_lines << l_line.section("|", 0, 0) + "|" + l_line.section("] ", 1);
        if (plain.isEmpty())
        {
            QCOMPARE(l_replies.size(), 0);
            QCOMPARE(l_lines, QStringList());
            return;
        }
        QCOMPARE(l_lines, QStringList{"Search|Sending search results to user seeker for search string " + QString::fromLatin1(query)});
        QCOMPARE(l_replies.size(), 1);
        QCOMPARE(l_replies[0], plain);
    }

    // 200 visible hits are answered, 201 are too vague; a hidden user hears nothing.
    void limitsAndVisibility()
    {
        SetSetting("upload_speed", "5000");
        QTemporaryDir l_dir;
        const QString l_many = QFileInfo(l_dir.path()).canonicalFilePath() + "/Many";
        QList<QByteArray> l_records;
        for (int l_index = 0; l_index < 201; ++l_index)
        {
            const QString l_name = QString("song%1.ogg").arg(1000 + l_index);
            QVERIFY(SharesScene::WriteFile(l_many + "/" + l_name, QByteArray(l_index, 'x')));
            l_records << Record(QString(l_many + "/" + l_name).replace('/', '\\').toUtf8(), l_index);
        }
        ItemPtr l_share = SharesScene::ShareFolder(l_many);
        bool l_complete = false;
        QCOMPARE(Search(8, "many", &l_complete).size(), 0);
        QVERIFY(l_complete);

        // One of them moves to a folder nobody may see: its tokens still hold "many",
        // but only visible files count.
        const QString l_hiddenPath = l_many + " Hidden";
        QVERIFY(QDir().mkpath(l_hiddenPath));
        QVERIFY(QFile::rename(l_many + "/song1200.ogg", l_hiddenPath + "/song1200.ogg"));
        ItemPtr l_hidden = SharesScene::ShareFolder(l_hiddenPath, "");
        mp_engine->mp_shares->RescanShares();
        QVERIFY(!mp_engine->mp_shares->GetSharedFileItem((l_hiddenPath + "/song1200.ogg").toStdString()).IsNull());
        l_records.removeLast();
        QCOMPARE(Search(8, "many", &l_complete), QList<QByteArray>{Reply(8, l_records, 5000)});
        QVERIFY(l_complete);

        // Hidden from the seeker: nothing, public folders included.
        ItemPtr l_seeker = d.GetType("user")->GetItem("seeker");
        l_seeker.NewItem("unshared");
        int l_handled = 0;
        const QMetaObject::Connection l_connection =
            connect(mp_engine->mp_dnet.get(), &DNetManager::DNetSearchRequest, this, [&l_handled] { ++l_handled; });
        QVERIFY(mp_double->Send(Session(), ServerCode::DNetMessage, DNetScene::Search("seeker", 9, "help")));
        QVERIFY(QTest::qWaitFor([&l_handled] { return l_handled == 1; }, kPatientWaitMs));
        disconnect(l_connection);
        // Visible again for the sentinel, which comes after any reply to the search.
        l_seeker.Disconnect("unshared");
        QCOMPARE(Replies().size(), 0);
        QVERIFY(m_sentinelAnswered);

        l_share.Remove();
        l_hidden.Remove();
        mp_engine->mp_shares->RescanShares();
    }

    // The user's own statistics set the speed that replies carry; another user's
    // change nothing; without any the speed is 0.
    void ownSpeed()
    {
        const QByteArray l_help = Record(PeerPath("Music/Beatles/Help.MP3"), 4000000, "mp3");
        SetSetting("upload_speed", "1");
        mp_double->Send(Session(), ServerCode::GetUserStats, WireWriter().String("alice").Stats(12345, 2, 3, 4).Bytes());
        mp_double->Send(Session(), ServerCode::GetUserStats, WireWriter().String("bob").Stats(777, 2, 3, 4).Bytes());
        QVERIFY(SyncServer());
        QCOMPARE(GetSetting("upload_speed"), std::string("12345"));
        bool l_complete = false;
        QCOMPARE(Search(10, "help", &l_complete), QList<QByteArray>{Reply(10, {l_help}, 12345)});

        d.GetType("global")->HasItem("upload_speed").Remove();
        QCOMPARE(Search(11, "help", &l_complete), QList<QByteArray>{Reply(11, {l_help}, 0)});
        QVERIFY(l_complete);
    }

    // The free-slot byte and the queue length follow the upload queue as it runs:
    // two slots; files queued for a user who is offline; an upload running; an offer
    // waiting for its answer; the offer refused; the offline user coming online; the
    // running upload failing.
    void replyFollowsTheUploadQueue()
    {
        SetSetting("upload_speed", "5000");
        const int l_socketWaitMs = TransferQueueManager::GetSocketWaitMs();
        // The running upload waits for its offset until the test ends it.
        TransferQueueManager::SetSocketWaitMs(60000);
        mp_transfers->SetUploadSlots(2);
        const QByteArray l_help = Record(PeerPath("Music/Beatles/Help.MP3"), 4000000, "mp3");
        auto l_ask = [this](RawPeer& io_peer, const char* ip_file) {
            io_peer.Write(MakeFrame(TransferScene::QueueUpload, WireWriter().String(PeerPath(ip_file)).Bytes()));
        };
        quint32 l_token = 100;
        QCOMPARE(HelpReplyQueue(l_token, l_help), QString("free 1, queued 0"));

        // Queued for a user who is offline: a slot is free, two files wait.
        auto lp_bob = Downloader("bob");
        QVERIFY(lp_bob);
        l_ask(*lp_bob, "Music/Beatles/Yesterday.mp3");
        l_ask(*lp_bob, "Music/Stones/Angie.ogg");
        QTRY_COMPARE(Uploads(), QStringList({"bob Angie.ogg queued", "bob Yesterday.mp3 queued"}));
        QCOMPARE(HelpReplyQueue(l_token, l_help), QString("free 1, queued 2"));

        // Carol is online: her file is offered at once, she accepts it, and it runs
        // over the file link alice opens to her.
        auto lp_carol = Downloader("carol");
        QVERIFY(lp_carol);
        RawPeer l_carolFiles;
        PeerScene::SetAddress("carol", l_carolFiles.Listen());
        QVERIFY(AnnounceOnline("carol"));
        l_ask(*lp_carol, "Music/Beatles/Help.MP3");
        QTRY_VERIFY(LastOffer(*lp_carol) != 0);
        lp_carol->Write(MakeFrame(TransferScene::TransferResponse, WireWriter().UInt32(LastOffer(*lp_carol)).UInt8(1).Bytes()));
        QVERIFY(l_carolFiles.WaitForAccepted());
        QTRY_COMPARE(Uploads(), QStringList({"bob Angie.ogg queued", "bob Yesterday.mp3 queued", "carol Help.MP3 uploading"}));
        QCOMPARE(HelpReplyQueue(l_token, l_help), QString("free 1, queued 2"));

        // Dave's offer takes the second slot while it waits for his answer.
        auto lp_dave = Downloader("dave");
        QVERIFY(lp_dave);
        QVERIFY(AnnounceOnline("dave"));
        l_ask(*lp_dave, "Music/Best Of/Live at Leeds.mp3");
        QTRY_VERIFY(LastOffer(*lp_dave) != 0);
        QCOMPARE(Uploads(), QStringList({"bob Angie.ogg queued", "bob Yesterday.mp3 queued", "carol Help.MP3 uploading",
                                         "dave Live at Leeds.mp3 requesting"}));
        QCOMPARE(HelpReplyQueue(l_token, l_help), QString("free 0, queued 2"));

        // Refused, it frees the slot; bob, offline, still waits.
        lp_dave->Write(MakeFrame(TransferScene::TransferResponse,
                                 WireWriter().UInt32(LastOffer(*lp_dave)).UInt8(0).String("Cancelled").Bytes()));
        QTRY_COMPARE(Uploads().last(), QString("dave Live at Leeds.mp3 denied"));
        QCOMPARE(HelpReplyQueue(l_token, l_help), QString("free 1, queued 2"));

        // Bob comes online: his first file is offered, the other waits behind it.
        QVERIFY(AnnounceOnline("bob"));
        QTRY_VERIFY(LastOffer(*lp_bob) != 0);
        QCOMPARE(Uploads(), QStringList({"bob Angie.ogg queued", "bob Yesterday.mp3 requesting", "carol Help.MP3 uploading",
                                         "dave Live at Leeds.mp3 denied"}));
        QCOMPARE(HelpReplyQueue(l_token, l_help), QString("free 0, queued 1"));

        // Carol's file link closes before the offset: her upload fails and frees its
        // slot, which bob, busy already, does not take.
        l_carolFiles.Close();
        QTRY_COMPARE_WITH_TIMEOUT(Uploads().at(2), QString("carol Help.MP3 aborted"), kPatientWaitMs);
        QCOMPARE(Uploads().at(0), QString("bob Angie.ogg queued"));
        QCOMPARE(HelpReplyQueue(l_token, l_help), QString("free 1, queued 1"));

        for (Item* lp_upload : d.GetType("upload_entry")->GetItems())
            mp_transfers->RemoveUpload(lp_upload);
        mp_transfers->SetUploadSlots(1);
        TransferQueueManager::SetSocketWaitMs(l_socketWaitMs);
    }
};

QTEST_GUILESS_MAIN(TestDNetSearch)
#include "tst_dnetsearch.moc"
