// Downloads from a scripted uploader over loopback: the offer and its answer, the
// file link with the resume offset, the bytes into the partial file and the move
// into the complete folder, and every way a transfer breaks off.

#include <QtTest>

#include "support/Patience.h"
#include "support/TransferScene.h"

#include "transfers/DownloadThread.h"

using namespace TransferScene;

class TestDownloadTransfer : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<Engine> mp_engine;
    std::unique_ptr<Uploader> mp_bob;
    TransferQueueManager* mp_transfers = nullptr;
    quint32 m_nextReq = 100;

    // Only where the worker's wait runs out: everything else runs with the wait of
    // the system, which no busy machine reaches.
    static constexpr int LOWERED_WAIT_MS = 2000;

    ItemPtr Add(const QByteArray& i_file, const QByteArray& i_folder, qint64 i_size, int i_level = 0)
    {
        return mp_transfers->AddDownload("bob", i_file.toStdString(), i_folder.toStdString(), i_size, i_level);
    }

private slots:
    void initTestCase()
    {
        mp_engine = std::make_unique<Engine>();
        mp_transfers = mp_engine->mp_transfers.get();
        QVERIFY(mp_engine->m_port != 0);
        mp_bob = std::make_unique<Uploader>(mp_engine->m_port, "bob");
        QVERIFY(mp_bob->IsLinked());
    }

    void cleanup() { TransferQueueManager::SetSocketWaitMs(TransferQueueManager::DEFAULT_SOCKET_WAIT_MS); }

    void cleanupTestCase()
    {
        mp_bob.reset();
        mp_engine.reset();
    }

    void transfer_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qint64>("partial");    // bytes on disk before, -1 for no file
        QTest::addColumn<qint64>("sent");       // bytes the peer sends from the offset
        QTest::addColumn<bool>("closeAfter");   // the peer closes after sending
        QTest::addColumn<QString>("status");
        QTest::addColumn<qint64>("onDisk");     // bytes of the file afterwards
        QTest::addColumn<bool>("stalls");       // the peer falls silent: the worker's wait runs out

        QTest::newRow("full download") << qint64(100000) << qint64(-1) << qint64(100000) << false << "complete" << qint64(100000) << false;
        QTest::newRow("resume from N bytes") << qint64(100000) << qint64(30001) << qint64(69999) << false << "complete" << qint64(100000)
                                             << false;
        QTest::newRow("partial = size completes at once") << qint64(5000) << qint64(5000) << qint64(0) << false << "complete" << qint64(5000)
                                                          << false;
        QTest::newRow("partial > size is aborted") << qint64(5000) << qint64(6000) << qint64(0) << false << "aborted" << qint64(6000)
                                                   << false;
        // Only whole chunks reach the file.
        QTest::newRow("stall inside a chunk") << qint64(20000) << qint64(-1) << qint64(10000) << false << "aborted" << qint64(8192) << true;
        QTest::newRow("peer file larger than recorded") << qint64(9000) << qint64(-1) << qint64(12000) << false << "complete" << qint64(9000)
                                                        << false;
        QTest::newRow("peer file smaller than recorded") << qint64(9000) << qint64(-1) << qint64(7000) << true << "aborted" << qint64(0)
                                                         << false;
        QTest::newRow("empty file") << qint64(0) << qint64(-1) << qint64(0) << false << "complete" << qint64(0) << false;
    }

    void transfer()
    {
        QFETCH(qint64, size);
        QFETCH(qint64, partial);
        QFETCH(qint64, sent);
        QFETCH(bool, closeAfter);
        QFETCH(QString, status);
        QFETCH(qint64, onDisk);
        QFETCH(bool, stalls);

        const QByteArray l_name = QByteArray(QTest::currentDataTag()).replace(' ', '_') + ".bin";
        const QByteArray l_bytes = Content(std::max(size, qint64(12000)), quint32(m_nextReq));
        ItemPtr l_download = Add(l_name, "Music\\Album", size);
        QCOMPARE(Status(l_download), QString("queued"));
        const QString l_partialPath = mp_transfers->GetDownloadTargetPath(l_download, false);
        const QString l_completePath = mp_transfers->GetDownloadTargetPath(l_download, true);
        QCOMPARE(l_partialPath, mp_engine->Downloads() + "/downloading/Album/" + l_name);
        if (partial >= 0)
            QVERIFY(WriteFile(l_partialPath, l_bytes.left(partial)));

        const quint32 l_req = m_nextReq++;
        QCOMPARE(mp_bob->Offer(l_req, "Music\\Album\\" + l_name, size), QString("41 %1 1").arg(l_req));
        std::unique_ptr<RawPeer> l_file = mp_bob->OpenFileLink(l_req);
        QVERIFY(l_file);
        qint64 l_offset = -1;
        QVERIFY(Uploader::ReadOffset(*l_file, l_offset));
        QCOMPARE(l_offset, std::max(partial, qint64(0)));
        // Lowered just before the last bytes go: the wait under way ends with them,
        // the one after them runs out.
        if (stalls)
            TransferQueueManager::SetSocketWaitMs(LOWERED_WAIT_MS);
        if (sent > 0)
            l_file->Write(l_bytes.mid(l_offset, sent));
        if (closeAfter)
            l_file->Close();

        QTRY_COMPARE_WITH_TIMEOUT(Status(l_download), status, kPatientWaitMs);
        const QString l_resultPath = status == "complete" ? l_completePath : l_partialPath;
        const QByteArray l_result = ReadFile(l_resultPath);
        QCOMPARE(l_result.size(), onDisk);
        QCOMPARE(Md5(l_result), Md5(l_bytes.left(onDisk)));
        if (status == "complete")
        {
            QVERIFY(!QFileInfo::exists(l_partialPath));
            // The partial file's folder held nothing else and is gone.
            QVERIFY(!QFileInfo::exists(mp_transfers->GetDownloadTargetFolder(l_download, false)));
            QVERIFY(QFileInfo::exists(mp_engine->Downloads() + "/downloading"));
        }
        // A running transfer's values go with it.
        QVERIFY(l_download.HasItem("download_thread").IsNull());
        QVERIFY(l_download.HasItem("write_position").IsNull());
        QCOMPARE(mp_transfers->GetHeapValueCount(), std::size_t(0));
        if (!closeAfter)
            QVERIFY(l_file->WaitForDisconnected());
        mp_transfers->RemoveDownload(l_download);
        QFile::remove(l_partialPath);
    }

    // The rate of the first chunk after a resume counts this connection's bytes
    // only; one progress report per chunk; the last reports the file size.
    void progressPerChunk()
    {
        const qint64 l_size = 5 * DownloadThread::CHUNK_SIZE + 100;
        const QByteArray l_bytes = Content(l_size, 7);
        ItemPtr l_download = Add("progress.bin", "", l_size);
        QVERIFY(WriteFile(mp_transfers->GetDownloadTargetPath(l_download, false), l_bytes.left(100)));
        QSignalSpy l_progress(mp_transfers, &TransferQueueManager::DownloadProgressed);
        const quint32 l_req = m_nextReq++;
        QCOMPARE(mp_bob->Offer(l_req, "\\progress.bin", l_size), QString("41 %1 1").arg(l_req));
        std::unique_ptr<RawPeer> l_file = mp_bob->OpenFileLink(l_req);
        qint64 l_offset = -1;
        QVERIFY(Uploader::ReadOffset(*l_file, l_offset));
        QCOMPARE(l_offset, qint64(100));
        QVector<qint64> l_positions;
        connect(mp_transfers, &TransferQueueManager::DownloadProgressed, this,
                [&](ItemPtr i_download) { l_positions << mp_transfers->GetWritePosition(i_download); });
        l_file->Write(l_bytes.mid(100));
        QTRY_COMPARE_WITH_TIMEOUT(Status(l_download), QString("complete"), kPatientWaitMs);
        disconnect(mp_transfers, &TransferQueueManager::DownloadProgressed, this, nullptr);
        QCOMPARE(l_progress.size(), 5);
        QCOMPARE(l_positions.last(), l_size);
        QCOMPARE(l_positions.first(), 100 + DownloadThread::CHUNK_SIZE);
        QCOMPARE(ReadFile(mp_transfers->GetDownloadTargetPath(l_download, true)), l_bytes);
        mp_transfers->RemoveDownload(l_download);
    }

    // A new offer for a running download aborts it and is accepted; the new file
    // link resumes where the first one stopped.
    void secondOfferWhileRunning()
    {
        const qint64 l_size = 50000;
        const QByteArray l_bytes = Content(l_size, 11);
        ItemPtr l_download = Add("twice.bin", "Share", l_size);
        const quint32 l_first = m_nextReq++;
        QCOMPARE(mp_bob->Offer(l_first, "Share\\twice.bin", l_size), QString("41 %1 1").arg(l_first));
        std::unique_ptr<RawPeer> l_file = mp_bob->OpenFileLink(l_first);
        qint64 l_offset = -1;
        QVERIFY(Uploader::ReadOffset(*l_file, l_offset));
        l_file->Write(l_bytes.left(2 * DownloadThread::CHUNK_SIZE));
        QTRY_COMPARE(mp_transfers->GetWritePosition(l_download), 2 * DownloadThread::CHUNK_SIZE);
        QCOMPARE(Status(l_download), QString("downloading"));

        const quint32 l_second = m_nextReq++;
        QCOMPARE(mp_bob->Offer(l_second, "Share\\twice.bin", l_size), QString("41 %1 1").arg(l_second));
        QCOMPARE(Status(l_download), QString("aborted"));
        QVERIFY(l_file->WaitForDisconnected());

        // The old number is no longer this download's.
        std::unique_ptr<RawPeer> l_stale = mp_bob->OpenFileLink(l_first);
        QVERIFY(l_stale->WaitForDisconnected());

        std::unique_ptr<RawPeer> l_resumed = mp_bob->OpenFileLink(l_second);
        QVERIFY(Uploader::ReadOffset(*l_resumed, l_offset));
        QCOMPARE(l_offset, 2 * DownloadThread::CHUNK_SIZE);
        l_resumed->Write(l_bytes.mid(l_offset));
        QTRY_COMPARE_WITH_TIMEOUT(Status(l_download), QString("complete"), kPatientWaitMs);
        QCOMPARE(Md5(ReadFile(mp_transfers->GetDownloadTargetPath(l_download, true))), Md5(l_bytes));
        mp_transfers->RemoveDownload(l_download);
    }

    // Offers and links that match no download.
    void offersAndLinksWithoutADownload()
    {
        PeerScene::LogRecorder l_log("Transfer Queue");
        QCOMPARE(mp_bob->Offer(7777, "Nowhere\\x.bin", 10), QString("41 7777 0 Cancelled"));
        std::unique_ptr<RawPeer> l_file = mp_bob->OpenFileLink(7777);
        QVERIFY(l_file->WaitForDisconnected());
        QVERIFY(l_file->Received().isEmpty());
        QVERIFY(l_log.m_lines.contains("2 Denied, Cancelled"));
        QTRY_VERIFY(l_log.m_lines.contains("2 Download not found, aborting"));

        // A complete download is refused as such.
        ItemPtr l_download = Add("done.bin", "Old", 3);
        mp_transfers->SetDownloadEntryStatus(l_download, "complete");
        QCOMPARE(mp_bob->Offer(7778, "Old\\done.bin", 3), QString("41 7778 0 Complete"));

        // Another direction is only logged.
        mp_bob->Link().Write(MakeFrame(TransferRequest, WireWriter().Int32(0).UInt32(7779).String("Old\\done.bin").Bytes()));
        QTRY_VERIFY(l_log.m_lines.contains("1 Received download request from bob for file Old\\done.bin, currently not processing"));
        mp_transfers->RemoveDownload(l_download);
    }

    // A complete download stays complete: a file link that carries the number of
    // its finished transfer is closed before anything is made on disk, and a
    // refusal of the file changes nothing but the log. A queued or aborted download
    // takes both; place reports are stored for all of them.
    void completeDownloadStaysComplete_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("after");

        QTest::newRow("file link, complete") << "file link" << "complete" << "complete";
        QTest::newRow("file link, queued") << "file link" << "queued" << "downloading";
        QTest::newRow("file link, aborted") << "file link" << "aborted" << "downloading";
        QTest::newRow("denial, complete") << "denial" << "complete" << "complete";
        QTest::newRow("denial, queued") << "denial" << "queued" << "denied";
        QTest::newRow("denial, aborted") << "denial" << "aborted" << "denied";
    }

    void completeDownloadStaysComplete()
    {
        QFETCH(QString, message);
        QFETCH(QString, status);
        QFETCH(QString, after);
        const QByteArray l_folder = "Kept_" + QByteArray::number(m_nextReq);
        const QByteArray l_path = l_folder + "\\kept.bin";
        const QByteArray l_bytes = Content(3000, m_nextReq);
        ItemPtr l_download = Add("kept.bin", l_folder, l_bytes.size());
        const QString l_partial = mp_transfers->GetDownloadTargetPath(l_download, false);
        const QString l_complete = mp_transfers->GetDownloadTargetPath(l_download, true);
        const quint32 l_req = m_nextReq++;
        QCOMPARE(mp_bob->Offer(l_req, l_path, l_bytes.size()), QString("41 %1 1").arg(l_req));
        if (status == "complete")
        {
            std::unique_ptr<RawPeer> l_file = mp_bob->Serve(l_req, l_bytes);
            QVERIFY(l_file);
            QTRY_COMPARE_WITH_TIMEOUT(Status(l_download), status, kPatientWaitMs);
            QVERIFY(l_file->WaitForDisconnected());
            QVERIFY(!QFileInfo::exists(mp_transfers->GetDownloadTargetFolder(l_download, false)));
        }
        else
            mp_transfers->SetDownloadEntryStatus(l_download, status.toStdString());

        PeerScene::LogRecorder l_log("Transfer Queue");
        if (message == "file link")
        {
            std::unique_ptr<RawPeer> l_file = mp_bob->OpenFileLink(l_req);
            if (after == "complete")
            {
                QVERIFY(l_file->WaitForDisconnected());
                // No offset: nothing was opened to resume from.
                QVERIFY(l_file->Received().isEmpty());
                QVERIFY(l_log.m_lines.contains("2 Download already complete, closing the connection"));
                QCOMPARE(Status(l_download), after);
                QVERIFY(!QFileInfo::exists(mp_transfers->GetDownloadTargetFolder(l_download, false)));
            }
            else
            {
                qint64 l_offset = -1;
                QVERIFY(Uploader::ReadOffset(*l_file, l_offset));
                QCOMPARE(Status(l_download), after);
                l_file->Write(l_bytes.mid(l_offset));
                QTRY_COMPARE_WITH_TIMEOUT(Status(l_download), QString("complete"), kPatientWaitMs);
            }
        }
        else
        {
            mp_bob->Link().Write(MakeFrame(UploadDenied, WireWriter().String(l_path).String("Not now").Bytes()));
            mp_bob->Link().Write(MakeFrame(PlaceInLine, WireWriter().String(l_path).Int32(4).Bytes()));
            QTRY_VERIFY(!l_download.HasItem("place_in_line").IsNull());
            QCOMPARE(l_download.HasItem("place_in_line").AsInt(), 4);
            QCOMPARE(Status(l_download), after);
            ItemPtr l_reason = l_download.HasItem("denial_reason");
            QCOMPARE(l_reason.IsNull() ? QString() : QString::fromStdString(l_reason->GetValue()), after == "denied" ? QString("Not now") : QString());
            QCOMPARE(l_log.m_lines.contains("2 Download found, already complete, ignoring the denial."), after == "complete");
        }
        if (status == "complete")
        {
            QCOMPARE(ReadFile(l_complete), l_bytes);
            QVERIFY(!QFileInfo::exists(l_partial));
        }
        mp_transfers->RemoveDownload(l_download);
        QFile::remove(l_partial);
        QFile::remove(l_complete);
    }

    // Two offers under one number: the latest owns it. A number that two downloads
    // still share refuses the link.
    void duplicateNumbers()
    {
        const QByteArray l_bytes = Content(3000, 5);
        ItemPtr l_one = Add("one.bin", "Dup", 3000);
        ItemPtr l_two = Add("two.bin", "Dup", 3000);
        QCOMPARE(mp_bob->Offer(500, "Dup\\one.bin", 3000), QString("41 500 1"));
        QCOMPARE(mp_bob->Offer(500, "Dup\\two.bin", 3000), QString("41 500 1"));
        QVERIFY(l_one.HasItem("remote_transfer_req").IsNull());
        std::unique_ptr<RawPeer> l_file = mp_bob->Serve(500, l_bytes);
        QVERIFY(l_file);
        QTRY_COMPARE_WITH_TIMEOUT(Status(l_two), QString("complete"), kPatientWaitMs);
        QCOMPARE(Status(l_one), QString("queued"));

        l_one.Connect(d.GetType("remote_transfer_req")->GetItem(501));
        l_two.Connect(d.GetType("remote_transfer_req")->GetItem(501));
        mp_transfers->SetDownloadEntryStatus(l_two, "queued");
        std::unique_ptr<RawPeer> l_ambiguous = mp_bob->OpenFileLink(501);
        QVERIFY(l_ambiguous->WaitForDisconnected());
        QVERIFY(l_ambiguous->Received().isEmpty());
        QCOMPARE(Status(l_one), QString("queued"));
        mp_transfers->RemoveDownload(l_one);
        mp_transfers->RemoveDownload(l_two);
    }

    // One writer per partial file: the same file of another user, running, makes a
    // second link wait its turn.
    void twoWritersOnOnePartialFile()
    {
        Uploader l_carol(mp_engine->m_port, "carol");
        QVERIFY(l_carol.IsLinked());
        ItemPtr l_fromBob = Add("shared.bin", "Same", 40000);
        ItemPtr l_fromCarol = mp_transfers->AddDownload("carol", "shared.bin", "Same", 40000, 0);
        QCOMPARE(mp_transfers->GetDownloadTargetPath(l_fromBob, false), mp_transfers->GetDownloadTargetPath(l_fromCarol, false));
        QCOMPARE(mp_bob->Offer(600, "Same\\shared.bin", 40000), QString("41 600 1"));
        std::unique_ptr<RawPeer> l_bobFile = mp_bob->OpenFileLink(600);
        qint64 l_offset = -1;
        QVERIFY(Uploader::ReadOffset(*l_bobFile, l_offset));
        QCOMPARE(Status(l_fromBob), QString("downloading"));

        QCOMPARE(l_carol.Offer(601, "Same\\shared.bin", 40000), QString("41 601 1"));
        std::unique_ptr<RawPeer> l_carolFile = l_carol.OpenFileLink(601);
        QVERIFY(l_carolFile->WaitForDisconnected());
        QVERIFY(l_carolFile->Received().isEmpty());
        QCOMPARE(Status(l_fromCarol), QString("queued"));
        const QString l_partial = mp_transfers->GetDownloadTargetPath(l_fromBob, false);
        mp_transfers->RemoveDownload(l_fromBob);
        mp_transfers->RemoveDownload(l_fromCarol);
        QFile::remove(l_partial);
    }

    // A peer's folder names cannot lead the file out of the download folder.
    void hostileFolderStaysInside()
    {
        const QByteArray l_bytes = Content(2000, 9);
        ItemPtr l_download = Add("evil.bin", "..\\..\\..\\x", 2000, 3);
        QCOMPARE(mp_bob->Offer(700, "..\\..\\..\\x\\evil.bin", 2000), QString("41 700 1"));
        std::unique_ptr<RawPeer> l_file = mp_bob->Serve(700, l_bytes);
        QVERIFY(l_file);
        QTRY_COMPARE_WITH_TIMEOUT(Status(l_download), QString("complete"), kPatientWaitMs);
        const QString l_path = mp_transfers->GetDownloadTargetPath(l_download, true);
        QCOMPARE(l_path, mp_engine->Downloads() + "/complete/_/_/_/x/evil.bin");
        QCOMPARE(ReadFile(l_path), l_bytes);
        QVERIFY(!QFileInfo::exists(mp_engine->m_folder.path() + "/x"));
        mp_transfers->RemoveDownload(l_download);
    }

    // A finished file that cannot be moved (one of that name is there already)
    // stays where it is and the download says so.
    void completionNeverOverwrites()
    {
        const QByteArray l_bytes = Content(1000, 13);
        ItemPtr l_download = Add("clash.bin", "Clash", 1000);
        const QString l_complete = mp_transfers->GetDownloadTargetPath(l_download, true);
        QCOMPARE(Status(l_download), QString("queued"));
        QVERIFY(WriteFile(l_complete, "mine"));
        QCOMPARE(mp_bob->Offer(800, "Clash\\clash.bin", 1000), QString("41 800 1"));
        std::unique_ptr<RawPeer> l_file = mp_bob->Serve(800, l_bytes);
        QVERIFY(l_file);
        QTRY_COMPARE_WITH_TIMEOUT(Status(l_download), QString("local error"), kPatientWaitMs);
        QCOMPARE(ReadFile(l_complete), QByteArray("mine"));
        QCOMPARE(ReadFile(mp_transfers->GetDownloadTargetPath(l_download, false)), l_bytes);
        mp_transfers->RemoveDownload(l_download);
    }

    // Sizes are 64-bit all the way to the worker; a heap value that the sweep takes
    // is freed once, and the teardown does not free it again.
    void largeFileAndTheSweep()
    {
        TransferQueueManager::SetSocketWaitMs(60000);
        const qint64 l_size = 3LL * 1024 * 1024 * 1024;
        ItemPtr l_download = Add("huge.iso", "Big", l_size);
        QCOMPARE(QString::fromStdString(l_download.HasItem("file_size")->GetValue()), QString::number(l_size));
        QCOMPARE(mp_bob->Offer(950, "Big\\huge.iso", l_size), QString("41 950 1"));
        std::unique_ptr<RawPeer> l_file = mp_bob->OpenFileLink(950);
        qint64 l_offset = -1;
        QVERIFY(Uploader::ReadOffset(*l_file, l_offset));
        QCOMPARE(l_offset, qint64(0));
        const QByteArray l_bytes = Content(3 * DownloadThread::CHUNK_SIZE, 17);
        l_file->Write(l_bytes);
        QTRY_COMPARE(mp_transfers->GetWritePosition(l_download), qint64(l_bytes.size()));
        QCOMPARE(mp_transfers->GetHeapValueCount(), std::size_t(3));
        l_download.Disconnect(l_download.HasItem("bytes_per_second"));
        d.RemoveDisconnectedItems();
        QCOMPARE(mp_transfers->GetHeapValueCount(), std::size_t(2));
        QCOMPARE(Status(l_download), QString("downloading"));
        const QString l_partial = mp_transfers->GetDownloadTargetPath(l_download, false);
        mp_transfers->RemoveDownload(l_download);
        QCOMPARE(mp_transfers->GetHeapValueCount(), std::size_t(0));
        QVERIFY(l_file->WaitForDisconnected());
        QCOMPARE(ReadFile(l_partial), l_bytes);
        QFile::remove(l_partial);
    }

    // Removing a running download returns before the peer's wait would end.
    void removeWhileRunning()
    {
        TransferQueueManager::SetSocketWaitMs(kUnreachedSocketWaitMs);
        ItemPtr l_download = Add("removed.bin", "Gone", 100000);
        QCOMPARE(mp_bob->Offer(900, "Gone\\removed.bin", 100000), QString("41 900 1"));
        std::unique_ptr<RawPeer> l_file = mp_bob->OpenFileLink(900);
        qint64 l_offset = -1;
        QVERIFY(Uploader::ReadOffset(*l_file, l_offset));
        l_file->Write(Content(100, 1));
        QCOMPARE(Status(l_download), QString("downloading"));
        mp_transfers->RemoveDownload(l_download);
        QVERIFY(l_file->WaitForDisconnected());
        QCOMPARE(d.GetType("download_thread")->GetItemCount(), std::size_t(0));
        QCOMPARE(mp_transfers->GetHeapValueCount(), std::size_t(0));
    }

    // Last: the engine goes while a download runs and its peer sends nothing; the
    // worker is stopped and waited for, long before its wait would end.
    void shutdownWithARunningDownload()
    {
        TransferQueueManager::SetSocketWaitMs(kUnreachedSocketWaitMs);
        ItemPtr l_download = Add("shutdown.bin", "Down", 100000);
        QCOMPARE(mp_bob->Offer(990, "Down\\shutdown.bin", 100000), QString("41 990 1"));
        std::unique_ptr<RawPeer> l_file = mp_bob->Serve(990, Content(100, 3));
        QVERIFY(l_file);
        QTRY_COMPARE(Status(l_download), QString("downloading"));
        mp_engine->mp_transfers.reset();
        QVERIFY(l_file->WaitForDisconnected());
    }
};

QTEST_GUILESS_MAIN(TestDownloadTransfer)
#include "tst_downloadtransfer.moc"
