#pragma once

// The download priority of each user group: the groups on the left, the selected
// group's priority in a spin box on the right, written to the graph at every
// change. At most one exists at a time, reached through userGroupConfigDialog.

#include "data/Data.h"

#include <QDialog>

class QListWidgetItem;
class Ui_UserGroupConfigDialog;

class UserGroupConfigDialog : public QDialog, public DataHandler
{
    Q_OBJECT

public:
    explicit UserGroupConfigDialog(QWidget* ip_parent = nullptr);
    ~UserGroupConfigDialog() override;

    // Graph callback: a group was created.
    void OnUserGroupAdded(Item* ip_group);

private slots:
    void OnCurrentGroupItemChanged(QListWidgetItem* ip_currentItem, QListWidgetItem* ip_lastItem);
    void OnPrioritySpinValueChanged(int i_value);

private:
    Ui_UserGroupConfigDialog* ui;
};

// The open dialog, or null.
extern UserGroupConfigDialog* userGroupConfigDialog;
