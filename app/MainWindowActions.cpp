// The main window as the hub of the shell: the toolbar's actions, the room list and
// room tabs, the private-chat tabs and the periodic save.

#include "app/MainWindow.h"

#include "ui_MainWindow.h"

#include "data/DataSaver.h"
#include "data/gui/FocusWidget.h"
#include "social/ChatForm.h"

void MainWindow::EveryFiveMinutes()
{
    d.RemoveDisconnectedItems();
    dataSaver->Save(&d, DataFileName().constData());
}

ChatForm* MainWindow::GetChatForm(std::string i_user)
{
    ItemPtr l_user = d.GetType("user")->GetItem(i_user);
    ItemPtr l_widget = l_user.HasItem("user_chat_widget");
    if (!l_widget.IsNull())
        return l_widget.AsPointer<ChatForm>();
    ChatForm* lp_form = new ChatForm(i_user, this);
    ui->chatTabControl->addTab(lp_form, QString::fromLatin1(i_user.data(), qsizetype(i_user.size())));
    l_user.Connect(d.GetType("user_chat_widget")->GetItem(lp_form));
    return lp_form;
}

void MainWindow::OpenChatForm(std::string i_user)
{
    FocusWidget(GetChatForm(std::move(i_user)));
}

// The dispatcher, the room list, the room and chat tabs and the data inspector
// follow with the window's actions.
void MainWindow::OnToolBarActionTriggered(std::string) {}

void MainWindow::OnRoomUserCountAdded(ConnectionInfo&) {}

void MainWindow::OnRoomListItemDoubleClicked(QTreeWidgetItem*, int) {}

void MainWindow::OnEnteredRoom(ConnectionInfo&) {}

void MainWindow::OnRoomTabChanged(int) {}

void MainWindow::OnRoomTabClosed(int) {}

void MainWindow::OnPrivateChat(std::string, std::string, time_t, bool) {}

void MainWindow::OnChatTabClosed(int) {}

void MainWindow::OnMainWindowTabChanged(int) {}

void MainWindow::OnShowData() {}

void MainWindow::OnRoomListItemSelectionChanged() {}

void MainWindow::OnFocusChanged(QWidget*, QWidget*) {}

void MainWindow::OnOptionsTabChanged(int) {}
