// Two engine_node processes with their real transfer engines move a file between
// them over loopback, through the server double: a plain download, one whose file
// link has to go through the server, and one that survives the uploader's crash.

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
    std::unique_ptr<ServerDouble> mp_server;
    QTemporaryDir m_folder;

    // Starts a node and logs it in; a folder given is shared before the login, so
    // that the node knows its files before anyone can ask for them.
    std::unique_ptr<EngineNode> StartNode(const QByteArray& i_user, const QString& i_share = QString())
    {
        auto lp_node = std::make_unique<EngineNode>(i_user);
        if (!lp_node->Start(mp_server->Address(), 20000, {"transfers"}))
            return nullptr;
        if (!i_share.isEmpty())
        {
            const qsizetype l_from = lp_node->Lines().size();
            lp_node->Command("share-folder " + i_share.toUtf8());
            if (lp_node->WaitForPrefix("shared ", l_from).isEmpty())
                return nullptr;
        }
        lp_node->Command("login");
        if (!lp_node->WaitForLine("logged-in"))
            return nullptr;
        return lp_node;
    }

    static QString Downloads(EngineNode& i_node)
    {
        return QString::fromUtf8(i_node.WaitForPrefix("downloads ").mid(10));
    }

    static QByteArray TransferLine(EngineNode& io_node, const QByteArray& i_prefix)
    {
        return io_node.TransferLine(i_prefix);
    }

    static bool WaitForDownload(EngineNode& io_node, const QByteArray& i_prefix, const QByteArray& i_status, int i_timeoutMs = kPatientWaitMs)
    {
        return QTest::qWaitFor([&] { return TransferLine(io_node, i_prefix).split(' ').value(4) == i_status; }, i_timeoutMs);
    }

    static qint64 Position(EngineNode& io_node, const QByteArray& i_prefix)
    {
        return TransferLine(io_node, i_prefix).split(' ').value(5).toLongLong();
    }

    // Shares a folder with one file on the node; returns the folder as a peer names it.
    QByteArray ShareOn(EngineNode& io_node, const QString& i_folder, const QByteArray& i_name, const QByteArray& i_bytes)
    {
        WriteFile(i_folder + "/" + QString::fromUtf8(i_name), i_bytes);
        const qsizetype l_from = io_node.Lines().size();
        io_node.Command("share-folder " + i_folder.toUtf8());
        io_node.WaitForPrefix("shared ", l_from);
        QByteArray l_peerFolder = i_folder.toUtf8();
        return l_peerFolder.replace('/', '\\');
    }

    // alice downloads i_name, which bob shares in i_sub; true when it completes
    // holding bob's bytes.
    bool DownloadFromBob(EngineNode& io_alice, EngineNode& io_bob, const QString& i_sub, const QByteArray& i_name,
                         const QByteArray& i_bytes)
    {
        const QByteArray l_folder = ShareOn(io_bob, m_folder.path() + "/" + i_sub, i_name, i_bytes);
        io_alice.Command("download bob " + i_name + " " + l_folder + " " + QByteArray::number(i_bytes.size()) + " 0");
        const QByteArray l_prefix = "transfer download bob " + l_folder + "\\" + i_name;
        if (!WaitForDownload(io_alice, l_prefix, "complete"))
        {
            qWarning("%s", TransferLine(io_alice, l_prefix).constData());
            return false;
        }
        return Md5(ReadFile(Downloads(io_alice) + "/complete/" + i_sub + "/" + QString::fromUtf8(i_name))) == Md5(i_bytes);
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
        QVERIFY(TransferLine(*lp_bob, "transfer upload alice").endsWith(" complete"));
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
        lp_bob->Command("limit 1000");
        lp_alice->Command("download bob long.mp3 " + l_folder + " " + QByteArray::number(l_bytes.size()) + " 0");
        const QByteArray l_prefix = "transfer download bob " + l_folder + "\\long.mp3";
        QVERIFY(QTest::qWaitFor([&] { return Position(*lp_alice, l_prefix) > 1024 * 1024; }, kPatientWaitMs));

        lp_bob->Kill();
        QVERIFY2(WaitForDownload(*lp_alice, l_prefix, "aborted"), TransferLine(*lp_alice, l_prefix).constData());
        const qint64 l_partial = QFileInfo(Downloads(*lp_alice) + "/downloading/crash/long.mp3").size();
        QVERIFY(l_partial > 1024 * 1024);
        QVERIFY(l_partial < l_bytes.size());

        lp_bob = StartNode("bob", l_share);
        QVERIFY(lp_bob);
        QVERIFY2(WaitForDownload(*lp_alice, l_prefix, "complete"), TransferLine(*lp_alice, l_prefix).constData());
        QCOMPARE(Md5(ReadFile(Downloads(*lp_alice) + "/complete/crash/long.mp3")), Md5(l_bytes));
        // The second upload sent only what alice lacked.
        QVERIFY(!lp_alice->LinesAfter("arealog").filter("Downloading").isEmpty());
        QCOMPARE(lp_alice->Quit(), 0);
        QCOMPARE(lp_bob->Quit(), 0);
    }
};

QTEST_GUILESS_MAIN(TestTransferNodes)
#include "tst_transfernodes.moc"
