// The folder scan and the search-token index of the real shared-folders manager on
// trees in temporary folders, the MP3 results it stores and keeps across a save and
// load, and what it tells the server at login. One engine for the whole run: the
// manager declares its types once per process.

#include <QtTest>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "support/LogCapture.h"
#include "support/Patience.h"
#include "support/ServerDouble.h"
#include "support/SharesScene.h"
#include "support/Wire.h"

#include <unistd.h>

using namespace SharesScene;

namespace
{
    std::set<std::string> Set(std::initializer_list<const char*> i_texts)
    {
        return std::set<std::string>(i_texts.begin(), i_texts.end());
    }

    // The level-1 "Shared" lines that are not the per-folder progress line.
    QStringList SharedNotices(const LogCapture& i_capture)
    {
        QStringList l_lines;
        for (const QString& l_line : i_capture.m_lines)
            if (l_line.startsWith("Shared|") && !l_line.contains("] Adding folder "))
                l_lines << l_line.section("] ", 1);
        return l_lines;
    }
}

class TestShareScan : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<ServerDouble> mp_double;
    std::unique_ptr<Engine> mp_engine;
    QTemporaryDir m_logDir;
    std::unique_ptr<QTemporaryDir> mp_dir;
    QString m_root;

    SharedFoldersManager& M() { return *mp_engine->mp_shares; }

    // RescanShares, as "ADDED/REMOVED".
    QString Rescan()
    {
        QSignalSpy l_spy(&M(), &SharedFoldersManager::SharedFilesRescanned);
        M().RescanShares();
        if (l_spy.size() != 1)
            return "no report";
        return QString("%1/%2").arg(l_spy[0][0].toInt()).arg(l_spy[0][1].toInt());
    }

    QString P(const QString& i_relative) const { return m_root + "/" + i_relative; }

private slots:
    void initTestCase()
    {
        SetLogFolder(m_logDir.path() + "/absent");
        mp_double = std::make_unique<ServerDouble>();
        mp_double->ExportAddress();
        mp_engine = std::make_unique<Engine>();
        QVERIFY(mp_engine->Start("alice") != 0);

        // With nothing shared, Init still rescans and reports nothing found.
        QSignalSpy l_spy(&M(), &SharedFoldersManager::SharedFilesRescanned);
        M().Init();
        QCOMPARE(l_spy.size(), 1);
        QCOMPARE(l_spy[0][0].toInt(), 0);
        QCOMPARE(l_spy[0][1].toInt(), 0);
    }

    void init()
    {
        mp_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(mp_dir->isValid());
        m_root = QFileInfo(mp_dir->path()).canonicalFilePath();
    }

    void cleanup()
    {
        UnshareAll();
        QCOMPARE(d.GetType("shared_file")->GetItemCount(), std::size_t(0));
        QCOMPARE(d.GetType("search_token")->GetItemCount(), std::size_t(0));
        mp_dir.reset();
    }

    void cleanupTestCase()
    {
        mp_engine.reset();
        mp_double.reset();
    }

    // A folder shared after Init is scanned at once, without a report; rescans then
    // count what was added and removed, and an unchanged tree adds no item at all.
    void rescanCounts()
    {
        QVERIFY(WriteFile(P("a.txt"), "12345"));
        QVERIFY(WriteFile(P("sub/b.txt"), "1"));
        QSignalSpy l_spy(&M(), &SharedFoldersManager::SharedFilesRescanned);
        ShareFolder(m_root);
        QCOMPARE(l_spy.size(), 0);
        QCOMPARE(Files(m_root), QStringList({"/a.txt 5", "/sub/b.txt 1"}));

        QCOMPARE(Rescan(), QString("0/0"));
        std::size_t l_items = 0;
        TypeMap l_types;
        d.GetTypes(l_types);
        for (const auto& l_type : l_types)
            l_items += l_type.second->GetItemCount();
        QCOMPARE(Rescan(), QString("0/0"));
        std::size_t l_itemsAfter = 0;
        for (const auto& l_type : l_types)
            l_itemsAfter += l_type.second->GetItemCount();
        QCOMPARE(l_itemsAfter, l_items);

        // A file that only grew keeps its size; a new one is added, a deleted one removed.
        QVERIFY(WriteFile(P("a.txt"), "1234567890"));
        QVERIFY(WriteFile(P("sub/c.txt"), "12"));
        QVERIFY(QFile::remove(P("sub/b.txt")));
        QCOMPARE(Rescan(), QString("1/1"));
        QCOMPARE(Files(m_root), QStringList({"/a.txt 5", "/sub/c.txt 2"}));

        // A deleted subfolder takes its files with it.
        QVERIFY(WriteFile(P("sub/deeper/d.txt"), "1"));
        QCOMPARE(Rescan(), QString("1/0"));
        QVERIFY(QDir(P("sub")).removeRecursively());
        QCOMPARE(Rescan(), QString("0/2"));
        QCOMPARE(Files(m_root), QStringList({"/a.txt 5"}));
        QCOMPARE(d.GetType("shared_file_folder")->GetItemCount(), std::size_t(1));
    }

    // A shared folder inside another: its files once, its folder items on both.
    void nestedShares()
    {
        QVERIFY(WriteFile(P("outer.txt"), "1"));
        QVERIFY(WriteFile(P("inner/in.txt"), "22"));
        QVERIFY(WriteFile(P("inner/deep/deep.txt"), "333"));
        ItemPtr l_outer = ShareFolder(m_root);
        ItemPtr l_inner = ShareFolder(P("inner"));
        QCOMPARE(Rescan(), QString("0/0"));
        QCOMPARE(Files(m_root), QStringList({"/inner/deep/deep.txt 3", "/inner/in.txt 2", "/outer.txt 1"}));
        QCOMPARE(l_outer.GetItems("shared_file_folder").size(), std::size_t(3));
        QCOMPARE(l_inner.GetItems("shared_file_folder").size(), std::size_t(2));

        // Unsharing the outer one keeps the inner files.
        l_outer.Remove();
        QCOMPARE(Rescan(), QString("0/1"));
        QCOMPARE(Files(m_root), QStringList({"/inner/deep/deep.txt 3", "/inner/in.txt 2"}));
    }

    // A folder that cannot be listed counts its known files as removed and stays.
    void unreadableFolder()
    {
        QVERIFY(WriteFile(P("share/locked/x.txt"), "1"));
        QVERIFY(WriteFile(P("share/y.txt"), "1"));
        ItemPtr l_share = ShareFolder(P("share"));
        QCOMPARE(Files(m_root).size(), 2);

        // The shared folder itself gone from disk.
        QVERIFY(QDir().rename(P("share"), P("moved")));
        QCOMPARE(Rescan(), QString("0/2"));
        QCOMPARE(l_share.GetItems("shared_file_folder").size(), std::size_t(1));
        QVERIFY(QDir().rename(P("moved"), P("share")));
        QCOMPARE(Rescan(), QString("2/0"));

        if (geteuid() == 0)
            QSKIP("permissions do not stop root");
        QVERIFY(QFile::setPermissions(P("share/locked"), QFileDevice::Permissions()));
        const QString l_result = Rescan();
        QFile::setPermissions(P("share/locked"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QCOMPARE(l_result, QString("0/1"));
    }

    // Links back up the tree end the descent with one line; a link to a sibling is
    // followed like any folder.
    void symlinkLoops()
    {
        QVERIFY(WriteFile(P("share/a/x.txt"), "1"));
        QVERIFY(WriteFile(P("share/b/y.txt"), "1"));
        QVERIFY(QFile::link(P("share"), P("share/a/up")));
        QVERIFY(QFile::link(P("share/a"), P("share/a/self")));
        QVERIFY(QFile::link(P("share/a"), P("share/b/sibling")));
        QVERIFY(QFile::link(P("nowhere"), P("share/broken")));

        LogCapture l_capture;
        SetLogSink(&l_capture);
        ShareFolder(P("share"));
        SetLogSink(nullptr);
        QCOMPARE(Files(P("share")), QStringList({"/a/x.txt 1", "/b/sibling/x.txt 1", "/b/y.txt 1"}));
        QStringList l_notices = SharedNotices(l_capture);
        l_notices.sort();
        QCOMPARE(l_notices, QStringList({"Skipping folder " + P("share/a/self") + ": it leads back to " + P("share/a"),
                                         "Skipping folder " + P("share/a/up") + ": it leads back to " + P("share"),
                                         "Skipping folder " + P("share/b/sibling/self") + ": it leads back to " + P("share/a"),
                                         "Skipping folder " + P("share/b/sibling/up") + ": it leads back to " + P("share")}));
    }

    // Names that differ only in case are two files; a backslash in a name keeps the
    // file out, since a peer could never ask for it.
    void caseDistinctSiblingsAndBackslashes()
    {
        QVERIFY(WriteFile(P("Song.mp3"), "1"));
        QVERIFY(WriteFile(P("song.mp3"), "22"));
        QVERIFY(WriteFile(P("back\\slash.txt"), "1"));
        LogCapture l_capture;
        SetLogSink(&l_capture);
        ShareFolder(m_root);
        SetLogSink(nullptr);
        QCOMPARE(Files(m_root), QStringList({"/Song.mp3 1", "/song.mp3 2"}));
        QCOMPARE(SharedNotices(l_capture), QStringList({"Skipping " + P("back\\slash.txt") + ": its name holds a backslash"}));

        auto l_size = [this](const QString& i_path) {
            return M().GetSharedFileItem(Utf8(i_path)).HasItem("shared_file_size").AsString();
        };
        QCOMPARE(l_size(P("Song.mp3")), std::string("1"));
        QCOMPARE(l_size(P("song.mp3")), std::string("2"));
        // Neither spelling: the first in path order.
        QCOMPARE(l_size(P("SONG.MP3")), std::string("1"));
    }

    // The worked example: its exact words and chunks; look-ups ignore letter case but
    // not the separators.
    void tokensOfTheExample()
    {
        ItemPtr l_folder = d.GetType("shared_file_folder")->GetItem("C:/Music/Best Of");
        ItemPtr(d.GetType("shared_folder")->GetItem("C:/Music")).Connect(l_folder);
        ItemPtr l_file = l_folder.NewItem("shared_file");
        l_file.Connect(d.GetType("shared_file_name")->GetItem("My-Song (Live).MP3"));
        l_file.Connect(d.GetType("shared_file_size")->GetItem(7));
        M().TokenizeSharedFile(l_file);
        QCOMPARE(Tokens(l_file), Set({"c", "music", "best", "of", "my", "song", "live", "mp3", "c:", "my-song", "(live).mp3"}));

        QCOMPARE(M().GetSharedFileItem("c:/MUSIC/best of/my-song (live).mp3"), l_file);
        QCOMPARE(M().GetSharedFileItem("C:/Music/Best Of\\My-Song (Live).MP3"), l_file);
        QVERIFY(M().GetSharedFileItem("c:\\MUSIC\\best of/my-song (live).mp3").IsNull());
        QVERIFY(M().GetSharedFileItem("c:/MUSIC/best of/other.mp3").IsNull());
        QVERIFY(M().GetSharedFileItem("").IsNull());
    }

    // Bytes from 0x80 up are neither lowered nor separators.
    void unicodeTokens()
    {
        QVERIFY(WriteFile(P(QString::fromUtf8("\xc3\x9cn\xc3\xaf" "code.mp3")), "1"));
        ShareFolder(m_root);
        ItemPtr l_file = M().GetSharedFileItem(Utf8(P(QString::fromUtf8("\xc3\x9cn\xc3\xaf" "code.mp3"))));
        QVERIFY(!l_file.IsNull());
        const std::set<std::string> l_tokens = Tokens(l_file);
        QVERIFY(l_tokens.count("\xc3\x9cn\xc3\xaf" "code") == 1);
        QVERIFY(l_tokens.count("\xc3\xbcn\xc3\xaf" "code") == 0);
        QVERIFY(l_tokens.count("mp3") == 1);
        QVERIFY(l_tokens.count("\xc3\x9cn\xc3\xaf" "code.mp3") == 1);
    }

    // Only names ending exactly in ".mp3" or ".MP3" go to the scanner, with their
    // UTF-8 path one byte per character; a result is stored on the file.
    void scanRequests()
    {
        QVERIFY(WriteFile(P("Track.mp3")));
        QVERIFY(WriteFile(P("TRACK.MP3")));
        QVERIFY(WriteFile(P("Track.Mp3")));
        QVERIFY(WriteFile(P("x.mp3.txt")));
        QVERIFY(WriteFile(P(QString::fromUtf8("caf\xc3\xa9.mp3"))));
        QVERIFY(QProcess::execute("mkfifo", {P("fifo.mp3")}) == 0);
        QSignalSpy l_spy(&M(), &SharedFoldersManager::MP3ScanRequired);
        ShareFolder(m_root);
        QStringList l_requested;
        for (const QList<QVariant>& l_call : l_spy)
            l_requested << l_call[0].toString();
        l_requested.sort();
        const QByteArray l_cafe = (m_root + "/caf").toUtf8() + "\xc3\xa9.mp3";
        QCOMPARE(l_requested, QStringList({P("TRACK.MP3"), P("Track.mp3"), QString::fromLatin1(l_cafe)}));
        QCOMPARE(Files(m_root).size(), 5);

        // The empty files give no result; a stored result marks the file scanned, and
        // a later rescan does not ask for it again.
        M().OnMP3Scanned(QString::fromLatin1(l_cafe), 1, "joint stereo", 0, false, 192);
        ItemPtr l_file = M().GetSharedFileItem(l_cafe.toStdString());
        QCOMPARE(l_file.HasItem("bitrate").AsString(), std::string("192"));
        QVERIFY(l_file.IsConnected("is_scanned"));
        l_spy.clear();
        QCOMPARE(Rescan(), QString("0/0"));
        QCOMPARE(l_spy.size(), 2);
    }

    // A real scan through the scanner thread.
    void scanThroughTheThread()
    {
        QByteArray l_frames;
        for (int l_index = 0; l_index < 20; ++l_index)
            l_frames += QByteArray("\xff\xfb\x90\x40", 4) + QByteArray(12, '\x11');
        QVERIFY(WriteFile(P("frames.mp3"), l_frames));
        ShareFolder(m_root);
        ItemPtr l_file = M().GetSharedFileItem(Utf8(P("frames.mp3")));
        QTRY_VERIFY_WITH_TIMEOUT(l_file.IsConnected("is_scanned"), kPatientWaitMs);
        QCOMPARE(l_file.HasItem("mpeg_version").AsString(), std::string("1"));
        QCOMPARE(l_file.HasItem("channel_mode").AsString(), std::string("joint stereo"));
        QCOMPARE(l_file.HasItem("audio_frequency").AsString(), std::string("0"));
        QCOMPARE(l_file.HasItem("bitrate_mode").AsString(), std::string("cbr"));
        QCOMPARE(l_file.HasItem("bitrate").AsString(), std::string("128"));
    }

    // Every login reports all folders (empty ones too) and all files, whoever may see
    // them, then asks for the own statistics.
    void loginCounts()
    {
        QVERIFY(WriteFile(P("pub/a.txt")));
        QVERIFY(WriteFile(P("pub/sub/b.txt")));
        QVERIFY(QDir().mkpath(P("pub/empty")));
        QVERIFY(WriteFile(P("group/c.txt")));
        ShareFolder(P("pub"));
        ShareFolder(P("group"), "friends");
        ShareFolder(P("hidden"), "");

        QVERIFY(mp_engine->LogIn(*mp_double));
        std::optional<WireFrame> l_counts = mp_double->WaitForFrame(ServerCode::FilesFolders);
        QVERIFY(l_counts);
        WireReader l_reader = l_counts->Reader();
        QCOMPARE(l_reader.UInt32(), quint32(5));
        QCOMPARE(l_reader.UInt32(), quint32(3));
        std::optional<WireFrame> l_stats = mp_double->WaitForFrame(ServerCode::GetUserStats);
        QVERIFY(l_stats);
        QCOMPARE(l_stats->Reader().String(), QByteArray("alice"));
    }
};

QTEST_GUILESS_MAIN(TestShareScan)
#include "tst_sharescan.moc"
