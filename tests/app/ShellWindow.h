#pragma once

// The one main window of a shell test process, in the process itself: its data file
// is seeded before the application object exists, and the helpers reach its parts
// the way a user does, through the toolbars and by object name.

#include "support/ClientNode.h"
#include "support/ClientScene.h"
#include "support/Patience.h"

#include "app/ActionSetToolBar.h"
#include "app/EventToolBar.h"
#include "app/FocusWidgetAndParents.h"
#include "app/MainWindow.h"

#include <QAction>
#include <QApplication>
#include <QProcess>
#include <QStyleFactory>
#include <QTcpServer>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTreeWidget>

#include <memory>

namespace ShellWindow
{
    // Builds the window; a first-run dialog (no username stored) is cancelled.
    inline std::unique_ptr<MainWindow> Open()
    {
        auto lp_answerer = ClientScene::AnswerModalsMeanwhile(false);
        auto lp_window = std::make_unique<MainWindow>();
        lp_answerer.reset();
        lp_window->show();
        lp_window->activateWindow();
        if (!QTest::qWaitForWindowActive(lp_window.get()))
            return nullptr;
        return lp_window;
    }

    template <typename T = QWidget>
    T* Named(const char* ip_name)
    {
        return qobject_cast<T*>(ClientScene::Find(ip_name));
    }

    // The action of the bar with that text, or null.
    inline QAction* BarAction(QToolBar* ip_bar, const QString& i_text)
    {
        for (QAction* lp_action : ip_bar->actions())
            if (lp_action->text() == i_text)
                return lp_action;
        return nullptr;
    }

    inline QStringList BarTexts(QToolBar* ip_bar)
    {
        QStringList l_texts;
        for (QAction* lp_action : ip_bar->actions())
            l_texts << lp_action->text();
        return l_texts;
    }

    // Whether the keyboard focus is in the widget or below it.
    inline bool HasFocusIn(QWidget* ip_widget)
    {
        QWidget* lp_focus = QApplication::focusWidget();
        return lp_focus != nullptr && (lp_focus == ip_widget || ip_widget->isAncestorOf(lp_focus));
    }

    // The text of a chat tab's log.
    inline QString ChatLog(QWidget* ip_chat)
    {
        QTextEdit* lp_log = ip_chat->findChild<QTextEdit*>("chatView");
        return lp_log != nullptr ? lp_log->toPlainText() : QString("<no log>");
    }

    // The visible dialogs of that class under the window.
    template <typename T>
    QList<T*> OpenDialogs(QWidget* ip_window)
    {
        QList<T*> l_open;
        for (T* lp_dialog : ip_window->findChildren<T*>())
            if (lp_dialog->isVisible())
                l_open << lp_dialog;
        return l_open;
    }

    // Gives the process private folders and seeds its data file with the settings;
    // call first in main(). False when the seed cannot be written.
    inline bool Prepare(const QTemporaryDir& i_root, const QStringList& i_settings)
    {
        ClientScene::UsePrivateFolders(i_root.path());
        QProcess l_seed;
        l_seed.start(qEnvironmentVariable("QUILLFEN_TEST_BINARY_DIR") + "/tests/client_node",
                     ClientNode::Seed(i_settings, "--write-seed"));
        return l_seed.waitForFinished(kPatientWaitMs) && l_seed.exitStatus() == QProcess::NormalExit && l_seed.exitCode() == 0;
    }

    // The main() of a shell test: private folders, a data file with the settings,
    // then the test object T in an application without a system tray.
    template <typename T>
    int Run(int argc, char** argv, const QStringList& i_settings)
    {
        QTemporaryDir l_root;
        if (!Prepare(l_root, i_settings))
            return 1;
        QApplication l_application(argc, argv);
        QApplication::setStyle(QStyleFactory::create("Fusion"));
        MainWindow::s_isSystemTrayAvailable = [] { return false; };
        T l_test;
        return QTest::qExec(&l_test, argc, argv);
    }

    // Run() for a test that downloads: no gateway search, a listening port free now
    // (peers must reach it) and a download folder of its own.
    template <typename T>
    int RunWithDownloads(int argc, char** argv)
    {
        QTemporaryDir l_downloads;
        QTcpServer l_probe;
        if (!l_downloads.isValid() || !l_probe.listen(QHostAddress::LocalHost, 0))
            return 1;
        const QString l_port = QString::number(l_probe.serverPort());
        l_probe.close();
        return Run<T>(argc, argv, {"use_upnp=no", "listening_port=" + l_port, "download_folder=" + l_downloads.path()});
    }
}
