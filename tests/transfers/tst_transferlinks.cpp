// The transfer engine next to a running peer messenger: it takes the file links
// that peers open to us, and its request counter numbers the uploads we offer.

#include <QtTest>

#include "support/PeerScene.h"
#include "support/RawPeer.h"

#include "transfers/TransferQueueManager.h"

#include <memory>

class TestTransferLinks : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<PeerScene::Engine> mp_engine;
    std::unique_ptr<TransferQueueManager> mp_transfers;
    QTemporaryDir m_logDir;
    quint16 m_port = 0;

private slots:
    void initTestCase()
    {
        SetLogFolder(m_logDir.path() + "/absent");
        mp_engine = std::make_unique<PeerScene::Engine>();
        // Built before the data file is loaded, as the main window does.
        mp_transfers = std::make_unique<TransferQueueManager>();
        m_port = mp_engine->Start("alice");
        QVERIFY(m_port != 0);
    }

    void cleanupTestCase()
    {
        mp_transfers.reset();
        mp_engine.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // A file link that no transfer waits for is logged and closed; the peer sees
    // the link go and the messenger keeps nothing of it.
    void fileLinkTakenOver()
    {
        PeerScene::LogRecorder l_log("Transfer Queue");
        RawPeer l_peer;
        QVERIFY(l_peer.Connect(m_port));
        l_peer.Write(RawPeer::InitPeer("carol", "F") + RawPeer::UInt32(42) + "file bytes");
        QVERIFY(l_peer.WaitForDisconnected());
        QCOMPARE(l_log.m_lines, (QStringList{"1 File connection created by user carol for req 42", "2 Download not found, aborting"}));
        QCOMPARE(d.GetType("uninitialized_socket")->GetItemCount(), std::size_t(0));
        QCOMPARE(d.GetType("peer_socket")->GetItemCount(), std::size_t(0));
    }

    // With nothing stored, the first upload offered carries 1 and the next 2.
    void requestCounterFromAFreshStart()
    {
        QCOMPARE(GetSetting("transfer_req_counter"), std::string("1"));
        QCOMPARE(mp_engine->mp_messenger->RequestUpload("bob", "a.mp3", 5), 1u);
        QCOMPARE(GetSetting("transfer_req_counter"), std::string("2"));
        QCOMPARE(mp_engine->mp_messenger->RequestUpload("bob", "b.mp3", 6), 2u);
        QCOMPARE(GetSetting("transfer_req_counter"), std::string("3"));
        d.GetType("unsent_message")->GetItems().Remove();
        d.GetType("connect_to_peer_request")->GetItems().Remove();
        d.GetType("indirect_connect_to_peer_request")->GetItems().Remove();
    }
};

QTEST_GUILESS_MAIN(TestTransferLinks)
#include "tst_transferlinks.moc"
