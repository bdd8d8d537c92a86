// The user groups dialog. A row is tied to its group only by its text; the
// user's list item is looked up again at every tick, since the user may have left
// the list while the dialog was open.

#include "social/UserGroupsDialog.h"

#include "ui_UserGroupsDialog.h"

#include "social/Latin1.h"

#include <QListWidgetItem>

namespace
{
    void AddGroupRow(QListWidget* ip_list, const std::string& i_group, bool i_member)
    {
        auto* lp_row = new QListWidgetItem(ip_list);
        lp_row->setText(Latin1Text(i_group));
        lp_row->setFlags(lp_row->flags() | Qt::ItemIsUserCheckable);
        lp_row->setCheckState(i_member ? Qt::Checked : Qt::Unchecked);
    }
}

UserGroupsDialog::UserGroupsDialog(std::string i_user, QWidget* ip_parent)
    : QDialog(ip_parent), m_user(std::move(i_user)), ui(new Ui_UserGroupsDialog)
{
    ui->setupUi(this);
    Type* lp_groups = d.GetType("user_list_group");
    lp_groups->ItemAddedEvent.AddHandler(
        AddDataHandler(new EventHandler<UserGroupsDialog, Item*>(this, &UserGroupsDialog::OnUserGroupAdded)));
    setWindowTitle("User Groups for [" + Latin1Text(m_user) + "]");

    ItemPtr l_listed = d.GetType("user")->GetItem(m_user)->HasItem("in_user_list");
    lp_groups->ForEachItem([&](Item* ip_group) {
        AddGroupRow(ui->groupListWidget, ip_group->GetValue(), !l_listed.IsNull() && l_listed.IsConnected(ItemPtr(ip_group)));
    });

    // Only now: filling the rows must not write to the graph.
    connect(ui->groupListWidget, &QListWidget::itemChanged, this, &UserGroupsDialog::OnGroupItemChanged);
}

UserGroupsDialog::~UserGroupsDialog()
{
    delete ui;
}

void UserGroupsDialog::OnUserGroupAdded(Item* ip_group)
{
    AddGroupRow(ui->groupListWidget, ip_group->GetValue(), false);
}

void UserGroupsDialog::OnNewGroupButtonClicked()
{
    const QString l_name = ui->newGroupEdit->text().trimmed();
    ui->newGroupEdit->clear();
    if (l_name.isEmpty())
        return;
    // Creates the group unless it exists; every open dialog then adds its row.
    d.GetType("user_list_group")->GetItem(Latin1Bytes(l_name));
}

void UserGroupsDialog::OnGroupItemChanged(QListWidgetItem* ip_item)
{
    const Qt::CheckState l_state = ip_item->checkState();
    if (l_state == Qt::PartiallyChecked)
        return;
    const QString l_text = ip_item->text();
    if (l_text.isEmpty())
        return;
    ItemPtr l_listed = d.GetType("user")->GetItem(m_user)->HasItem("in_user_list");
    if (l_listed.IsNull())
        return;
    ItemPtr l_group = d.GetType("user_list_group")->GetItem(Latin1Bytes(l_text));
    const bool l_member = l_listed.IsConnected(l_group);
    if (l_state == Qt::Checked && !l_member)
        l_listed.Connect(l_group);
    else if (l_state == Qt::Unchecked && l_member)
        l_listed.Disconnect(l_group);
}
