// The per-user menu. The entries carry the user's name themselves, so nothing
// here keeps a row or an item past the menu's own event loop, during which any of
// them may go away.

#include "social/UserMenuOptions.h"

#include "social/Latin1.h"
#include "social/UserGroupsDialog.h"

#include "app/MainWindow.h"
#include "data/Data.h"
#include "data/gui/FocusWidget.h"
#include "peer/PeerMessenger.h"
#include "transfers/TransferQueueManager.h"

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QTreeWidget>

namespace
{
    // The browse tabs declare their type when they are built; before that there is
    // no tab to find.
    bool IsDeclared(const char* ip_type)
    {
        TypeMap l_types;
        d.GetTypes(l_types);
        return l_types.count(ip_type) != 0;
    }

    void OpenGroupsDialog(const std::string& i_user)
    {
        // Lives on, hidden when closed, as a child of the main window.
        auto* lp_dialog = new UserGroupsDialog(i_user, mainWindow);
        lp_dialog->setVisible(true);
    }
}

UserMenuOptions::UserMenuOptions(QMenu* ip_menu, std::string i_user, QObject* ip_parent) : QObject(ip_parent)
{
    if (!ip_menu->actions().isEmpty())
        ip_menu->addSeparator();

    ItemPtr l_user = d.GetType("user")->GetItem(i_user);
    const bool l_listed = l_user.IsConnected("in_user_list");
    const bool l_unshared = l_user.IsConnected("unshared");
    const QString l_name = Latin1Text(i_user);

    auto l_add = [&](const char* ip_icon, const char* ip_text, void (UserMenuOptions::*ip_slot)()) {
        QAction* lp_action = ip_menu->addAction(QIcon(ip_icon), QString::fromLatin1(ip_text), this, ip_slot);
        lp_action->setData(l_name);
    };

    l_add(":/icons/chat_icon", "Message user", &UserMenuOptions::OnMessageUser);
    if (l_listed)
    {
        l_add(":/icons/users_icon", "Set user's groups", &UserMenuOptions::OnSetUserGroups);
        l_add(":/icons/remove_user_icon", "Remove user from list", &UserMenuOptions::OnRemoveUser);
    }
    else
        l_add(":/icons/add_user_icon", "Add user to list", &UserMenuOptions::OnAddUser);
    l_add(":/icons/browse_icon", "Browse user's files", &UserMenuOptions::OnBrowseUser);
    ip_menu->addSeparator();
    if (l_unshared)
        l_add(":/icons/browse_icon", "Re-share files with user", &UserMenuOptions::OnReshareFilesWithUser);
    else
        l_add(":/icons/browse_icon", "Unshare files from user", &UserMenuOptions::OnUnshareFilesFromUser);
}

UserMenuOptions::~UserMenuOptions() = default;

bool UserMenuOptions::TriggeredUser(std::string& o_user) const
{
    auto* lp_action = qobject_cast<QAction*>(sender());
    if (lp_action == nullptr)
        return false;
    o_user = Latin1Bytes(lp_action->data().toString());
    return true;
}

void UserMenuOptions::OnMessageUser()
{
    std::string l_user;
    if (TriggeredUser(l_user) && mainWindow != nullptr)
        mainWindow->OpenChatForm(l_user);
}

void UserMenuOptions::OnSetUserGroups()
{
    std::string l_user;
    if (TriggeredUser(l_user))
        OpenGroupsDialog(l_user);
}

void UserMenuOptions::OnAddUser()
{
    std::string l_user;
    if (!TriggeredUser(l_user))
        return;
    // Listed meanwhile: NewItem keeps the item the user has, with its groups.
    d.GetType("user")->GetItem(l_user)->NewItem("in_user_list");
    OpenGroupsDialog(l_user);
}

void UserMenuOptions::OnRemoveUser()
{
    std::string l_user;
    if (!TriggeredUser(l_user))
        return;
    // The list item keeps its groups but is no longer the user's: a user added
    // again starts in no group.
    d.GetType("user")->GetItem(l_user)->Disconnect("in_user_list");
}

void UserMenuOptions::OnBrowseUser()
{
    std::string l_user;
    if (!TriggeredUser(l_user))
        return;
    ItemPtr l_share = d.GetType("user")->HasItem(l_user).HasItem("user_share");
    ItemPtr l_tab;
    if (!l_share.IsNull() && IsDeclared("user_share_tab"))
        l_tab = l_share.HasItem("user_share_tab");
    if (!l_tab.IsNull())
        FocusWidget(l_tab.AsPointer<QWidget>());
    else if (peerMessenger != nullptr)
        peerMessenger->GetUserSharedFiles(l_user);
}

void UserMenuOptions::OnUnshareFilesFromUser()
{
    std::string l_user;
    if (TriggeredUser(l_user) && transferQueueManager != nullptr)
        transferQueueManager->UnshareUser(l_user);
}

void UserMenuOptions::OnReshareFilesWithUser()
{
    std::string l_user;
    if (TriggeredUser(l_user) && transferQueueManager != nullptr)
        transferQueueManager->ReshareUser(l_user);
}

void PopUpUserMenu(QTreeWidget* ip_tree, QPoint i_point, int i_nameColumn)
{
    QTreeWidgetItem* lp_row = ip_tree->itemAt(i_point);
    if (lp_row == nullptr)
        return;
    // Only the name from here on: the menu's event loop may delete the row, its tree
    // and the view that asked.
    const std::string l_user = Latin1Bytes(lp_row->text(i_nameColumn));
    const QPoint l_at = ip_tree->viewport()->mapToGlobal(i_point);
    QMenu l_menu;
    UserMenuOptions l_options(&l_menu, l_user);
    l_menu.exec(l_at);
}
