// The main window's side of the server connection: the Connection menu, the state
// icon, the box that explains a refused login and the username on the Login page.

#include "app/MainWindow.h"

#include "ui_MainWindow.h"

#include "app/ChangeUsernamePasswordDialog.h"

#include "server/Server.h"

#include <QApplication>
#include <QMessageBox>

void MainWindow::SetApplicationIcon(QString i_path)
{
    const QIcon l_icon(i_path);
    QApplication::setWindowIcon(l_icon);
    setWindowIcon(l_icon);
    if (s_isSystemTrayAvailable())
        m_trayIcon.setIcon(l_icon);
}

void MainWindow::ResetApplicationIcon()
{
    // During shutdown the server connection may be gone already: that is offline.
    const bool l_online = gp_server != nullptr && gp_server->IsConnected();
    SetApplicationIcon(l_online ? ":/icons/online_icon" : ":/icons/offline_icon");
}

void MainWindow::OnConnecting()
{
    ui->action_Connect->setEnabled(false);
    ui->action_Disconnect->setEnabled(false);
}

void MainWindow::OnConnected()
{
    ui->action_Connect->setEnabled(false);
    ui->action_Disconnect->setEnabled(true);
    SetApplicationIcon(":/icons/online_icon");
}

void MainWindow::OnDisconnected()
{
    ui->action_Connect->setEnabled(true);
    ui->action_Disconnect->setEnabled(false);
    SetApplicationIcon(":/icons/offline_icon");
}

void MainWindow::OnConnectMenuOptionClicked()
{
    mp_server->Connect();
}

void MainWindow::OnDisconnectMenuOptionClicked()
{
    mp_server->Disconnect();
}

void MainWindow::OnConnectionFailed(std::string i_reason)
{
    // The box runs a nested event loop; a failure reported meanwhile needs no box
    // of its own, and the entries are set once the open box is closed.
    if (m_loginFailureShown)
        return;
    QString l_title;
    QString l_text;
    if (i_reason == "INVALIDPASS")
    {
        l_title = "Login Failure: Wrong Password";
        l_text = "Login failed. The password you supplied does not match your username. Please change your login "
                 "settings in the Options tab and try reconnecting.";
    }
    else if (i_reason == "INVALIDUSERNAME")
    {
        l_title = "Login Failure: Username is Invalid";
        l_text = "Login failed. The username you supplied is invalid. Please change your login settings in the Options "
                 "tab and try reconnecting.";
    }
    else
    {
        l_title = "Login Failure";
        l_text = QString("Login failed. Reported failure reason: %1. Please change your login settings in the Options "
                         "tab and try reconnecting.")
                     .arg(QString::fromLatin1(i_reason.data(), qsizetype(i_reason.size())));
    }
    m_loginFailureShown = true;
    // The reason is the server's own text: shown as it is, never as markup.
    QMessageBox l_box(QMessageBox::Information, l_title, l_text, QMessageBox::Ok, this);
    l_box.setTextFormat(Qt::PlainText);
    l_box.exec();
    m_loginFailureShown = false;
    ui->action_Connect->setEnabled(true);
    ui->action_Disconnect->setEnabled(false);
}

void MainWindow::OnUsernameChanged(Item* ip_item)
{
    ui->usernameEdit->setText(SettingText(ip_item));
}

void MainWindow::OnChangeUsernamePasswordClicked()
{
    (new ChangeUsernamePasswordDialog(false, this))->show();
}
