// The user list view: building and following its two trees, its toolbar actions
// and its context menus.

#include "social/UserListForm.h"

#include "ui_UserListForm.h"

#include "social/AddUserDialog.h"
#include "social/Latin1.h"
#include "social/UserGroupConfigDialog.h"
#include "social/UserMenuOptions.h"

#include "app/ActionSetToolBar.h"
#include "app/SizeManager.h"
#include "server/Server.h"

#include <QHeaderView>
#include <QMenu>
#include <QTreeWidget>

namespace
{
    // A row for the user, tied to it by the node item that holds the row's address.
    QTreeWidgetItem* AddRow(QTreeWidget* ip_tree, Item* ip_user, Type* ip_nodeType)
    {
        // The tree takes ownership of the new row, which starts with only its name column; the
        // status and groups cells are filled by the handlers below.
        auto* lp_row = new QTreeWidgetItem(ip_tree);
        lp_row->setText(0, Latin1Text(ip_user->GetValue()));
        // The node item's value is the row's address, so RowOf and RemoveRow can get from a user
        // back to its row; a user in both trees holds one node of each type.
        ItemPtr(ip_user).Connect(ip_nodeType->GetItem(Value(lp_row)));
        return lp_row;
    }

    QTreeWidgetItem* RowOf(Item* ip_user, const char* ip_nodeType)
    {
        // HasItem only looks: a user without a row of that type yields null here, which every
        // handler takes as nothing to update.
        ItemPtr l_node = ItemPtr(ip_user).HasItem(ip_nodeType);
        return l_node.IsNull() ? nullptr : l_node.AsPointer<QTreeWidgetItem>();
    }

    // Deletes the row (which takes it out of its tree) and its node item.
    void RemoveRow(Item* ip_user, const char* ip_nodeType)
    {
        ItemPtr l_node = ItemPtr(ip_user).HasItem(ip_nodeType);
        if (l_node.IsNull())
            return;
        // The address is read before the node goes, and the node goes right after, so no node is
        // left pointing at a deleted row.
        delete l_node.AsPointer<QTreeWidgetItem>();
        l_node.Remove();
    }
}

// Only the columns are set up here; the graph is read in Init. Column 1 takes the online status
// and column 2 the groups.
UserListForm::UserListForm(QWidget* ip_parent) : QWidget(ip_parent), ui(new Ui_UserListForm)
{
    ui->setupUi(this);
    ui->userList->setHeaderLabels({"User", "Online Status", "Groups"});
    ui->userList->setColumnWidth(0, 200);
    ui->userList->setColumnWidth(1, 100);
    ui->unsharedList->setColumnCount(1);
    ui->unsharedList->setHeaderLabels({"User"});
    ui->unsharedList->setColumnWidth(0, 200);
}

UserListForm::~UserListForm()
{
    delete ui;
}

void UserListForm::Init()
{
    Type* lp_user = d.GetType("user");
    // One node type per tree, each related to user, so a user can have a row in both trees and
    // each handler picks its tree by the type name.
    Type* lp_userListNode = d.NewType("user_list_node", true, false, true);
    Type* lp_unsharedListNode = d.NewType("unshared_list_node", true, false, true);
    lp_userListNode->RelateToType(lp_user, One, One, false);
    lp_unsharedListNode->RelateToType(lp_user, One, One, false);

    // Both trees fill unsorted: sorting each insertion would cost a search per row.
    const ItemSet l_listed = d.GetType("in_user_list")->GetItems().GetItems("user");
    // Each user with an in_user_list item gets a row. The groups cell is filled now because the
    // group handlers are attached below and see no event for memberships already in the data.
    for (Item* lp_listed : l_listed)
    {
        AddRow(ui->userList, lp_listed, lp_userListNode);
        const std::string& l_name = lp_listed->GetValue();
        if (gp_server != nullptr)
            gp_server->TrackUser(l_name);
        UpdateUserGroupsDisplay(l_name);
    }
    ui->userList->setSortingEnabled(true);

    const ItemSet l_unshared = d.GetType("unshared")->GetItems().GetItems("user");
    for (Item* lp_unshared : l_unshared)
        AddRow(ui->unsharedList, lp_unshared, lp_unsharedListNode);
    ui->unsharedList->setSortingEnabled(true);

    // Wraps a member function as an event handler held through AddDataHandler and attaches it to
    // the path starting at the given root.
    auto l_watch = [this](PathNode* ip_root, void (UserListForm::*ip_handler)(Item*)) {
        d.AddPathEventHandler(ip_root, AddDataHandler(new EventHandler<UserListForm, Item*>(this, ip_handler)));
    };
    // Online changes count only for users whose in_user_list link already exists, so unlisted
    // users never reach the status handlers.
    auto l_statusPath = [](PathNodeRelation i_online) {
        auto* lp_root = new PathNode(&d, "user");
        new PathNode(lp_root, "is_online", i_online);
        new PathNode(lp_root, "in_user_list", AlreadyConnected);
        return lp_root;
    };
    auto l_markPath = [](const char* ip_mark, PathNodeRelation i_relation) {
        auto* lp_root = new PathNode(&d, "user");
        new PathNode(lp_root, ip_mark, i_relation);
        return lp_root;
    };
    // Memberships are connections of the user's list item, not of the user.
    auto l_groupPath = [](PathNodeRelation i_relation) {
        auto* lp_root = new PathNode(&d, "user");
        auto* lp_listed = new PathNode(lp_root, "in_user_list", AlreadyConnected);
        new PathNode(lp_listed, "user_list_group", i_relation);
        return lp_root;
    };
    // Each watch is paired with its opposite direction: status, list membership, unshare mark and
    // group membership.
    l_watch(l_statusPath(NewlyConnected), &UserListForm::OnUserOnline);
    l_watch(l_statusPath(NewlyDisconnected), &UserListForm::OnUserOffline);
    l_watch(l_markPath("in_user_list", NewlyConnected), &UserListForm::OnUserAddedToList);
    l_watch(l_markPath("in_user_list", NewlyDisconnected), &UserListForm::OnUserRemovedFromList);
    l_watch(l_markPath("unshared", NewlyConnected), &UserListForm::OnUserUnshared);
    l_watch(l_markPath("unshared", NewlyDisconnected), &UserListForm::OnUserReshared);
    l_watch(l_groupPath(NewlyConnected), &UserListForm::OnUserGroupAdded);
    l_watch(l_groupPath(NewlyDisconnected), &UserListForm::OnUserGroupRemoved);

    // The last argument false lets these actions fire without a selected row.
    actionBar->AddSetAction("user_list", "manual_add_user", "Add User", ":/icons/add_user_icon", false);
    actionBar->AddSetAction("user_list", "configure_user_groups", "Configure User Groups", ":/icons/users_icon", false);
    // The "Unshared" page has no set: the toolbar empties there.
    actionBar->RegisterWidget(ui->userListTab, "user_list");
    // Switching tabs moves the focus onto the new page, so the toolbar follows the page.
    actionBar->AutoFocusTabWidget(ui->tabWidget);
    connect(actionBar, &ActionSetToolBar::ActionTriggered, this, &UserListForm::OnActionBarTriggered);

    sizeManager->RegisterTreeWidget("user_list", ui->userList);
}

void UserListForm::UpdateUserGroupsDisplay(std::string user)
{
    // HasItem keeps an unknown name from creating a user. Groups b and a give the cell "a, b"; an
    // unlisted user or one in no group gets an empty cell.
    ItemPtr l_user = d.GetType("user")->HasItem(user);
    QTreeWidgetItem* lp_row = l_user.IsNull() ? nullptr : RowOf(l_user, "user_list_node");
    if (lp_row == nullptr)
        return;
    QStringList l_groups;
    ItemPtr l_listed = l_user.HasItem("in_user_list");
    if (!l_listed.IsNull())
        for (Item* lp_group : l_listed.GetItems("user_list_group").SortAlphabetic(true))
            l_groups << Latin1Text(lp_group->GetValue());
    lp_row->setText(2, l_groups.join(", "));
}

void UserListForm::OnUserOnline(Item* ip_user)
{
    if (QTreeWidgetItem* lp_row = RowOf(ip_user, "user_list_node"))
        lp_row->setText(1, "Online");
}

void UserListForm::OnUserOffline(Item* ip_user)
{
    if (QTreeWidgetItem* lp_row = RowOf(ip_user, "user_list_node"))
        lp_row->setText(1, QString());
}

void UserListForm::OnUserAddedToList(Item* ip_user)
{
    AddRow(ui->userList, ip_user, d.GetType("user_list_node"));
    // A user already online when listed got no status event, since the status path needs the list
    // link first, so the status is set here.
    if (ItemPtr(ip_user).IsConnected("is_online"))
        OnUserOnline(ip_user);
    const std::string l_name = ip_user->GetValue();
    if (gp_server != nullptr)
        gp_server->TrackUser(l_name);
    UpdateUserGroupsDisplay(l_name);
}

void UserListForm::OnUserRemovedFromList(Item* ip_user)
{
    RemoveRow(ip_user, "user_list_node");
}

void UserListForm::OnUserGroupAdded(Item* ip_user)
{
    // The event names the user, not the group, so the whole groups cell is rebuilt from the graph.
    UpdateUserGroupsDisplay(ip_user->GetValue());
}

void UserListForm::OnUserGroupRemoved(Item* ip_user)
{
    UpdateUserGroupsDisplay(ip_user->GetValue());
}

void UserListForm::OnUserUnshared(Item* ip_user)
{
    AddRow(ui->unsharedList, ip_user, d.GetType("unshared_list_node"));
}

void UserListForm::OnUserReshared(Item* ip_user)
{
    RemoveRow(ip_user, "unshared_list_node");
}

void UserListForm::OnActionBarTriggered(std::string i_action)
{
    if (i_action == "configure_user_groups")
    {
        // At most one group priority dialog: its constructor sets the global pointer, its
        // destructor clears it, and it deletes itself on close, so an open one only gets the
        // focus.
        if (userGroupConfigDialog != nullptr)
            userGroupConfigDialog->setFocus(Qt::OtherFocusReason);
        else
            (new UserGroupConfigDialog(this))->setVisible(true);
    }
    else if (i_action == "manual_add_user")
        (new AddUserDialog(this))->setVisible(true);
}

void UserListForm::OnUserListContextMenuRequested(QPoint i_point)
{
    PopUpUserMenu(ui->userList, i_point, 0);
}

void UserListForm::OnUnsharedListContextMenuRequested(QPoint i_point)
{
    PopUpUserMenu(ui->unsharedList, i_point, 0);
}
