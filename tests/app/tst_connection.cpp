// The window's side of the server connection, against the server double: the
// Connection menu, the state icon and the box that explains a refused login.

#include "support/ClientNode.h"
#include "support/Patience.h"
#include "support/ServerDouble.h"

#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

namespace
{
    const QStringList LOGIN = {"username=alice", "password=secret"};
}

class TestConnection : public QObject
{
    Q_OBJECT

private slots:
    void states()
    {
        QTemporaryDir l_profile;
        ServerDouble l_server;
        l_server.SetLoginMode(ServerDouble::LoginMode::Silent);
        ClientNode l_client(l_profile.path());
        QVERIFY(l_client.Start(l_server.Address(), ClientNode::Seed(LOGIN)));

        // Connecting: neither entry can be chosen, the icon stays offline.
        QVERIFY(l_server.WaitForLogin(1));
        QVERIFY(l_client.HasState("action_Connect", "enabled=0"));
        QVERIFY(l_client.HasState("action_Disconnect", "enabled=0"));
        QCOMPARE(l_client.Icon(), QString("window=offline application=offline tray=null"));

        QVERIFY(l_server.SendLoginAccepted(l_server.LastSession()));
        QTRY_COMPARE(l_client.Connection(), 2);
        QVERIFY(l_client.HasState("action_Connect", "enabled=0"));
        QVERIFY(l_client.HasState("action_Disconnect", "enabled=1"));
        QCOMPARE(l_client.Icon(), QString("window=online application=online tray=null"));

        // Choosing "&Disconnect" leads back through Disconnected().
        QCOMPARE(l_client.Ask("action action_Disconnect", "triggered"), QString(""));
        QVERIFY(l_server.WaitForSessionClosed(l_server.LastSession()));
        QTRY_COMPARE(l_client.Connection(), 0);
        QVERIFY(l_client.HasState("action_Connect", "enabled=1"));
        QVERIFY(l_client.HasState("action_Disconnect", "enabled=0"));
        QCOMPARE(l_client.Icon(), QString("window=offline application=offline tray=null"));

        // "&Connect" starts again.
        l_server.SetLoginMode(ServerDouble::LoginMode::Accept);
        l_client.Command("action action_Connect");
        QVERIFY(l_server.WaitForLogin(2));
        QTRY_COMPARE(l_client.Connection(), 2);
        QCOMPARE(l_client.Quit(), 0);
    }

    void refusedLogin_data()
    {
        QTest::addColumn<QByteArray>("reason");
        QTest::addColumn<QString>("box");

        const QString l_advice = "Please change your login settings in the Options tab and try reconnecting.";
        QTest::newRow("wrong password")
            << QByteArray("INVALIDPASS")
            << "QMessageBox|Login Failure: Wrong Password|Login failed. The password you supplied does not match your "
               "username. "
                   + l_advice;
        QTest::newRow("invalid username")
            << QByteArray("INVALIDUSERNAME")
            << "QMessageBox|Login Failure: Username is Invalid|Login failed. The username you supplied is invalid. " + l_advice;
        QTest::newRow("reason with a trailing blank")
            << QByteArray("INVALIDPASS ") << "QMessageBox|Login Failure|Login failed. Reported failure reason: INVALIDPASS . " + l_advice;
    }

    // One box, byte for byte; the menu entries change only once it is closed, and
    // the icon not at all. Retry ticks while it is open start nothing and open no
    // second box, even when the server closes the link meanwhile.
    void refusedLogin()
    {
        QFETCH(QByteArray, reason);
        QFETCH(QString, box);

        QTemporaryDir l_profile;
        ServerDouble l_server;
        l_server.SetLoginMode(ServerDouble::LoginMode::Refuse);
        l_server.SetRefuseReason(reason);
        ClientNode l_client(l_profile.path());
        QVERIFY(l_client.Start(l_server.Address(), ClientNode::Seed(LOGIN)));
        QVERIFY(l_client.WaitForModal("QMessageBox"));
        QCOMPARE(l_client.Modal(), box);
        QVERIFY(l_client.HasState("action_Connect", "enabled=0"));

        l_server.KickAll();
        QCOMPARE(l_client.Ask("timers 20", "timers"), QString(""));
        QVERIFY(l_client.WaitForLines("tick", 5));
        QCOMPARE(l_server.SessionCount(), 1);
        QCOMPARE(l_client.Ask("modals", "modals "), QString("1"));

        QVERIFY(l_client.Answer(true));
        QVERIFY(l_client.HasState("action_Connect", "enabled=1"));
        QVERIFY(l_client.HasState("action_Disconnect", "enabled=0"));
        QCOMPARE(l_client.Icon(), QString("window=offline application=offline tray=null"));
        QCOMPARE(l_client.Modal(), QString("none"));
        QCOMPARE(l_server.SessionCount(), 1);
        QCOMPARE(l_client.Quit(), 0);
    }

    // A server that cannot be reached: the generic box quotes "socket error", then
    // the window is offline and can connect again.
    void socketError()
    {
        QTemporaryDir l_profile;
        quint16 l_closedPort;
        {
            QTcpServer l_probe;
            QVERIFY(l_probe.listen(QHostAddress::LocalHost, 0));
            l_closedPort = l_probe.serverPort();
        }
        ClientNode l_client(l_profile.path());
        QVERIFY(l_client.Start(QString("127.0.0.1:%1").arg(l_closedPort), ClientNode::Seed(LOGIN)));
        QVERIFY(l_client.WaitForModal("QMessageBox"));
        QCOMPARE(l_client.Modal(), QString("QMessageBox|Login Failure|Login failed. Reported failure reason: socket error. "
                                           "Please change your login settings in the Options tab and try reconnecting."));
        QVERIFY(l_client.Answer(true));
        QTRY_VERIFY(l_client.HasState("action_Connect", "enabled=1"));
        QVERIFY(l_client.HasState("action_Disconnect", "enabled=0"));
        QCOMPARE(l_client.Icon(), QString("window=offline application=offline tray=null"));
        QCOMPARE(l_client.Quit(), 0);
    }
};

QTEST_GUILESS_MAIN(TestConnection)
#include "tst_connection.moc"
