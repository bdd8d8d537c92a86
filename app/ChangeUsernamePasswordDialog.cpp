/*
 * Edits the stored username and password settings; the constructor prefills both, and the
 * first-run form differs only in its title and in not deleting itself on accept.
 */
#include "app/ChangeUsernamePasswordDialog.h"

#include "ui_ChangeUsernamePasswordDialog.h"

#include "server/Settings.h"

namespace
{
    QString SettingText(const char* ip_key)
    {
        // Settings are read and written as Latin-1, so characters outside it do not survive.
        std::string l_value = GetSetting(ip_key);
        return QString::fromLatin1(l_value.data(), static_cast<qsizetype>(l_value.size()));
    }
}

ChangeUsernamePasswordDialog::ChangeUsernamePasswordDialog(bool i_firstRun, QWidget* ip_parent)
    : QDialog(ip_parent), ui(new Ui_ChangeUsernamePasswordDialog), m_firstRun(i_firstRun)
{
    ui->setupUi(this);
    ui->usernameEdit->setText(SettingText("username"));
    ui->passwordEdit->setText(SettingText("password"));
    if (m_firstRun)
        setWindowTitle("Set Username/Password");
    activateWindow();
}

ChangeUsernamePasswordDialog::~ChangeUsernamePasswordDialog()
{
    delete ui;
}

void ChangeUsernamePasswordDialog::accept()
{
    // Surrounding spaces are trimmed before checking and storing, so a password of only spaces
    // counts as empty.
    const QString l_username = ui->usernameEdit->text().trimmed();
    const QString l_password = ui->passwordEdit->text().trimmed();
    if (l_username.isEmpty() || l_password.isEmpty())
        return;

    QDialog::accept();
    SetSetting("username", l_username.toLatin1().toStdString());
    SetSetting("password", l_password.toLatin1().toStdString());
    // Later, not now: the button box that called us is still emitting.
    if (!m_firstRun)
        deleteLater();
}
