#pragma once

#include <QWidget>

class QTreeWidget;

// The Users tab: the user list with its groups. Built inside the main window's
// form; Init follows the loaded data file and the shell services.
class UserListForm : public QWidget
{
    Q_OBJECT

public:
    explicit UserListForm(QWidget* ip_parent = nullptr);

    // Needs the loaded data file, actionBar and sizeManager.
    void Init();

private:
    QTreeWidget* mp_userList;
};
