// The share list (code 5) and the folder contents (code 37) that the real
// shared-folders manager builds from a shared tree on disk, for users who may see
// more or less of it. The share list is asked for in-process; folder requests come
// from a hand-written peer "carol" over a real messaging link, and the replies are
// read off that link byte for byte.

#include <QtTest>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "support/Deflate.h"
#include "support/LogCapture.h"
#include "support/RawPeer.h"
#include "support/SharesScene.h"
#include "support/StreamText.h"
#include "support/Wire.h"

using namespace StreamText;

namespace
{
    // Token of the closing request, which asks for a folder every non-hidden carol may see. Its
    // reply marks the end of the replies to the request under test, and it differs from the token
    // 12 that the rows use.
    constexpr quint32 kSentinelToken = 999999;
    // This is 3221225477 bytes, beyond a signed 32-bit int. The "a file over 2 GiB" row checks
    // that such a size comes through Record unchanged.
    const qint64 kHugeSize = 3LL * 1024 * 1024 * 1024 + 5;
}

class TestShareList : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_logDir;
    QTemporaryDir m_dir;
    QString m_root;
    std::unique_ptr<SharesScene::Engine> mp_engine;
    std::unique_ptr<RawPeer> mp_carol;
    // Bytes of carol's received stream already used by earlier calls, so each FolderReplies call
    // parses only frames that arrived after them.
    qsizetype m_seen = 0;
    // Tells folderContents whether the sentinel's reply came in. An empty reply list then proves
    // that no reply was sent, not that the wait timed out.
    bool m_sentinelAnswered = false;

    SharedFoldersManager& M() { return *mp_engine->mp_shares; }

    QByteArray PeerPath(const QString& i_relative) const
    {
        // Peers see absolute paths with backslashes, as UTF-8. For example, a root of "/tmp/x"
        // with "/Music" gives "\tmp\x\Music".
        return QString(m_root + i_relative).replace('/', '\\').toUtf8();
    }

    // "carol" as the row wants her: "unlisted", "friend" (in the user list, in the
    // group the private folder is shared with) or "hidden".
    void SetCarol(const QString& i_state)
    {
        ItemPtr l_carol = d.GetType("user")->GetItem("carol");
        // Clears both the hidden mark and any list membership first, so each call starts from
        // "unlisted" whatever the last row left.
        l_carol.Disconnect("unshared");
        ItemPtr l_listed = l_carol.HasItem("in_user_list");
        if (!l_listed.IsNull())
            l_listed.Remove();
        if (i_state == "friend")
            l_carol.NewItem("in_user_list").Connect(d.GetType("user_list_group")->GetItem("friends"));
        else if (i_state == "hidden")
            l_carol.NewItem("unshared");
    }

    // The code-37 replies that reached carol for her request, up to the reply to a
    // sentinel request for a folder she may always see.
    QList<WireFrame> FolderReplies(quint32 i_token, const QByteArray& i_folder, const QString& i_carol)
    {
        SetCarol(i_carol);
        // The spy shows that the request was handled before carol's state is reset to "unlisted".
        QSignalSpy l_handled(mp_engine->mp_messenger.get(), &PeerMessenger::SharedFilesInFolderRequested);
        mp_carol->Write(RawPeer::Frame(U32(36) + U32(i_token) + Str(i_folder)));
        // Carol changes only once her request has been answered as she was.
        m_sentinelAnswered = false;
        // On a timeout the function returns nothing and leaves m_sentinelAnswered false.
        if (!QTest::qWaitFor([&] { return !l_handled.isEmpty(); }, kPatientWaitMs))
            return {};
        SetCarol("unlisted");
        // This request asks for the public empty folder. Every frame before its reply counts as a
        // reply to i_token.
        mp_carol->Write(RawPeer::Frame(U32(36) + U32(kSentinelToken) + Str(PeerPath("/Music/Empty"))));

        QList<WireFrame> l_replies;
        m_sentinelAnswered = QTest::qWaitFor(
            [&] {
                // Each poll reparses from m_seen with a new assembler, since frames may arrive in
                // pieces between polls. No frame is counted twice.
                FrameAssembler l_assembler;
                l_assembler.Append(mp_carol->Received().mid(m_seen));
                l_replies.clear();
                WireFrame l_frame;
                while (l_assembler.Next(l_frame))
                {
                    bool l_ok = false;
                    // The sentinel's reply is recognised by the first four uncompressed bytes of
                    // its payload, which equal its token.
                    if (l_frame.hasCode && Uncompress(l_frame.Payload(), l_ok).left(4) == U32(kSentinelToken))
                    {
                        // Moves m_seen just past the sentinel's frame: the bytes received minus
                        // those the assembler still holds unparsed.
                        m_seen = mp_carol->Received().size() - l_assembler.Pending();
                        return true;
                    }
                    l_replies << l_frame;
                }
                return false;
            }, kPatientWaitMs);
        return l_replies;
    }

private slots:
    void initTestCase()
    {
        SetLogFolder(m_logDir.path() + "/absent");
        mp_engine = std::make_unique<SharesScene::Engine>();
        // A port of 0 means the engine failed to start listening.
        const quint16 l_port = mp_engine->Start("alice");
        QVERIFY(l_port != 0);
        M().Init();

        // canonicalFilePath resolves symlinks in the temporary path, so the paths that PeerPath
        // builds name the real folders on disk.
        m_root = QFileInfo(m_dir.path()).canonicalFilePath();
        auto l_make = [this](const QString& i_relative, qint64 i_size) {
            QDir().mkpath(QFileInfo(m_root + i_relative).absolutePath());
            QFile l_file(m_root + i_relative);
            // resize sets the length without writing data, so the file of over 3 GiB is cheap to
            // make.
            return l_file.open(QIODevice::WriteOnly) && l_file.resize(i_size);
        };
        QVERIFY(l_make("/Music/Best Of/Song.MP3", 4000));
        QVERIFY(l_make("/Music/Best Of/cover.jpg", 300));
        QVERIFY(l_make("/Music/Big/huge.flac", kHugeSize));
        QVERIFY(QDir().mkpath(m_root + "/Music/Empty"));
        QVERIFY(l_make("/Private/secret.txt", 7));
        SharesScene::ShareFolder(m_root + "/Music");
        // Music is public. Private is shared only with the group "friends", which
        // SetCarol("friend") joins carol to.
        SharesScene::ShareFolder(m_root + "/Private", "friends");
        // Gives Song.MP3 scan attributes. They show up as its attribute pairs in the share list,
        // but not in the folder listing rows.
        M().OnMP3Scanned(QString::fromLatin1((m_root + "/Music/Best Of/Song.MP3").toUtf8()), 1, "stereo", 0, true, 320);

        // The link counts as ready once exactly one peer socket item exists.
        mp_carol = RawPeer::Link(l_port, "carol", [] { return d.GetType("peer_socket")->GetItemCount() == 1; });
        QVERIFY(mp_carol);
    }

    void cleanupTestCase()
    {
        mp_carol.reset();
        mp_engine.reset();
        // Destroying the engine must also clear the global manager pointer.
        QVERIFY(sharedFoldersManager == nullptr);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void shareList_data()
    {
        QTest::addColumn<QString>("carol");
        QTest::addColumn<QByteArray>("plain");

        // The expected list body: each folder's peer path, its file count, then its records. Music
        // itself and Empty have no files, so their count is 0.
        const QByteArray l_music = Str(PeerPath("/Music")) + U32(0)
            + Str(PeerPath("/Music/Best Of")) + U32(2) + Record("Song.MP3", 4000, "mp3", {{0, 320}, {2, 1}})
            + Record("cover.jpg", 300) + Str(PeerPath("/Music/Big")) + U32(1) + Record("huge.flac", kHugeSize)
            + Str(PeerPath("/Music/Empty")) + U32(0);
        // The leading count is the number of folders: four public ones, five with Private, none
        // for a hidden user. Each body ends with a trailing 0.
        QTest::newRow("not on the list: the public folders") << "unlisted" << U32(4) + l_music + U32(0);
        QTest::newRow("in the group: its folder too")
            << "friend" << U32(5) + l_music + Str(PeerPath("/Private")) + U32(1) + Record("secret.txt", 7) + U32(0);
        QTest::newRow("hidden: still a list, of nothing") << "hidden" << U32(0) + U32(0);
    }

    // Folders in byte order, empty ones too, files with the attributes of scans;
    // the message is the code and what compress2 at level 9 makes of the list.
    void shareList()
    {
        QFETCH(QString, carol);
        QFETCH(QByteArray, plain);
        SetCarol(carol);
        // The message is built while carol is in the row's state, and she is reset at once so
        // later tests see her unlisted.
        const QByteArray l_message = WrittenBytes(M().GetSharedFilesMessage("carol"));
        SetCarol("unlisted");
        QCOMPARE(l_message.left(4), U32(5));
        bool l_ok = false;
        QCOMPARE(Uncompress(l_message.mid(4), l_ok), plain);
        QVERIFY(l_ok);
        // Checks that the compressed bytes equal Deflate's exactly, not only that they decompress
        // to the right list.
        QCOMPARE(l_message.mid(4), Deflate(plain));
    }

    // Two folder items whose peer paths are equal share one entry.
    void equalPathsMerge()
    {
        ItemPtr l_share = d.GetType("shared_folder")->GetItem("X:/odd");
        l_share.NewItem("shared_public");
        ItemPtr l_slashed = d.GetType("shared_file_folder")->GetItem("X:/odd");
        // The two folder items differ only in slash direction, so both map to the peer path
        // "X:\odd".
        ItemPtr l_backslashed = d.GetType("shared_file_folder")->GetItem("X:\\odd");
        l_share.Connect(l_slashed);
        l_share.Connect(l_backslashed);
        for (ItemPtr l_folder : {l_slashed, l_backslashed})
        {
            ItemPtr l_file = l_folder.NewItem("shared_file");
            l_file.Connect(d.GetType("shared_file_name")->GetItem(l_folder == l_slashed ? "a" : "b"));
            l_file.Connect(d.GetType("shared_file_size")->GetItem(1));
        }
        // A file without a size is left out.
        l_slashed.NewItem("shared_file").Connect(d.GetType("shared_file_name")->GetItem("c"));

        bool l_ok = false;
        const QByteArray l_plain = Uncompress(WrittenBytes(M().GetSharedFilesMessage("carol")).mid(4), l_ok);
        QVERIFY(l_ok);
        // One "X:\odd" entry holds a and b, with c left out, and sorts before the Music entries.
        // The hex dump is shown if the check fails.
        QVERIFY2(l_plain.contains(Str("X:\\odd") + U32(2) + Record("a", 1) + Record("b", 1) + Str(PeerPath("/Music"))),
                 l_plain.toHex().constData());
        l_share.Remove();
        // Removing the share and rescanning puts the list back as the other tests expect it.
        M().RescanShares();
    }

    void folderContents_data()
    {
        QTest::addColumn<QString>("carol");
        QTest::addColumn<QByteArray>("folder");
        QTest::addColumn<QByteArray>("plain");

        const QByteArray l_bestOf = PeerPath("/Music/Best Of");
        // A reply starts with the request token 12, the folder asked for, and a count of 1, then
        // the folder again with its files. Song.MP3 carries no attribute pairs here.
        QTest::newRow("no attribute pairs")
            << "unlisted" << l_bestOf
            << U32(12) + Str(l_bestOf) + U32(1) + Str(l_bestOf) + U32(2) + Record("Song.MP3", 4000) + Record("cover.jpg", 300) + U32(0);
        QTest::newRow("a file over 2 GiB") << "unlisted" << PeerPath("/Music/Big")
                                           << U32(12) + Str(PeerPath("/Music/Big")) + U32(1) + Str(PeerPath("/Music/Big")) + U32(1)
                                                  + Record("huge.flac", kHugeSize) + U32(0);
        QTest::newRow("an empty folder") << "unlisted" << PeerPath("/Music/Empty")
                                         << U32(12) + Str(PeerPath("/Music/Empty")) + U32(1) + Str(PeerPath("/Music/Empty"))
                                                + U32(0) + U32(0);
        QTest::newRow("a group folder for a friend")
            << "friend" << PeerPath("/Private")
            << U32(12) + Str(PeerPath("/Private")) + U32(1) + Str(PeerPath("/Private")) + U32(1) + Record("secret.txt", 7) + U32(0);
        // An empty expectation means that no code-37 frame may come before the sentinel's reply.
        QTest::newRow("a group folder for others") << "unlisted" << PeerPath("/Private") << QByteArray();
        QTest::newRow("hidden") << "hidden" << l_bestOf << QByteArray();
        // This path is refused even though it leads back to a visible folder.
        QTest::newRow("dot dot") << "unlisted" << PeerPath("/Music/Best Of/../Best Of") << QByteArray();
        QTest::newRow("unknown") << "unlisted" << PeerPath("/Music/Nowhere") << QByteArray();
        QTest::newRow("not a folder of ours") << "unlisted" << QByteArray("C:\\Windows") << QByteArray();
    }

    void folderContents()
    {
        QFETCH(QString, carol);
        QFETCH(QByteArray, folder);
        QFETCH(QByteArray, plain);
        const std::size_t l_folders = d.GetType("shared_file_folder")->GetItemCount();
        const QList<WireFrame> l_replies = FolderReplies(12, folder, carol);
        QVERIFY(m_sentinelAnswered);
        // Asking never creates a folder item.
        QCOMPARE(d.GetType("shared_file_folder")->GetItemCount(), l_folders);
        // A refused request must produce no frame at all before the sentinel's reply.
        if (plain.isEmpty())
        {
            QCOMPARE(l_replies.size(), 0);
            return;
        }
        QCOMPARE(l_replies.size(), 1);
        QCOMPARE(l_replies[0].code, quint32(37));
        bool l_ok = false;
        QCOMPARE(Uncompress(l_replies[0].Payload(), l_ok), plain);
        QVERIFY(l_ok);
        QCOMPARE(l_replies[0].Payload(), Deflate(plain));
    }

    // User names are Latin-1 bytes.
    void logLine()
    {
        LogCapture l_capture;
        SetLogSink(&l_capture);
        // The name holds the Latin-1 byte é and a literal "%2", which must appear as written in
        // the log line and not be replaced as an argument.
        M().GetSharedFilesMessage("Jos\xe9 %2");
        SetLogSink(nullptr);

        QCOMPARE(l_capture.m_lines.size(), 1);
        const QString l_line = l_capture.m_lines[0];
        // Each line starts with the "Shared" category and a bracketed field, followed by the
        // message.
        QVERIFY2(l_line.startsWith("Shared|["), qPrintable(l_line));
        QVERIFY2(l_line.endsWith(QString::fromLatin1("] Shared file list requested by user Jos\xe9 %2")), qPrintable(l_line));
    }
};

QTEST_GUILESS_MAIN(TestShareList)
#include "tst_sharelist.moc"
