#pragma once

// One listed user's group memberships: a tick per group, and a field to create a
// group. Every tick changes the graph at once; closing only hides the dialog,
// which keeps adding the rows of groups created later.

#include "data/Data.h"

#include <QDialog>

#include <string>

class QListWidgetItem;
class Ui_UserGroupsDialog;

class UserGroupsDialog : public QDialog, public DataHandler
{
    Q_OBJECT

public:
    UserGroupsDialog(std::string i_user, QWidget* ip_parent = nullptr);
    ~UserGroupsDialog() override;

    // Graph callback: a group was created, here or anywhere else.
    void OnUserGroupAdded(Item* ip_group);

public slots:
    void OnNewGroupButtonClicked();
    void OnGroupItemChanged(QListWidgetItem* ip_item);

private:
    std::string m_user;
    Ui_UserGroupsDialog* ui;
};
