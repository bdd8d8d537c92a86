// Scanned MP3 files across a save and a load, in the start-up order of the program:
// the data file is loaded before Init, whose rescan finds the other files again.

#include <QtTest>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "support/SharesScene.h"

using namespace SharesScene;

// One slot runs the whole cycle on the real shares manager: share and scan, save, wipe the shares
// and users, load, then Init, checking after each step what came back.
class TestSharePersist : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_logDir;
    QTemporaryDir m_dir;

private slots:
    void initTestCase() { SetLogFolder(m_logDir.path() + "/absent"); }

    void scannedFilesSurvive()
    {
        Engine l_engine;
        SharedFoldersManager& l_manager = *l_engine.mp_shares;
        // Every path below is built from this canonical form, so a temporary folder reached
        // through a symlink still gives the same strings as the files found on disk.
        const QString l_root = QFileInfo(m_dir.path()).canonicalFilePath();
        QVERIFY(WriteFile(l_root + "/share/scanned.mp3", "1"));
        QVERIFY(WriteFile(l_root + "/share/sub/plain.mp3", "22"));
        ShareFolder(l_root + "/share", "userlist");
        // The "other" folder is never created; it is shared only so its link to the "friends"
        // group can be checked after the load.
        ShareFolder(l_root + "/other", "friends");
        l_manager.RescanShares();
        const QByteArray l_scanned = (l_root + "/share/scanned.mp3").toUtf8();
        // The path goes in as Latin-1 text of its UTF-8 bytes, one character per byte; the result
        // values come back below as mpeg_version 2, channel_mode mono, audio_frequency 2,
        // bitrate_mode vbr (from true) and bitrate 77, while plain.mp3 gets no result.
        l_manager.OnMP3Scanned(QString::fromLatin1(l_scanned), 2, "mono", 2, true, 77);
        ItemPtr(d.GetType("user")->GetItem("mallory")).NewItem("unshared");

        const QByteArray l_dataFile = (l_root + "/data.dat").toUtf8();
        QVERIFY(l_engine.mp_saver->Save(&d, l_dataFile.constData()));
        // Unsharing and removing every user leaves no shared file, so whatever is there after Load
        // must have come from the data file.
        UnshareAll();
        d.GetType("user")->GetItems().Remove();
        QCOMPARE(d.GetType("shared_file")->GetItemCount(), std::size_t(0));

        l_engine.mp_saver->Load(&d, l_dataFile.constData());
        // Only the scanned file comes back from the data file; plain.mp3 returns only through
        // Init's rescan.
        QCOMPARE(Files(l_root), QStringList({"/share/scanned.mp3 1"}));
        ItemPtr l_file = l_manager.GetSharedFileItem(l_scanned.toStdString());
        QVERIFY(!l_file.IsNull());
        QCOMPARE(l_file.HasItem("mpeg_version").AsString(), std::string("2"));
        QCOMPARE(l_file.HasItem("channel_mode").AsString(), std::string("mono"));
        QCOMPARE(l_file.HasItem("audio_frequency").AsString(), std::string("2"));
        QCOMPARE(l_file.HasItem("bitrate_mode").AsString(), std::string("vbr"));
        QCOMPARE(l_file.HasItem("bitrate").AsString(), std::string("77"));
        QVERIFY(d.GetType("shared_folder")->HasItem(Utf8(l_root + "/share")).IsConnected("shared_userlist"));
        QVERIFY(d.GetType("shared_folder")->HasItem(Utf8(l_root + "/other")).IsConnected(
            d.GetType("user_list_group")->HasItem("friends")));
        QVERIFY(d.GetType("user")->HasItem("mallory").IsConnected("unshared"));

        // Init's rescan finds the unscanned file again and asks only for it.
        QSignalSpy l_scans(&l_manager, &SharedFoldersManager::MP3ScanRequired);
        QSignalSpy l_report(&l_manager, &SharedFoldersManager::SharedFilesRescanned);
        l_manager.Init();
        QCOMPARE(l_report.size(), 1);
        // One file added (plain.mp3) and none removed, because the loaded scanned.mp3 is matched
        // on disk.
        QCOMPARE(l_report[0][0].toInt(), 1);
        QCOMPARE(l_report[0][1].toInt(), 0);
        QCOMPARE(l_scans.size(), 1);
        QCOMPARE(l_scans[0][0].toString(), l_root + "/share/sub/plain.mp3");
        // The loaded item is kept rather than replaced, and the rescan does not add its tokens a
        // second time.
        QCOMPARE(l_manager.GetSharedFileItem(l_scanned.toStdString()), l_file);
        QCOMPARE(Tokens(l_file).count("scanned"), std::size_t(1));
        QCOMPARE(Files(l_root), QStringList({"/share/scanned.mp3 1", "/share/sub/plain.mp3 2"}));
    }
};

QTEST_GUILESS_MAIN(TestSharePersist)
#include "tst_sharepersist.moc"
