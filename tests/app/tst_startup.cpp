// Start-up of the whole client in its own process: what the stored data file (or
// its absence) makes of the window and of the connection.

#include "support/ClientNode.h"
#include "support/Patience.h"
#include "support/ServerDouble.h"

#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <utility>

class TestStartup : public QObject
{
    Q_OBJECT

private:
    // A client started offline once for the rows of actionSets, which only move the
    // focus in it: a start costs more than a row on a busy machine. It quits before
    // any other function starts a client of its own.
    struct Started
    {
        QTemporaryDir m_profile;
        ServerDouble m_server;
        ClientNode m_client{m_profile.path()};
    };
    std::unique_ptr<Started> mp_started;

private slots:
    void init()
    {
        if (mp_started && QTest::currentTestFunction() != QLatin1String("actionSets"))
            QCOMPARE(std::exchange(mp_started, nullptr)->m_client.Quit(), 0);
    }

    void cleanupTestCase()
    {
        if (mp_started)
            QCOMPARE(mp_started->m_client.Quit(), 0);
    }

    void settingsShown_data()
    {
        QTest::addColumn<QStringList>("seed");
        QTest::addColumn<QString>("username");
        QTest::addColumn<QString>("minimizeState");
        QTest::addColumn<QString>("trayVisible");
        QTest::addColumn<QString>("expandState");
        QTest::addColumn<QString>("minimizeSetting");
        QTest::addColumn<bool>("connects");

        QTest::newRow("defaults") << QStringList{} << QString() << "checked=1" << "visible=1" << "checked=1" << "yes" << false;
        QTest::newRow("stored username") << QStringList{"username=alice", "password=secret"} << "alice" << "checked=1"
                                         << "visible=1" << "checked=1" << "yes" << true;
        QTest::newRow("stored minimize_to_tray no")
            << QStringList{"minimize_to_tray=no", "expand_new_shares=no"} << QString() << "checked=0" << "visible=0"
            << "checked=0" << "no" << false;
    }

    // The stored settings replace the defaults, the check boxes show them, and a
    // stored username starts the connection before the window is shown.
    void settingsShown()
    {
        QFETCH(QStringList, seed);
        QFETCH(QString, username);
        QFETCH(QString, minimizeState);
        QFETCH(QString, trayVisible);
        QFETCH(QString, expandState);
        QFETCH(QString, minimizeSetting);
        QFETCH(bool, connects);

        QTemporaryDir l_profile;
        ServerDouble l_server;
        ClientNode l_client(l_profile.path());
        QVERIFY(connects ? l_client.Start(l_server.Address(), ClientNode::Seed(seed))
                         : l_client.StartOffline(l_server.Address(), ClientNode::Seed(seed)));
        // The constructor has run to its end: a stored username is being used.
        QCOMPARE(l_client.Connection() != 0, connects);
        QCOMPARE(l_client.Text("MainWindow/usernameEdit"), username);
        QVERIFY(l_client.HasState("minimizeToTrayCheckBox", minimizeState));
        QCOMPARE(l_client.Ask("tray", "tray "), trayVisible);
        QVERIFY(l_client.HasState("autoExpandSharesCheckBox", expandState));
        QCOMPARE(l_client.Setting("minimize_to_tray"), minimizeSetting);
        QVERIFY(l_client.HasState("uPnPCheckBox", "checked=0"));
        QCOMPARE(l_client.Setting("use_upnp"), QString("no"));
        // No report of the start-up rescan, no other box.
        QCOMPARE(l_client.Modal(), QString("none"));
        if (connects)
        {
            QVERIFY(l_server.WaitForLogin(1));
            QCOMPARE(l_server.LastLogin()->user, QByteArray("alice"));
            QVERIFY(l_server.LastLogin()->valid);
        }
        else
            QCOMPARE(l_server.SessionCount(), 0);
        QCOMPARE(l_client.Quit(), 0);
    }

    // Without a data file the username is asked for before the window shows; the
    // defaults hold, and only an accepted dialog leads to a login.
    void firstRun_data()
    {
        QTest::addColumn<bool>("accept");
        QTest::newRow("cancelled") << false;
        QTest::newRow("accepted") << true;
    }

    void firstRun()
    {
        QFETCH(bool, accept);
        QTemporaryDir l_profile;
        ServerDouble l_server;
        ClientNode l_client(l_profile.path());
        QVERIFY(l_client.Start(l_server.Address(), {}, false));
        QVERIFY(l_client.WaitForModal("ChangeUsernamePasswordDialog|Set Username/Password"));
        QVERIFY(l_client.HasState("MainWindow", "visible=0"));
        if (accept)
        {
            QCOMPARE(l_client.Ask("type ChangeUsernamePasswordDialog/usernameEdit bob", "typed"), QString(""));
            QCOMPARE(l_client.Ask("type ChangeUsernamePasswordDialog/passwordEdit pw", "typed"), QString(""));
        }
        QVERIFY(l_client.Answer(accept));
        QVERIFY(l_client.WaitReady());
        QCOMPARE(l_client.Setting("minimize_to_tray"), QString("yes"));
        QCOMPARE(l_client.Setting("expand_new_shares"), QString("yes"));
        QVERIFY(l_client.HasState("minimizeToTrayCheckBox", "checked=1"));
        QCOMPARE(l_client.Setting("use_upnp"), QString("yes"));
        if (accept)
        {
            QVERIFY(l_server.WaitForLogin(1));
            QCOMPARE(l_server.LastLogin()->user, QByteArray("bob"));
            QCOMPARE(l_server.LastLogin()->password, QByteArray("pw"));
            QCOMPARE(l_client.Text("MainWindow/usernameEdit"), QString("bob"));
        }
        else
        {
            QCOMPARE(l_client.Icon(), QString("window=offline application=offline tray=null"));
            QCOMPARE(l_client.Connection(), 0);
            QCOMPARE(l_client.Text("MainWindow/usernameEdit"), QString(""));
            QCOMPARE(l_server.SessionCount(), 0);
        }
        QCOMPARE(l_client.Quit(), 0);
    }

    // The form as a user first meets it: the Rooms tab, the Login page, no way to
    // disconnect, the offline icon, the listening port, and icons that exist in the
    // real program (the resource is in a static library).
    void firstLook()
    {
        QTemporaryDir l_profile;
        ServerDouble l_server;
        ClientNode l_client(l_profile.path());
        QVERIFY(l_client.StartOffline(l_server.Address(), ClientNode::Seed({"listening_port=40999"})));
        QCOMPARE(l_client.Text("tabControl"), QString("Rooms"));
        QCOMPARE(l_client.Text("optionsTabControl"), QString("Login"));
        QVERIFY(l_client.HasState("action_Connect", "enabled=1"));
        QVERIFY(l_client.HasState("action_Disconnect", "enabled=0"));
        QCOMPARE(l_client.Icon(), QString("window=offline application=offline tray=null"));
        QCOMPARE(l_client.Text("listeningPortEdit"), QString("40999"));
        QCOMPARE(l_client.Rows("roomList").value(0), QString("header: Room Name|Users"));
        QCOMPARE(l_client.Rows("sharedFoldersList").value(0), QString("header: Shared folder|Accessible to"));
        // The room list keeps 220 pixels; the room tabs take the rest.
        QCOMPARE(l_client.Rows("roomSplitter").value(1), QString("220"));
        QCOMPARE(l_client.Quit(), 0);
    }

    void actionSets_data()
    {
        QTest::addColumn<QString>("focus");
        QTest::addColumn<QString>("buttons");
        QTest::newRow("room list") << "roomList" << "Enter Room|Create Room|Refresh Room List";
        QTest::newRow("File Sharing page") << "sharedFoldersList" << "Set Download Folder|Share Folder|Unshare Folder|Rescan Shares";
        QTest::newRow("Login page") << "MainWindow/usernameEdit" << "Change Username/Password|Change Listening Port";
        QTest::newRow("nothing registered") << "transfersForm" << "";
    }

    // The toolbar follows the focus into the window's own pages.
    void actionSets()
    {
        QFETCH(QString, focus);
        QFETCH(QString, buttons);
        if (!mp_started)
        {
            mp_started = std::make_unique<Started>();
            QVERIFY(mp_started->m_client.StartOffline(mp_started->m_server.Address(), ClientNode::Seed({})));
        }
        ClientNode& l_client = mp_started->m_client;
        QCOMPARE(l_client.Ask("focus " + focus, "focused"), QString(""));
        QTRY_COMPARE_WITH_TIMEOUT(l_client.Ask("toolbar", "toolbar "), buttons, kPatientWaitMs);
    }

    // The window's geometry survives a restart; a maximised window records nothing,
    // so the next start opens with the geometry it had before.
    void geometry_data()
    {
        QTest::addColumn<bool>("maximiseBeforeClosing");
        QTest::newRow("moved and resized") << false;
        QTest::newRow("then maximised") << true;
    }

    void geometry()
    {
        QFETCH(bool, maximiseBeforeClosing);
        QTemporaryDir l_profile;
        ServerDouble l_server;
        ClientNode l_client(l_profile.path());
        QVERIFY(l_client.StartOffline(l_server.Address(), ClientNode::Seed({})));
        QCOMPARE(l_client.Ask("setgeometry 130 90 820 530", "geometry-set"), QString(""));
        const QRect l_chosen(130, 90, 820, 530);
        QTRY_COMPARE_WITH_TIMEOUT(l_client.Geometry(), l_chosen, kPatientWaitMs);
        if (maximiseBeforeClosing)
        {
            QCOMPARE(l_client.Ask("maximize", "maximized"), QString(""));
            QTRY_VERIFY_WITH_TIMEOUT(l_client.HasState("MainWindow", "maximized=1"), kPatientWaitMs);
            QTRY_VERIFY_WITH_TIMEOUT(l_client.Geometry() != l_chosen, kPatientWaitMs);
        }
        QCOMPARE(l_client.Quit(), 0);

        QVERIFY(l_client.StartOffline(l_server.Address()));
        QCOMPARE(l_client.Geometry(), l_chosen);
        // The room list keeps its width across the restart too.
        QCOMPARE(l_client.Rows("roomSplitter").value(1), QString("220"));
        QCOMPARE(l_client.Quit(), 0);
    }
};

QTEST_GUILESS_MAIN(TestStartup)
#include "tst_startup.moc"
