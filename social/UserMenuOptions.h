#pragma once

// The one context menu for a user, wherever a view shows one: chat, list
// membership and groups, browsing, and withdrawing the own shares. A view builds
// it on a local QMenu, runs the menu and lets both go.

#include <QObject>

#include <string>

class QMenu;
class QTreeWidget;
class QPoint;

class UserMenuOptions : public QObject
{
    Q_OBJECT

public:
    // Adds the user's entries to ip_menu, after a separator when the menu holds
    // entries already. Must outlive the menu's exec().
    UserMenuOptions(QMenu* ip_menu, std::string i_user, QObject* ip_parent = nullptr);
    ~UserMenuOptions() override;

public slots:
    void OnMessageUser();
    void OnSetUserGroups();
    void OnAddUser();
    void OnRemoveUser();
    void OnBrowseUser();
    void OnUnshareFilesFromUser();
    void OnReshareFilesWithUser();

private:
    // The name carried by the entry that was triggered; false when the slot was not
    // called by one of the entries.
    bool TriggeredUser(std::string& o_user) const;
};

// The menu of the user whose name is in that column of the row under the point (in
// the tree's viewport), run at once; nothing when no row is there.
void PopUpUserMenu(QTreeWidget* ip_tree, QPoint i_point, int i_nameColumn);
