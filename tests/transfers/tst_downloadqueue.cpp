// The download list against a real messenger: what is asked of peers and when,
// the peers' reports, where files go on disk and what is cleaned up again.

#include <QtTest>

#include "support/Patience.h"
#include "support/PeerMessengerProbe.h"
#include "support/ScriptedUser.h"
#include "support/ServerDouble.h"
#include "support/TransferScene.h"

using namespace TransferScene;

// Records each status connection made on a download_entry as "status/reason", with "-" when no
// denial_reason is present, so a test can tell whether the reason was already there when the
// status changed.
class StatusWatcher : public DataHandler
{
public:
    StatusWatcher()
    {
        // The handler is registered in the constructor, so only connections made while the watcher
        // exists are recorded.
        d.GetType("download_entry")
            ->ItemsConnectedEvent.AddHandler(AddDataHandler(new EventHandler<StatusWatcher, ConnectionInfo>(this, &StatusWatcher::OnConnected)));
    }

    void OnConnected(ConnectionInfo i_info)
    {
        // Connections to items of other types are skipped; only status changes are recorded.
        if (i_info.mp_item2->GetType()->GetName() != "download_entry_status")
            return;
        // The reason is read at the moment of the connection, so an entry such as "denied/Too many
        // files" shows that the reason was connected before the status was.
        ItemPtr l_reason = ItemPtr(i_info.mp_item1).HasItem("denial_reason");
        m_seen << QString::fromLatin1(i_info.mp_item2->GetValue().c_str()) + "/"
                      + (l_reason.IsNull() ? QString("-") : QString::fromLatin1(l_reason->GetValue().c_str()));
    }

    QStringList m_seen;
};

class TestDownloadQueue : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<Engine> mp_engine;
    std::unique_ptr<Uploader> mp_bob;
    TransferQueueManager* mp_transfers = nullptr;
    // Counts the lines of bob's Received() that earlier calls already returned, so each call
    // returns only what is new.
    qsizetype m_seenLines = 0;
    // Makes every marker's text unique, so a marker left by an earlier call cannot end the wait of
    // a later one.
    int m_marker = 0;

    // The file size is always 10, and level 0 keeps only the last folder name.
    ItemPtr Add(const char* ip_user, const QByteArray& i_file, const QByteArray& i_folder, int i_level = 0)
    {
        return mp_transfers->AddDownload(ip_user, i_file.toStdString(), i_folder.toStdString(), 10, i_level);
    }

    // What bob's link received since the last call: a marker message is sent last
    // and waited for, so nothing that was to come can still be on its way.
    QStringList NewLines()
    {
        // On the first call this builds "51 Marker\1". The message holds code 51 and the text
        // after the "51 " prefix, which Describe renders back in this same form.
        const QString l_marker = QString("51 Marker\\%1").arg(++m_marker);
        MemStream l_message;
        l_message.Write(51u);
        l_message.Write(l_marker.mid(3).toStdString());
        peerMessenger->SendMessage("bob", l_message);
        QStringList l_lines;
        (void)QTest::qWaitFor([&] { return Describe(mp_bob->Link().Received()).contains(l_marker); }, kPatientWaitMs);
        l_lines = Describe(mp_bob->Link().Received()).mid(m_seenLines);
        m_seenLines += l_lines.size();
        // The marker is counted in m_seenLines before it is dropped, so it never shows up in a
        // later call.
        l_lines.removeAll(l_marker);
        return l_lines;
    }

    // Runs after each test, data rows included. It removes every download, takes bob offline and
    // drains bob's link, so the next test starts with no leftover lines or entries.
    void Clear()
    {
        for (Item* lp_download : g("download_entry"))
            mp_transfers->RemoveDownload(lp_download);
        SetOnline("bob", false);
        NewLines();
    }

private slots:
    void initTestCase()
    {
        mp_engine = std::make_unique<Engine>();
        mp_transfers = mp_engine->mp_transfers.get();
        // One uploader named bob, linked to the engine's port, serves every test; if it is not
        // linked, none of the message checks can pass.
        mp_bob = std::make_unique<Uploader>(mp_engine->m_port, "bob");
        QVERIFY(mp_bob->IsLinked());
    }

    void cleanup() { Clear(); }

    void cleanupTestCase()
    {
        // Bob's side is released first, while the engine it is linked to still exists.
        mp_bob.reset();
        mp_engine.reset();
    }

    // --- Paths --------------------------------------------------------------------

    void targetPaths_data()
    {
        QTest::addColumn<QByteArray>("folder");
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<int>("level");
        // Holds the expected path below both the downloading/ and the complete/ base, with "/" as
        // the separator.
        QTest::addColumn<QString>("path"); // below downloading/ and complete/

        // Level n keeps the last n+1 folder names. Here "Music\Artist\Album" at level 0 keeps only
        // Album, giving Album/a.mp3.
        QTest::newRow("level 0") << QByteArray("Music\\Artist\\Album") << QByteArray("a.mp3") << 0 << "Album/a.mp3";
        QTest::newRow("level 1") << QByteArray("Music\\Artist\\Album") << QByteArray("a.mp3") << 1 << "Artist/Album/a.mp3";
        // The level asks for four names where only three exist; as the expected path shows, the
        // first name fills the gap.
        QTest::newRow("level 3 repeats the first name") << QByteArray("Music\\Artist\\Album") << QByteArray("a.mp3") << 3
                                                        << "Music/Music/Artist/Album/a.mp3";
        QTest::newRow("empty remote folder") << QByteArray("") << QByteArray("a.mp3") << 2 << "a.mp3";
        // At level 2 all three parts are kept, and each ".." part becomes "_".
        QTest::newRow("..\\..\\x") << QByteArray("..\\..\\x") << QByteArray("f") << 2 << "_/_/x/f";
        // A forward slash also splits the folder, and the leading empty part leaves no folder
        // named "".
        QTest::newRow("/etc/x") << QByteArray("/etc/x") << QByteArray("f") << 5 << "etc/x/f";
        QTest::newRow("C:\\x") << QByteArray("C:\\x") << QByteArray("f") << 1 << "C:/x/f";
        QTest::newRow("a/../../b") << QByteArray("a/../../b") << QByteArray("f") << 3 << "a/_/_/b/f";
        QTest::newRow("..") << QByteArray("..") << QByteArray("f") << 0 << "_/f";
        // A file name that is exactly ".." becomes "_".
        QTest::newRow("file ..") << QByteArray("F") << QByteArray("..") << 0 << "F/_";
        // Separators inside a file name become "_", so the ".." pieces are no longer whole parts
        // and stay as text.
        QTest::newRow("file ..\\..\\x") << QByteArray("F") << QByteArray("..\\..\\x") << 0 << "F/.._.._x";
        QTest::newRow("file a/../../b") << QByteArray("F") << QByteArray("a/../../b") << 0 << "F/a_.._.._b";
        // The literal is split so that "b" is not read as a further hex digit of \x1f. The bytes
        // \x01, \x1f and \n each become "_".
        QTest::newRow("file with control bytes") << QByteArray("F") << QByteArray("a\x01\x1f" "b\nc") << 0 << "F/a__b_c";
        // The explicit length of 3 keeps the NUL byte in the QByteArray, and the NUL becomes "_".
        QTest::newRow("folder with a NUL") << QByteArray("x\0y", 3) << QByteArray("f") << 0 << "x_y/f";
        QTest::newRow("leading separator") << QByteArray("\\top") << QByteArray("f") << 4 << "top/f";
    }

    // Each row is checked for both the partial and the complete target, since they differ only in
    // their base.
    void targetPaths()
    {
        QFETCH(QByteArray, folder);
        QFETCH(QByteArray, file);
        QFETCH(int, level);
        QFETCH(QString, path);
        ItemPtr l_download = Add("bob", file, folder, level);
        for (bool l_complete : {false, true})
        {
            const QString l_base = mp_engine->Downloads() + (l_complete ? "/complete/" : "/downloading/");
            const QString l_target = mp_transfers->GetDownloadTargetPath(l_download, l_complete);
            QCOMPARE(l_target, l_base + path);
            // Even after cleanPath resolves any "..", the target must still lie under the base.
            QVERIFY(QDir::cleanPath(l_target).startsWith(l_base));
            // The target folder is the parent of the target path.
            QCOMPARE(mp_transfers->GetDownloadTargetFolder(l_download, l_complete), QFileInfo(l_base + path).path());
        }
        // Item values stay as the peer sent them.
        QCOMPARE(QByteArray::fromStdString(l_download.HasItem("remote_folder")->GetValue()), folder);
        QCOMPARE(QByteArray::fromStdString(l_download.HasItem("file_name")->GetValue()), file);
    }

    // --- Queue --------------------------------------------------------------------

    void addTwice()
    {
        // Bob has to be online for the add to send anything, and NewLines drains whatever going
        // online produced.
        SetOnline("bob", true);
        NewLines();
        const std::string l_counter = GetSetting("transfer_order_counter");
        ItemPtr l_first = Add("bob", "a.mp3", "Music");
        // Adding for an online user sends messages 43 and 51 right away, each carrying the folder
        // and the file name joined by a backslash.
        QCOMPARE(NewLines(), (QStringList{"43 Music\\a.mp3", "51 Music\\a.mp3"}));
        // The new entry takes the counter's value from before the add, and the counter rises by
        // one.
        QCOMPARE(QString::fromStdString(l_first.HasItem("download_order")->GetValue()), QString::fromStdString(l_counter));
        QCOMPARE(GetSetting("transfer_order_counter"), std::to_string(std::stoll(l_counter) + 1));
        // Adding the same user, file and folder again returns the existing entry: nothing is sent
        // and the counter does not move.
        QCOMPARE(Add("bob", "a.mp3", "Music"), l_first);
        QCOMPARE(NewLines(), QStringList());
        QCOMPARE(GetSetting("transfer_order_counter"), std::to_string(std::stoll(l_counter) + 1));
        QVERIFY(d.GetType("user")->GetItem("bob")->IsConnected("is_tracked"));
    }

    void addWhenTheCompleteFileExists()
    {
        SetOnline("bob", true);
        NewLines();
        // With level 0 and folder Music, the complete path is complete/Music/there.mp3. A file
        // already there makes the new download complete at once, so nothing is requested.
        QVERIFY(WriteFile(mp_engine->Downloads() + "/complete/Music/there.mp3", "x"));
        ItemPtr l_download = Add("bob", "there.mp3", "Music");
        QCOMPARE(Status(l_download), QString("complete"));
        QCOMPARE(NewLines(), QStringList());
        // The file is removed so it cannot complete a later download of the same name.
        QVERIFY(QFile::remove(mp_engine->Downloads() + "/complete/Music/there.mp3"));
        // A folder of that name counts too.
        QVERIFY(QDir().mkpath(mp_engine->Downloads() + "/complete/Music/folder.mp3"));
        QCOMPARE(Status(Add("bob", "folder.mp3", "Music")), QString("complete"));
    }

    void offlineAddSendsNothing()
    {
        // Carol is never set online, so nothing may join the messenger's queue, and no
        // connect_to_peer_request may be created for her.
        const std::size_t l_queued = PeerMessengerProbe::GetQueuedMessageCount(*peerMessenger);
        ItemPtr l_download = Add("carol", "a.mp3", "Music");
        QCOMPARE(Status(l_download), QString("queued"));
        QCOMPARE(PeerMessengerProbe::GetQueuedMessageCount(*peerMessenger), l_queued);
        QVERIFY(d.GetType("user")->GetItem("carol")->IsConnected("is_tracked"));
        QCOMPARE(d.GetType("connect_to_peer_request")->GetItemCount(), std::size_t(0));
    }

    // Every status but complete and denied is asked for again, running ones too;
    // a file already in the complete folder completes the download instead.
    void userComesOnline()
    {
        // By index: 4 (denied) and 5 (complete) are not asked for. Index 6 is queued, but the file
        // written below completes it instead. Only indexes 0 to 3 send their 43 and 51 pair.
        const QStringList l_statuses{"queued", "aborted", "local error", "downloading", "denied", "complete", "queued"};
        std::vector<ItemPtr> l_downloads;
        for (int l_index = 0; l_index < l_statuses.size(); ++l_index)
        {
            ItemPtr l_download = Add("bob", QByteArray::number(l_index) + ".mp3", "On");
            mp_transfers->SetDownloadEntryStatus(l_download, l_statuses[l_index].toStdString());
            l_downloads.push_back(l_download);
        }
        QVERIFY(WriteFile(mp_engine->Downloads() + "/complete/On/6.mp3", "x"));
        PeerScene::LogRecorder l_log("Transfer Queue");
        SetOnline("bob", true);
        QCOMPARE(NewLines(), (QStringList{"43 On\\0.mp3", "51 On\\0.mp3", "43 On\\1.mp3", "51 On\\1.mp3", "43 On\\2.mp3",
                                          "51 On\\2.mp3", "43 On\\3.mp3", "51 On\\3.mp3"}));
        QCOMPARE(Status(l_downloads[6]), QString("complete"));
        // The running download is asked for again, yet its status stays as it was.
        QCOMPARE(Status(l_downloads[3]), QString("downloading"));
        QCOMPARE(l_log.m_lines.first(), QString("1 User bob went online, processing pending downloads"));
        QVERIFY(l_log.m_lines.contains("2 Queueing 3.mp3"));
        // Once per transition: online again while online does nothing.
        SetOnline("bob", true);
        QCOMPARE(NewLines(), QStringList());
        mp_transfers->SetDownloadEntryStatus(l_downloads[3], "queued");
    }

    void periodicCheck()
    {
        // Bob's entries are queued, aborted, local error and denied; carol's is the one used to
        // block or allow the check.
        Add("bob", "q.mp3", "P");
        ItemPtr l_aborted = Add("bob", "a.mp3", "P");
        ItemPtr l_error = Add("bob", "e.mp3", "P");
        ItemPtr l_denied = Add("bob", "d.mp3", "P");
        ItemPtr l_offline = Add("carol", "o.mp3", "P");
        mp_transfers->SetDownloadEntryStatus(l_aborted, "aborted");
        mp_transfers->SetDownloadEntryStatus(l_error, "local error");
        mp_transfers->SetDownloadEntryStatus(l_denied, "denied");
        SetOnline("bob", true);
        // Drains the requests sent when bob went online, so only what PeriodicCheck sends is
        // compared.
        NewLines();

        // Nothing at all while anything downloads.
        mp_transfers->SetDownloadEntryStatus(l_offline, "downloading");
        PeerScene::LogRecorder l_log("Transfer Queue");
        mp_transfers->PeriodicCheck();
        QCOMPARE(NewLines(), QStringList());
        QCOMPARE(l_log.m_lines, QStringList());

        mp_transfers->SetDownloadEntryStatus(l_offline, "queued");
        mp_transfers->PeriodicCheck();
        // Only bob's queued and aborted entries are asked for again. Local error and denied are
        // skipped, and carol's entry is skipped because she is offline.
        QCOMPARE(NewLines(), (QStringList{"43 P\\q.mp3", "43 P\\a.mp3"}));
        QCOMPARE(l_log.m_lines, (QStringList{"1 Not currently downloading anything, re-queueing inactive downloads",
                                             "1 User bob appears to still be online, re-queueing P\\q.mp3",
                                             "1 User bob appears to still be online, re-queueing P\\a.mp3"}));
    }

    void peerReportsUploadFailed_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("online");
        QTest::addColumn<QStringList>("sent");
        QTest::addColumn<QString>("line");

        // Every status except local error is asked for again while the user is online, denied,
        // complete and downloading included. The check below shows that the status itself does not
        // change.
        for (const char* lp_status : {"queued", "aborted", "denied", "complete", "downloading"})
            QTest::newRow(lp_status) << lp_status << true << QStringList{"43 F\\x.mp3"}
                                     << "1 User bob appears to still be online, re-queueing F\\x.mp3";
        QTest::newRow("local error") << "local error" << true << QStringList() << "1 Download status local error, not re-queueing F\\x.mp3";
        QTest::newRow("offline") << "queued" << false << QStringList() << "1 User bob offline, not re-queueing F\\x.mp3";
    }

    void peerReportsUploadFailed()
    {
        QFETCH(QString, status);
        QFETCH(bool, online);
        QFETCH(QStringList, sent);
        QFETCH(QString, line);
        ItemPtr l_download = Add("bob", "x.mp3", "F");
        mp_transfers->SetDownloadEntryStatus(l_download, status.toStdString());
        SetOnline("bob", online);
        NewLines();
        PeerScene::LogRecorder l_log("Transfer Queue");
        // The UploadFailed frame is written straight onto bob's link, as if bob had sent it.
        mp_bob->Link().Write(MakeFrame(UploadFailed, WireWriter().String("F\\x.mp3").Bytes()));
        QCOMPARE(NewLines(), sent);
        // The first two lines are logged for every row; the third depends on the status and on
        // whether bob is online.
        QCOMPARE(l_log.m_lines, (QStringList{"1 Received peer notification from bob that upload of F\\x.mp3 failed", "2 Download found!", line}));
        QCOMPARE(Status(l_download), status);
        mp_transfers->SetDownloadEntryStatus(l_download, "queued");
    }

    void peerDeniesAndReportsPlaces()
    {
        ItemPtr l_download = Add("bob", "x.mp3", "F");
        StatusWatcher l_watcher;
        PeerScene::LogRecorder l_log("Transfer Queue");
        // The second denial names a path that matches no download.
        mp_bob->Link().Write(MakeFrame(UploadDenied, WireWriter().String("F\\x.mp3").String("Too many files").Bytes()));
        mp_bob->Link().Write(MakeFrame(UploadDenied, WireWriter().String("F\\none.mp3").String("No").Bytes()));
        // Each denial logs two lines, so four lines means both frames have been handled.
        QTRY_COMPARE(l_log.m_lines.size(), 4);
        // The reason is there when the status changes.
        QCOMPARE(l_watcher.m_seen, QStringList{"denied/Too many files"});
        QCOMPARE(Status(l_download), QString("denied"));
        QCOMPARE(l_log.m_lines[1], QString("2 Download found, marking as denied."));
        QCOMPARE(l_log.m_lines[3], QString("2 Download not found."));

        // Place reports arrive asynchronously, hence the QTRY waits; a later report overwrites the
        // stored 12 with 3.
        mp_bob->Link().Write(MakeFrame(PlaceInLine, WireWriter().String("F\\x.mp3").Int32(12).Bytes()));
        QTRY_VERIFY(!l_download.HasItem("place_in_line").IsNull());
        QCOMPARE(l_download.HasItem("place_in_line").AsInt(), 12);
        mp_bob->Link().Write(MakeFrame(PlaceInLine, WireWriter().String("F\\x.mp3").Int32(3).Bytes()));
        QTRY_COMPARE(l_download.HasItem("place_in_line").AsInt(), 3);
    }

    // After loading every stored download is queued but the complete ones, and
    // every user of a download is watched.
    void loadingResetsStatuses()
    {
        // The empty string stands for an entry with no status item at all.
        const QStringList l_stored{"downloading", "aborted", "denied", "local error", "complete", "queued", ""};
        std::vector<ItemPtr> l_downloads;
        for (int l_index = 0; l_index < l_stored.size(); ++l_index)
        {
            ItemPtr l_download = Add("dave", QByteArray::number(l_index), "L");
            // The status and the time stamp are cut so the entries look as they would right after
            // a load, before DataLoaded runs.
            l_download.Disconnect("download_entry_status");
            if (!l_stored[l_index].isEmpty())
                l_download.Connect(d.GetType("download_entry_status")->GetItem(l_stored[l_index].toStdString()));
            l_download.Disconnect("last_status_change_time");
            l_downloads.push_back(l_download);
        }
        // The is_tracked link is cut so that only DataLoaded can bring it back.
        ItemPtr(d.GetType("user")->GetItem("dave")).Disconnect("is_tracked");
        QSignalSpy l_loaded(mp_transfers, &TransferQueueManager::TransfersLoaded);
        // DataLoaded is called directly, without a file, and must emit TransfersLoaded once.
        mp_transfers->DataLoaded();
        QCOMPARE(l_loaded.size(), 1);
        for (int l_index = 0; l_index < l_stored.size(); ++l_index)
        {
            // Complete is kept; every other stored status, and the missing one, becomes queued.
            QCOMPARE(Status(l_downloads[l_index]), QString(l_stored[l_index] == "complete" ? "complete" : "queued"));
            // A plain reset: no time stamp.
            QVERIFY(l_downloads[l_index].HasItem("last_status_change_time").IsNull());
        }
        QVERIFY(d.GetType("user")->GetItem("dave")->IsConnected("is_tracked"));
    }

    // --- Clean-up -------------------------------------------------------------------

    void cleanUpFolders()
    {
        const QString l_downloading = mp_engine->Downloads() + "/downloading";
        QVERIFY(QDir().mkpath(l_downloading));

        // Levels that repeat a name: every folder added goes, the base stays.
        ItemPtr l_deep = Add("bob", "f", "A", 3);
        QVERIFY(QDir().mkpath(mp_transfers->GetDownloadTargetFolder(l_deep, false)));
        mp_transfers->SetDownloadEntryStatus(l_deep, "complete");
        // Removal starts at the download's folder and goes upward, stopping at the downloading
        // base.
        mp_transfers->RemoveDownloadDownloadingFolderIfAppropriate(l_deep);
        QVERIFY(!QFileInfo::exists(l_downloading + "/A"));
        QVERIFY(QFileInfo::exists(l_downloading));

        // An empty remote folder never touches the base or anything above it.
        ItemPtr l_flat = Add("bob", "g", "", 3);
        mp_transfers->SetDownloadEntryStatus(l_flat, "complete");
        mp_transfers->RemoveDownloadDownloadingFolderIfAppropriate(l_flat);
        QVERIFY(QFileInfo::exists(l_downloading));

        // A folder that holds something stays.
        ItemPtr l_kept = Add("bob", "h", "Keep\\Sub", 1);
        // A foreign file keeps Keep/Sub. It is deleted afterwards so that the next step tests only
        // the sibling download.
        QVERIFY(WriteFile(l_downloading + "/Keep/Sub/other.txt", "x"));
        mp_transfers->SetDownloadEntryStatus(l_kept, "complete");
        mp_transfers->RemoveDownloadDownloadingFolderIfAppropriate(l_kept);
        QVERIFY(QFileInfo::exists(l_downloading + "/Keep/Sub/other.txt"));
        QVERIFY(QFile::remove(l_downloading + "/Keep/Sub/other.txt"));

        // An unfinished download of the same remote folder, from anyone, keeps it.
        ItemPtr l_sibling = Add("carol", "i", "Keep\\Sub", 1);
        mp_transfers->RemoveDownloadDownloadingFolderIfAppropriate(l_kept);
        QVERIFY(QFileInfo::exists(l_downloading + "/Keep/Sub"));
        mp_transfers->SetDownloadEntryStatus(l_sibling, "complete");
        mp_transfers->RemoveDownloadDownloadingFolderIfAppropriate(l_kept);
        // Once the sibling is complete as well, both Keep/Sub and Keep are removed, and the base
        // stays.
        QVERIFY(!QFileInfo::exists(l_downloading + "/Keep"));
        QVERIFY(QFileInfo::exists(l_downloading));
    }

    // The active status items stay with nothing using them.
    void activeStatusSurvivesTheSweep()
    {
        ItemPtr l_download = Add("bob", "s", "S");
        // The sweep runs while no entry is downloading; the downloading status item keeps its
        // is_active link, and the queued download keeps its status.
        d.RemoveDisconnectedItems();
        QVERIFY(d.GetType("download_entry_status")->HasItem("downloading").IsConnected("is_active"));
        QCOMPARE(Status(l_download), QString("queued"));
    }

    // Last, since it logs the engine in: the server double tells the engine when a
    // watched user logs in and out, and a download waiting for that user is asked
    // for as soon as the user is there.
    void serverBringsUsersOnline()
    {
        ServerDouble l_server;
        l_server.SetBehaviour(ServerDouble::UserStatusReplies);
        l_server.ExportAddress();
        // The engine has to be logged in to the double before any user status can reach it.
        QVERIFY(mp_engine->mp_engine->LogIn(l_server));
        PeerScene::LogRecorder l_log("Transfer Queue");
        ItemPtr l_download = Add("gina", "late.mp3", "Later");
        // Adding a download for gina while logged in makes the engine send AddUser, so the double
        // can report her logins and logouts.
        QVERIFY(l_server.WaitForFrameCount(ServerCode::AddUser, 1));
        ItemPtr l_gina = d.GetType("user")->GetItem("gina");
        QVERIFY(!l_gina.IsConnected("is_online"));

        ScriptedUser l_user("gina");
        // Gina's own login to the double is what the engine learns about through the status
        // replies.
        QVERIFY(l_user.ConnectAndLogIn(l_server.Port()));
        QTRY_VERIFY(l_gina.IsConnected("is_online"));
        QVERIFY(l_log.m_lines.contains("1 User gina went online, processing pending downloads"));
        QVERIFY(l_log.m_lines.contains("2 Queueing late.mp3"));
        l_user.Disconnect();
        QTRY_VERIFY(!l_gina.IsConnected("is_online"));
        // Going offline leaves the download queued, ready to be asked for on her next login.
        QCOMPARE(Status(l_download), QString("queued"));
        mp_engine->mp_engine->mp_server->Disconnect();
    }

};

// Builds main() for the test without a GUI application.
QTEST_GUILESS_MAIN(TestDownloadQueue)
#include "tst_downloadqueue.moc"
