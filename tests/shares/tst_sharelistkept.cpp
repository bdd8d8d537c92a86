// Share lists and folder listings are built once and sent again until the shares
// change: many requests cost one build, every kind of change that alters a list
// makes the next request build anew, and what is sent is always what a fresh build
// makes. Requests come from a hand-written peer "carol" over a real messaging link
// or are asked for in-process; users in a group that sees more get their own list.

#include <QtTest>
#include <QTemporaryDir>

#include "support/Deflate.h"
#include "support/LogCapture.h"
#include "support/RawPeer.h"
#include "support/SharedFoldersManagerProbe.h"
#include "support/SharesScene.h"
#include "support/StreamText.h"
#include "support/Wire.h"

using namespace StreamText;
using Probe = SharedFoldersManagerProbe;

namespace
{
    // Requests that one piece of carol's carries.
    constexpr int kRequests = 50;

    // A Layer III frame header of MPEG-1 at 128 kbit/s, followed by filler without a
    // sync byte: enough of them make a file that the scanner reports.
    QByteArray Mp3Frames(int i_count)
    {
        const QByteArray l_header("\xFF\xFB\x90\x40", 4);
        QByteArray l_bytes;
        for (int l_index = 0; l_index < i_count; ++l_index)
            l_bytes += l_header + QByteArray(12, '\x11');
        return l_bytes;
    }
}

class TestShareListKept : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_logDir;
    std::unique_ptr<QTemporaryDir> mp_tree;
    QString m_root;
    std::unique_ptr<SharesScene::Engine> mp_engine;
    std::unique_ptr<RawPeer> mp_carol;
    qsizetype m_seen = 0;

    SharedFoldersManager& M() { return *mp_engine->mp_shares; }
    std::size_t Builds() { return Probe::GetShareListBuildCount(M()); }
    std::size_t Listings() { return Probe::GetFolderListingCount(M()); }

    QByteArray PeerPath(const QString& i_relative) const
    {
        return QString(m_root + i_relative).replace('/', '\\').toUtf8();
    }

    QByteArray List(const std::string& i_user) { return WrittenBytes(M().GetSharedFilesMessage(i_user)); }

    // What a build from nothing kept makes for i_user.
    QByteArray FreshList(const std::string& i_user)
    {
        Probe::ForgetKeptAnswers(M());
        return List(i_user);
    }

    // The folder-contents message for carol's request i_token for i_relative, as
    // handed to peer messaging.
    QByteArray FolderReply(quint32 i_token, const QString& i_relative)
    {
        QByteArray l_sent;
        M().SetReplySender([&](const std::string&, MemStream& i_message) { l_sent = WrittenBytes(i_message); });
        M().OnFilesInFoldersRequested("carol", i_token, PeerPath(i_relative).toStdString());
        M().SetReplySender(nullptr);
        return l_sent;
    }

    // i_count frames that carol receives after those already seen; fewer when they
    // do not come within the patient limit.
    QList<WireFrame> Replies(int i_count)
    {
        QList<WireFrame> l_frames;
        QTest::qWaitFor(
            [&] {
                FrameAssembler l_assembler;
                l_assembler.Append(mp_carol->Received().mid(m_seen));
                l_frames.clear();
                WireFrame l_frame;
                while (l_frames.size() < i_count && l_assembler.Next(l_frame))
                    l_frames << l_frame;
                if (l_frames.size() < i_count)
                    return false;
                m_seen = mp_carol->Received().size() - l_assembler.Pending();
                return true;
            }, kPatientWaitMs);
        return l_frames;
    }

    // Makes i_user a member of the user list in the groups given.
    static void Enlist(const std::string& i_user, const QList<std::string>& i_groups)
    {
        ItemPtr l_listed = ItemPtr(d.GetType("user")->GetItem(i_user)).NewItem("in_user_list");
        for (const std::string& l_group : i_groups)
            l_listed.Connect(d.GetType("user_list_group")->GetItem(l_group));
    }

    // The steps of the change table: what comes before the first request, and the
    // change itself.
    void Prepare(const QString& i_change)
    {
        if (i_change == "a rescan finds an empty folder gone")
        {
            QVERIFY(QDir().mkpath(m_root + "/Music/Hollow"));
            M().RescanShares();
        }
        else if (i_change == "MP3 attributes after the scan")
        {
            // The scan result comes back through the event loop, so not before the
            // lists below are built.
            QVERIFY(SharesScene::WriteFile(m_root + "/Music/Best Of/late.mp3", Mp3Frames(200)));
            M().RescanShares();
        }
        else if (i_change == "the data file loaded")
        {
            // A scanned file of a shared folder, as the data file keeps it, then
            // gone from the graph until the file is loaded.
            ItemPtr l_file = SharesScene::OwnFile(m_root + "/Kept", "kept.mp3", 4321, 192, "cbr");
            ItemPtr l_share = d.GetType("shared_folder")->GetItem(SharesScene::Utf8(m_root + "/Kept"));
            l_file.Connect(d.GetType("is_scanned")->GetGlobalNullItem());
            QVERIFY(dataSaver->Save(&d, QFile::encodeName(m_root + "/data").constData()));
            l_file.Remove();
            l_share.Remove();
            d.RemoveDisconnectedItems();
        }
    }

    void Change(const QString& i_change)
    {
        if (i_change == "a rescan finds a new file")
        {
            QVERIFY(SharesScene::WriteFile(m_root + "/Music/Best Of/new.txt", "12345"));
            M().RescanShares();
        }
        else if (i_change == "a rescan finds a file gone")
        {
            QVERIFY(QFile::remove(m_root + "/Music/Best Of/cover.jpg"));
            M().RescanShares();
        }
        else if (i_change == "a rescan finds a new empty folder")
        {
            QVERIFY(QDir().mkpath(m_root + "/Music/Hollow"));
            M().RescanShares();
        }
        else if (i_change == "a rescan finds an empty folder gone")
        {
            QVERIFY(QDir().rmdir(m_root + "/Music/Hollow"));
            M().RescanShares();
        }
        else if (i_change == "a folder shared")
        {
            QVERIFY(SharesScene::WriteFile(m_root + "/Extra/extra.txt", "1"));
            SharesScene::ShareFolder(m_root + "/Extra");
        }
        else if (i_change == "a folder unshared")
        {
            d.GetType("shared_folder")->HasItem(SharesScene::Utf8(m_root + "/Loose")).Remove();
            d.RemoveDisconnectedItems();
        }
        else if (i_change == "MP3 attributes after the scan")
        {
            ItemPtr l_late = M().GetSharedFileItem(SharesScene::Utf8(m_root + "/Music/Best Of/late.mp3"));
            QVERIFY(!l_late.IsNull());
            QVERIFY(!l_late.IsConnected("bitrate"));
            QVERIFY(QTest::qWaitFor([&] { return l_late.IsConnected("bitrate"); }, kPatientWaitMs));
        }
        else if (i_change == "the data file loaded")
            dataSaver->Load(&d, QFile::encodeName(m_root + "/data").constData());
        else
            QFAIL("no such change");
    }

private slots:
    void initTestCase()
    {
        SetLogFolder(m_logDir.path() + "/absent");
        mp_engine = std::make_unique<SharesScene::Engine>();
        const quint16 l_port = mp_engine->Start("alice");
        QVERIFY(l_port != 0);
        M().Init();
        mp_carol = RawPeer::Link(l_port, "carol", [] { return d.GetType("peer_socket")->GetItemCount() == 1; });
        QVERIFY(mp_carol);
        Enlist("dave", {"friends"});
        Enlist("erin", {});
        ItemPtr(d.GetType("user")->GetItem("hidden")).NewItem("unshared");
    }

    void cleanupTestCase()
    {
        mp_carol.reset();
        mp_engine.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // A fresh tree for each test, shared at once (folders shared after Init are
    // scanned as they are recorded): two public folders and one for the group.
    void init()
    {
        mp_tree = std::make_unique<QTemporaryDir>();
        m_root = QFileInfo(mp_tree->path()).canonicalFilePath();
        QVERIFY(SharesScene::WriteFile(m_root + "/Music/Best Of/cover.jpg", QByteArray(300, 'c')));
        QVERIFY(SharesScene::WriteFile(m_root + "/Music/Best Of/song.txt", "la la"));
        QVERIFY(SharesScene::WriteFile(m_root + "/Music/Other/other.txt", "o"));
        QVERIFY(SharesScene::WriteFile(m_root + "/Loose/loose.txt", "lo"));
        QVERIFY(SharesScene::WriteFile(m_root + "/Private/secret.txt", "secret!"));
        SharesScene::ShareFolder(m_root + "/Music");
        SharesScene::ShareFolder(m_root + "/Loose");
        SharesScene::ShareFolder(m_root + "/Private", "friends");
    }

    void cleanup()
    {
        SharesScene::UnshareAll();
        mp_tree.reset();
    }

    // Fifty share-list requests and fifty folder requests in one piece each: one
    // build and one walk, every request logged, every answer the fresh one (the
    // folder answers each with its own token).
    void manyRequestsOneBuild()
    {
        const std::size_t l_builds = Builds();
        const std::size_t l_listings = Listings();
        LogCapture l_capture;
        SetLogSink(&l_capture);
        QByteArray l_requests;
        for (int l_request = 0; l_request < kRequests; ++l_request)
            l_requests += RawPeer::Frame(U32(4));
        mp_carol->Write(l_requests);
        const QList<WireFrame> l_lists = Replies(kRequests);
        SetLogSink(nullptr);
        QCOMPARE(l_lists.size(), kRequests);
        QCOMPARE(Builds(), l_builds + 1);
        QCOMPARE(l_capture.m_lines.filter("Shared file list requested by user carol").size(), kRequests);

        const QByteArray l_fresh = FreshList("carol");
        for (const WireFrame& l_list : l_lists)
        {
            QCOMPARE(l_list.code, quint32(5));
            QCOMPARE(l_list.body, l_fresh);
        }

        const QByteArray l_folder = PeerPath("/Music/Best Of");
        QByteArray l_folderRequests;
        for (quint32 l_token = 1; l_token <= quint32(kRequests); ++l_token)
            l_folderRequests += RawPeer::Frame(U32(36) + U32(l_token) + Str(l_folder));
        mp_carol->Write(l_folderRequests);
        const QList<WireFrame> l_contents = Replies(kRequests);
        QCOMPARE(l_contents.size(), kRequests);
        QCOMPARE(Listings(), l_listings + 1);
        for (quint32 l_token = 1; l_token <= quint32(kRequests); ++l_token)
        {
            const WireFrame& l_reply = l_contents[qsizetype(l_token - 1)];
            QCOMPARE(l_reply.code, quint32(37));
            const QByteArray l_plain = U32(l_token) + Str(l_folder) + U32(1) + Str(l_folder) + U32(2) + Record("cover.jpg", 300)
                + Record("song.txt", 5) + U32(0);
            bool l_ok = false;
            QCOMPARE(Uncompress(l_reply.Payload(), l_ok), l_plain);
            QVERIFY(l_ok);
            QCOMPARE(l_reply.Payload(), Deflate(l_plain));
        }
    }

    void changes_data()
    {
        QTest::addColumn<QString>("change");
        // Whether the listing of "Best Of" may stay: a change elsewhere, or of what
        // only share lists carry, leaves it.
        QTest::addColumn<bool>("listingKept");

        QTest::newRow("a rescan finds a new file") << "a rescan finds a new file" << false;
        QTest::newRow("a rescan finds a file gone") << "a rescan finds a file gone" << false;
        // Nothing but the folder's link to its share tells of these two.
        QTest::newRow("a rescan finds a new empty folder") << "a rescan finds a new empty folder" << true;
        QTest::newRow("a rescan finds an empty folder gone") << "a rescan finds an empty folder gone" << true;
        QTest::newRow("a folder shared") << "a folder shared" << true;
        QTest::newRow("a folder unshared") << "a folder unshared" << true;
        QTest::newRow("MP3 attributes after the scan") << "MP3 attributes after the scan" << true;
        QTest::newRow("the data file loaded") << "the data file loaded" << false;
    }

    // The list is built once, then again after the change, then kept again; each
    // time it is what a fresh build makes, and the change shows in it.
    void changes()
    {
        QFETCH(QString, change);
        QFETCH(bool, listingKept);
        Prepare(change);
        if (QTest::currentTestFailed())
            return;

        const std::size_t l_builds = Builds();
        const QByteArray l_before = List("carol");
        QCOMPARE(List("carol"), l_before);
        QCOMPARE(Builds(), l_builds + 1);
        const QByteArray l_folderBefore = FolderReply(1, "/Music/Best Of");
        QCOMPARE(FolderReply(1, "/Music/Best Of"), l_folderBefore);
        const std::size_t l_listings = Listings();

        Change(change);
        if (QTest::currentTestFailed())
            return;

        const QByteArray l_after = List("carol");
        QCOMPARE(Builds(), l_builds + 2);
        QVERIFY(l_after != l_before);
        QCOMPARE(List("carol"), l_after);
        QCOMPARE(Builds(), l_builds + 2);

        const QByteArray l_folderAfter = FolderReply(1, "/Music/Best Of");
        QCOMPARE(Listings(), listingKept ? l_listings : l_listings + 1);

        QCOMPARE(l_after, FreshList("carol"));
        Probe::ForgetKeptAnswers(M());
        QCOMPARE(l_folderAfter, FolderReply(1, "/Music/Best Of"));
    }

    // Each set of visible folders has its list: a friend in the group sees the group's
    // folder, a stranger and a listed user without groups the public ones (one list
    // for both), a hidden user none. Asking in turns builds each once; a stranger who
    // joins the group gets the group's list as it is.
    void visibility()
    {
        const std::size_t l_builds = Builds();
        QByteArray l_friend;
        QByteArray l_stranger;
        QByteArray l_hidden;
        for (int l_round = 0; l_round < 3; ++l_round)
        {
            l_friend = List("dave");
            l_stranger = List("carol");
            QCOMPARE(List("erin"), l_stranger);
            l_hidden = List("hidden");
        }
        QCOMPARE(Builds(), l_builds + 3);

        bool l_ok = false;
        const QByteArray l_public = Str(PeerPath("/Loose")) + U32(1) + Record("loose.txt", 2) + Str(PeerPath("/Music")) + U32(0)
            + Str(PeerPath("/Music/Best Of")) + U32(2) + Record("cover.jpg", 300) + Record("song.txt", 5)
            + Str(PeerPath("/Music/Other")) + U32(1) + Record("other.txt", 1);
        QCOMPARE(Uncompress(l_stranger.mid(4), l_ok), U32(4) + l_public + U32(0));
        QCOMPARE(Uncompress(l_friend.mid(4), l_ok), U32(5) + l_public + Str(PeerPath("/Private")) + U32(1) + Record("secret.txt", 7) + U32(0));
        QCOMPARE(Uncompress(l_hidden.mid(4), l_ok), U32(0) + U32(0));
        QCOMPARE(l_friend, FreshList("dave"));
        QCOMPARE(l_stranger, FreshList("carol"));
        QCOMPARE(l_hidden, FreshList("hidden"));

        Enlist("frank", {"friends"});
        QCOMPARE(List("dave"), l_friend);
        const std::size_t l_kept = Builds();
        QCOMPARE(List("frank"), l_friend);
        QCOMPARE(Builds(), l_kept);
    }

    // Users in groups of their own each have a list, but only so many are kept: the
    // one asked for longest ago goes first.
    void keptListsBounded()
    {
        const int l_users = int(ShareListCache::MAXIMUM_KEPT_LISTS) + 2;
        for (int l_user = 0; l_user < l_users; ++l_user)
        {
            const std::string l_group = "group" + std::to_string(l_user);
            QVERIFY(QDir().mkpath(m_root + "/Groups/" + QString::fromStdString(l_group)));
            SharesScene::ShareFolder(m_root + "/Groups/" + QString::fromStdString(l_group), l_group);
            Enlist("member" + std::to_string(l_user), {l_group});
        }
        const std::size_t l_builds = Builds();
        for (int l_user = 0; l_user < l_users; ++l_user)
            List("member" + std::to_string(l_user));
        QCOMPARE(Builds(), l_builds + std::size_t(l_users));
        QCOMPARE(Probe::GetKeptListCount(M()), ShareListCache::MAXIMUM_KEPT_LISTS);

        List("member" + std::to_string(l_users - 1));
        QCOMPARE(Builds(), l_builds + std::size_t(l_users));
        List("member0");
        QCOMPARE(Builds(), l_builds + std::size_t(l_users) + 1);
        QCOMPARE(Probe::GetKeptListCount(M()), ShareListCache::MAXIMUM_KEPT_LISTS);
    }
};

QTEST_GUILESS_MAIN(TestShareListKept)
#include "tst_sharelistkept.moc"
