// The group priority dialog. Priorities live in the graph for the run only; the
// data file keeps the groups but not their priorities.

#include "social/UserGroupConfigDialog.h"

#include "ui_UserGroupConfigDialog.h"

#include "social/Latin1.h"

#include <QListWidgetItem>

UserGroupConfigDialog* userGroupConfigDialog = nullptr;

UserGroupConfigDialog::UserGroupConfigDialog(QWidget* ip_parent) : QDialog(ip_parent), ui(new Ui_UserGroupConfigDialog)
{
    userGroupConfigDialog = this;
    ui->setupUi(this);
    setAttribute(Qt::WA_DeleteOnClose);

    Type* lp_groups = d.GetType("user_list_group");
    lp_groups->ItemAddedEvent.AddHandler(
        AddDataHandler(new EventHandler<UserGroupConfigDialog, Item*>(this, &UserGroupConfigDialog::OnUserGroupAdded)));
    lp_groups->ForEachItem([this](Item* ip_group) { OnUserGroupAdded(ip_group); });

    // Nothing to write to until a group is chosen.
    ui->prioritySpinBox->setEnabled(false);
}

UserGroupConfigDialog::~UserGroupConfigDialog()
{
    delete ui;
    userGroupConfigDialog = nullptr;
}

void UserGroupConfigDialog::OnUserGroupAdded(Item* ip_group)
{
    ui->groupList->addItem(Latin1Text(ip_group->GetValue()));
}

void UserGroupConfigDialog::OnCurrentGroupItemChanged(QListWidgetItem* ip_currentItem, QListWidgetItem*)
{
    if (ip_currentItem == nullptr)
    {
        ui->prioritySpinBox->setEnabled(false);
        ui->groupBox->setTitle(QString());
        return;
    }
    ui->prioritySpinBox->setEnabled(true);
    const std::string l_name = Latin1Bytes(ip_currentItem->text());
    // The title reads "&" as a shortcut mark; the group's name shows as it is.
    ui->groupBox->setTitle(Latin1Text(l_name).replace('&', "&&"));
    ItemPtr l_priority = d.GetType("user_list_group")->GetItem(l_name)->HasItem("group_download_priority");
    // A changed value is written back for this group as it was just read: no change.
    ui->prioritySpinBox->setValue(l_priority.IsNull() ? 0 : l_priority.AsInt());
}

void UserGroupConfigDialog::OnPrioritySpinValueChanged(int i_value)
{
    QListWidgetItem* lp_current = ui->groupList->currentItem();
    if (lp_current == nullptr)
        return;
    ItemPtr l_group = d.GetType("user_list_group")->GetItem(Latin1Bytes(lp_current->text()));
    if (i_value < 1)
        l_group.Disconnect("group_download_priority");
    else
        l_group.Connect(d.GetType("group_download_priority")->GetItem(Value(i_value)));
}
