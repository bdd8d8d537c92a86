// The orderly shutdown of the whole client: the data file is written, the server
// connection ends first, and nothing is touched after it is gone.

#include "support/ClientNode.h"
#include "support/RawPeer.h"
#include "support/ScriptedUser.h"
#include "support/ServerDouble.h"
#include "support/TransferScene.h"
#include "support/Wire.h"

#include <QDirIterator>

#include <QDateTime>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

namespace
{
    QString DataFile(const QTemporaryDir& i_profile)
    {
        return i_profile.path() + "/data/quillfen-client/quillfen-client.dat";
    }
}

class TestShutdown : public QObject
{
    Q_OBJECT

private:
    // The one partial or finished file of that name below i_folder, or empty.
    static QString FindFile(const QString& i_folder, const QString& i_name)
    {
        QDirIterator l_files(i_folder, {i_name}, QDir::Files, QDirIterator::Subdirectories);
        return l_files.hasNext() ? l_files.next() : QString();
    }

    // Plays the uploader "bob" for one run of the client: takes the client's queue
    // request on a messaging link, offers the file, opens the file link, reads the
    // client's resume offset and sends i_count bytes from there. Returns the
    // offset, or -1.
    static qint64 ServeOnce(RawPeer& io_link, quint16 i_clientPort, const QByteArray& i_path,
                            const QByteArray& i_content, qint64 i_count, std::unique_ptr<RawPeer>& o_file)
    {
        using namespace TransferScene;
        if (!io_link.WaitForAccepted())
            return -1;
        const bool l_queued = QTest::qWaitFor(
            [&] {
                // The first frame is the link's introduction, not a coded message.
                const QList<WireFrame> l_frames = Frames(io_link.Received());
                for (qsizetype l_index = 1; l_index < l_frames.size(); ++l_index)
                    if (l_frames[l_index].code == QueueUpload && l_frames[l_index].Reader().String() == i_path)
                        return true;
                return false;
            }, kPatientWaitMs);
        if (!l_queued)
            return -1;
        static quint32 s_request = 700;
        const quint32 l_request = ++s_request;
        io_link.Write(MakeFrame(TransferRequest, WireWriter().Int32(1).UInt32(l_request).String(i_path).Int64(i_content.size()).Bytes()));
        if (!QTest::qWaitFor([&] { return Describe(io_link.Received()).contains(QString("41 %1 1").arg(l_request)); }, kPatientWaitMs))
            return -1;
        o_file = std::make_unique<RawPeer>();
        if (!o_file->Connect(i_clientPort))
            return -1;
        o_file->Write(RawPeer::InitPeer("bob", "F") + RawPeer::UInt32(l_request));
        qint64 l_offset = -1;
        if (!Uploader::ReadOffset(*o_file, l_offset))
            return -1;
        o_file->Write(i_content.mid(l_offset, i_count));
        return l_offset;
    }

private slots:
    // Offline: the file is written and the server never hears of us.
    void offline()
    {
        QTemporaryDir l_profile;
        ServerDouble l_server;
        ClientNode l_client(l_profile.path());
        QVERIFY(l_client.StartOffline(l_server.Address(), ClientNode::Seed({"listening_port=40111"})));
        const QDateTime l_seeded = QFileInfo(DataFile(l_profile)).lastModified();
        QCOMPARE(l_client.Quit(), 0);
        QVERIFY(QFileInfo(DataFile(l_profile)).lastModified() >= l_seeded);
        QCOMPARE(l_server.SessionCount(), 0);

        // What was saved comes back.
        QVERIFY(l_client.StartOffline(l_server.Address()));
        QCOMPARE(l_client.Text("listeningPortEdit"), QString("40111"));
        QCOMPARE(l_client.Setting("minimize_to_tray"), QString("yes"));
        QCOMPARE(l_client.Quit(), 0);
    }

    // Logged in: the client ends the connection before it saves. It is held just
    // before the data file is written, so the order shows however long the save or
    // the double's look at the close takes.
    void loggedIn()
    {
        QTemporaryDir l_profile;
        ServerDouble l_server;
        ClientNode l_client(l_profile.path());
        QVERIFY(l_client.Start(l_server.Address(), ClientNode::Seed({"username=alice", "password=secret"})));
        QTRY_COMPARE(l_client.Connection(), 2);
        const int l_session = l_server.WaitForUser("alice");
        QVERIFY(l_session != 0);
        // Held just before the data file is written: the server must have seen the
        // session end by then, and the file must not have been written yet.
        const QDateTime l_seeded = QFileInfo(DataFile(l_profile)).lastModified();
        QCOMPARE(l_client.Ask("hold save", "holding"), QString(""));
        l_client.Command("quit");
        QVERIFY(l_client.WaitForLines("held save", 1));
        QVERIFY2(l_server.WaitForSessionClosed(l_session), "the session was still open when the data file was to be written");
        QCOMPARE(QFileInfo(DataFile(l_profile)).lastModified(), l_seeded);
        l_client.Command("go on");
        QCOMPARE(l_client.WaitForExit(), 0);
        QVERIFY(QFileInfo(DataFile(l_profile)).lastModified() > l_seeded);
        QCOMPARE(l_server.SessionCount(), 1);
    }

    // The focus in a child widget while the views are torn down after the managers:
    // the focus changes must reach nothing that is gone (a sanitizer report makes
    // the exit code non-zero).
    void focusInChildWidget_data()
    {
        QTest::addColumn<QString>("widget");
        QTest::newRow("Login page") << "MainWindow/usernameEdit";
        QTest::newRow("room list") << "roomList";
        QTest::newRow("diagnostics") << "diagnosticsForm";
    }

    void focusInChildWidget()
    {
        QFETCH(QString, widget);
        QTemporaryDir l_profile;
        ServerDouble l_server;
        ClientNode l_client(l_profile.path());
        QVERIFY(l_client.Start(l_server.Address(), ClientNode::Seed({"username=alice", "password=secret"})));
        QTRY_COMPARE(l_client.Connection(), 2);
        QCOMPARE(l_client.Ask("focus " + widget, "focused"), QString(""));
        QCOMPARE(l_client.Quit(), 0);
    }

    // Asked to end by the session (SIGTERM, as at log-out), the client shuts down as
    // after a close and keeps what changed, also where no window can be closed: the
    // window hidden in the tray, or the login-failure box open. A second signal
    // (a session that insists, a user who presses Ctrl+C again while the shutdown
    // waits) changes nothing: the shutdown goes on to its end, writes the data file
    // and exits with 0. The client is held at a point of its run until the second
    // signal has been sent, so that it is taken there however fast or slow the
    // machine is: between the end of its loop and the shutdown, or inside the
    // shutdown, before the data file is written or before the transfer workers are
    // stopped and waited for.
    void sessionEnd_data()
    {
        QTest::addColumn<bool>("hiddenInTray");
        QTest::addColumn<bool>("loginRefused");
        QTest::addColumn<int>("signal");
        QTest::addColumn<QString>("holdAt");
        QTest::newRow("window shown, SIGTERM") << false << false << SIGTERM << "loop";
        QTest::newRow("hidden in the tray, SIGTERM") << true << false << SIGTERM << "loop";
        QTest::newRow("hidden in the tray, SIGINT") << true << false << SIGINT << "loop";
        QTest::newRow("login-failure box, SIGTERM") << false << true << SIGTERM << "loop";
        // Inside the shutdown the loop has ended whatever the window showed: each
        // signal once at each step.
        QTest::newRow("window shown, SIGTERM while saving") << false << false << SIGTERM << "save";
        QTest::newRow("hidden in the tray, SIGINT while saving") << true << false << SIGINT << "save";
        QTest::newRow("window shown, SIGINT while transfers stop") << false << false << SIGINT << "transfers";
        QTest::newRow("hidden in the tray, SIGTERM while transfers stop") << true << false << SIGTERM << "transfers";
    }

    void sessionEnd()
    {
        QFETCH(bool, hiddenInTray);
        QFETCH(bool, loginRefused);
        QFETCH(int, signal);
        QFETCH(QString, holdAt);
        QTemporaryDir l_profile;
        ServerDouble l_server;
        if (loginRefused)
            l_server.SetLoginMode(ServerDouble::LoginMode::Refuse);
        ClientNode l_client(l_profile.path());
        QVERIFY(l_client.Start(l_server.Address(),
                               ClientNode::Seed({"username=alice", "password=secret"}) + QStringList{"--tray", "yes"}));
        if (loginRefused)
            QVERIFY(l_client.WaitForModal("QMessageBox"));
        else
            QTRY_COMPARE(l_client.Connection(), 2);

        // The change: "Expand new shares" off (it starts on).
        QCOMPARE(l_client.Ask("click autoExpandSharesCheckBox", "clicked"), QString(""));
        QCOMPARE(l_client.Setting("expand_new_shares"), QString("no"));
        if (hiddenInTray)
        {
            QCOMPARE(l_client.Ask("tray", "tray "), QString("visible=1"));
            QCOMPARE(l_client.Ask("minimize", "minimized"), QString(""));
            QTRY_VERIFY(l_client.HasState("MainWindow", "visible=0"));
        }

        QCOMPARE(l_client.Ask("hold " + holdAt, "holding"), QString(""));
        ::kill(pid_t(l_client.ProcessId()), signal);
        QVERIFY(l_client.WaitForLines("bye", 1));
        QVERIFY(l_client.WaitForLines("held " + holdAt.toUtf8(), 1));
        QVERIFY(l_client.IsRunning());
        ::kill(pid_t(l_client.ProcessId()), signal);
        l_client.Command("go on");
        QVERIFY2(l_client.WaitForLines("going", 1),
                 qPrintable("the client did not go on after the second signal; its last line: "
                            + QString::fromUtf8(l_client.Lines().value(l_client.Lines().size() - 1))));
        QCOMPARE(l_client.WaitForExit(), 0);

        // What changed comes back.
        l_server.SetLoginMode(ServerDouble::LoginMode::Accept);
        QVERIFY(l_client.Start(l_server.Address()));
        QCOMPARE(l_client.Setting("expand_new_shares"), QString("no"));
        QCOMPARE(l_client.Quit(), 0);
    }

    // Closing the window during a download keeps the partial file and the entry;
    // the next start queues the download again and resumes from the partial file.
    void downloadResumes()
    {
        QTemporaryDir l_profile;
        ServerDouble l_server;
        l_server.SetBehaviours(ServerDouble::AddressLookup | ServerDouble::UserStatusReplies);
        ScriptedUser l_bob("bob");
        QVERIFY(l_bob.ConnectAndLogIn(l_server.Port()));
        const QByteArray l_content = TransferScene::Content(300000);
        const QByteArray l_path = "Music\\Album\\song.ogg";
        const QString l_downloads = l_profile.path() + "/downloads";
        quint16 l_clientPort;
        {
            QTcpServer l_probe;
            QVERIFY(l_probe.listen(QHostAddress::LocalHost, 0));
            l_clientPort = l_probe.serverPort();
        }
        ClientNode l_client(l_profile.path());

        RawPeer l_firstLink;
        l_server.SetUserAddress("bob", 0x7F000001, l_firstLink.Listen());
        QStringList l_seed = ClientNode::Seed({"username=alice", "password=secret", "download_folder=" + l_downloads,
                                               "listening_port=" + QString::number(l_clientPort)});
        l_seed << "--seed-download" << QString("bob|Music\\Album|song.ogg|%1").arg(l_content.size());
        QVERIFY(l_client.Start(l_server.Address(), l_seed));
        std::unique_ptr<RawPeer> l_file;
        // Whole blocks of the worker's reads: it reports each one it has written.
        const qint64 l_sent = 12 * 8192;
        QCOMPARE(ServeOnce(l_firstLink, l_clientPort, l_path, l_content, l_sent, l_file), qint64(0));
        QVERIFY(l_client.WaitForLines("progressed", 12));
        QCOMPARE(l_client.Quit(), 0);
        l_file.reset();
        QCOMPARE(QFileInfo(FindFile(l_downloads + "/downloading", "song.ogg")).size(), l_sent);

        RawPeer l_secondLink;
        l_server.SetUserAddress("bob", 0x7F000001, l_secondLink.Listen());
        QVERIFY(l_client.Start(l_server.Address()));
        QCOMPARE(ServeOnce(l_secondLink, l_clientPort, l_path, l_content, l_content.size(), l_file), l_sent);
        QTRY_VERIFY_WITH_TIMEOUT(!FindFile(l_downloads + "/complete", "song.ogg").isEmpty(), kPatientWaitMs);
        QCOMPARE(TransferScene::Md5(TransferScene::ReadFile(FindFile(l_downloads + "/complete", "song.ogg"))),
                 TransferScene::Md5(l_content));
        QCOMPARE(l_client.Quit(), 0);
    }
};

QTEST_GUILESS_MAIN(TestShutdown)
#include "tst_shutdown.moc"
