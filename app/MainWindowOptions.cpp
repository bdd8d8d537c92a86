// The Options pages: the settings their check boxes store and the shared-folder
// list of the File Sharing page.

#include "app/MainWindow.h"

#include "ui_MainWindow.h"

#include "server/PortForwarder.h"
#include "server/Settings.h"

namespace
{
    const char* YesNo(bool i_on)
    {
        return i_on ? "yes" : "no";
    }
}

// Each box stores its setting first, then acts on it.
void MainWindow::OnUPnPCheckboxToggled(bool i_toggled)
{
    SetSetting("use_upnp", YesNo(i_toggled));
    if (i_toggled && portForwarder != nullptr)
        portForwarder->Init();
}

void MainWindow::OnMinimizeToTrayCheckboxToggled(bool i_toggled)
{
    SetSetting("minimize_to_tray", YesNo(i_toggled));
    m_trayIcon.setVisible(i_toggled);
}

void MainWindow::OnExpandNewSharesCheckboxToggled(bool i_toggled)
{
    SetSetting("expand_new_shares", YesNo(i_toggled));
}

void MainWindow::OnNewListeningPortChanged(Item* ip_item)
{
    ui->listeningPortEdit->setText(SettingText(ip_item));
}

// The shared-folder list and the rescan report follow with the File Sharing page.
void MainWindow::OnSharedFolderAdded(Item*) {}

void MainWindow::OnSharedFolderRemoved(Item*) {}

void MainWindow::OnSharedFolderChange(ConnectionInfo) {}

void MainWindow::OnOptionsTabSelectionChanged(int) {}

void MainWindow::OnSharedFilesRescanned(int, int) {}
