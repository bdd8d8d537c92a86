#pragma once

// The real main window in the test process, logged in to a server double, for the
// tests of the user list, its context menu and its dialogs. A test program starts
// with UserListScene::Main: it gives the process folders of its own, writes the
// data file (settings, and listed users with their groups) in a second run of the
// same program, and only then builds the application and the window, so that the
// window loads that file as the program would. Header only: the includer links
// the widgets.

#include "support/ClientNode.h"
#include "support/ClientScene.h"
#include "support/ServerDouble.h"

#include "app/MainWindow.h"
#include "data/DataSaver.h"
#include "data/TimerManager.h"
#include "peer/PeerMessagingTypes.h"
#include "platform/Paths.h"
#include "server/Server.h"
#include "server/Settings.h"
#include "shares/SharedFoldersManager.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QListWidget>
#include <QMenu>
#include <QProcess>
#include <QStyleFactory>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>

#include <cstring>
#include <functional>
#include <memory>

namespace UserListScene
{
    // The user the window logs in as.
    inline const QByteArray SELF = "tester";

    // --- The data file ----------------------------------------------------------

    // In the second run: the arguments are settings "KEY=VALUE", listed users
    // "@USER:GROUP,GROUP", users the own shares are withdrawn from "!USER" and
    // wish-list searches "?TEXT" (enabled) or "?-TEXT".
    inline int WriteDataFile(int argc, char** argv)
    {
        QCoreApplication l_application(argc, argv);
        new TimerManager;
        new DataSaver;
        Server* lp_server = new Server;
        lp_server->CreateData();
        DeclareSettingsTypes();
        // The mark of withdrawn shares is the shared folders' own type; their manager
        // (which builds on the peer types) runs a scan thread, so it is made only when
        // a file needs the mark.
        std::unique_ptr<SharedFoldersManager> lp_shares;
        for (int l_arg = 2; l_arg < argc; ++l_arg)
        {
            const QString l_word = QString::fromLocal8Bit(argv[l_arg]);
            if (l_word.startsWith('!'))
            {
                if (lp_shares == nullptr)
                {
                    DeclarePeerMessagingTypes();
                    lp_shares = std::make_unique<SharedFoldersManager>();
                }
                ItemPtr(d.GetType("user")->GetItem(l_word.mid(1).toStdString())).NewItem("unshared");
                continue;
            }
            if (l_word.startsWith('?'))
            {
                const bool l_enabled = !l_word.startsWith("?-");
                ItemPtr l_wish = d.GetType("wish_list_item")->GetItem(l_word.mid(l_enabled ? 1 : 2).toUtf8().toStdString());
                if (l_enabled)
                    l_wish.NewItem("wish_list_item_enabled");
                continue;
            }
            if (l_word.startsWith('@'))
            {
                const QStringList l_parts = l_word.mid(1).split(':');
                ItemPtr l_listed = d.GetType("user")->GetItem(l_parts[0].toStdString())->NewItem("in_user_list");
                if (l_parts.size() > 1)
                    for (const QString& l_group : l_parts[1].split(',', Qt::SkipEmptyParts))
                        l_listed.Connect(d.GetType("user_list_group")->GetItem(l_group.toStdString()));
                continue;
            }
            const qsizetype l_equals = l_word.indexOf('=');
            if (l_equals <= 0)
                return 2;
            SetSetting(l_word.left(l_equals).toStdString(), l_word.mid(l_equals + 1).toStdString());
        }
        const QByteArray l_file = QFile::encodeName(platform::DataFilePath());
        return dataSaver->Save(&d, l_file.constData()) ? 0 : 3;
    }

    // Runs the test object against a window built from a data file that logs in as
    // SELF, lists i_listed ("USER:GROUP,GROUP") and holds i_more (see WriteDataFile).
    template <typename Test>
    int Main(int argc, char** argv, const QStringList& i_listed = {}, const QStringList& i_more = {})
    {
        if (argc > 1 && std::strcmp(argv[1], "--write-data-file") == 0)
            return WriteDataFile(argc, argv);

        QTemporaryDir l_root;
        ClientScene::UsePrivateFolders(l_root.path());
        {
            QStringList l_arguments{"--write-data-file"};
            l_arguments << ClientNode::Seed({"username=" + QString::fromLatin1(SELF), "password=secret"}, QString()).filter("=");
            for (const QString& l_user : i_listed)
                l_arguments << "@" + l_user;
            l_arguments << i_more;
            QProcess l_seed;
            l_seed.start(QString::fromLocal8Bit(argv[0]), l_arguments);
            if (!l_seed.waitForFinished(kPatientWaitMs) || l_seed.exitCode() != 0)
            {
                qWarning("could not write the data file");
                return 1;
            }
        }
        QApplication l_application(argc, argv);
        QApplication::setStyle(QStyleFactory::create("Fusion"));
        MainWindow::s_isSystemTrayAvailable = [] { return false; };
        Test l_test;
        return QTest::qExec(&l_test, argc, argv);
    }

    // --- The window ---------------------------------------------------------------

    // The server double, then the window connecting to it; logged in once Start
    // returns true.
    struct Window
    {
        ServerDouble m_server;
        std::unique_ptr<MainWindow> mp_window;

        bool Start(ServerDouble::Behaviours i_behaviours = ServerDouble::UserStatusReplies | ServerDouble::AddressLookup)
        {
            m_server.SetBehaviours(i_behaviours);
            m_server.ExportAddress();
            mp_window = std::make_unique<MainWindow>();
            mp_window->show();
            if (!QTest::qWaitForWindowExposed(mp_window.get()))
                return false;
            return m_server.WaitForLogin(1) && QTest::qWaitFor([] { return gp_server->IsConnected(); }, kPatientWaitMs);
        }

        void Stop() { mp_window.reset(); }
    };

    // --- Reading the window ---------------------------------------------------------

    inline QTreeWidget* Tree(const char* ip_name)
    {
        return qobject_cast<QTreeWidget*>(ClientScene::Find(ip_name));
    }

    // The rows of a tree as "cell|cell|...", sorted, without the header.
    inline QStringList Rows(const char* ip_tree)
    {
        QStringList l_rows = ClientScene::Rows(Tree(ip_tree)).mid(1);
        l_rows.sort();
        return l_rows;
    }

    // The row of a user in a tree, null when there is none.
    inline QTreeWidgetItem* RowOf(const char* ip_tree, const QString& i_user)
    {
        const QList<QTreeWidgetItem*> l_rows = Tree(ip_tree)->findItems(i_user, Qt::MatchExactly, 0);
        return l_rows.isEmpty() ? nullptr : l_rows.first();
    }

    // "group:state" for every row of a user groups dialog (0 unticked, 2 ticked).
    inline QStringList Ticks(QWidget* ip_dialog)
    {
        QStringList l_ticks;
        auto* lp_list = ip_dialog->findChild<QListWidget*>("groupListWidget");
        for (int l_row = 0; lp_list != nullptr && l_row < lp_list->count(); ++l_row)
            l_ticks << lp_list->item(l_row)->text() + ":" + QString::number(int(lp_list->item(l_row)->checkState()));
        return l_ticks;
    }

    inline ItemPtr User(const char* ip_user)
    {
        return d.GetType("user")->GetItem(ip_user);
    }

    // Clicks the toolbar button of that text while the "User List" page has the
    // focus, as a user would; false when the toolbar does not show it.
    inline bool ClickUserListAction(const QString& i_text)
    {
        // A closed dialog leaves no window active: the user clicks the window first.
        mainWindow->activateWindow();
        (void)QTest::qWaitFor([] { return mainWindow->isActiveWindow(); }, kPatientWaitMs);
        auto* lp_tabs = qobject_cast<QTabWidget*>(ClientScene::Find("tabControl"));
        lp_tabs->setCurrentWidget(ClientScene::FindWidget("tab_2"));
        ClientScene::Find("userListForm")->findChild<QTabWidget*>("tabWidget")->setCurrentIndex(0);
        Tree("userList")->setFocus(Qt::OtherFocusReason);
        QAction* lp_found = nullptr;
        (void)QTest::qWaitFor([&] {
            for (QAction* lp_action : ClientScene::FindWidget("mainToolBar")->actions())
                if (lp_action->isVisible() && lp_action->text() == i_text)
                    lp_found = lp_action;
            return lp_found != nullptr;
        }, kPatientWaitMs);
        if (lp_found == nullptr)
        {
            QStringList l_shown;
            for (QAction* lp_action : ClientScene::FindWidget("mainToolBar")->actions())
                if (lp_action->isVisible())
                    l_shown << lp_action->text();
            qWarning("no toolbar button \"%s\" among: %s; focus on %s", qPrintable(i_text), qPrintable(l_shown.join('|')),
                     QApplication::focusWidget() == nullptr ? "nothing" : QApplication::focusWidget()->objectName().toLatin1().constData());
            return false;
        }
        lp_found->trigger();
        return true;
    }

    // Every link target of a chat log, in order.
    inline QStringList Links(QTextEdit* ip_log)
    {
        QStringList l_links;
        for (QTextBlock l_block = ip_log->document()->begin(); l_block.isValid(); l_block = l_block.next())
            for (auto l_fragment = l_block.begin(); !l_fragment.atEnd(); ++l_fragment)
                if (l_fragment.fragment().charFormat().isAnchor())
                    l_links << l_fragment.fragment().charFormat().anchorHref();
        return l_links;
    }

    // The chat lines the window sent with that code (room or private chat), as
    // "room|text" or "user|text".
    inline QStringList SentLines(const ServerDouble& i_server, quint32 i_code)
    {
        QStringList l_lines;
        for (const WireFrame& l_frame : i_server.FramesWithCode(i_code))
        {
            WireReader l_reader = l_frame.Reader();
            QByteArray l_to, l_text;
            l_reader.String(l_to);
            l_reader.String(l_text);
            l_lines << QString::fromUtf8(l_to + "|" + l_text);
        }
        return l_lines;
    }

    // --- Context menus ---------------------------------------------------------------

    // The texts of a menu's entries; separators as "-".
    inline QStringList MenuTexts(QMenu* ip_menu)
    {
        QStringList l_texts;
        for (QAction* lp_action : ip_menu->actions())
            l_texts << (lp_action->isSeparator() ? QString("-") : lp_action->text());
        return l_texts;
    }

    // Opens the context menu of the user's row in a tree as a right-click would;
    // while the menu runs, i_inMenu gets it (and may trigger an entry); it is closed
    // afterwards if still open. False when no menu came up.
    inline bool WithRowMenu(const char* ip_tree, const QString& i_user, const std::function<void(QMenu*)>& i_inMenu)
    {
        QTreeWidget* lp_tree = Tree(ip_tree);
        QTreeWidgetItem* lp_row = RowOf(ip_tree, i_user);
        if (lp_row == nullptr)
            return false;
        const QPoint l_point = lp_tree->visualItemRect(lp_row).center();
        bool l_seen = false;
        QTimer::singleShot(0, [&] {
            auto* lp_menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (lp_menu == nullptr)
                return;
            l_seen = true;
            i_inMenu(lp_menu);
            if (QApplication::activePopupWidget() == lp_menu)
                lp_menu->close();
        });
        emit lp_tree->customContextMenuRequested(l_point);
        return l_seen;
    }

    // Triggers the entry of that text in the row's menu; false when it is missing.
    inline bool ChooseFromRowMenu(const char* ip_tree, const QString& i_user, const QString& i_entry)
    {
        bool l_found = false;
        const bool l_opened = WithRowMenu(ip_tree, i_user, [&](QMenu* ip_menu) {
            for (QAction* lp_action : ip_menu->actions())
                if (lp_action->text() == i_entry)
                {
                    l_found = true;
                    ip_menu->close();
                    lp_action->trigger();
                    return;
                }
        });
        return l_opened && l_found;
    }
}
