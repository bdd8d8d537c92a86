// The upload worker against a downloader double on loopback: the request number,
// the resume offset in any pieces, the chunks and their progress, every offset it
// must refuse, the bounded waits, the speed limit coming on mid-upload and a stop
// during a throttle sleep. Then whole uploads through the engine.

#include <QtTest>

#include "support/ServerDouble.h"
#include "support/TransferScene.h"

#include "transfers/UploadThread.h"

#include <QTcpServer>

#include <atomic>

using namespace TransferScene;

namespace
{
    // One upload worker on one end of a loopback connection, the test's socket on
    // the other.
    struct WorkerRig
    {
        QTcpServer m_server;
        QTcpSocket m_peer;
        QTcpSocket* mp_socket = nullptr;
        QFile m_file;
        std::unique_ptr<UploadThread> mp_worker;
        QList<qint64> m_positions;
        // Progress reports counted in the worker's thread as they are sent: none is
        // still on its way when the test reads the count.
        std::atomic<int> m_reports{0};
        QString m_end;
        QByteArray m_received;

        // i_sentBefore is in the worker's socket before the worker runs.
        bool Start(const QString& i_path, quint32 i_req, TransferQueueManager* ip_limit, const QByteArray& i_sentBefore = QByteArray())
        {
            if (!m_server.listen(QHostAddress::LocalHost, 0))
                return false;
            m_peer.connectToHost(QHostAddress::LocalHost, m_server.serverPort());
            if (!m_peer.waitForConnected(kPatientWaitMs) || !m_server.waitForNewConnection(kPatientWaitMs))
                return false;
            mp_socket = m_server.nextPendingConnection();
            if (!i_sentBefore.isEmpty())
            {
                m_peer.write(i_sentBefore);
                m_peer.flush();
                if (!QTest::qWaitFor([this, &i_sentBefore] { return mp_socket->bytesAvailable() >= i_sentBefore.size(); }, kPatientWaitMs))
                    return false;
            }
            m_file.setFileName(i_path);
            if (!m_file.open(QIODevice::ReadOnly))
                return false;
            mp_worker = std::make_unique<UploadThread>(mp_socket, &m_file, i_req, ip_limit);
            mp_socket->setParent(nullptr);
            mp_socket->moveToThread(mp_worker.get());
            QObject::connect(mp_worker.get(), &UploadThread::UploadProgress, &m_peer, [this](qint64 i_position, int) { m_positions << i_position; });
            QObject::connect(mp_worker.get(), &UploadThread::UploadProgress, mp_worker.get(), [this] { ++m_reports; }, Qt::DirectConnection);
            QObject::connect(mp_worker.get(), &UploadThread::UploadComplete, &m_peer, [this] { m_end = "complete"; });
            QObject::connect(mp_worker.get(), &UploadThread::UploadError, &m_peer, [this] { m_end = "error"; });
            QObject::connect(&m_peer, &QTcpSocket::readyRead, &m_peer, [this] {
                if (m_peer.readBufferSize() == 0)
                    m_received += m_peer.readAll();
            });
            mp_worker->start();
            return true;
        }

        ~WorkerRig()
        {
            if (mp_worker)
            {
                mp_worker->SignalExit();
                mp_worker->wait();
            }
            delete mp_socket;
        }
    };
}

class TestUploadWorker : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<Engine> mp_engine;
    TransferQueueManager* mp_transfers = nullptr;
    // Only for the cases where the worker's wait runs out: everything else runs
    // with the wait of the system, which no busy machine reaches.
    static constexpr int LOWERED_WAIT_MS = 2000;

    QString WriteShared(const QString& i_name, const QByteArray& i_bytes)
    {
        const QString l_path = mp_engine->m_folder.path() + "/worker/" + i_name;
        WriteFile(l_path, i_bytes);
        return l_path;
    }

private slots:
    void initTestCase()
    {
        mp_engine = std::make_unique<Engine>();
        mp_transfers = mp_engine->mp_transfers.get();
    }

    void cleanupTestCase() { mp_engine.reset(); }

    void cleanup()
    {
        mp_transfers->EnableUploadSpeedLimit(false);
        TransferQueueManager::SetSocketWaitMs(TransferQueueManager::DEFAULT_SOCKET_WAIT_MS);
    }

    void offsets_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QByteArray>("offsetBytes");
        QTest::addColumn<QList<int>>("pieces");
        QTest::addColumn<QString>("end");
        QTest::addColumn<QList<qint64>>("positions");
        QTest::addColumn<bool>("stops"); // the downloader stops short: the worker's wait runs out

        auto l_offset = [](qint64 i_offset) { return WireWriter().Int64(i_offset).Bytes(); };
        QTest::newRow("offset in 3 pieces") << qint64(20000) << l_offset(3000) << QList<int>{3, 3, 2} << "complete"
                                            << QList<qint64>{11192, 19384, 20000} << false;
        QTest::newRow("offset 100 of 1,000") << qint64(1000) << l_offset(100) << QList<int>{8} << "complete" << QList<qint64>{1000}
                                             << false;
        QTest::newRow("8,193 bytes") << qint64(8193) << l_offset(0) << QList<int>{8} << "complete" << QList<qint64>{8192, 8193}
                                     << false;
        QTest::newRow("offset = size") << qint64(1000) << l_offset(1000) << QList<int>{8} << "error" << QList<qint64>{} << false;
        QTest::newRow("negative offset") << qint64(1000) << l_offset(-1) << QList<int>{8} << "error" << QList<qint64>{} << false;
        QTest::newRow("empty file") << qint64(0) << l_offset(0) << QList<int>{8} << "error" << QList<qint64>{} << false;
        QTest::newRow("offset never sent") << qint64(1000) << QByteArray() << QList<int>{} << "error" << QList<qint64>{} << true;
        QTest::newRow("offset cut short") << qint64(1000) << l_offset(0).left(5) << QList<int>{5} << "error" << QList<qint64>{}
                                          << true;
    }

    void offsets()
    {
        QFETCH(qint64, size);
        QFETCH(QByteArray, offsetBytes);
        QFETCH(QList<int>, pieces);
        QFETCH(QString, end);
        QFETCH(QList<qint64>, positions);
        QFETCH(bool, stops);
        const QByteArray l_bytes = Content(size, 3);
        WorkerRig l_rig;
        // The wait is lowered just before the downloader falls silent: the wait
        // under way ends with the bytes that come, the next one runs out.
        if (stops && pieces.isEmpty())
            TransferQueueManager::SetSocketWaitMs(LOWERED_WAIT_MS);
        QVERIFY(l_rig.Start(WriteShared("offsets", l_bytes), 0x01020304, nullptr));

        QTRY_COMPARE(l_rig.m_received.size(), 4);
        QCOMPARE(l_rig.m_received, QByteArray("\x04\x03\x02\x01"));
        qsizetype l_sent = 0;
        for (int l_piece : pieces)
        {
            // Nothing of the file goes before every offset byte is in.
            QCOMPARE(l_rig.m_received.size(), 4);
            if (stops && l_sent + l_piece == offsetBytes.size())
                TransferQueueManager::SetSocketWaitMs(LOWERED_WAIT_MS);
            l_rig.m_peer.write(offsetBytes.mid(l_sent, l_piece));
            l_rig.m_peer.flush();
            l_sent += l_piece;
            QTest::qWait(20);
        }
        if (end == "complete")
        {
            const qint64 l_offset = WireReader(offsetBytes).Int64();
            QTRY_COMPARE(l_rig.m_received.size(), 4 + size - l_offset);
            QCOMPARE(l_rig.m_received.mid(4), l_bytes.mid(l_offset));
            // The worker waits for the downloader to close.
            l_rig.m_peer.close();
        }
        QTRY_COMPARE_WITH_TIMEOUT(l_rig.m_end, end, kPatientWaitMs);
        QCOMPARE(l_rig.m_positions, positions);
        if (end == "error")
            QCOMPARE(l_rig.m_received.size(), 4);
        l_rig.mp_worker->wait();
        QCOMPARE(l_rig.mp_socket->thread(), QThread::currentThread());
    }

    // A limit that comes on while an upload runs charges nothing for what went
    // before; a stop during the throttle's sleep ends the worker with an error.
    void limitComesOnMidUpload()
    {
        const QByteArray l_bytes = Content(64 * 1024 * 1024, 4);
        WorkerRig l_rig;
        // The downloader holds back: the worker stalls with bytes sent.
        l_rig.m_peer.setReadBufferSize(1);
        QVERIFY(l_rig.Start(WriteShared("limit", l_bytes), 1, mp_transfers));
        QTRY_VERIFY(l_rig.m_peer.bytesAvailable() >= 1);
        l_rig.m_peer.read(4);
        l_rig.m_peer.write(WireWriter().Int64(0).Bytes());
        l_rig.m_peer.flush();
        QTRY_VERIFY(l_rig.m_reports >= 8);
        mp_transfers->SetUploadSpeedLimit(1);
        mp_transfers->EnableUploadSpeedLimit(true);
        QCOMPARE(mp_transfers->GetUploadSpeedPerUpload(), 1);
        // Every report counted from here on is of a chunk that ended with the limit on.
        const int l_before = l_rig.m_reports;
        // Let it go: the chunk under way ends and the next one goes without a
        // sleep for the megabytes sent unlimited (at 1 KB/s, hours).
        l_rig.m_peer.setReadBufferSize(0);
        l_rig.m_received += l_rig.m_peer.readAll();
        QTRY_VERIFY_WITH_TIMEOUT(l_rig.m_reports >= l_before + 2, kPatientWaitMs);
        // Now it sleeps 8 s for the chunk it just sent; a stop ends the worker.
        // Whether the stop cuts the sleep short is not seen here: a chunk at the
        // least share of 1 KB/s cannot sleep longer than the patient wait.
        l_rig.mp_worker->SignalExit();
        QVERIFY(l_rig.mp_worker->wait(kPatientWaitMs));
        QTRY_COMPARE(l_rig.m_end, QString("error"));
    }

    // A downloader that goes on sending after its offset: the worker holds at most
    // a few kilobytes of it, the rest waits in the kernel, and the upload ends as it
    // would without the flood (a downloader that takes nothing stalls the writes
    // until the worker's wait runs out). The flood comes once the worker has taken
    // the offset, before the downloader has read anything, or in the same write as
    // the offset, where none of it may be taken for the offset.
    void floodAfterTheOffset_data()
    {
        QTest::addColumn<bool>("together"); // the offset and the flood in one write
        QTest::addColumn<bool>("reads");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QString>("end");

        QTest::newRow("downloader reads the file") << false << true << qint64(4 * 1024 * 1024) << "complete";
        QTest::newRow("downloader reads nothing") << false << false << qint64(32 * 1024 * 1024) << "error";
        QTest::newRow("offset and flood in one write") << true << true << qint64(4 * 1024 * 1024) << "complete";
    }

    void floodAfterTheOffset()
    {
        QFETCH(bool, together);
        QFETCH(bool, reads);
        QFETCH(qint64, size);
        QFETCH(QString, end);
        constexpr qint64 FLOOD_BYTES = 64 * 1024 * 1024;
        constexpr qint64 HELD_BYTES_BOUND = 64 * 1024;
        const QByteArray l_bytes = Content(size, 8);
        const QByteArray l_offset = WireWriter().Int64(0).Bytes();
        WorkerRig l_rig;
        l_rig.m_peer.setReadBufferSize(1);
        if (!reads)
            TransferQueueManager::SetSocketWaitMs(LOWERED_WAIT_MS);
        if (together)
        {
            QVERIFY(l_rig.Start(WriteShared("flood", l_bytes), 9, nullptr));
            l_rig.m_peer.write(l_offset + QByteArray(FLOOD_BYTES, 'z'));
        }
        else
        {
            // The offset is there before the worker runs, so that no wait of it ends
            // before the offset is in; the first chunk sent shows that it was taken.
            QVERIFY(l_rig.Start(WriteShared("flood", l_bytes), 9, nullptr, l_offset));
            QTRY_VERIFY(!l_rig.m_positions.isEmpty());
            l_rig.m_peer.write(QByteArray(FLOOD_BYTES, 'z'));
        }
        QTRY_VERIFY(l_rig.m_peer.bytesToWrite() < FLOOD_BYTES);
        if (reads)
        {
            l_rig.m_peer.setReadBufferSize(0);
            l_rig.m_received += l_rig.m_peer.readAll();
            // The whole file, unless the worker gives up first.
            QTRY_VERIFY_WITH_TIMEOUT(l_rig.m_received.size() == 4 + size || !l_rig.m_end.isEmpty(), kPatientWaitMs);
            QCOMPARE(l_rig.m_received.size(), 4 + size);
            QCOMPARE(Md5(l_rig.m_received.mid(4)), Md5(l_bytes));
            // Gone at once, with the rest of the flood unsent.
            l_rig.m_peer.abort();
        }
        QTRY_COMPARE_WITH_TIMEOUT(l_rig.m_end, end, kPatientWaitMs);
        QVERIFY(l_rig.mp_worker->wait(kPatientWaitMs));
        if (reads)
            QCOMPARE(l_rig.m_positions.last(), size);
        QVERIFY2(l_rig.mp_socket->bytesAvailable() <= HELD_BYTES_BOUND, qPrintable(QString::number(l_rig.mp_socket->bytesAvailable())));
    }

    // --- Through the engine -----------------------------------------------------------

    // i_user asks for a file over his messaging link, accepts the offer and takes
    // the file link that the engine opens to him, answering with i_offset; returns
    // the entry once it has ended, and what arrived after the request number.
    ItemPtr UploadThroughTheEngine(const QByteArray& i_user, const QByteArray& i_name, const QByteArray& i_bytes, qint64 i_offset,
                                   QByteArray& o_received)
    {
        const QString l_share = mp_engine->m_folder.path() + "/engine-" + QString::fromLatin1(i_user);
        ShareFile(l_share, i_name, i_bytes);
        const QByteArray l_path = PeerName(l_share, i_name);
        Uploader l_peer(mp_engine->m_port, i_user);
        RawPeer l_fileLink;
        PeerScene::SetAddress(i_user.toStdString(), l_fileLink.Listen());
        ItemPtr(d.GetType("user")->GetItem(i_user.toStdString())).NewItem("is_online");
        if (!QTest::qWaitFor([this] { return mp_transfers->IsFreeToUpload(); }, kPatientWaitMs))
            return ItemPtr();

        l_peer.Link().Write(MakeFrame(QueueUpload, WireWriter().String(l_path).Bytes()));
        WireFrame l_offer;
        if (!QTest::qWaitFor([&] {
                for (const WireFrame& l_frame : Frames(l_peer.Link().Received()))
                    if (l_frame.code == TransferRequest)
                        l_offer = l_frame;
                return l_offer.hasCode;
            }, kPatientWaitMs))
            return ItemPtr();
        WireReader l_reader = l_offer.Reader();
        const bool l_offerRight = l_reader.Int32() == 1;
        const quint32 l_req = l_reader.UInt32();
        if (!l_offerRight || l_reader.String() != l_path || l_reader.Int64() != i_bytes.size())
            return ItemPtr();
        ItemPtr l_upload = d.GetType("transfer_req")->HasItem(l_req).HasItem("upload_entry");
        if (Status(l_upload) != "requesting")
            return ItemPtr();

        l_peer.Link().Write(MakeFrame(TransferResponse, WireWriter().UInt32(l_req).UInt8(1).Bytes()));
        const QByteArray l_first = RawPeer::InitPeer("alice", "F");
        if (!l_fileLink.WaitForAccepted() || !l_fileLink.WaitForReceived(l_first.size() + 4)
            || l_fileLink.Received() != l_first + RawPeer::UInt32(l_req) || Status(l_upload) != "uploading")
            return ItemPtr();
        l_fileLink.Write(WireWriter().Int64(i_offset).Bytes());
        l_fileLink.WaitForReceived(l_first.size() + 4 + i_bytes.size() - i_offset);
        o_received = l_fileLink.Received().mid(l_first.size() + 4);
        l_fileLink.Close();
        (void)QTest::qWaitFor([&] { return Status(l_upload) != "uploading"; }, kPatientWaitMs);
        return l_upload;
    }

    void uploadThroughTheEngine()
    {
        QSignalSpy l_progress(mp_transfers, &TransferQueueManager::UploadProgressed);
        const QByteArray l_bytes = Content(3 * 8192 + 77, 21);
        QByteArray l_received;
        ItemPtr l_upload = UploadThroughTheEngine("bob", "song.mp3", l_bytes, 100, l_received);
        QVERIFY(!l_upload.IsNull());
        QCOMPARE(Status(l_upload), QString("complete"));
        QCOMPARE(l_received, l_bytes.mid(100));
        QCOMPARE(l_progress.size(), 3); // 8,192 + 8,192 + 8,169 from offset 100
        QVERIFY(l_upload.HasItem("upload_thread").IsNull());
        QVERIFY(l_upload.HasItem("read_position").IsNull());
        QCOMPARE(mp_transfers->GetHeapValueCount(), std::size_t(0));
        mp_transfers->RemoveUpload(l_upload);
    }

    // After an upload of more than 1 MiB the server hears the rate of its last
    // progress report; after one of exactly 1 MiB it hears nothing.
    void speedReport()
    {
        ServerDouble l_server;
        l_server.ExportAddress();
        QVERIFY(mp_engine->mp_engine->LogIn(l_server));
        QByteArray l_received;
        ItemPtr l_exact = UploadThroughTheEngine("dan", "exact.bin", Content(1048576, 41), 0, l_received);
        QCOMPARE(Status(l_exact), QString("complete"));
        QCOMPARE(l_received.size(), 1048576);
        ItemPtr l_larger = UploadThroughTheEngine("eve", "larger.bin", Content(1048577, 42), 0, l_received);
        QCOMPARE(Status(l_larger), QString("complete"));
        QVERIFY(l_server.WaitForFrameCount(ServerCode::UploadSpeed, 1));
        const QList<WireFrame> l_reports = l_server.FramesWithCode(ServerCode::UploadSpeed);
        QCOMPARE(l_reports.size(), 1);
        QVERIFY(l_reports[0].Reader().Int32() > 0);
        mp_transfers->RemoveUpload(l_exact);
        mp_transfers->RemoveUpload(l_larger);
        mp_engine->mp_engine->mp_server->Disconnect();
    }

    // Unsharing a user while his upload runs stops it at once, tells him and starts
    // nothing in its place.
    void unshareDuringARunningUpload()
    {
        TransferQueueManager::SetSocketWaitMs(kUnreachedSocketWaitMs);
        const QString l_share = mp_engine->m_folder.path() + "/unshare";
        ShareFile(l_share, "big.bin", Content(32 * 1024 * 1024, 22));
        ShareFile(l_share, "next.bin", Content(10, 23));
        Uploader l_carol(mp_engine->m_port, "carol");
        QVERIFY(l_carol.IsLinked());
        RawPeer l_fileLink;
        PeerScene::SetAddress("carol", l_fileLink.Listen());
        ItemPtr(d.GetType("user")->GetItem("carol")).NewItem("is_online");
        // An upload of an earlier case may still wait for its peer's close on a
        // slow machine; it holds the slot until then.
        QTRY_VERIFY(mp_transfers->IsFreeToUpload());
        mp_transfers->OnQueueUploadRequested("carol", PeerName(l_share, "big.bin").toStdString());
        mp_transfers->OnQueueUploadRequested("carol", PeerName(l_share, "next.bin").toStdString());
        ItemPtr l_upload = *d.GetType("filename_as_requested")->HasItem(PeerName(l_share, "big.bin").toStdString()).GetItems("upload_entry").begin();
        QCOMPARE(Status(l_upload), QString("requesting"));
        mp_transfers->OnFileTransferResponse("carol", l_upload.HasItem("transfer_req").AsUInt(), true, false, 0, "");
        QVERIFY(l_fileLink.WaitForAccepted());
        QTRY_COMPARE(Status(l_upload), QString("uploading"));
        l_fileLink.Socket()->setReadBufferSize(64 * 1024);
        l_fileLink.Write(WireWriter().Int64(0).Bytes());
        QTRY_VERIFY(mp_transfers->GetWritePosition(l_upload) > 0);

        const qsizetype l_before = Describe(l_carol.Link().Received()).size();
        mp_transfers->UnshareUser("carol");
        QCOMPARE(g("upload_entry").size(), std::size_t(0));
        QCOMPARE(d.GetType("upload_thread")->GetItemCount(), std::size_t(0));
        QTRY_COMPARE(Describe(l_carol.Link().Received()).mid(l_before),
                     (QStringList{"50 " + QString::fromUtf8(PeerName(l_share, "big.bin")), "50 " + QString::fromUtf8(PeerName(l_share, "next.bin"))}));
        mp_transfers->ReshareUser("carol");
    }
};

QTEST_GUILESS_MAIN(TestUploadWorker)
#include "tst_uploadworker.moc"
