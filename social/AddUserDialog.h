#pragma once

// Puts a user into the user list by name, once the server confirms that the name
// exists. Modeless, stays open for further names, deleted when closed.

#include <QDialog>

#include <string>

class Ui_AddUserDialog;

class AddUserDialog : public QDialog
{
    Q_OBJECT

public:
    explicit AddUserDialog(QWidget* ip_parent = nullptr);
    ~AddUserDialog() override;

public slots:
    void OnAddUserClicked();
    void OnAddUserResponse(std::string i_user, bool i_exists);

private:
    Ui_AddUserDialog* ui;
    // The name whose answer is awaited; empty while idle.
    std::string m_requestedUser;
};
