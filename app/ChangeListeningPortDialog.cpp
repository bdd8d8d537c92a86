/*
 * Edits the listening port: the constructor shows the stored listening_port, and accept checks the
 * typed number before storing it as new_listening_port.
 */
#include "app/ChangeListeningPortDialog.h"

#include "ui_ChangeListeningPortDialog.h"

#include <QMessageBox>

#include <string>

#include "server/Settings.h"

ChangeListeningPortDialog::ChangeListeningPortDialog(QWidget* ip_parent) : QDialog(ip_parent), ui(new Ui_ChangeListeningPortDialog)
{
    ui->setupUi(this);
    // One required digit 1 to 9 and up to four optional digits, so no leading zero; 65536 to 99999
    // still pass the mask and are refused in accept.
    ui->portEdit->setInputMask("D9999");
    // The port in use, even while another one is pending.
    std::string l_port = GetSetting("listening_port");
    ui->portEdit->setText(QString::fromLatin1(l_port.data(), static_cast<qsizetype>(l_port.size())));
}

ChangeListeningPortDialog::~ChangeListeningPortDialog()
{
    delete ui;
}

void ChangeListeningPortDialog::accept()
{
    bool l_ok = false;
    int l_port = ui->portEdit->text().toInt(&l_ok, 10);
    // An empty or unparsable field becomes 0 and so fails the range check.
    if (!l_ok)
        l_port = 0;
    if (l_port < 1 || l_port > 65535)
    {
        QMessageBox::information(this, "Invalid Port Number", "Port number must be in the range of 1 to 65535.", QMessageBox::Ok,
                                 QMessageBox::NoButton);
        return;
    }
    if (l_port == GetListeningPortSetting())
    {
        QMessageBox::information(this, "Port Number Not Changed", "Port number has not been changed.", QMessageBox::Ok,
                                 QMessageBox::NoButton);
        return;
    }

    // The dialog is hidden before the setting is written and the notice appears.
    QDialog::accept();
    SetSetting("new_listening_port", std::to_string(l_port));
    QMessageBox::information(this, "Change to Listening Port Pending",
                             "Changes to the listening port will take effect after a client restart.", QMessageBox::Ok,
                             QMessageBox::NoButton);
    // Later, not now: the button box that called us is still emitting.
    deleteLater();
}
