// client_node: the real client window, offscreen, in its own process, driven line
// by line over standard input and answering line by line on standard output, so
// that tests can start, stop and restart a whole client. Tests drive it through
// support/ClientNode.h; the widget operations are those of support/ClientScene.h.
//
// Usage: client_node [--seed KEY=VALUE]... [--seed-download USER|FOLDER|FILE|SIZE]...
//                    [--seed-share PATH]... [--seed-autojoin ROOM]...
//                    [--tray yes|no]
//        client_node --start-failure REASON
//   The data, state, configuration and temporary folders come from the environment
//   (XDG_DATA_HOME, XDG_STATE_HOME, XDG_CONFIG_HOME, TMPDIR, HOME), the server from
//   QUILLFEN_SERVER. --seed writes a fresh data file holding those settings before
//   the window starts; --seed-download adds a queued download of FILE in the peer's
//   FOLDER (backslash separators) from USER, SIZE bytes long, to it; --seed-share
//   shares the folder PATH with everyone; --seed-autojoin marks ROOM to be entered at
//   the first login. --tray says whether the window sees a system tray (an
//   offscreen run has none). The program refuses to run while a network interface
//   other than loopback is up: a first run has use_upnp "yes", and logging in
//   would look for a gateway.
//   --start-failure ends the start as the program does when its single-instance
//   guard cannot be set up, with REASON, but shows the box even offscreen, where
//   the program itself says only the line; the box holds the process until it is
//   closed or the session ends (SIGTERM).
//
// Printed:  ready               the window is built and shown
//           bye                 the window has been closed; the shutdown follows
//           progressed          the transfer engine reported a download's progress
//
// Commands (one per line; NAME is an object name; answers start with the command):
//   text NAME                   text <what the widget shows>  (new lines as \n)
//   rows NAME                   rows N, then N lines "row <row>"
//   state NAME                  state <word=value ...>
//   type NAME TEXT              focuses NAME and types TEXT (the rest of the line)
//   enter NAME                  focuses NAME and presses Enter
//   click NAME                  clicks a button or check box
//   action NAME                 triggers the QAction of that name (answers first)
//   focus NAME                  gives NAME the keyboard focus
//   select NAME INDEX           makes tab INDEX of the tab widget NAME current, as a
//                               click on its tab does
//   pick NAME TEXT              clicks the first row of the tree NAME (nested rows
//                               too) with a cell equal to TEXT: picked | error ...
//   activate NAME TEXT          double-clicks that row: activated | error ...
//   cells NAME TEXT             cells <that row's cells, joined by |>  | error ...
//   menu NAME TEXT|ITEM         clicks that row, opens the tree's context menu on
//                               it and picks the menu entry ITEM: chosen | error ...
//   toolbar                     toolbar TEXT|TEXT...  (the buttons on the action toolbar)
//   trigger ID [NAME]           gives NAME the focus (so that the toolbar shows its
//                               set), then clicks the toolbar button of action ID:
//                               triggered | error ...
//   modal                       modal none | modal CLASS|TITLE[|TEXT]
//   accept / reject             answers the modal dialog: answered | error ...
//   icon                        icon window=W application=A tray=T (online, offline,
//                               other or null)
//   tray                        tray visible=0|1
//   geometry                    geometry X Y WIDTH HEIGHT  (the client area)
//   setgeometry X Y W H         moves and resizes the window as a user would
//   minimize / maximize / restore
//   grab FILE                   grabbed FILE  (a PNG of the window)
//   setting KEY                 setting <value> | setting -missing-
//   connection                  connection 0|1|2 (disconnected, connecting, logged in)
//   modals                      modals N  (message boxes open now)
//   timers MS                   the half-minute timer fires every MS milliseconds
//                               from now on, and prints "tick" each time
//   sync                        sync   (every earlier command has been handled)
//   hold [POINT]                holding (when the run reaches POINT the program
//                               prints "held POINT" and waits for one more line, or
//                               the end of its input; then prints "going"). POINT is
//                               "loop" (the default: after "bye", before the window's
//                               shutdown starts) or a step of the shutdown itself:
//                               "save" (before the data file is written) or
//                               "transfers" (before the transfer workers are stopped)
//   quit                        closes the window; "bye", then the exit code is 0

#include "support/ClientScene.h"
#include "support/PrivateNetwork.h"

#include "app/ActionSetToolBar.h"
#include "app/MainWindow.h"
#include "app/SessionEnd.h"
#include "app/StartFailure.h"
#include "data/DataSaver.h"
#include "data/TimerManager.h"
#include "peer/PeerMessenger.h"
#include "server/DNetManager.h"
#include "shares/SharedFoldersManager.h"
#include "transfers/TransferQueueManager.h"
#include "platform/Paths.h"
#include "server/Server.h"
#include "server/Settings.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QHeaderView>
#include <QMessageBox>
#include <QProcess>
#include <QSocketNotifier>
#include <QStyleFactory>
#include <QTimer>
#include <QContextMenuEvent>
#include <QMenu>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

namespace
{
    void Print(const QString& i_line)
    {
        const QByteArray l_bytes = i_line.toUtf8();
        std::fwrite(l_bytes.constData(), 1, size_t(l_bytes.size()), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

    QString OneLine(QString i_text)
    {
        return i_text.replace('\\', "\\\\").replace('\n', "\\n");
    }

    // Writes the data file of a fresh graph that holds only the seeded settings and
    // downloads. The engine is built in the window's order, so that the file holds
    // the types the window keeps; nothing connects and the timers stay stopped.
    int WriteSeed(const QStringList& i_pairs, const QStringList& i_downloads, const QStringList& i_shares,
                  const QStringList& i_rooms)
    {
        TimerManager l_timers;
        l_timers.m_everyHalfMinute.stop();
        l_timers.m_everyFiveMinutes.stop();
        l_timers.m_everyHour.stop();
        DataSaver l_saver;
        auto lp_server = std::make_unique<Server>();
        lp_server->CreateData();
        auto lp_messenger = std::make_unique<PeerMessenger>();
        DeclareSettingsTypes();
        auto lp_dnet = std::make_unique<DNetManager>();
        auto lp_shares = std::make_unique<SharedFoldersManager>();
        auto lp_transfers = std::make_unique<TransferQueueManager>();
        int l_result = 0;
        for (const QString& l_pair : i_pairs)
        {
            const qsizetype l_equals = l_pair.indexOf('=');
            if (l_equals <= 0)
                l_result = 2;
            else
                SetSetting(l_pair.left(l_equals).toStdString(), l_pair.mid(l_equals + 1).toStdString());
        }
        for (const QString& l_download : i_downloads)
        {
            const QStringList l_fields = l_download.split('|');
            if (l_fields.size() != 4)
                l_result = 2;
            else
                lp_transfers->AddDownload(l_fields[0].toStdString(), l_fields[2].toStdString(), l_fields[1].toStdString(),
                                          l_fields[3].toLongLong(), 0);
        }
        for (const QString& l_share : i_shares)
            ItemPtr(d.GetType("shared_folder")->GetItem(l_share.toUtf8().toStdString())).NewItem("shared_public");
        for (const QString& l_room : i_rooms)
            ItemPtr(d.GetType("room")->GetItem(l_room.toLatin1().toStdString())).NewItem("room_autojoin");
        const QByteArray l_file = QFile::encodeName(platform::DataFilePath());
        if (l_result == 0 && !dataSaver->Save(&d, l_file.constData()))
            l_result = 3;
        lp_transfers.reset();
        lp_shares.reset();
        lp_dnet.reset();
        lp_messenger.reset();
        lp_server.reset();
        return l_result;
    }

    class Node : public QObject
    {
    public:
        Node()
        {
            mp_stdin = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
            connect(mp_stdin, &QSocketNotifier::activated, this, [this] { ReadCommands(); });
        }

        // At the point "hold" named: blocks until one more line (or the end of the
        // input) comes. Whatever the test does meanwhile, a signal sent before that
        // line has been taken by the time this returns. No event loop runs here.
        void HoldAt(QStringView i_point)
        {
            if (m_holdAt != i_point)
                return;
            Print("held " + m_holdAt);
            while (!m_pending.contains('\n'))
            {
                char l_buffer[256];
                const ssize_t l_read = ::read(STDIN_FILENO, l_buffer, sizeof l_buffer);
                if (l_read == 0 || (l_read < 0 && errno != EINTR))
                    break;
                if (l_read > 0)
                    m_pending.append(l_buffer, qsizetype(l_read));
            }
            Print("going");
        }

    private:
        void ReadCommands()
        {
            char l_buffer[4096];
            const ssize_t l_read = ::read(STDIN_FILENO, l_buffer, sizeof l_buffer);
            if (l_read <= 0)
            {
                // The test went away: end as if the window were closed.
                mp_stdin->setEnabled(false);
                Quit();
                return;
            }
            m_pending.append(l_buffer, qsizetype(l_read));
            qsizetype l_end;
            while ((l_end = m_pending.indexOf('\n')) >= 0)
            {
                const QString l_line = QString::fromUtf8(m_pending.left(l_end));
                m_pending.remove(0, l_end + 1);
                Handle(l_line);
            }
        }

        void Quit()
        {
            if (mainWindow != nullptr)
                mainWindow->close();
            else
                QCoreApplication::exit(0);
        }

        void Handle(const QString& i_line)
        {
            const QString l_command = i_line.section(' ', 0, 0);
            const QString l_name = i_line.section(' ', 1, 1);
            const QString l_rest = i_line.section(' ', 2);
            QObject* lp_object = l_name.isEmpty() ? nullptr : ClientScene::Find(l_name);
            QWidget* lp_widget = qobject_cast<QWidget*>(lp_object);
            const bool l_needsObject = QStringList{"text", "rows", "state", "type", "enter", "click", "action", "focus", "select", "pick", "activate", "menu", "cells"}.contains(l_command);
            if (l_needsObject && lp_object == nullptr)
            {
                Print("error no object " + l_name);
                return;
            }

            if (l_command == "text")
                Print("text " + OneLine(ClientScene::Text(lp_object)));
            else if (l_command == "rows")
            {
                const QStringList l_rows = ClientScene::Rows(lp_object);
                Print(QString("rows %1").arg(l_rows.size()));
                for (const QString& l_row : l_rows)
                    Print("row " + OneLine(l_row));
            }
            else if (l_command == "state")
                Print("state " + ClientScene::State(lp_object));
            else if (l_command == "type" && lp_widget != nullptr)
            {
                ClientScene::Type(lp_widget, l_rest);
                Print("typed");
            }
            else if (l_command == "enter" && lp_widget != nullptr)
            {
                ClientScene::PressEnter(lp_widget);
                Print("entered");
            }
            else if (l_command == "click" && qobject_cast<QAbstractButton*>(lp_object) != nullptr)
            {
                qobject_cast<QAbstractButton*>(lp_object)->click();
                Print("clicked");
            }
            else if (l_command == "action" && qobject_cast<QAction*>(lp_object) != nullptr)
            {
                // The answer first: the action may open a modal box.
                Print("triggered");
                qobject_cast<QAction*>(lp_object)->trigger();
            }
            else if (l_command == "select" && qobject_cast<QTabWidget*>(lp_object) != nullptr)
            {
                Print("selected");
                qobject_cast<QTabWidget*>(lp_object)->setCurrentIndex(l_rest.toInt());
            }
            else if ((l_command == "pick" || l_command == "activate" || l_command == "menu" || l_command == "cells")
                     && qobject_cast<QTreeWidget*>(lp_object) != nullptr)
            {
                auto* lp_tree = qobject_cast<QTreeWidget*>(lp_object);
                const QString l_row = l_command == "menu" ? l_rest.section('|', 0, 0) : l_rest;
                QTreeWidgetItem* lp_item = nullptr;
                int l_matchedCell = 0;
                for (QTreeWidgetItemIterator l_it(lp_tree); *l_it != nullptr && lp_item == nullptr; ++l_it)
                    for (int l_cell = 0; l_cell < lp_tree->columnCount(); ++l_cell)
                        if ((*l_it)->text(l_cell) == l_row)
                        {
                            lp_item = *l_it;
                            l_matchedCell = l_cell;
                            break;
                        }
                if (lp_item == nullptr)
                {
                    Print("error no row " + l_row);
                    return;
                }
                if (l_command == "cells")
                {
                    QStringList l_cells;
                    for (int l_cell = 0; l_cell < lp_tree->columnCount(); ++l_cell)
                        l_cells << lp_item->text(l_cell);
                    Print("cells " + OneLine(l_cells.join('|')));
                    return;
                }
                for (QTreeWidgetItem* lp_parent = lp_item->parent(); lp_parent != nullptr; lp_parent = lp_parent->parent())
                    lp_parent->setExpanded(true);
                lp_tree->scrollToItem(lp_item);
                // Click inside the cell that holds the text: some trees act on one column only.
                const QPoint l_point(lp_tree->header()->sectionViewportPosition(l_matchedCell)
                                         + lp_tree->header()->sectionSize(l_matchedCell) / 2,
                                     lp_tree->visualItemRect(lp_item).center().y());
                lp_tree->setFocus(Qt::OtherFocusReason);
                if (l_command == "menu")
                {
                    QTest::mouseClick(lp_tree->viewport(), Qt::LeftButton, {}, l_point);
                    // The menu may run its own event loop; the entry is chosen from there.
                    const QString l_entry = l_rest.section('|', 1);
                    QTimer::singleShot(0, [l_entry] {
                        for (QWidget* lp_top : QApplication::topLevelWidgets())
                            if (auto* lp_menu = qobject_cast<QMenu*>(lp_top); lp_menu != nullptr && lp_menu->isVisible())
                                for (QAction* lp_action : lp_menu->actions())
                                    if (lp_action->text() == l_entry)
                                    {
                                        lp_menu->close();
                                        Print("chosen");
                                        lp_action->trigger();
                                        return;
                                    }
                        Print("error no menu entry " + l_entry);
                    });
                    QContextMenuEvent l_event(QContextMenuEvent::Mouse, l_point, lp_tree->viewport()->mapToGlobal(l_point));
                    QApplication::sendEvent(lp_tree->viewport(), &l_event);
                }
                else if (l_command == "pick")
                {
                    QTest::mouseClick(lp_tree->viewport(), Qt::LeftButton, {}, l_point);
                    Print("picked");
                }
                else
                {
                    // The answer first: the double-click may open a modal box.
                    Print("activated");
                    QTest::mouseClick(lp_tree->viewport(), Qt::LeftButton, {}, l_point);
                    QTest::mouseDClick(lp_tree->viewport(), Qt::LeftButton, {}, l_point);
                }
            }
            else if (l_command == "focus" && lp_widget != nullptr)
            {
                lp_widget->setFocus(Qt::OtherFocusReason);
                Print("focused");
            }
            else if (l_command == "toolbar" && actionBar != nullptr)
            {
                QStringList l_texts;
                for (QAction* lp_action : actionBar->actions())
                    if (lp_action->isVisible() && !lp_action->text().isEmpty())
                        l_texts << lp_action->text();
                Print("toolbar " + l_texts.join('|'));
            }
            else if (l_command == "trigger" && actionBar != nullptr)
            {
                if (!l_rest.isEmpty())
                {
                    QWidget* lp_focus = ClientScene::FindWidget(l_rest);
                    if (lp_focus == nullptr)
                    {
                        Print("error no object " + l_rest);
                        return;
                    }
                    // A click on the widget would have made its window the active one;
                    // without that the focus, and with it the bar's set, stays put.
                    QApplication::setActiveWindow(lp_focus->window());
                    lp_focus->setFocus(Qt::OtherFocusReason);
                }
                QAction* lp_button = ToolbarAction(l_name.toStdString());
                if (lp_button == nullptr)
                {
                    Print("error no toolbar action " + l_name);
                    return;
                }
                // The answer first: the action may open a modal box.
                Print("triggered");
                lp_button->trigger();
            }
            else if (l_command == "modal")
                Print("modal " + OneLine(ClientScene::DescribeModal()));
            else if (l_command == "accept" || l_command == "reject")
                Print(ClientScene::AnswerModal(l_command == "accept") ? "answered" : "error no modal");
            else if (l_command == "icon" && mainWindow != nullptr)
                Print("icon window=" + ClientScene::IconName(mainWindow->windowIcon())
                      + " application=" + ClientScene::IconName(QApplication::windowIcon())
                      + " tray=" + ClientScene::IconName(mainWindow->GetTrayIcon().icon()));
            else if (l_command == "tray" && mainWindow != nullptr)
                Print(QString("tray visible=%1").arg(int(mainWindow->GetTrayIcon().isVisible())));
            else if (l_command == "geometry" && mainWindow != nullptr)
            {
                const QRect l_geometry = mainWindow->geometry();
                Print(QString("geometry %1 %2 %3 %4").arg(l_geometry.x()).arg(l_geometry.y()).arg(l_geometry.width()).arg(l_geometry.height()));
            }
            else if (l_command == "setgeometry" && mainWindow != nullptr)
            {
                const QStringList l_numbers = i_line.split(' ').mid(1);
                if (l_numbers.size() != 4)
                {
                    Print("error setgeometry X Y W H");
                    return;
                }
                mainWindow->setGeometry(l_numbers[0].toInt(), l_numbers[1].toInt(), l_numbers[2].toInt(), l_numbers[3].toInt());
                Print("geometry-set");
            }
            else if (l_command == "minimize" && mainWindow != nullptr)
            {
                mainWindow->showMinimized();
                Print("minimized");
            }
            else if (l_command == "maximize" && mainWindow != nullptr)
            {
                mainWindow->showMaximized();
                Print("maximized");
            }
            else if (l_command == "restore" && mainWindow != nullptr)
            {
                mainWindow->showNormal();
                Print("restored");
            }
            else if (l_command == "grab" && mainWindow != nullptr)
                Print(mainWindow->grab().save(l_name, "PNG") ? "grabbed " + l_name : "error grab " + l_name);
            else if (l_command == "setting")
            {
                const std::string l_key = l_name.toStdString();
                Print(HasSetting(l_key) ? "setting " + QString::fromStdString(GetSetting(l_key)) : QString("setting -missing-"));
            }
            else if (l_command == "connection")
                Print(QString("connection %1").arg(gp_server == nullptr ? -1 : int(gp_server->GetConnectionStatus())));
            else if (l_command == "modals")
            {
                int l_boxes = 0;
                for (QWidget* lp_top : QApplication::topLevelWidgets())
                    l_boxes += qobject_cast<QMessageBox*>(lp_top) != nullptr && lp_top->isVisible() ? 1 : 0;
                Print(QString("modals %1").arg(l_boxes));
            }
            else if (l_command == "timers" && timerManager != nullptr)
            {
                if (!m_ticking)
                    connect(&timerManager->m_everyHalfMinute, &QTimer::timeout, this, [] { Print("tick"); });
                m_ticking = true;
                timerManager->m_everyHalfMinute.start(l_name.toInt());
                Print("timers");
            }
            else if (l_command == "sync")
                Print("sync");
            else if (l_command == "hold")
            {
                m_holdAt = l_name.isEmpty() ? QString("loop") : l_name;
                Print("holding");
            }
            else if (l_command == "quit")
                Quit();
            else
                Print("error unknown command " + i_line);
        }

        // The button of the action set now on the toolbar that stands for the action.
        static QAction* ToolbarAction(const std::string& i_id)
        {
            Type* lp_objects = d.GetType("toolbar_action_object");
            for (QAction* lp_action : actionBar->actions())
            {
                ItemPtr l_action = lp_objects->HasItem(lp_action).HasItem("toolbar_action");
                if (!l_action.IsNull() && l_action.HasItem("toolbar_action_id").AsString() == i_id)
                    return lp_action;
            }
            return nullptr;
        }

        QSocketNotifier* mp_stdin = nullptr;
        QByteArray m_pending;
        bool m_ticking = false;
        QString m_holdAt;
    };
}

int main(int argc, char** argv)
{
    if (argc == 3 && QByteArray(argv[1]) == "--start-failure")
        return StartFailure::ReportInBox(argc, argv, QString::fromLocal8Bit(argv[2]));

    QStringList l_seed;
    QStringList l_downloads;
    QStringList l_shares;
    QStringList l_rooms;
    bool l_writeSeedOnly = false;
    QString l_tray;
    for (int l_arg = 1; l_arg < argc; ++l_arg)
    {
        const QString l_word = QString::fromLocal8Bit(argv[l_arg]);
        if ((l_word == "--seed" || l_word == "--write-seed") && l_arg + 1 < argc)
        {
            l_writeSeedOnly = l_writeSeedOnly || l_word == "--write-seed";
            l_seed << QString::fromLocal8Bit(argv[++l_arg]);
        }
        else if ((l_word == "--seed-download" || l_word == "--write-download") && l_arg + 1 < argc)
        {
            l_writeSeedOnly = l_writeSeedOnly || l_word == "--write-download";
            l_downloads << QString::fromLocal8Bit(argv[++l_arg]);
        }
        else if ((l_word == "--seed-share" || l_word == "--write-share") && l_arg + 1 < argc)
        {
            l_writeSeedOnly = l_writeSeedOnly || l_word == "--write-share";
            l_shares << QString::fromLocal8Bit(argv[++l_arg]);
        }
        else if ((l_word == "--seed-autojoin" || l_word == "--write-autojoin") && l_arg + 1 < argc)
        {
            l_writeSeedOnly = l_writeSeedOnly || l_word == "--write-autojoin";
            l_rooms << QString::fromLocal8Bit(argv[++l_arg]);
        }
        else if (l_word == "--tray" && l_arg + 1 < argc)
            l_tray = QString::fromLocal8Bit(argv[++l_arg]);
    }

    if (l_writeSeedOnly)
    {
        QCoreApplication l_application(argc, argv);
        return WriteSeed(l_seed, l_downloads, l_shares, l_rooms);
    }

    QApplication l_application(argc, argv);
    QString l_why;
    if (!OnlyLoopbackUp(&l_why))
    {
        Print("error " + l_why);
        return 2;
    }
    if (!l_seed.isEmpty() || !l_downloads.isEmpty() || !l_shares.isEmpty() || !l_rooms.isEmpty())
    {
        // A graph's types are declared once per process: the file is written by a
        // second run of this program.
        QStringList l_arguments;
        for (const QString& l_pair : l_seed)
            l_arguments << "--write-seed" << l_pair;
        for (const QString& l_download : l_downloads)
            l_arguments << "--write-download" << l_download;
        for (const QString& l_share : l_shares)
            l_arguments << "--write-share" << l_share;
        for (const QString& l_room : l_rooms)
            l_arguments << "--write-autojoin" << l_room;
        if (QProcess::execute(QCoreApplication::applicationFilePath(), l_arguments) != 0)
        {
            Print("error could not write the data file");
            return 2;
        }
    }
    if (!l_tray.isEmpty())
    {
        const bool l_available = l_tray == "yes";
        MainWindow::s_isSystemTrayAvailable = [l_available] { return l_available; };
    }
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    // SIGTERM and SIGINT end the run as they do the program's.
    SessionEnd::Listen();

    // Reads commands already while the window is being built: start-up may wait in
    // a modal dialog.
    Node l_node;
    MainWindow::s_onShutdownStep = [&l_node](std::string_view i_step) {
        l_node.HoldAt(QString::fromLatin1(i_step.data(), qsizetype(i_step.size())));
    };
    int l_result = 0;
    {
        MainWindow l_window;
        QObject::connect(transferQueueManager, &TransferQueueManager::DownloadProgressed, &l_node, [] { Print("progressed"); });
        if (!SessionEnd::Requested())
        {
            l_window.setVisible(true);
            Print("ready");
            l_result = SessionEnd::Exec();
        }
        Print("bye");
        l_node.HoldAt(u"loop");
    }
    return l_result;
}
