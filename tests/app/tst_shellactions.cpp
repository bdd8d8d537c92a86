// The window's actions against the server double: the toolbar's dispatcher, the
// room list and room tabs, the private-chat tabs with their notifications, and the
// data inspector. The window logs in as "me"; other users are ScriptedUsers.

#include "DialogSupport.h"
#include "ShellWindow.h"

#include "support/Patience.h"
#include "support/RawPeer.h"
#include "support/ScriptedUser.h"
#include "support/ServerDouble.h"
#include "support/ServerScene.h"
#include "support/Wire.h"

#include "app/AddSharedFolderDialog.h"
#include "app/ChangeListeningPortDialog.h"
#include "app/ChangeUsernamePasswordDialog.h"
#include "app/DataDialog.h"
#include "app/FolderChooser.h"
#include "data/MemStream.h"
#include "platform/Paths.h"
#include "server/Server.h"
#include "server/ServerMessages.h"
#include "server/Settings.h"
#include "social/ChatForm.h"
#include "social/RoomForm.h"
#include "social/UserGroupConfigDialog.h"
#include "transfers/TransferQueueManager.h"
#include "views/TransfersForm.h"

#include <QGroupBox>
#include <QHeaderView>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QTextDocument>
#include <QTimer>
#include <QToolButton>
#include <QtTest>

namespace
{
    constexpr int LOGIN_WAIT_MS = kPatientWaitMs;

    using RoomCounts = QList<QPair<QByteArray, int>>;

    // The body of a room-list message: the rooms with their counts, then the empty
    // lists of the two other room kinds and of the rooms operated.
    QByteArray RoomListBody(const RoomCounts& i_rooms)
    {
        QList<QByteArray> l_names;
        QList<qint32> l_counts;
        for (const auto& l_room : i_rooms)
        {
            l_names << l_room.first;
            l_counts << l_room.second;
        }
        WireWriter l_body;
        l_body.StringList(l_names).Int32List(l_counts);
        for (int l_empty = 0; l_empty < 6; ++l_empty)
            l_body.UInt32(0);
        return l_body.Bytes();
    }

    // Whether the rows stand in the order the header shows: names without regard
    // to case, counts as numbers.
    bool InShownOrder(QTreeWidget* ip_list)
    {
        const int l_column = ip_list->header()->sortIndicatorSection();
        const int l_direction = ip_list->header()->sortIndicatorOrder() == Qt::AscendingOrder ? 1 : -1;
        for (int l_row = 1; l_row < ip_list->topLevelItemCount(); ++l_row)
        {
            const QString l_before = ip_list->topLevelItem(l_row - 1)->text(l_column);
            const QString l_after = ip_list->topLevelItem(l_row)->text(l_column);
            const int l_compared = l_column == 0 ? l_before.compare(l_after, Qt::CaseInsensitive)
                                                 : (l_before.toInt() > l_after.toInt()) - (l_before.toInt() < l_after.toInt());
            if (l_compared * l_direction > 0)
                return false;
        }
        return true;
    }

    // What a label that reads "&" as a shortcut mark shows: "&&" as one "&", a
    // single "&" not at all.
    QString Shown(const QString& i_label)
    {
        QString l_shown;
        for (qsizetype l_index = 0; l_index < i_label.size(); ++l_index)
        {
            if (i_label[l_index] == '&' && ++l_index == i_label.size())
                break;
            l_shown += i_label[l_index];
        }
        return l_shown;
    }

    // What a message box shows: its text, or what the text reads as when the box
    // takes it for markup.
    QString Shown(const QMessageBox* ip_box)
    {
        const Qt::TextFormat l_format = ip_box->textFormat();
        if (l_format == Qt::PlainText || (l_format == Qt::AutoText && !Qt::mightBeRichText(ip_box->text())))
            return ip_box->text();
        QTextDocument l_document;
        l_document.setHtml(ip_box->text());
        return l_document.toPlainText();
    }
}

class TestShellActions : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<ServerDouble> mp_server;
    std::unique_ptr<MainWindow> mp_window;
    // Users known to the double, logged in on first use.
    std::map<QByteArray, std::unique_ptr<ScriptedUser>> m_users;

    ScriptedUser& User(const QByteArray& i_name)
    {
        auto& lp_user = m_users[i_name];
        if (!lp_user)
        {
            lp_user = std::make_unique<ScriptedUser>(i_name);
            if (!lp_user->ConnectAndLogIn(mp_server->Port()))
                qWarning("%s could not log in", i_name.constData());
        }
        return *lp_user;
    }

    QTreeWidget* RoomList() { return ShellWindow::Named<QTreeWidget>("roomList"); }

    // Everything the client has written so far has reached the double, and what
    // the window posted to itself has run, deletions included.
    bool Settle()
    {
        if (!ServerScene::Flush(*gp_server, *mp_server))
            return false;
        QCoreApplication::sendPostedEvents();
        DeleteLaterNow();
        return true;
    }

    QTabWidget* Tabs(const char* ip_name) { return ShellWindow::Named<QTabWidget>(ip_name); }

    // Clicks the action of the toolbar's current set that shows that text.
    bool Click(const QString& i_text)
    {
        QAction* lp_action = ShellWindow::BarAction(actionBar, i_text);
        if (lp_action == nullptr)
        {
            qWarning() << "no" << i_text << "on the bar:" << ShellWindow::BarTexts(actionBar);
            return false;
        }
        lp_action->trigger();
        return true;
    }

    QStringList RoomRows() { return ClientScene::Rows(RoomList()).mid(1); }

    // The rows shown, name to count; a name shown twice is kept twice.
    QMultiMap<QString, QString> ShownRooms()
    {
        QMultiMap<QString, QString> l_shown;
        for (const QString& l_row : RoomRows())
            l_shown.insert(l_row.section('|', 0, 0), l_row.section('|', 1));
        return l_shown;
    }

    // Sends the room-list message to the window's session, as the server does.
    bool SendRoomList(const RoomCounts& i_rooms)
    {
        return mp_server->Send(mp_server->SessionOfUser("me"), ServerCode::RoomList, RoomListBody(i_rooms));
    }

    QWidget* ChatTab(const QString& i_user)
    {
        QTabWidget* lp_chats = Tabs("chatTabControl");
        for (int l_tab = 0; l_tab < lp_chats->count(); ++l_tab)
            if (lp_chats->tabText(l_tab) == i_user)
                return lp_chats->widget(l_tab);
        return nullptr;
    }

    bool Online() { return gp_server != nullptr && gp_server->IsConnected(); }

    // The chat tab of a user, found by its form rather than by its title; -1 when none.
    int ChatTabIndex(const QByteArray& i_user)
    {
        QTabWidget* lp_chats = Tabs("chatTabControl");
        for (int l_tab = 0; l_tab < lp_chats->count(); ++l_tab)
            if (auto* lp_form = qobject_cast<ChatForm*>(lp_chats->widget(l_tab)); lp_form != nullptr && lp_form->GetUser() == i_user.toStdString())
                return l_tab;
        return -1;
    }

    // --- Names shown as they are (the table of literalNames) ---------------------

    // Tab titles show the room's name; closing the tab leaves that room.
    void RoomTabShowsName(const QByteArray& i_room, const QString& i_shown)
    {
        QTabWidget* lp_rooms = Tabs("roomsTabControl");
        Tabs("tabControl")->setCurrentWidget(ShellWindow::Named("roomsTab"));
        gp_server->EnterRoom(i_room.toStdString());
        QTRY_COMPARE(lp_rooms->count(), 1);
        QCOMPARE(Shown(lp_rooms->tabText(0)), i_shown);
        QVERIFY(GrabToFile(lp_rooms, "room_tab_title"));
        const int l_leaves = mp_server->FramesWithCode(ServerCode::LeaveRoom).size();
        emit lp_rooms->tabCloseRequested(0);
        QVERIFY(mp_server->WaitForFrameCount(ServerCode::LeaveRoom, l_leaves + 1));
        QCOMPARE(mp_server->FramesWithCode(ServerCode::LeaveRoom).last().Reader().String(), i_room);
        QTRY_COMPARE(lp_rooms->count(), 0);
    }

    // Chat tab titles show the user's name; closing the tab frees its form.
    void ChatTabShowsName(const QByteArray& i_user, const QString& i_shown)
    {
        QTabWidget* lp_chats = Tabs("chatTabControl");
        Tabs("tabControl")->setCurrentWidget(ShellWindow::Named("chatTab"));
        User(i_user).SendPrivateChat("me", "hello");
        QTRY_VERIFY(ChatTabIndex(i_user) != -1);
        const int l_index = ChatTabIndex(i_user);
        QCOMPARE(Shown(lp_chats->tabText(l_index)), i_shown);
        lp_chats->setCurrentIndex(l_index);
        QVERIFY(GrabToFile(lp_chats, "chat_tab_title"));
        QPointer<QWidget> lp_form = lp_chats->widget(l_index);
        emit lp_chats->tabCloseRequested(l_index);
        QVERIFY(!ItemPtr(d.GetType("user")->GetItem(i_user.toStdString())).IsConnected("user_chat_widget"));
        QTRY_VERIFY(lp_form.isNull());
    }

    // A message while the chat is out of view: the button shows the sender's name.
    void ToolbarShowsName(const QByteArray& i_user, const QString& i_shown)
    {
        Tabs("tabControl")->setCurrentWidget(ShellWindow::Named("roomsTab"));
        const QList<QAction*> l_before = eventToolBar->actions();
        User(i_user).SendPrivateChat("me", "psst");
        QTRY_VERIFY(ChatTabIndex(i_user) != -1);
        QTRY_VERIFY(!l_before.contains(eventToolBar->actions().last()));
        QAction* lp_action = eventToolBar->actions().last();
        auto* lp_button = qobject_cast<QToolButton*>(eventToolBar->widgetForAction(lp_action));
        QVERIFY(lp_button != nullptr);
        QCOMPARE(Shown(lp_button->text()), i_shown);
        QVERIFY(GrabToFile(eventToolBar, "event_toolbar_button"));
        lp_action->trigger();
        QVERIFY(!eventToolBar->actions().contains(lp_action));
        QPointer<QWidget> lp_form = Tabs("chatTabControl")->widget(ChatTabIndex(i_user));
        emit Tabs("chatTabControl")->tabCloseRequested(ChatTabIndex(i_user));
        QTRY_VERIFY(lp_form.isNull());
    }

    // The priority dialog titles its box with the chosen group's name.
    void GroupBoxShowsName(const QByteArray& i_group, const QString& i_shown)
    {
        d.GetType("user_list_group")->GetItem(i_group.toStdString());
        emit actionBar->ActionTriggered("configure_user_groups");
        QVERIFY(userGroupConfigDialog != nullptr);
        auto* lp_groups = userGroupConfigDialog->findChild<QListWidget*>("groupList");
        const QList<QListWidgetItem*> l_rows = lp_groups->findItems(QString::fromLatin1(i_group), Qt::MatchExactly);
        QCOMPARE(l_rows.size(), 1);
        lp_groups->setCurrentItem(l_rows.first());
        QCOMPARE(Shown(userGroupConfigDialog->findChild<QGroupBox*>("groupBox")->title()), i_shown);
        QVERIFY(GrabToFile(userGroupConfigDialog, "group_box_title"));
        QPointer<UserGroupConfigDialog> lp_dialog = userGroupConfigDialog;
        lp_dialog->close();
        QTRY_VERIFY(lp_dialog.isNull());
    }

    // A download's menu offers its search again under the search's text, and the
    // search it runs is that text.
    void RerunSearchShowsText(const QByteArray& i_text, const QString& i_shown)
    {
        ItemPtr l_entry = transferQueueManager->AddDownload("finder", "music\\found.mp3", "music", 10, 0);
        l_entry.Connect(d.GetType("search_request_text")->GetItem(i_text.toStdString()));
        Tabs("tabControl")->setCurrentWidget(ShellWindow::Named("transfersTab"));
        Tabs("transfersTabControl")->setCurrentIndex(0);
        auto* lp_transfers = mp_window->findChild<TransfersForm*>();
        QTreeWidget* lp_downloads = ShellWindow::Named<QTreeWidget>("downloadsList");
        QTRY_VERIFY(lp_transfers->GetDownloadRow(l_entry) != nullptr);
        QTreeWidgetItem* lp_row = lp_transfers->GetDownloadRow(l_entry);
        lp_downloads->scrollToItem(lp_row);

        const int l_searches = mp_server->FramesWithCode(ServerCode::FileSearch).size();
        const int l_tabs = Tabs("searchTabControl")->count();
        QString l_entryShown = "no entry";
        QTimer::singleShot(0, this, [&] {
            auto* lp_menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (lp_menu == nullptr)
                return;
            QAction* lp_rerun = nullptr;
            for (QAction* lp_action : lp_menu->actions())
                if (lp_action->text().startsWith("Re-run Search: "))
                    lp_rerun = lp_action;
            if (lp_rerun != nullptr)
            {
                l_entryShown = Shown(lp_rerun->text());
                GrabToFile(lp_menu, "rerun_search_entry");
            }
            lp_menu->close();
            if (lp_rerun != nullptr)
                lp_rerun->trigger();
        });
        emit lp_downloads->customContextMenuRequested(lp_downloads->visualItemRect(lp_row).center());
        QCOMPARE(l_entryShown, "Re-run Search: " + i_shown);
        QVERIFY(mp_server->WaitForFrameCount(ServerCode::FileSearch, l_searches + 1));
        WireReader l_search = mp_server->FramesWithCode(ServerCode::FileSearch).last().Reader();
        l_search.UInt32();
        QCOMPARE(l_search.String(), i_text);
        QCOMPARE(Tabs("searchTabControl")->count(), l_tabs + 1);
        QCOMPARE(Shown(Tabs("searchTabControl")->tabText(l_tabs)), i_shown);
        transferQueueManager->RemoveDownload(l_entry);
    }

    // A refused login quotes the server's reason as it is, markup and all.
    void LoginFailureShowsReason(const QByteArray& i_reason, const QString& i_shown)
    {
        ShellWindow::Named<QAction>("action_Disconnect")->trigger();
        QTRY_VERIFY(!Online());
        mp_server->SetLoginMode(ServerDouble::LoginMode::Refuse);
        mp_server->SetRefuseReason(i_reason);
        QString l_boxShown;
        QTimer l_answerer;
        connect(&l_answerer, &QTimer::timeout, this, [&] {
            auto* lp_box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (lp_box == nullptr || !lp_box->isVisible())
                return;
            l_boxShown = Shown(lp_box);
            GrabToFile(lp_box, "login_failure_box");
            lp_box->button(QMessageBox::Ok)->click();
        });
        l_answerer.start(10);
        ShellWindow::Named<QAction>("action_Connect")->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(!l_boxShown.isEmpty(), LOGIN_WAIT_MS);
        l_answerer.stop();
        QCOMPARE(l_boxShown, "Login failed. Reported failure reason: " + i_shown +
                                 ". Please change your login settings in the Options tab and try reconnecting.");
        QTRY_VERIFY(ShellWindow::Named<QAction>("action_Connect")->isEnabled());
        mp_server->SetLoginMode(ServerDouble::LoginMode::Accept);
        ShellWindow::Named<QAction>("action_Connect")->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(Online(), LOGIN_WAIT_MS);
    }

    // A widget that publishes the key "user", as the views that list users do.
    std::unique_ptr<QWidget> UserKeyWidget(const QString& i_user)
    {
        auto lp_widget = std::make_unique<QLineEdit>();
        actionBar->RegisterWidget(lp_widget.get(), "user");
        actionBar->AddWidgetKey(lp_widget.get(), "user", i_user);
        lp_widget->show();
        lp_widget->activateWindow();
        if (!QTest::qWaitForWindowActive(lp_widget.get()))
            return nullptr;
        lp_widget->setFocus(Qt::OtherFocusReason);
        return lp_widget;
    }

private slots:
    void initTestCase()
    {
        mp_server = std::make_unique<ServerDouble>();
        mp_server->SetBehaviours(ServerDouble::AllBehaviours);
        mp_server->ExportAddress();
        mp_window = ShellWindow::Open();
        QVERIFY(mp_window != nullptr);
        QVERIFY(mp_server->WaitForLogin(1, LOGIN_WAIT_MS));
        QTRY_VERIFY_WITH_TIMEOUT(Online(), LOGIN_WAIT_MS);
    }

    void cleanupTestCase()
    {
        SetFolderChooser(nullptr);
        mp_window.reset();
        m_users.clear();
        mp_server.reset();
    }

    // A refresh adds the rooms not listed yet and leaves the others as they were
    // first shown, also when they are gone from the server's list.
    void roomListRefresh()
    {
        mp_server->AddListedRoom("lobby");
        mp_server->AddListedRoom("Zoo");
        User("carol").EnterRoom("lobby");
        QVERIFY(User("carol").WaitForFrame(ServerCode::EnterRoom));
        RoomList()->sortByColumn(0, Qt::AscendingOrder);

        mp_window->OnToolBarActionTriggered("refresh_room_list");
        QTRY_COMPARE(RoomRows(), QStringList({"lobby|1", "Zoo|0"}));

        User("carol").EnterRoom("busy");
        QVERIFY(User("carol").WaitForFrame(ServerCode::EnterRoom));
        User("carol").LeaveRoom("lobby");
        QVERIFY(User("carol").WaitForFrame(ServerCode::LeaveRoom));
        mp_window->OnToolBarActionTriggered("refresh_room_list");
        QTRY_COMPARE(RoomRows(), QStringList({"busy|1", "lobby|1", "Zoo|0"}));

        // "busy" leaves the server's list; "late" shows the reply has come.
        User("carol").LeaveRoom("busy");
        QVERIFY(User("carol").WaitForFrame(ServerCode::LeaveRoom));
        mp_server->AddListedRoom("late");
        mp_window->OnToolBarActionTriggered("refresh_room_list");
        QTRY_COMPARE(RoomRows(), QStringList({"busy|1", "late|0", "lobby|1", "Zoo|0"}));

        // Sorted by count, "10" would come after "9": the counts compare as numbers.
        RoomList()->sortByColumn(1, Qt::AscendingOrder);
        QCOMPARE(RoomRows().mid(2), QStringList({"busy|1", "lobby|1"}));
        RoomList()->sortByColumn(0, Qt::AscendingOrder);
    }

    // Messages of many rooms: each new room gets one row with the count it came
    // with, the list sorts once per message by the column and order it shows, and a
    // refresh keeps what is shown and adds the new rooms. Names that differ in case
    // are two rooms.
    void roomListBurst()
    {
        QTreeWidget* lp_list = RoomList();
        lp_list->sortByColumn(1, Qt::DescendingOrder);
        QMultiMap<QString, QString> l_expected = ShownRooms();
        QSignalSpy l_sorts(lp_list->model(), &QAbstractItemModel::layoutChanged);

        RoomCounts l_first;
        for (int l_room = 0; l_room < 300; ++l_room)
            l_first << qMakePair("burst " + QByteArray::number(l_room * 7 % 300), l_room * 37 % 500);
        l_first << qMakePair(QByteArray("Mixed"), 3) << qMakePair(QByteArray("mixed"), 4) << qMakePair(QByteArray("R&B"), 12);
        for (const auto& l_room : l_first)
            l_expected.insert(QString::fromLatin1(l_room.first), QString::number(l_room.second));
        QVERIFY(SendRoomList(l_first));
        QTRY_VERIFY(lp_list->topLevelItemCount() == l_expected.size() && InShownOrder(lp_list));
        QCOMPARE(ShownRooms(), l_expected);
        QCOMPARE(l_sorts.size(), 1);

        // The refresh: every known room with another count, and 50 new ones.
        RoomCounts l_refresh;
        for (const auto& l_room : l_first)
            l_refresh << qMakePair(l_room.first, l_room.second + 1000);
        for (int l_room = 0; l_room < 50; ++l_room)
        {
            l_refresh << qMakePair("later " + QByteArray::number(l_room), 600 + l_room);
            l_expected.insert("later " + QString::number(l_room), QString::number(600 + l_room));
        }
        QVERIFY(SendRoomList(l_refresh));
        QTRY_VERIFY(lp_list->topLevelItemCount() == l_expected.size() && InShownOrder(lp_list));
        QCOMPARE(ShownRooms(), l_expected);
        QCOMPARE(l_sorts.size(), 2);

        // Known rooms only: no sort; the message after it shows it was handled.
        QVERIFY(SendRoomList(l_refresh));
        QVERIFY(SendRoomList({qMakePair(QByteArray("marker"), 1)}));
        l_expected.insert("marker", "1");
        QTRY_VERIFY(lp_list->topLevelItemCount() == l_expected.size() && InShownOrder(lp_list));
        QCOMPARE(ShownRooms(), l_expected);
        QCOMPARE(l_sorts.size(), 3);

        // By name, and a key pressed before control is back in the event loop: it
        // finds the list sorted, so Home goes to the room that comes first.
        lp_list->sortByColumn(0, Qt::AscendingOrder);
        MemStream l_message;
        const QByteArray l_body = RoomListBody({qMakePair(QByteArray("zz last"), 5), qMakePair(QByteArray("AAA first"), 6)});
        l_message.WriteBuffer(l_body.constData(), l_body.size());
        l_sorts.clear();
        FindServerMessageDecoder(ServerCode::RoomList)(*gp_server, l_message);
        QTest::keyClick(lp_list, Qt::Key_Home);
        QVERIFY(InShownOrder(lp_list));
        QVERIFY(lp_list->currentItem() != nullptr);
        QCOMPARE(lp_list->currentItem()->text(0), QString("AAA first"));
        QCOMPARE(lp_list->topLevelItem(lp_list->topLevelItemCount() - 1)->text(0), QString("zz last"));
        QCoreApplication::sendPostedEvents();
        QCOMPARE(l_sorts.size(), 1);
        QVERIFY(InShownOrder(lp_list));
        lp_list->clearSelection();
        lp_list->setCurrentItem(nullptr);
    }

    // Only the name cell enters; entering opens one tab, with the Rooms tab current
    // and the focus in the new tab; "Leave Room" on the tab leaves.
    void enterAndLeave()
    {
        QTreeWidget* lp_list = RoomList();
        QTRY_VERIFY(!lp_list->findItems("Zoo", Qt::MatchExactly, 0).isEmpty());
        QTreeWidgetItem* lp_row = lp_list->findItems("Zoo", Qt::MatchExactly, 0).first();
        Tabs("tabControl")->setCurrentWidget(ShellWindow::Named("roomsTab"));
        const int l_enters = mp_server->FramesWithCode(ServerCode::EnterRoom).size();

        // What the view emits for a double click on the count, then on the name.
        emit lp_list->itemDoubleClicked(lp_row, 1);
        QTest::qWait(200);
        QCOMPARE(mp_server->FramesWithCode(ServerCode::EnterRoom).size(), l_enters);
        QCOMPARE(Tabs("roomsTabControl")->count(), 0);

        emit lp_list->itemDoubleClicked(lp_row, 0);
        QVERIFY(mp_server->WaitForFrameCount(ServerCode::EnterRoom, l_enters + 1));
        QTRY_COMPARE(Tabs("roomsTabControl")->count(), 1);
        QCOMPARE(Tabs("roomsTabControl")->tabText(0), QString("Zoo"));
        QCOMPARE(Tabs("tabControl")->currentWidget(), ShellWindow::Named("roomsTab"));
        QWidget* lp_form = Tabs("roomsTabControl")->widget(0);
        QVERIFY(qobject_cast<RoomForm*>(lp_form) != nullptr);
        QTRY_VERIFY(ShellWindow::HasFocusIn(lp_form));
        QTest::qWait(100);
        QCOMPARE(Tabs("roomsTabControl")->count(), 1);

        // The toolbar shows the room's set with the room as key.
        QTRY_VERIFY(ShellWindow::BarAction(actionBar, "Leave Room") != nullptr);
        const int l_leaves = mp_server->FramesWithCode(ServerCode::LeaveRoom).size();
        QVERIFY(Click("Leave Room"));
        QVERIFY(mp_server->WaitForFrameCount(ServerCode::LeaveRoom, l_leaves + 1));
        QByteArray l_room;
        QVERIFY(mp_server->FramesWithCode(ServerCode::LeaveRoom).last().Reader().String(l_room));
        QCOMPARE(l_room, QByteArray("Zoo"));
        QTRY_COMPARE(Tabs("roomsTabControl")->count(), 0);
    }

    // "Enter Room" on the room list enters the selected row's room.
    void enterFromToolbar()
    {
        QTreeWidget* lp_list = RoomList();
        Tabs("tabControl")->setCurrentWidget(ShellWindow::Named("roomsTab"));
        lp_list->setCurrentItem(lp_list->findItems("late", Qt::MatchExactly, 0).first());
        lp_list->setFocus(Qt::OtherFocusReason);
        QTRY_VERIFY(ShellWindow::BarAction(actionBar, "Enter Room") != nullptr);
        QVERIFY(Click("Enter Room"));
        QTRY_COMPARE(ClientScene::Rows(Tabs("roomsTabControl")), QStringList({"late"}));

        // Auto-join follows the focused room tab's key, on and off again, and the
        // tab's action says which.
        ItemPtr l_room = d.GetType("room")->GetItem("late");
        QTRY_VERIFY(ShellWindow::BarAction(actionBar, "Auto-Join Room [off]") != nullptr);
        QVERIFY(Click("Auto-Join Room [off]"));
        QVERIFY(l_room.IsConnected("room_autojoin"));
        QVERIFY(ShellWindow::BarAction(actionBar, "Auto-Join Room [on]") != nullptr);
        mp_window->OnToolBarActionTriggered("toggle_room_autojoin");
        QVERIFY(!l_room.IsConnected("room_autojoin"));
        QVERIFY(ShellWindow::BarAction(actionBar, "Auto-Join Room [off]") != nullptr);

        mp_window->OnToolBarActionTriggered("leave_room");
        QTRY_COMPARE(Tabs("roomsTabControl")->count(), 0);
    }

    // Messages go to the sender's tab, created once; the current tab stays; a
    // closed tab comes back fresh.
    void chatTabs()
    {
        QTabWidget* lp_chats = Tabs("chatTabControl");
        Tabs("tabControl")->setCurrentWidget(ShellWindow::Named("chatTab"));
        User("bob").SendPrivateChat("me", "one");
        QTRY_VERIFY(ChatTab("bob") != nullptr);
        QTRY_COMPARE(ShellWindow::ChatLog(ChatTab("bob")), QString("[bob] one"));
        QCOMPARE(lp_chats->currentWidget(), ChatTab("bob"));

        User("carol").SendPrivateChat("me", "x < y");
        QTRY_VERIFY(ChatTab("carol") != nullptr);
        User("bob").SendPrivateChat("me", "two");
        QTRY_COMPARE(ShellWindow::ChatLog(ChatTab("bob")), QString("[bob] one\n[bob] two"));
        QCOMPARE(ShellWindow::ChatLog(ChatTab("carol")), QString("[carol] x < y"));
        QCOMPARE(ClientScene::Rows(lp_chats), QStringList({"bob", "carol"}));
        QCOMPARE(lp_chats->currentWidget(), ChatTab("bob"));

        // Closing: the item goes at once, the tab when control is back in the loop.
        QPointer<QWidget> lp_closed = ChatTab("bob");
        emit lp_chats->tabCloseRequested(lp_chats->indexOf(lp_closed));
        QVERIFY(!ItemPtr(d.GetType("user")->GetItem("bob")).IsConnected("user_chat_widget"));
        QTRY_VERIFY(lp_closed.isNull());
        QCOMPARE(ClientScene::Rows(lp_chats), QStringList({"carol"}));
        User("bob").SendPrivateChat("me", "again");
        QTRY_VERIFY(ChatTab("bob") != nullptr);
        QTRY_COMPARE(ShellWindow::ChatLog(ChatTab("bob")), QString("[bob] again"));

        // "Message user" after closing: a fresh, empty tab, brought to the front.
        lp_closed = ChatTab("carol");
        emit lp_chats->tabCloseRequested(lp_chats->indexOf(lp_closed));
        QTRY_VERIFY(lp_closed.isNull());
        Tabs("tabControl")->setCurrentIndex(0);
        mp_window->OpenChatForm("carol");
        QVERIFY(ChatTab("carol") != nullptr);
        QCOMPARE(ShellWindow::ChatLog(ChatTab("carol")), QString());
        QCOMPARE(lp_chats->currentWidget(), ChatTab("carol"));
        QCOMPARE(Tabs("tabControl")->currentWidget(), ShellWindow::Named("chatTab"));
    }

    // A tab whose user has no chat item is left alone.
    void closeTabWithoutItem()
    {
        QTabWidget* lp_chats = Tabs("chatTabControl");
        QWidget* lp_stray = new QWidget;
        lp_chats->addTab(lp_stray, "nobody");
        emit lp_chats->tabCloseRequested(lp_chats->indexOf(lp_stray));
        QTest::qWait(50);
        QVERIFY(lp_chats->indexOf(lp_stray) != -1);
        lp_chats->removeTab(lp_chats->indexOf(lp_stray));
        delete lp_stray;
    }

    // A message while another main tab is current gets a button with the sender's
    // name; clicking it shows the chat and takes the button away.
    void notificationForMessage()
    {
        Tabs("tabControl")->setCurrentWidget(ShellWindow::Named("roomsTab"));
        User("dave").SendPrivateChat("me", "psst");
        QTRY_VERIFY(ShellWindow::BarAction(eventToolBar, "dave") != nullptr);
        QAction* lp_button = ShellWindow::BarAction(eventToolBar, "dave");
        QVERIFY(ClientScene::SameIcon(lp_button->icon(), QIcon(":/icons/chat_icon")));

        // A second message adds no second button.
        User("dave").SendPrivateChat("me", "still there?");
        QTRY_COMPARE(ShellWindow::ChatLog(ChatTab("dave")), QString("[dave] psst\n[dave] still there?"));
        QCOMPARE(ShellWindow::BarTexts(eventToolBar).count("dave"), 1);

        lp_button->trigger();
        QCOMPARE(Tabs("tabControl")->currentWidget(), ShellWindow::Named("chatTab"));
        QCOMPARE(Tabs("chatTabControl")->currentWidget(), ChatTab("dave"));
        QVERIFY(ShellWindow::HasFocusIn(ChatTab("dave")));
        QCOMPARE(ShellWindow::BarTexts(eventToolBar), QStringList({""}));

        // While the tab is on show, a message adds nothing.
        User("dave").SendPrivateChat("me", "seen");
        QTRY_VERIFY(ShellWindow::ChatLog(ChatTab("dave")).endsWith("seen"));
        QCOMPARE(ShellWindow::BarTexts(eventToolBar), QStringList({""}));
    }

    // The actions on a user, with the key a user view publishes.
    void userActions()
    {
        RawPeer l_erin;
        const quint16 l_port = l_erin.Listen();
        QVERIFY(l_port != 0);
        mp_server->SetUserAddress("erin", 0x7F000001, l_port);
        // Logged in, so that the request to connect back reaches her and is not
        // refused before the address comes.
        User("erin");

        auto lp_view = UserKeyWidget("erin");
        QVERIFY(lp_view != nullptr);
        QTRY_VERIFY(ShellWindow::BarAction(actionBar, "Browse User's Files") != nullptr);
        QVERIFY(Click("Browse User's Files"));
        // The share-list request: length 4, code 4, no fields.
        QVERIFY(l_erin.WaitForAccepted());
        QTRY_VERIFY_WITH_TIMEOUT(l_erin.Received().endsWith(RawPeer::UInt32(4) + RawPeer::UInt32(4)), kPatientWaitMs);

        QVERIFY(Click("Add User"));
        QVERIFY(ItemPtr(d.GetType("user")->GetItem("erin")).IsConnected("in_user_list"));

        // The chat tab comes to the front with the focus on its input line.
        Tabs("tabControl")->setCurrentIndex(0);
        QVERIFY(Click("Message User"));
        QVERIFY(ChatTab("erin") != nullptr);
        QCOMPARE(Tabs("tabControl")->currentWidget(), ShellWindow::Named("chatTab"));
        QCOMPARE(Tabs("chatTabControl")->currentWidget(), ChatTab("erin"));
        QTRY_COMPARE(QApplication::focusWidget(), ChatTab("erin")->findChild<QWidget*>("chatEdit"));
    }

    void dialogs_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("dialogClass");
        QTest::newRow("share folder") << "share_folder" << "AddSharedFolderDialog";
        QTest::newRow("listening port") << "set_listening_port" << "ChangeListeningPortDialog";
    }

    // Each opens its dialog without waiting, one more per click.
    void dialogs()
    {
        QFETCH(QString, action);
        QFETCH(QString, dialogClass);
        auto l_count = [this, &dialogClass] {
            int l_open = 0;
            for (QDialog* lp_dialog : ShellWindow::OpenDialogs<QDialog>(mp_window.get()))
                l_open += lp_dialog->inherits(dialogClass.toLatin1()) ? 1 : 0;
            return l_open;
        };
        const int l_before = l_count();
        mp_window->OnToolBarActionTriggered(action.toStdString());
        QCOMPARE(l_count(), l_before + 1);
        QCOMPARE(ClientScene::DescribeModal(), QString("none"));
        for (QDialog* lp_dialog : ShellWindow::OpenDialogs<QDialog>(mp_window.get()))
            lp_dialog->reject();
    }

    // Online, the username cannot change: an information box, no dialog.
    // Offline, the dialog opens.
    void setUserPass()
    {
        QVERIFY(Online());
        QString l_seen;
        QTimer::singleShot(0, [&l_seen] {
            l_seen = ClientScene::DescribeModal();
            auto* lp_box = qobject_cast<QMessageBox*>(ClientScene::ActiveModal());
            if (lp_box != nullptr)
                l_seen += QString("|buttons=%1").arg(lp_box->buttons().size());
            ClientScene::AnswerModal(true);
        });
        mp_window->OnToolBarActionTriggered("set_user_pass");
        QCOMPARE(l_seen, QString("QMessageBox|Cannot change username while online|You must be disconnected from the "
                                 "Quillfen server to change your username.|buttons=1"));
        QVERIFY(ShellWindow::OpenDialogs<ChangeUsernamePasswordDialog>(mp_window.get()).isEmpty());

        ShellWindow::Named<QAction>("action_Disconnect")->trigger();
        QTRY_VERIFY(!Online());
        mp_window->OnToolBarActionTriggered("set_user_pass");
        QCOMPARE(ShellWindow::OpenDialogs<ChangeUsernamePasswordDialog>(mp_window.get()).size(), 1);
        QCOMPARE(ClientScene::DescribeModal(), QString("none"));
        ShellWindow::OpenDialogs<ChangeUsernamePasswordDialog>(mp_window.get()).first()->reject();

        ShellWindow::Named<QAction>("action_Connect")->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(Online(), LOGIN_WAIT_MS);
    }

    // Stored as UTF-8 and shown at once; a cancelled choice changes nothing.
    void setDownloadFolder()
    {
        const QString l_folder = QDir::tempPath() + QString::fromUtf8("/Downloads für mich");
        QString l_caption;
        SetFolderChooser([&](QWidget*, const QString& i_caption) {
            l_caption = i_caption;
            return l_folder;
        });
        mp_window->OnToolBarActionTriggered("set_download_folder");
        QCOMPARE(l_caption, QString("Set Download Folder"));
        QCOMPARE(QByteArray::fromStdString(GetSetting("download_folder")), l_folder.toUtf8());
        QCOMPARE(ClientScene::Text(ClientScene::Find("downloadFolderEdit")), l_folder);

        SetFolderChooser([](QWidget*, const QString&) { return QString(); });
        mp_window->OnToolBarActionTriggered("set_download_folder");
        QCOMPARE(QByteArray::fromStdString(GetSetting("download_folder")), l_folder.toUtf8());
        QCOMPARE(ClientScene::Text(ClientScene::Find("downloadFolderEdit")), l_folder);
        SetFolderChooser(nullptr);
    }

    void nothing_data()
    {
        QTest::addColumn<QByteArray>("action");
        QTest::newRow("create room") << QByteArray("create_room");
        QTest::newRow("unknown") << QByteArray("no_such_action");
        QTest::newRow("prefix of an id") << QByteArray("enter");
        QTest::newRow("id with a trailing NUL") << QByteArray("refresh_room_list\0", 18);
        QTest::newRow("empty") << QByteArray();
    }

    // Only byte-exact ids act: no request, no window, no graph change.
    void nothing()
    {
        QFETCH(QByteArray, action);
        // What earlier cases set going has landed before the counts are taken.
        QVERIFY(Settle());
        const int l_frames = mp_server->FramesWithCode(ServerCode::RoomList).size() +
                             mp_server->FramesWithCode(ServerCode::EnterRoom).size();
        const int l_windows = QApplication::topLevelWidgets().size();
        const int l_children = mp_window->findChildren<QWidget*>().size();
        mp_window->OnToolBarActionTriggered(action.toStdString());
        QTest::qWait(200);
        // A request the action wrote is in by now, however slow the link.
        QVERIFY(Settle());
        QCOMPARE(mp_server->FramesWithCode(ServerCode::RoomList).size() + mp_server->FramesWithCode(ServerCode::EnterRoom).size(),
                 l_frames);
        QCOMPARE(QApplication::topLevelWidgets().size(), l_windows);
        QCOMPARE(mp_window->findChildren<QWidget*>().size(), l_children);
    }

    // The five-minute tick sweeps the graph, then writes the data file.
    void everyFiveMinutes()
    {
        QFile::remove(platform::DataFilePath());
        SetSetting("five_minute_probe", "written by the tick");
        // A count that no room holds: nothing reaches it.
        d.GetType("user_count")->GetItem("987654");
        mp_window->EveryFiveMinutes();
        QVERIFY(d.GetType("user_count")->HasItem("987654").IsNull());
        QFile l_file(platform::DataFilePath());
        QVERIFY(l_file.open(QIODevice::ReadOnly));
        const QByteArray l_bytes = l_file.readAll();
        QVERIFY(l_bytes.contains("written by the tick"));
    }

    // One inspector while it is open; a new one once it has been closed.
    void inspector()
    {
        QAction* lp_data = ShellWindow::Named<QAction>("action_Data");
        // Reached from no menu and no toolbar.
        for (QObject* lp_user : lp_data->associatedObjects())
            QVERIFY2(qobject_cast<QMenu*>(lp_user) == nullptr && qobject_cast<QToolBar*>(lp_user) == nullptr,
                     lp_user->metaObject()->className());
        lp_data->trigger();
        lp_data->trigger();
        QList<DataDialog*> l_open = mp_window->findChildren<DataDialog*>();
        QCOMPARE(l_open.size(), 1);
        QVERIFY(l_open.first()->isVisible());
        QPointer<DataDialog> lp_first = l_open.first();
        lp_first->close();
        QTRY_VERIFY(lp_first.isNull());
        lp_data->trigger();
        l_open = mp_window->findChildren<DataDialog*>();
        QCOMPARE(l_open.size(), 1);
        QVERIFY(l_open.first()->isVisible());
        l_open.first()->close();
    }

    void literalNames_data()
    {
        QTest::addColumn<QString>("where");
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QString>("shown");
        QTest::newRow("room tab") << "room tab" << QByteArray("R&B") << "R&B";
        QTest::newRow("chat tab") << "chat tab" << QByteArray("R&B") << "R&B";
        QTest::newRow("toolbar button, dots") << "toolbar button" << QByteArray("a...b") << "a...b";
        QTest::newRow("toolbar button, blanks and &") << "toolbar button" << QByteArray(" x & y ") << " x & y ";
        QTest::newRow("group box") << "group box" << QByteArray("R&D") << "R&D";
        QTest::newRow("re-run search") << "re-run search" << QByteArray("R&B live") << "R&B live";
        QTest::newRow("login failure") << "login failure" << QByteArray("<b>x</b> & co") << "<b>x</b> & co";
    }

    // Names, search texts and the server's reason show every character, "&" and
    // markup included; tab closing and the chat look-up still find the name.
    void literalNames()
    {
        QFETCH(QString, where);
        QFETCH(QByteArray, name);
        QFETCH(QString, shown);
        using Check = void (TestShellActions::*)(const QByteArray&, const QString&);
        const QMap<QString, Check> l_checks = {{"room tab", &TestShellActions::RoomTabShowsName},
                                               {"chat tab", &TestShellActions::ChatTabShowsName},
                                               {"toolbar button", &TestShellActions::ToolbarShowsName},
                                               {"group box", &TestShellActions::GroupBoxShowsName},
                                               {"re-run search", &TestShellActions::RerunSearchShowsText},
                                               {"login failure", &TestShellActions::LoginFailureShowsReason}};
        QVERIFY(l_checks.contains(where));
        (this->*l_checks.value(where))(name, shown);
    }
};

int main(int argc, char** argv)
{
    return ShellWindow::Run<TestShellActions>(argc, argv, {"username=me", "password=secret"});
}

#include "tst_shellactions.moc"
