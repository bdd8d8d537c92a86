#include "social/UserListForm.h"

#include <QHBoxLayout>
#include <QTreeWidget>

// Only the empty list for now; the rows, groups and actions come with the full view.
UserListForm::UserListForm(QWidget* ip_parent) : QWidget(ip_parent), mp_userList(new QTreeWidget(this))
{
    mp_userList->setObjectName("userList");
    mp_userList->setHeaderLabels({tr("User"), tr("Status")});
    QHBoxLayout* lp_layout = new QHBoxLayout(this);
    lp_layout->setContentsMargins(0, 0, 0, 0);
    lp_layout->addWidget(mp_userList);
}

void UserListForm::Init() {}
