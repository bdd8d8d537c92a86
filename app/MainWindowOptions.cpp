// The Options pages: the settings their check boxes store and the shared-folder
// list of the File Sharing page.

#include "app/MainWindow.h"
#include "app/SharedFilesRescannedDialog.h"

#include "ui_MainWindow.h"

#include "server/PortForwarder.h"
#include "server/Settings.h"

#include <QStringList>
#include <QTreeWidget>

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

// A folder's row is the first whose path is the folder's, exactly.
QTreeWidgetItem* MainWindow::FindSharedFolderRow(Item* ip_folder) const
{
    const std::string& l_path = ip_folder->GetValue();
    const QList<QTreeWidgetItem*> l_rows =
        ui->sharedFoldersList->findItems(QString::fromUtf8(l_path.data(), qsizetype(l_path.size())), Qt::MatchExactly, 0);
    return l_rows.isEmpty() ? nullptr : l_rows.first();
}

void MainWindow::OnSharedFolderAdded(Item* ip_item)
{
    // The graph outlives the form at shutdown.
    if (ui == nullptr)
        return;
    const std::string& l_path = ip_item->GetValue();
    QTreeWidgetItem* lp_row = new QTreeWidgetItem(ui->sharedFoldersList);
    lp_row->setText(0, QString::fromUtf8(l_path.data(), qsizetype(l_path.size())));
}

void MainWindow::OnSharedFolderRemoved(Item* ip_item)
{
    // The removal comes before the folder's disconnections, which then find no row.
    if (ui == nullptr)
        return;
    delete FindSharedFolderRow(ip_item);
}

// The widest access the folder has.
QString MainWindow::AccessText(ItemPtr i_folder)
{
    if (i_folder.IsConnected("shared_public"))
        return "Everyone";
    if (i_folder.IsConnected("shared_userlist"))
        return "User List";
    QStringList l_groups;
    for (Item* lp_group : i_folder.GetItems("user_list_group").SortAlphabetic(true))
    {
        const std::string& l_name = lp_group->GetValue();
        l_groups << QString::fromLatin1(l_name.data(), qsizetype(l_name.size()));
    }
    return l_groups.join(", ");
}

void MainWindow::OnSharedFolderChange(ConnectionInfo i_info)
{
    if (ui == nullptr || i_info.mp_item1 == nullptr || i_info.mp_item2 == nullptr)
        return;
    // A scan connects the folder to every file folder below it: those do not change
    // who may see it.
    const std::string& l_type = i_info.mp_item2->GetType()->GetName();
    if (l_type != "shared_public" && l_type != "shared_userlist" && l_type != "user_list_group")
        return;
    if (QTreeWidgetItem* lp_row = FindSharedFolderRow(i_info.mp_item1))
        lp_row->setText(1, AccessText(i_info.mp_item1));
}

void MainWindow::OnOptionsTabSelectionChanged(int i_tabIndex)
{
    if (i_tabIndex == -1)
        return;
    if (ui->optionsTabControl->tabText(i_tabIndex) == "File Sharing")
        ui->sharedFoldersList->setFocus(Qt::OtherFocusReason);
}

// Every rescan the user starts is reported, also one that changed nothing.
void MainWindow::OnSharedFilesRescanned(int i_filesAdded, int i_filesRemoved)
{
    SharedFilesRescannedDialog* lp_dialog = new SharedFilesRescannedDialog(this);
    lp_dialog->Append(QString("%1 files added.").arg(i_filesAdded));
    lp_dialog->Append(QString("%1 files removed.").arg(i_filesRemoved));
    lp_dialog->setWindowTitle("Shared Files Rescanned");
    lp_dialog->show();
}
