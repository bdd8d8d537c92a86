// The orderly shutdown of the whole client: the data file is written, the server
// connection ends first, and nothing is touched after it is gone.

#include "support/ClientNode.h"
#include "support/ServerDouble.h"

#include <QDateTime>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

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

    // Logged in: the connection is closed by the client as it goes, and the file is
    // written after the login.
    void loggedIn()
    {
        QTemporaryDir l_profile;
        ServerDouble l_server;
        ClientNode l_client(l_profile.path());
        QVERIFY(l_client.Start(l_server.Address(), ClientNode::Seed({"username=alice", "password=secret"})));
        QTRY_COMPARE(l_client.Connection(), 2);
        const int l_session = l_server.WaitForUser("alice");
        QVERIFY(l_session != 0);
        const QDateTime l_loggedIn = QDateTime::currentDateTime();
        QCOMPARE(l_client.Quit(), 0);
        QVERIFY(l_server.WaitForSessionClosed(l_session));
        QVERIFY(QFileInfo(DataFile(l_profile)).lastModified().addMSecs(50) >= l_loggedIn);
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
};

QTEST_GUILESS_MAIN(TestShutdown)
#include "tst_shutdown.moc"
