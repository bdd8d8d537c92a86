#pragma once

// The Users tab: the listed users with their status and groups, and the users
// the own shares are withdrawn from. It mirrors the graph through path handlers;
// each row is tied to its user by an item that holds the row's address.

#include "data/Data.h"

#include <QPoint>
#include <QWidget>

#include <string>

class Ui_UserListForm;

class UserListForm : public QWidget, public DataHandler
{
    Q_OBJECT

public:
    explicit UserListForm(QWidget* ip_parent = nullptr);
    ~UserListForm() override;

    // After the data file is loaded and the first connection attempt started;
    // needs actionBar and sizeManager.
    void Init();

    // Rewrites the "Groups" cell of that user's row.
    void UpdateUserGroupsDisplay(std::string user);

public slots:
    void OnUserOnline(Item* ip_user);
    void OnUserOffline(Item* ip_user);
    void OnUserAddedToList(Item* ip_user);
    void OnUserRemovedFromList(Item* ip_user);
    void OnUserGroupAdded(Item* ip_user);
    void OnUserGroupRemoved(Item* ip_user);
    void OnActionBarTriggered(std::string i_action);
    void OnUserListContextMenuRequested(QPoint i_point);
    void OnUnsharedListContextMenuRequested(QPoint i_point);
    void OnUserUnshared(Item* ip_user);
    void OnUserReshared(Item* ip_user);

private:
    Ui_UserListForm* ui;
};
