// Compressed bodies that inflate far beyond what they weigh, from two peers at
// once, against a second real client in a process of its own: its peak resident
// memory stays within the budget for bytes being inflated at once (plus a small
// margin), each such message is dropped with a log line, and both links stay.

#include <QtTest>

#include "support/Deflate.h"
#include "support/EngineNode.h"
#include "support/RawPeer.h"
#include "support/ServerDouble.h"

#include <memory>

namespace
{
    constexpr qulonglong kBudget = 32ull * 1024 * 1024;
    // What the process may grow by besides the budget: the frames themselves, the
    // allocator's own books, and under AddressSanitizer the old array that a
    // growing one is copied from.
    constexpr qulonglong kMargin = 24ull * 1024 * 1024;

    qulonglong Field(const QByteArray& i_line, int i_index)
    {
        return i_line.split(' ').value(i_index).toULongLong();
    }
}

class TestInflateBudget : public QObject
{
    Q_OBJECT

private slots:
    void twoBombsAtOnce()
    {
        ServerDouble l_server;
        // Freed memory goes back at once, so that the peak shows what is held.
        const QByteArray l_asanOptions = qgetenv("ASAN_OPTIONS");
        qputenv("ASAN_OPTIONS", l_asanOptions + (l_asanOptions.isEmpty() ? "" : ":") + "quarantine_size_mb=0");
        EngineNode l_bob("bob");
        const bool l_started = l_bob.Start(l_server.Address());
        qputenv("ASAN_OPTIONS", l_asanOptions);
        QVERIFY(l_started);

        l_bob.Command("inflate-budget " + QByteArray::number(kBudget));
        QVERIFY(l_bob.WaitForLine("inflate-budget " + QByteArray::number(kBudget)));

        std::unique_ptr<RawPeer> l_peers[2] = {std::make_unique<RawPeer>(), std::make_unique<RawPeer>()};
        const QByteArray l_users[2] = {"carol", "dave"};
        for (int l_index = 0; l_index < 2; ++l_index)
        {
            QVERIFY(l_peers[l_index]->Connect(l_bob.Port()));
            l_peers[l_index]->Write(RawPeer::InitPeer(l_users[l_index], "P"));
            QVERIFY(l_bob.WaitForLine("log 1 Accepted messaging connection to user " + l_users[l_index]));
            // Bob browses each of them, so their lists are answers he waits for.
            l_bob.Command("get-shares " + l_users[l_index]);
            QVERIFY(l_peers[l_index]->WaitForReceived(8));
        }

        // Each inflates to four times the budget from about 128 kB.
        const QByteArray l_bomb = RawPeer::Frame(RawPeer::UInt32(5) + DeflateZeros(4 * kBudget));
        QVERIFY(l_bomb.size() < 1024 * 1024);

        l_bob.Command("memory-reset");
        QVERIFY(l_bob.WaitForLine("memory-reset"));
        const qsizetype l_from = l_bob.Lines().size();
        l_bob.Command("memory");
        const QByteArray l_before = l_bob.WaitForPrefix("memory ", l_from);
        QVERIFY(!l_before.isEmpty());

        l_peers[0]->Write(l_bomb);
        l_peers[1]->Write(l_bomb);
        for (const QByteArray& l_user : l_users)
            QVERIFY(l_bob.WaitForLine("log 1 Compressed message from user " + l_user + " needs more than the "
                                      + QByteArray::number(kBudget) + " bytes allowed for inflating at once, dropping it"));

        const qsizetype l_next = l_bob.Lines().size();
        l_bob.Command("memory");
        const QByteArray l_after = l_bob.WaitForPrefix("memory ", l_next);
        QVERIFY(!l_after.isEmpty());
        const qulonglong l_base = Field(l_before, 1);
        const qulonglong l_peak = Field(l_after, 2);
        qInfo("peak %llu kB, %llu kB before the bombs", l_peak, l_base);
        QVERIFY2(l_peak <= l_base + (kBudget + kMargin) / 1024,
                 qPrintable(QString("peak %1 kB, %2 kB before the bombs").arg(l_peak).arg(l_base)));

        // The links stay: only the messages were dropped.
        QTest::qWait(50);
        for (auto& lp_peer : l_peers)
            QVERIFY(lp_peer->IsConnected());
        for (auto& lp_peer : l_peers)
            lp_peer->Close();
        QCOMPARE(l_bob.Quit(), 0);
    }
};

QTEST_MAIN(TestInflateBudget)
#include "tst_inflatebudget.moc"
