// engine_node processes with their real transfer engines move files between them
// over loopback, through the server double: a plain download, one whose file link
// has to go through the server, one that survives the uploader's crash, and a
// folder download whose downloader ends while an offer waits on it.

#include <QtTest>

#include "support/EngineNode.h"
#include "support/Patience.h"
#include "support/PeerScene.h"
#include "support/ServerDouble.h"
#include "support/TransferScene.h"

#include <memory>

using namespace TransferScene;

class TestTransferNodes : public QObject
{
    Q_OBJECT

private:
    // How long an upload waits for its downloader where a test ends the wait itself.
    static constexpr qint64 PHASE_TIME_OUT_MS = kPatientWaitMs;

    std::unique_ptr<ServerDouble> mp_server;
    QTemporaryDir m_folder;

    // Starts a node and, unless told not to, logs it in; a folder given is shared
    // before the login, so that the node knows its files before anyone can ask for
    // them. i_arguments follow "transfers".
    std::unique_ptr<EngineNode> StartNode(const QByteArray& i_user, const QString& i_share = QString(),
                                          const QStringList& i_arguments = {}, bool i_logIn = true)
    {
        auto lp_node = std::make_unique<EngineNode>(i_user);
        if (!lp_node->Start(mp_server->Address(), kPatientWaitMs, QStringList{"transfers"} + i_arguments))
            return nullptr;
        if (!i_share.isEmpty())
        {
            const qsizetype l_from = lp_node->Lines().size();
            lp_node->Command("share-folder " + i_share.toUtf8());
            if (lp_node->WaitForPrefix("shared ", l_from).isEmpty())
                return nullptr;
        }
        if (i_logIn && !LogIn(*lp_node))
            return nullptr;
        return lp_node;
    }

    static qint64 Position(EngineNode& io_node, const QByteArray& i_prefix)
    {
        return io_node.TransferLine(i_prefix).split(' ').value(5).toLongLong();
    }

    // alice downloads i_name, which bob shares in i_sub; true when it completes
    // holding bob's bytes.
    bool DownloadFromBob(EngineNode& io_alice, EngineNode& io_bob, const QString& i_sub, const QByteArray& i_name,
                         const QByteArray& i_bytes)
    {
        const QString l_folder = m_folder.path() + "/" + i_sub;
        return !ShareOn(io_bob, l_folder, i_name, i_bytes).isEmpty() && DownloadWhole(io_alice, "bob", l_folder, i_name, i_bytes);
    }

private slots:
    void init()
    {
        mp_server = std::make_unique<ServerDouble>();
        mp_server->SetBehaviours(ServerDouble::AllBehaviours);
    }

    void cleanup() { mp_server.reset(); }

    void fullDownload()
    {
        std::unique_ptr<EngineNode> lp_bob = StartNode("bob");
        std::unique_ptr<EngineNode> lp_alice = StartNode("alice");
        QVERIFY(lp_bob && lp_alice);
        QVERIFY(DownloadFromBob(*lp_alice, *lp_bob, "full", "song.mp3", Content(300000, 31)));
        QVERIFY(lp_bob->TransferLine("transfer upload alice").endsWith(" complete"));
        QCOMPARE(lp_alice->Quit(), 0);
        QCOMPARE(lp_bob->Quit(), 0);
    }

    // bob cannot reach alice directly: the file link goes through the server.
    void relayedFileLink()
    {
        mp_server->SetUserAddress("alice", 0x7F000001, PeerScene::ClosedPort());
        std::unique_ptr<EngineNode> lp_bob = StartNode("bob");
        std::unique_ptr<EngineNode> lp_alice = StartNode("alice");
        QVERIFY(lp_bob && lp_alice);
        QVERIFY(DownloadFromBob(*lp_alice, *lp_bob, "relayed", "tune.mp3", Content(50000, 32)));
        bool l_relayed = false;
        for (const WireFrame& l_frame : mp_server->FramesWithCode(ServerCode::IndirectConnectionRequest))
        {
            WireReader l_reader = l_frame.Reader();
            l_reader.UInt32();
            if (l_reader.String() == "alice" && l_reader.String() == "F")
                l_relayed = true;
        }
        QVERIFY(l_relayed);
        QCOMPARE(lp_alice->Quit(), 0);
        QCOMPARE(lp_bob->Quit(), 0);
    }

    // The uploader dies mid-file. When it is back, the server tells alice, she asks
    // again and the download resumes from her partial file.
    void uploaderKilledAndRestarted()
    {
        std::unique_ptr<EngineNode> lp_bob = StartNode("bob");
        std::unique_ptr<EngineNode> lp_alice = StartNode("alice");
        QVERIFY(lp_bob && lp_alice);
        const QByteArray l_bytes = Content(6 * 1024 * 1024, 33);
        const QString l_share = m_folder.path() + "/crash";
        const QByteArray l_folder = ShareOn(*lp_bob, l_share, "long.mp3", l_bytes);
        QVERIFY(!l_folder.isEmpty());
        lp_bob->Command("limit 1000");
        lp_alice->Command("download bob long.mp3 " + l_folder + " " + QByteArray::number(l_bytes.size()) + " 0");
        const QByteArray l_prefix = "transfer download bob " + l_folder + "\\long.mp3";
        QVERIFY(QTest::qWaitFor([&] { return Position(*lp_alice, l_prefix) > 1024 * 1024; }, kPatientWaitMs));

        lp_bob->Kill();
        QVERIFY2(WaitForStatus(*lp_alice, l_prefix, "aborted"), lp_alice->TransferLine(l_prefix).constData());
        const qint64 l_partial = QFileInfo(Downloads(*lp_alice) + "/downloading/crash/long.mp3").size();
        QVERIFY(l_partial > 1024 * 1024);
        QVERIFY(l_partial < l_bytes.size());

        lp_bob = StartNode("bob", l_share);
        QVERIFY(lp_bob);
        QVERIFY2(WaitForStatus(*lp_alice, l_prefix, "complete"), lp_alice->TransferLine(l_prefix).constData());
        QCOMPARE(Md5(ReadFile(Downloads(*lp_alice) + "/complete/crash/long.mp3")), Md5(l_bytes));
        // The second upload sent only what alice lacked.
        QVERIFY(!lp_alice->LinesAfter("arealog").filter("Downloading").isEmpty());
        QCOMPARE(lp_alice->Quit(), 0);
        QCOMPARE(lp_bob->Quit(), 0);
    }

    // A newcomer downloads a folder of three files from alice, who has one upload
    // slot; bob's own download from her waits behind them. The newcomer's process
    // ends while alice's offer of the first file waits on it: before its acceptance
    // leaves (alice's entry stays "requesting"), or after it, with the file link
    // unable to open (alice's entry stays "connecting"). alice's timers run; once
    // her clock is put past the phase time-out, her entry times out and her slot
    // goes to bob; the newcomer, started again on the same data file, asks again
    // and gets the rest of the folder.
    void downloaderEndsWhileAnOfferWaits_data()
    {
        QTest::addColumn<QByteArray>("phase");
        QTest::newRow("ends on its Accepted line") << QByteArray("requesting");
        QTest::newRow("ends before the file link opens") << QByteArray("connecting");
    }

    void downloaderEndsWhileAnOfferWaits()
    {
        QFETCH(QByteArray, phase);
        // The client's half-minute check, ticking faster. alice's wait for a
        // downloader lies far above what an offer answered at once takes, however
        // busy the machine: only the offer that the test puts past it by moving her
        // clock times out.
        const QStringList l_timers = {"timers=500"};
        const QStringList l_alicesTimers = l_timers + QStringList{"phase-time-out=" + QString::number(PHASE_TIME_OUT_MS)};
        const QString l_share = m_folder.path() + "/alice-" + phase;
        const QList<QByteArray> l_names = {"one.mp3", "two.mp3", "three.mp3"};
        QList<QByteArray> l_contents;
        for (const QByteArray& l_name : l_names)
        {
            l_contents << Content(200000, 40 + quint32(l_contents.size()));
            QVERIFY(WriteFile(l_share + "/album/" + QString::fromUtf8(l_name), l_contents.last()));
        }
        const QByteArray l_bobs = Content(150000, 49);
        QVERIFY(WriteFile(l_share + "/single/bobs.mp3", l_bobs));
        const QByteArray l_album = PeerFolder(l_share + "/album");
        const QByteArray l_single = PeerFolder(l_share + "/single");

        std::unique_ptr<EngineNode> lp_alice = StartNode("alice", l_share, l_alicesTimers);
        std::unique_ptr<EngineNode> lp_bob = StartNode("bob", QString(), l_timers);
        QVERIFY(lp_alice && lp_bob);

        // The newcomer queues the folder and saves it before it logs in, so the
        // offer cannot come before the data file holds the whole queue.
        const QStringList l_newcomerArguments = l_timers + QStringList{"data=" + m_folder.path() + "/newcomer-" + phase};
        std::unique_ptr<EngineNode> lp_newcomer = StartNode("newcomer", QString(), l_newcomerArguments, false);
        QVERIFY(lp_newcomer);
        for (int l_file = 0; l_file < l_names.size(); ++l_file)
            lp_newcomer->Command("download alice " + l_names[l_file] + " " + l_album + " "
                                 + QByteArray::number(l_contents[l_file].size()) + " 0");
        lp_newcomer->Command("save");
        QVERIFY(lp_newcomer->WaitForLine("saved 1"));
        if (phase == "requesting")
            lp_newcomer->Command("end-on arealog Transfer Queue|2 Accepted");
        else
        {
            // Nobody can reach the newcomer: its address is a closed port, and the
            // server passes on no request to connect to it (refused at once, so
            // that alice's attempt ends) or from it (its own messaging link to alice
            // opens directly). alice's file link never opens.
            mp_server->SetUserAddress("newcomer", 0x7F000001, PeerScene::ClosedPort());
            mp_server->SetHandler(ServerCode::IndirectConnectionRequest, [this](const WireFrame& i_frame) {
                WireReader l_reader = i_frame.Reader();
                const quint32 l_token = l_reader.UInt32();
                if (mp_server->Session(i_frame.session)->user == "newcomer")
                    return;
                if (l_reader.String() == "newcomer")
                    mp_server->Send(i_frame.session, ServerCode::CantConnectToPeer, WireWriter().UInt32(l_token).Bytes());
                else
                    mp_server->RelayConnectionRequest(i_frame);
            });
        }
        QVERIFY(LogIn(*lp_newcomer));

        const QByteArray l_first = "transfer upload newcomer " + l_album + "\\" + l_names[0];
        if (phase == "requesting")
            QVERIFY(lp_newcomer->WaitForEnd());
        else
        {
            QVERIFY2(WaitForStatus(*lp_alice, l_first, "connecting"), lp_alice->TransferLine(l_first).constData());
            lp_newcomer->Kill();
            mp_server->ClearHandler(ServerCode::IndirectConnectionRequest);
        }
        QVERIFY(lp_newcomer->WaitForLine("arealog Transfer Queue|2 Accepted"));

        // Queued behind the folder: alice knows all three of its files first.
        QVERIFY(QTest::qWaitFor([&] { return lp_alice->TransferLines("transfer upload newcomer ").size() == 3; }, kPatientWaitMs));
        lp_bob->Command("download alice bobs.mp3 " + l_single + " " + QByteArray::number(l_bobs.size()) + " 0");
        QVERIFY(QTest::qWaitFor([&] { return lp_alice->TransferLines("transfer upload bob ").size() == 1; }, kPatientWaitMs));
        QVERIFY2(lp_alice->TransferLine(l_first).endsWith(" " + phase), lp_alice->TransferLine(l_first).constData());
        // Every stamp of the offer that waits lies before this; every stamp of an
        // offer to come lies on the moved clock.
        lp_alice->Command("clock-ahead " + QByteArray::number(PHASE_TIME_OUT_MS));
        QVERIFY(lp_alice->WaitForLine("clock-ahead " + QByteArray::number(PHASE_TIME_OUT_MS)));

        QVERIFY2(lp_alice->WaitForLine("arealog Transfer Queue|1 Upload of one.mp3 to newcomer timed out in " + phase
                                       + " phase, aborting"),
                 lp_alice->TransferLine(l_first).constData());
        const QByteArray l_bobsPrefix = "transfer download alice " + l_single + "\\bobs.mp3";
        QVERIFY2(WaitForStatus(*lp_bob, l_bobsPrefix, "complete"), lp_bob->TransferLine(l_bobsPrefix).constData());
        QCOMPARE(Md5(ReadFile(Downloads(*lp_bob) + "/complete/single/bobs.mp3")), Md5(l_bobs));

        // Started again on its data file, the newcomer asks for its queue by itself.
        lp_newcomer = StartNode("newcomer", QString(), l_newcomerArguments);
        QVERIFY(lp_newcomer);
        for (int l_file = 0; l_file < l_names.size(); ++l_file)
        {
            const QByteArray l_prefix = "transfer download alice " + l_album + "\\" + l_names[l_file];
            QVERIFY2(WaitForStatus(*lp_newcomer, l_prefix, "complete"), lp_newcomer->TransferLine(l_prefix).constData());
            QCOMPARE(Md5(ReadFile(Downloads(*lp_newcomer) + "/complete/album/" + QString::fromUtf8(l_names[l_file]))),
                     Md5(l_contents[l_file]));
        }
        // The offers that were answered never timed out, however long they took.
        QCOMPARE(lp_alice->LinesAfter("arealog").filter("timed out in").size(), 1);
        QCOMPARE(lp_newcomer->Quit(), 0);
        QCOMPARE(lp_bob->Quit(), 0);
        QCOMPARE(lp_alice->Quit(), 0);
    }
};

QTEST_GUILESS_MAIN(TestTransferNodes)
#include "tst_transfernodes.moc"
