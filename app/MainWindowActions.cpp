// The main window as the hub of the shell: the toolbar's actions, the room list and
// room tabs and the periodic save.

#include "app/MainWindow.h"
#include "app/ActionSetToolBar.h"
#include "app/AddSharedFolderDialog.h"
#include "app/ChangeListeningPortDialog.h"
#include "app/ChangeUsernamePasswordDialog.h"
#include "app/DataDialog.h"
#include "app/EventToolBar.h"
#include "app/FocusWidgetAndParents.h"
#include "app/FolderChooser.h"

#include "ui_MainWindow.h"

#include "data/DataSaver.h"
#include "peer/PeerMessenger.h"
#include "server/Server.h"
#include "server/Settings.h"
#include "shares/SharedFoldersManager.h"
#include "social/ChatForm.h"
#include "social/QRoomListItemWidget.h"
#include "social/RoomForm.h"
#include "views/TabText.h"

#include <QMessageBox>

namespace
{
    QString Text(const std::string& i_bytes)
    {
        return QString::fromLatin1(i_bytes.data(), qsizetype(i_bytes.size()));
    }

    std::string Bytes(const QString& i_text)
    {
        return i_text.toLatin1().toStdString();
    }

    // The value last published for the key at a click; it may be stale, and is ""
    // when none ever was.
    std::string Key(const char* ip_key)
    {
        return actionBar != nullptr ? Bytes(actionBar->GetKey(ip_key)) : std::string();
    }
}

void MainWindow::OnToolBarActionTriggered(std::string i_action)
{
    if (i_action == "refresh_room_list")
        mp_server->GetRoomList();
    else if (i_action == "enter_room")
        mp_server->EnterRoom(Key("room"));
    else if (i_action == "leave_room")
        mp_server->LeaveRoom(Key("room"));
    else if (i_action == "share_folder")
        (new AddSharedFolderDialog(this))->show();
    else if (i_action == "unshare_folder")
        UnshareSelectedFolders();
    else if (i_action == "set_download_folder")
        AskForDownloadFolder();
    else if (i_action == "rescan_shares")
    {
        if (sharedFoldersManager != nullptr)
            sharedFoldersManager->RescanShares();
    }
    else if (i_action == "browse_user")
    {
        if (peerMessenger != nullptr)
            peerMessenger->GetUserSharedFiles(Key("user"));
    }
    else if (i_action == "message_user")
        GetChatForm(Key("user"))->Focus();
    else if (i_action == "add_user")
        ItemPtr(d.GetType("user")->GetItem(Key("user"))).NewItem("in_user_list");
    else if (i_action == "toggle_room_autojoin")
    {
        ItemPtr l_room = d.GetType("room")->GetItem(Key("room"));
        ItemPtr l_autojoin = l_room.HasItem("room_autojoin");
        if (l_autojoin.IsNull())
            l_room.NewItem("room_autojoin");
        else
            l_room.Disconnect(l_autojoin);
    }
    else if (i_action == "set_user_pass")
    {
        if (gp_server != nullptr && gp_server->IsConnected())
            QMessageBox::information(this, "Cannot change username while online",
                                     "You must be disconnected from the Quillfen server to change your username.",
                                     QMessageBox::Ok, QMessageBox::NoButton);
        else
            (new ChangeUsernamePasswordDialog(false, this))->show();
    }
    else if (i_action == "set_listening_port")
        (new ChangeListeningPortDialog(this))->show();
}

void MainWindow::UnshareSelectedFolders()
{
    // Each removal deletes its row: read every path before the first one goes.
    std::vector<std::string> l_paths;
    for (QTreeWidgetItem* lp_row : ui->sharedFoldersList->selectedItems())
    {
        const QByteArray l_path = lp_row->text(0).toUtf8();
        l_paths.emplace_back(l_path.constData());
    }
    for (const std::string& l_path : l_paths)
    {
        // Looked up, never created: a new folder item would start a scan of the
        // folder that is being taken away.
        ItemPtr l_folder = d.GetType("shared_folder")->HasItem(l_path);
        if (!l_folder.IsNull())
            l_folder.Remove();
        d.RemoveDisconnectedItems();
    }
}

void MainWindow::AskForDownloadFolder()
{
    const QString l_folder = ChooseFolder(this, "Set Download Folder");
    if (l_folder.isEmpty())
        return;
    // The transfer engine reads the setting as UTF-8.
    SetSetting("download_folder", l_folder.toUtf8().toStdString());
    ui->downloadFolderEdit->setText(l_folder);
}

void MainWindow::EveryFiveMinutes()
{
    d.RemoveDisconnectedItems();
    dataSaver->Save(&d, DataFileName().constData());
}

void MainWindow::OnRoomUserCountAdded(ConnectionInfo& i_info)
{
    const QString l_room = Text(i_info.mp_item1->GetValue());
    // A listed room keeps the count it was first shown with.
    if (m_listedRooms.contains(l_room))
        return;
    m_listedRooms.insert(l_room);
    HoldRoomListSort();
    // Filled before it joins the list, so that the list hears of it once.
    QRoomListItemWidget* lp_row = new QRoomListItemWidget(nullptr);
    lp_row->setText(0, l_room);
    lp_row->setText(1, Text(i_info.mp_item2->GetValue()));
    ui->roomList->addTopLevelItem(lp_row);
}

void MainWindow::HoldRoomListSort()
{
    // One room-list message may name hundreds of thousands of rooms, and a sorted
    // tree moves every new row into place at once. The rows of a burst go in as
    // they come; the list sorts once when control is back in the event loop, or
    // earlier, when an event reaches the list first (input the window system had
    // queued may come before the queued call).
    if (m_roomListSortHeld || !ui->roomList->isSortingEnabled())
        return;
    m_roomListSortHeld = true;
    ui->roomList->setSortingEnabled(false);
    ui->roomList->installEventFilter(this);
    ui->roomList->viewport()->installEventFilter(this);
    QMetaObject::invokeMethod(this, &MainWindow::ResumeRoomListSort, Qt::QueuedConnection);
}

void MainWindow::ResumeRoomListSort()
{
    // Late in shutdown the form is gone while its widgets still get events.
    if (!m_roomListSortHeld || ui == nullptr)
        return;
    m_roomListSortHeld = false;
    ui->roomList->removeEventFilter(this);
    ui->roomList->viewport()->removeEventFilter(this);
    // By the column and order the header shows, which stay while sorting is off.
    ui->roomList->setSortingEnabled(true);
}

bool MainWindow::eventFilter(QObject* ip_watched, QEvent* ip_event)
{
    // Only what shows the rows or acts on a row by its place: what the list sends
    // itself while rows are added must not end the burst.
    const QEvent::Type l_type = ip_event->type();
    if (m_roomListSortHeld && (ip_event->isInputEvent() || l_type == QEvent::Paint || l_type == QEvent::FocusIn))
        ResumeRoomListSort();
    if (l_type == QEvent::Show && ip_watched == mp_refusedChatLog && eventToolBar != nullptr && !g_showIsOver)
        eventToolBar->RemoveEvent(mp_refusedChatLog);
    return QMainWindow::eventFilter(ip_watched, ip_event);
}

void MainWindow::OnRoomListItemDoubleClicked(QTreeWidgetItem* ip_item, int i_column)
{
    // The count column does not enter the room.
    if (ip_item == nullptr || i_column != 0)
        return;
    mp_server->EnterRoom(Bytes(ip_item->text(0)));
}

void MainWindow::OnEnteredRoom(ConnectionInfo& i_info)
{
    const std::string l_room = i_info.mp_item1->GetValue();
    RoomForm* lp_form = new RoomForm(l_room, nullptr);
    ui->roomsTabControl->addTab(lp_form, LiteralTabText(Text(l_room)));
    lp_form->Init();
    FocusWidgetAndParents(lp_form);
}

void MainWindow::OnRoomTabChanged(int i_index)
{
    if (i_index == -1)
        return;
    if (QWidget* lp_page = ui->roomsTabControl->currentWidget())
        lp_page->setFocus(Qt::OtherFocusReason);
}

void MainWindow::OnRoomTabClosed(int i_index)
{
    // The room as the form knows it: the tab's title has its "&" doubled.
    if (auto* lp_form = qobject_cast<RoomForm*>(ui->roomsTabControl->widget(i_index)))
        mp_server->LeaveRoom(lp_form->GetRoom());
}

void MainWindow::OnMainWindowTabChanged(int i_tab)
{
    if (i_tab == -1 || ui->tabControl->widget(i_tab) != ui->optionsTab)
        return;
    if (QWidget* lp_page = ui->optionsTabControl->currentWidget())
        lp_page->setFocus(Qt::OtherFocusReason);
}

void MainWindow::OnShowData()
{
    if (mp_dataDialog.isNull())
        mp_dataDialog = new DataDialog(&d, this);
    mp_dataDialog->show();
}

void MainWindow::OnRoomListItemSelectionChanged() {}

void MainWindow::OnFocusChanged(QWidget*, QWidget*) {}

void MainWindow::OnOptionsTabChanged(int) {}
