// The shared-folders manager as the answering side of a distributed search: the
// client "alice" (real server connection, peer messenger and distributed-network
// node against the server double) has a messaging link from the searching user,
// a hand-written peer; searches come from the server inside code 93 and the replies
// (code 9) are read off that peer byte for byte. Also the user's own speed, which
// the manager keeps from the server's statistics.

#include <QtTest>

#include "support/DNetScene.h"
#include "support/Deflate.h"
#include "support/PeerScene.h"
#include "support/RawPeer.h"
#include "support/ServerDouble.h"
#include "support/StreamText.h"
#include "support/Wire.h"

#include "server/DNetManager.h"
#include "shares/SharedFoldersManager.h"

#include <memory>

using namespace StreamText;

namespace
{
    // The plain reply of alice to search i_token: her name, the token, the files,
    // a free slot, her speed, an empty queue and an empty table.
    QByteArray Reply(quint32 i_token, const QList<QByteArray>& i_records, qint32 i_speed)
    {
        QByteArray l_plain = Str("alice") + U32(i_token) + U32(quint32(i_records.size()));
        for (const QByteArray& l_record : i_records)
            l_plain += l_record;
        return l_plain + U8(1) + I32(i_speed) + I32(0) + U32(0);
    }

    constexpr quint32 kSentinelToken = 999999;
}

Q_DECLARE_METATYPE(FileInfoMap)

class TestDNetSearch : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<ServerDouble> mp_double;
    std::unique_ptr<PeerScene::Engine> mp_engine;
    std::unique_ptr<DNetManager> mp_dnet;
    std::unique_ptr<SharedFoldersManager> mp_shares;
    std::unique_ptr<RawPeer> mp_seeker;
    QTemporaryDir m_logDir;
    qsizetype m_seen = 0;
    quint32 m_syncId = 0;

    int Session() { return mp_double->SessionOfUser("alice"); }

    bool SyncServer() { return mp_double->Sync(Session(), ++m_syncId); }

    // The replies that reached the seeker since the last call, each as its code and
    // its compressed bytes, up to the reply to a sentinel search that only the
    // sentinel file matches.
    QList<WireFrame> Replies()
    {
        FileInfoMap l_files = mp_shares->GetSharedFiles();
        l_files["Sentinel"].insert(File("zzsentinelzz", 1));
        mp_shares->SetSharedFiles(l_files);
        mp_double->Send(Session(), ServerCode::DNetMessage, DNetScene::Search("seeker", kSentinelToken, "zzsentinelzz"));
        QList<WireFrame> l_replies;
        QTest::qWaitFor(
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
            },
            5000);
        return l_replies;
    }

private slots:
    void initTestCase()
    {
        SetLogFolder(m_logDir.path() + "/absent");
        mp_double = std::make_unique<ServerDouble>();
        mp_double->ExportAddress();
        mp_engine = std::make_unique<PeerScene::Engine>();
        mp_dnet = std::make_unique<DNetManager>();
        mp_dnet->AttachPeerMessaging(*mp_engine->mp_messenger);
        mp_shares = std::make_unique<SharedFoldersManager>();
        const quint16 l_port = mp_engine->Start("alice");
        QVERIFY(l_port != 0);
        QVERIFY(mp_engine->LogIn(*mp_double));

        mp_seeker = RawPeer::Link(l_port, "seeker", [] { return d.GetType("peer_socket")->GetItemCount() == 1; });
        QVERIFY(mp_seeker);
        QVERIFY(Replies().isEmpty());
    }

    void cleanupTestCase()
    {
        mp_seeker.reset();
        mp_shares.reset();
        mp_dnet.reset();
        mp_engine.reset();
        mp_double.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void search_data()
    {
        QTest::addColumn<FileInfoMap>("shares");
        QTest::addColumn<QByteArray>("query");
        QTest::addColumn<QByteArray>("plain");

        FileInfoMap l_music;
        l_music["Music\\Beatles"].insert(File("Help.MP3", 4000000, "mp3", {{0, 192}, {1, 140}}));
        l_music["Music\\Beatles"].insert(File("Yesterday.mp3", 3000000, "mp3"));
        l_music["Music\\Stones"].insert(File("Angie.mp3", 5000000));
        const QByteArray l_help = Record("Music\\Beatles\\Help.MP3", 4000000, "mp3", {{0, 192}, {1, 140}});
        const QByteArray l_yesterday = Record("Music\\Beatles\\Yesterday.mp3", 3000000, "mp3");

        QTest::newRow("a word of the name, other case") << l_music << QByteArray("help") << Reply(7, {l_help}, 5000);
        QTest::newRow("words in folder and name, any order")
            << l_music << QByteArray("  yesterday\tBEATLES ") << Reply(7, {l_yesterday}, 5000);
        QTest::newRow("a word of the folder matches its files")
            << l_music << QByteArray("beatles") << Reply(7, {l_help, l_yesterday}, 5000);
        QTest::newRow("one word found nowhere") << l_music << QByteArray("beatles angie") << QByteArray();
        QTest::newRow("no word at all") << l_music << QByteArray(" \t ") << QByteArray();
        QTest::newRow("nothing shared") << FileInfoMap() << QByteArray("help") << QByteArray();

        FileInfoMap l_many;
        QList<QByteArray> l_records;
        for (int l_index = 0; l_index < 201; ++l_index)
        {
            const QByteArray l_name = QByteArray("song") + QByteArray::number(1000 + l_index) + ".ogg";
            l_many["Many"].insert(File(l_name.toStdString(), l_index));
            l_records << Record("Many\\" + l_name, l_index);
        }
        QTest::newRow("201 files match: too vague to answer") << l_many << QByteArray("song") << QByteArray();
        l_many["Many"].erase(File("song1200.ogg", 200));
        l_records.removeLast();
        QTest::newRow("200 files match") << l_many << QByteArray("song") << Reply(7, l_records, 5000);
    }

    // Searches from the server reach the manager through the node; 1 to 200
    // matching files are answered with code 9 and exactly what compress2 at level 9
    // makes of the plain reply.
    void search()
    {
        QFETCH(FileInfoMap, shares);
        QFETCH(QByteArray, query);
        QFETCH(QByteArray, plain);

        SetSetting("upload_speed", "5000");
        mp_shares->SetSharedFiles(shares);
        QVERIFY(mp_double->Send(Session(), ServerCode::DNetMessage, DNetScene::Search("seeker", 7, query)));
        const QList<WireFrame> l_replies = Replies();
        if (plain.isEmpty())
        {
            QCOMPARE(l_replies.size(), 0);
            return;
        }
        QCOMPARE(l_replies.size(), 1);
        QCOMPARE(l_replies[0].code, quint32(9));
        bool l_ok = false;
        QCOMPARE(Uncompress(l_replies[0].Payload(), l_ok), plain);
        QVERIFY(l_ok);
        QCOMPARE(l_replies[0].Payload(), Deflate(plain));
    }

    // The user's own statistics set the speed that replies carry; another user's
    // change nothing.
    void ownSpeed()
    {
        SetSetting("upload_speed", "1");
        mp_double->Send(Session(), ServerCode::GetUserStats, WireWriter().String("alice").Stats(12345, 2, 3, 4).Bytes());
        mp_double->Send(Session(), ServerCode::GetUserStats, WireWriter().String("bob").Stats(777, 2, 3, 4).Bytes());
        QVERIFY(SyncServer());
        QCOMPARE(GetSetting("upload_speed"), std::string("12345"));

        FileInfoMap l_one;
        l_one["F"].insert(File("a.mp3", 1));
        mp_shares->SetSharedFiles(l_one);
        QVERIFY(mp_double->Send(Session(), ServerCode::DNetMessage, DNetScene::Search("seeker", 8, "a.mp3")));
        const QList<WireFrame> l_replies = Replies();
        QCOMPARE(l_replies.size(), 1);
        bool l_ok = false;
        QCOMPARE(Uncompress(l_replies[0].Payload(), l_ok), Reply(8, {Record("F\\a.mp3", 1)}, 12345));
    }
};

QTEST_GUILESS_MAIN(TestDNetSearch)
#include "tst_dnetsearch.moc"
