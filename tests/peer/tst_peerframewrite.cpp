// Writing a frame when its bytes cannot be put together: nothing at all goes out
// and the caller hears of the failure, so the peer's reader stays in step. The
// process runs with allocations above one mebibyte refused (AddressSanitizer's
// allocation limit), which is how the frame builder runs out of memory on demand.

#include <QtTest>

#include "support/Patience.h"
#include "support/PeerScene.h"
#include "support/RawPeer.h"
#include "support/StreamText.h"

#include <cstring>
#include <memory>

#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options()
{
    return "allocator_may_return_null=1:max_allocation_size_mb=1";
}
#endif

using namespace StreamText;

class TestPeerFrameWrite : public QObject
{
    Q_OBJECT

private slots:
    void frameThatCannotBeBuilt()
    {
#if !defined(__SANITIZE_ADDRESS__)
        QSKIP("needs AddressSanitizer's allocation limit");
#endif
        QTemporaryDir l_logDir;
        SetLogFolder(l_logDir.path() + "/absent");
        auto lp_engine = std::make_unique<PeerScene::Engine>();
        const quint16 l_port = lp_engine->Start("alice");
        QVERIFY(l_port != 0);
        PeerMessenger& l_messenger = *lp_engine->mp_messenger;
        auto lp_bob = RawPeer::Link(l_port, "bob", [] { return d.GetType("peer_socket")->GetItemCount() == 1; });
        QVERIFY(lp_bob);
        QTcpSocket* lp_socket = l_messenger.FindSocket(ItemPtr(*d.GetType("peer_socket")->GetItems().begin()));
        QVERIFY(lp_socket != nullptr);

        // A body of exactly the largest block this process may have: its frame,
        // four bytes longer, cannot be built.
        constexpr long l_size = 1024 * 1024;
        MemStream l_large;
        QVERIFY(l_large.ReserveBuffer(l_size));
        std::memset(l_large.GetBuffer(), 'x', l_size);
        l_large.AdvanceWriteIndex(l_size);

        PeerScene::LogRecorder l_log;
        QVERIFY(!l_messenger.SendMessage(lp_socket, l_large));
        QCOMPARE(l_log.m_lines, QStringList{"1 Could not build a frame of 1048576 bytes, message not sent"});

        // Queued for the user, the same: lost, and nothing of it on the link.
        l_messenger.SendMessage(std::string("bob"), l_large);

        MemStream l_small;
        l_small.Write(43u);
        l_small.Write(std::string("a.mp3"));
        QVERIFY(l_messenger.SendMessage(lp_socket, l_small));
        const QByteArray l_expected = U32(13) + U32(43) + Str("a.mp3");
        QVERIFY(lp_bob->WaitForReceived(l_expected.size()));
        QTest::qWait(50);
        QCOMPARE(lp_bob->Received().toHex(), l_expected.toHex());

        lp_bob->Close();
        QVERIFY(QTest::qWaitFor([] { return d.GetType("peer_socket")->GetItemCount() == 0; }, kPatientWaitMs));
        lp_engine.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

QTEST_MAIN(TestPeerFrameWrite)
#include "tst_peerframewrite.moc"
