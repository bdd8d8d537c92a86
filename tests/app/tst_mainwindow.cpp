// The main window inside the test process: its form, its icons and minimising into
// the tray. One window per process, as in the program.

#include "support/ClientNode.h"
#include "support/ClientScene.h"
#include "support/Patience.h"

#include "app/MainWindow.h"
#include "server/Server.h"
#include "server/Settings.h"

#include <QApplication>
#include <QMenu>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// Holds one main window for the whole run, built in initTestCase and shared by every test slot.
// QtTest calls the private slots in the order they are declared, and each *_data slot supplies the
// rows for the slot of the same name without the suffix. So state left by one test, such as the
// tray setting or the window's visibility, is what the next test starts from.
class TestMainWindow : public QObject
{
    Q_OBJECT

private:
    // The window is owned here so that cleanupTestCase can destroy it before qExec returns, while
    // the application object is still running.
    std::unique_ptr<MainWindow> mp_window;

private slots:
    void initTestCase()
    {
        // No username is stored: the first-run dialog is cancelled.
        auto lp_answerer = ClientScene::AnswerModalsMeanwhile(false);
        mp_window = std::make_unique<MainWindow>();
        lp_answerer.reset();
        mp_window->show();
        // The geometry checks in textsFit and the grab in grabNotBlank need a window that has
        // actually been laid out and exposed, so the test waits for that here.
        QVERIFY(QTest::qWaitForWindowExposed(mp_window.get()));
    }

    void cleanupTestCase() { mp_window.reset(); }

    void objectNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("className");
        // Each pair is an object name and a class the object must inherit. Because inherits also
        // accepts base classes, a subclass of the listed class still passes. The object name
        // doubles as the row name.
        const QList<QPair<QString, QString>> l_objects = {
            {"action_Connect", "QAction"}, {"action_Disconnect", "QAction"}, {"action_Data", "QAction"},
            {"centralWidget", "QWidget"}, {"gridLayout_2", "QGridLayout"}, {"tabControl", "QTabWidget"},
            {"transfersTab", "QWidget"}, {"horizontalLayout_6", "QHBoxLayout"}, {"transfersForm", "TransfersForm"},
            {"roomsTab", "QWidget"}, {"horizontalLayout", "QHBoxLayout"}, {"roomSplitter", "QSplitter"},
            {"roomsTabControl", "QTabWidget"}, {"roomList", "QTreeWidget"}, {"chatTab", "QWidget"},
            {"horizontalLayout_2", "QHBoxLayout"}, {"chatTabControl", "RoomTabWidget"}, {"searchTab", "QWidget"},
            {"verticalLayout_2", "QVBoxLayout"}, {"searchForm", "SearchForm"}, {"tab_2", "QWidget"},
            {"horizontalLayout_8", "QHBoxLayout"}, {"userListForm", "UserListForm"}, {"sharesTab", "QWidget"},
            {"horizontalLayout_7", "QHBoxLayout"}, {"sharesForm", "SharesForm"}, {"optionsTab", "QWidget"},
            {"horizontalLayout_4", "QHBoxLayout"}, {"optionsTabControl", "QTabWidget"}, {"loginOptionsTab", "QWidget"},
            {"label_2", "QLabel"}, {"usernameEdit", "QLineEdit"}, {"listeningPortEdit", "QLineEdit"},
            {"label_4", "QLabel"}, {"uPnPCheckBox", "QCheckBox"}, {"fileSharingOptionsTab", "QWidget"},
            {"horizontalLayout_9", "QHBoxLayout"}, {"verticalLayout", "QVBoxLayout"}, {"horizontalLayout_5", "QHBoxLayout"},
            {"label_3", "QLabel"}, {"downloadFolderEdit", "QLineEdit"}, {"downloadFolderSpacer", "QLabel"},
            {"label", "QLabel"}, {"sharedFoldersList", "QTreeWidget"}, {"tab_3", "QWidget"},
            {"minimizeToTrayCheckBox", "QCheckBox"}, {"autoExpandSharesCheckBox", "QCheckBox"}, {"tab", "QWidget"},
            {"horizontalLayout_3", "QHBoxLayout"}, {"diagnosticsForm", "DiagnosticsForm"}, {"menuBar", "QMenuBar"},
            {"menuConnection", "QMenu"}, {"mainToolBar", "ActionSetToolBar"}, {"statusBar", "QStatusBar"},
        };
        for (const auto& l_object : l_objects)
            QTest::newRow(qPrintable(l_object.first)) << l_object.first << l_object.second;
    }

    void objectNames()
    {
        QFETCH(QString, name);
        QFETCH(QString, className);
        QObject* lp_object = ClientScene::Find(name);
        QVERIFY2(lp_object != nullptr, qPrintable(name));
        // On failure the message shows the object's actual class, which makes a mismatch easy to
        // read.
        QVERIFY2(lp_object->inherits(className.toLatin1()), lp_object->metaObject()->className());
    }

    void texts_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("text");
        QTest::newRow("connect") << "action_Connect" << "&Connect";
        QTest::newRow("disconnect") << "action_Disconnect" << "&Disconnect";
        QTest::newRow("data") << "action_Data" << "&Data";
        QTest::newRow("username") << "label_2" << "Username";
        QTest::newRow("listening port") << "label_4" << "Listening port";
        QTest::newRow("upnp") << "uPnPCheckBox" << "use UPnP";
        QTest::newRow("download folder") << "label_3" << "Download Folder";
        // The spacer label must stay empty. Its row checks for no text at all, not for whitespace.
        QTest::newRow("spacer") << "downloadFolderSpacer" << "";
        QTest::newRow("shared folders") << "label" << "Shared Folders";
        QTest::newRow("tray") << "minimizeToTrayCheckBox" << "Minimize to tray [Windows only]";
        QTest::newRow("expand") << "autoExpandSharesCheckBox" << "Auto-expand newly browsed shares";
    }

    void texts()
    {
        QFETCH(QString, name);
        QFETCH(QString, text);
        QCOMPARE(ClientScene::Text(ClientScene::Find(name)), text);
    }

    // Texts at fixed positions are not cut off, and no field covers its label.
    void textsFit()
    {
        for (const char* lp_name : {"label_2", "label_4", "uPnPCheckBox", "minimizeToTrayCheckBox", "autoExpandSharesCheckBox"})
        {
            QWidget* lp_widget = ClientScene::FindWidget(lp_name);
            // A widget narrower than its size hint would show its text cut off.
            QVERIFY2(lp_widget->width() >= lp_widget->sizeHint().width(), lp_name);
        }
        // right() is x + width - 1, so the strict comparison means the two widgets do not overlap.
        // For example, a label at x=10 with width 60 ends at 69, and passes against an edit that
        // starts at x=70.
        QVERIFY(ClientScene::FindWidget("label_2")->geometry().right() < ClientScene::FindWidget("usernameEdit")->x());
        QVERIFY(ClientScene::FindWidget("label_4")->geometry().right() < ClientScene::FindWidget("listeningPortEdit")->x());
    }

    void tabs()
    {
        auto* lp_tabs = qobject_cast<QTabWidget*>(ClientScene::Find("tabControl"));
        QCOMPARE(ClientScene::Rows(lp_tabs),
                 QStringList({"Transfers", "Rooms", "Chat", "Search", "Users", "Shares", "Options", "Diagnostics"}));
        // At start the main tab bar shows Rooms (index 1), and the options tabs show Login (index
        // 0).
        QCOMPARE(lp_tabs->currentIndex(), 1);
        auto* lp_options = qobject_cast<QTabWidget*>(ClientScene::Find("optionsTabControl"));
        QCOMPARE(ClientScene::Rows(lp_options), QStringList({"Login", "File Sharing", "UI"}));
        QCOMPARE(lp_options->currentIndex(), 0);
        QVERIFY(!qobject_cast<QTabWidget*>(ClientScene::Find("roomsTabControl"))->tabsClosable());
        // The chat tabs close by the button of the current tab, which the bar keeps
        // itself: the toolkit's closable tabs would carry one on every tab.
        QVERIFY(!qobject_cast<QTabWidget*>(ClientScene::Find("chatTabControl"))->tabsClosable());
        auto* lp_menu = qobject_cast<QMenu*>(ClientScene::Find("menuConnection"));
        QCOMPARE(lp_menu->title(), QString("Connection"));
        // The Connection menu holds exactly two actions, and Disconnect starts disabled.
        QCOMPARE(lp_menu->actions().size(), 2);
        QVERIFY(!ClientScene::Find("action_Disconnect")->property("enabled").toBool());
    }

    // The icons are compiled into a static library: they must still be there.
    void icons()
    {
        // Both the ":/icons/..." and ":icons/..." spellings of the online icon must resolve. A
        // missing resource gives a null pixmap, and the failure names the path.
        for (const char* lp_name : {":/icons/offline_icon", ":/icons/online_icon", ":icons/online_icon", ":/icons/room_icon",
                                    ":/icons/browse_icon", ":/icons/chat_icon", ":/icons/add_user_icon",
                                    ":/resources/flags/de.png"})
            QVERIFY2(!QIcon(lp_name).pixmap(16, 16).isNull(), lp_name);
        // At start, both the window's icon and the application's icon are the offline one.
        QCOMPARE(ClientScene::IconName(mp_window->windowIcon()), QString("offline"));
        QCOMPARE(ClientScene::IconName(QApplication::windowIcon()), QString("offline"));
    }

    // With the server connection gone (as during shutdown), the state icon is the
    // offline one.
    void resetIconWithoutServer()
    {
        // The icon is first set to online, so that a still-offline result afterwards proves the
        // reset really happened.
        mp_window->SetApplicationIcon(":/icons/online_icon");
        Server* lp_server = gp_server;
        // gp_server is cleared only around this one call and then restored, so later tests still
        // see the server.
        gp_server = nullptr;
        mp_window->ResetApplicationIcon();
        gp_server = lp_server;
        QCOMPARE(ClientScene::IconName(mp_window->windowIcon()), QString("offline"));
    }

    void grabNotBlank()
    {
        const QImage l_image = mp_window->grab().toImage();
        QVERIFY(ClientScene::HasContent(l_image));
        // The grabbed image is saved only when QUILLFEN_GRAB_DIR is set. It is written as
        // main_window.png inside that folder.
        if (!qEnvironmentVariableIsEmpty("QUILLFEN_GRAB_DIR"))
            l_image.save(qEnvironmentVariable("QUILLFEN_GRAB_DIR") + "/main_window.png");
    }

    void minimise_data()
    {
        QTest::addColumn<bool>("trayAvailable");
        QTest::addColumn<bool>("setting");
        QTest::addColumn<bool>("hidden");
        // Only the row with a tray and the setting on expects the window to be hidden; every other
        // combination stays minimised but visible.
        QTest::newRow("tray, on") << true << true << true;
        QTest::newRow("tray, off") << true << false << false;
        QTest::newRow("no tray, on") << false << true << false;
        QTest::newRow("no tray, off") << false << false << false;
    }

    // Hidden into the tray only when the user can get the window back from there.
    void minimise()
    {
        QFETCH(bool, trayAvailable);
        QFETCH(bool, setting);
        QFETCH(bool, hidden);
        // Replacing the static check turns tray availability into a parameter of each row, with no
        // need for a real system tray.
        MainWindow::s_isSystemTrayAvailable = [trayAvailable] { return trayAvailable; };
        auto* lp_box = qobject_cast<QCheckBox*>(ClientScene::Find("minimizeToTrayCheckBox"));
        // setChecked signals only on an actual change. Setting the opposite state first makes the
        // box react even when it already held the row's value.
        lp_box->setChecked(!setting);
        lp_box->setChecked(setting);
        // The setting is stored as "yes" or "no".
        QCOMPARE(QString::fromStdString(GetSetting("minimize_to_tray")), QString(setting ? "yes" : "no"));
        // The tray icon's visibility follows the setting alone, even in the rows where no tray is
        // available.
        QCOMPARE(mp_window->GetTrayIcon().isVisible(), setting);

        // A previous row may have left the window hidden or minimised, so each row begins from a
        // normal, visible window.
        mp_window->showNormal();
        QTRY_VERIFY(mp_window->isVisible() && !mp_window->isMinimized());
        mp_window->showMinimized();
        if (hidden)
            QTRY_VERIFY(!mp_window->isVisible());
        else
        {
            QTRY_VERIFY(mp_window->isMinimized());
            // Let a wrongly queued hide run before looking.
            QTest::qWait(0);
            QCoreApplication::processEvents();
            // The window must still be visible after the event queue has been drained.
            QVERIFY(mp_window->isVisible());
        }

        // Only a single click on the tray icon brings the window back.
        if (hidden)
        {
            // A double click does not restore the window, while a single click (Trigger) shows it
            // again in a normal, unminimised state.
            mp_window->OnTrayIconActivated(QSystemTrayIcon::DoubleClick);
            QVERIFY(!mp_window->isVisible());
            mp_window->OnTrayIconActivated(QSystemTrayIcon::Trigger);
            QVERIFY(mp_window->isVisible());
            QVERIFY(!mp_window->isMinimized());
        }
        // Restores the same answer that main sets before the window is built.
        MainWindow::s_isSystemTrayAvailable = [] { return false; };
    }
};

int main(int argc, char** argv)
{
    // The window reads and writes its data file: give it folders of its own, and a
    // data file that keeps it from looking for a gateway.
    QTemporaryDir l_root;
    // The folders live under a temporary directory, which is removed when l_root goes out of scope
    // at the end of main.
    ClientScene::UsePrivateFolders(l_root.path());
    {
        // Runs the client_node helper from QUILLFEN_TEST_BINARY_DIR to write the data file. It
        // waits at most kPatientWaitMs, and if the helper does not finish or exits with a nonzero
        // code, main returns 1 before any test runs.
        QProcess l_seed;
        l_seed.start(qEnvironmentVariable("QUILLFEN_TEST_BINARY_DIR") + "/tests/client_node",
                     ClientNode::Seed({}, "--write-seed"));
        if (!l_seed.waitForFinished(kPatientWaitMs) || l_seed.exitCode() != 0)
            return 1;
    }
    QApplication l_application(argc, argv);
    // A fixed style keeps widget sizes independent of the platform's native style, which the size
    // checks rely on.
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    // Set before any window exists, so the constructor already sees no tray.
    MainWindow::s_isSystemTrayAvailable = [] { return false; };
    TestMainWindow l_test;
    return QTest::qExec(&l_test, argc, argv);
}

#include "tst_mainwindow.moc"
