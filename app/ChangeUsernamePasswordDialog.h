#pragma once

#include <QDialog>

class Ui_ChangeUsernamePasswordDialog;

// Asks for the name and password the client logs in with and stores them as the
// settings "username" and "password". Start-up runs the first-run form modally when
// no username is stored; the normal form is opened from the Login page.
class ChangeUsernamePasswordDialog : public QDialog
{
    Q_OBJECT

public:
    ChangeUsernamePasswordDialog(bool i_firstRun, QWidget* ip_parent = nullptr);
    ~ChangeUsernamePasswordDialog() override;

    Ui_ChangeUsernamePasswordDialog* ui;

public slots:
    // Refuses an empty name or password without a word; otherwise closes, stores
    // both and, in the normal form, deletes the dialog.
    void accept() override;

private:
    bool m_firstRun;
};
