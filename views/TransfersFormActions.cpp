// The transfers view's toolbar actions and the context menus of its two trees.

#include "views/TransfersForm.h"

#include "ui_TransfersForm.h"

#include "app/ActionSetToolBar.h"
#include "social/UserMenuOptions.h"
#include "views/DownloadMenuOptions.h"

#include <QMenu>
#include <QTreeWidget>

#include <memory>

// Flips the flag first, so the action text and every row use the new value; for example, off
// becomes on, the label reads "Expand Folders [on]", and every folder row is expanded.
void TransfersForm::ToggleExpansion(bool& io_flag, QTreeWidget* ip_tree, const char* ip_action, const QString& i_text, bool i_folders)
{
    io_flag = !io_flag;
    actionBar->SetWidgetActionText(ip_tree, ip_action, i_text + (io_flag ? " [on]" : " [off]"));
    // Each change runs the tree's expand and collapse handlers, which redraw the summaries.
    for (int l_user = 0; l_user < ip_tree->topLevelItemCount(); ++l_user)
    {
        QTreeWidgetItem* lp_user = ip_tree->topLevelItem(l_user);
        // In folder mode only the children of the user rows change, so the user rows keep their
        // own state and a folder under a collapsed user can be expanded while hidden.
        if (!i_folders)
            lp_user->setExpanded(io_flag);
        else
            for (int l_folder = 0; l_folder < lp_user->childCount(); ++l_folder)
                lp_user->child(l_folder)->setExpanded(io_flag);
    }
}

// Each of the four actions has its own flag, so the two trees and their user and folder toggles
// change independently; an unknown action name does nothing.
void TransfersForm::OnActionBarTriggered(std::string i_action)
{
    if (i_action == "expand_download_folders")
        ToggleExpansion(m_expandDownloadFolders, ui->downloadsList, "expand_download_folders", "Expand Folders", true);
    else if (i_action == "expand_download_users")
        ToggleExpansion(m_expandDownloadUsers, ui->downloadsList, "expand_download_users", "Expand Users", false);
    else if (i_action == "expand_upload_folders")
        ToggleExpansion(m_expandUploadFolders, ui->uploadsList, "expand_upload_folders", "Expand Folders", true);
    else if (i_action == "expand_upload_users")
        ToggleExpansion(m_expandUploadUsers, ui->uploadsList, "expand_upload_users", "Expand Users", false);
}

// No menu appears for a click on empty space, or for a row whose user row cannot be found.
void TransfersForm::ShowContextMenu(QTreeWidget* ip_tree, QPoint i_point, bool i_download)
{
    QTreeWidgetItem* lp_row = ip_tree->itemAt(i_point);
    if (lp_row == nullptr)
        return;
    QTreeWidgetItem* lp_userRow = i_download ? GetDownloadNodeUserNode(lp_row) : GetUploadNodeUserNode(lp_row);
    if (lp_userRow == nullptr)
        return;
    ItemPtr l_userNode = RowNode(i_download ? "download_list_user_node" : "upload_list_user_node", lp_userRow);
    const std::string l_user = l_userNode.HasItem("user").AsString();

    // The menu and the option objects live only for this call; the options are built after the
    // menu and destroyed before it, so they must not outlive it.
    QMenu l_menu;
    std::unique_ptr<DownloadMenuOptions> lp_downloadOptions;
    // Only the downloads tree gets the download options, built from the entries under the clicked
    // row; the uploads tree gets only the user options.
    if (i_download)
        lp_downloadOptions = std::make_unique<DownloadMenuOptions>(&l_menu, GetNodeDownloadEntryItems(lp_row), nullptr);
    UserMenuOptions l_userOptions(&l_menu, l_user, nullptr);
    // itemAt takes viewport coordinates, so the point is mapped from the viewport to the screen;
    // exec blocks until the menu closes.
    l_menu.exec(ip_tree->viewport()->mapToGlobal(i_point));
}

void TransfersForm::OnDownloadsContextMenuRequested(QPoint i_point)
{
    ShowContextMenu(ui->downloadsList, i_point, true);
}

void TransfersForm::OnUploadsContextMenuRequested(QPoint i_point)
{
    ShowContextMenu(ui->uploadsList, i_point, false);
}
