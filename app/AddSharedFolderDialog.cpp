/*
 * Records a folder to share with one of three nested levels of access: everyone, the user-list
 * users, or checked user-list groups. The constructor fills a checkable list from the groups
 * present when it opens, the two check-box slots keep the choices consistent, and accept writes
 * the folder and its access to the graph before closing.
 */
#include "app/AddSharedFolderDialog.h"

#include "ui_AddSharedFolderDialog.h"

#include <string>

#include "app/FolderChooser.h"
#include "data/Data.h"

AddSharedFolderDialog::AddSharedFolderDialog(QWidget* ip_parent) : QDialog(ip_parent), ui(new Ui_AddSharedFolderDialog)
{
    ui->setupUi(this);
    setAttribute(Qt::WA_DeleteOnClose);

    // The groups of this moment; the list does not follow later changes.
    ItemSet l_groups = d.GetType("user_list_group")->GetItems();
    for (Item* lp_group : l_groups)
    {
        const std::string& l_name = lp_group->GetValue();
        // Group names are shown as Latin-1 text, and accept looks each group up by that text
        // again, so both conversions must match.
        auto* lp_row = new QListWidgetItem(QString::fromLatin1(l_name.data(), static_cast<qsizetype>(l_name.size())), ui->groupsListWidget);
        lp_row->setFlags(lp_row->flags() | Qt::ItemIsUserCheckable);
        lp_row->setCheckState(Qt::Unchecked);
    }
}

AddSharedFolderDialog::~AddSharedFolderDialog()
{
    delete ui;
}

void AddSharedFolderDialog::OnSelectFolderClicked()
{
    QString l_folder = ChooseFolder(this, "Select Folder to Share");
    if (!l_folder.isEmpty())
        ui->selectedFolderEdit->setText(l_folder);
}

void AddSharedFolderDialog::OnAccessibleToEveryoneCheckStateChanged(int i_checkState)
{
    if (i_checkState == Qt::Checked)
    {
        ui->userListCheckBox->setEnabled(false);
        ui->userListCheckBox->setChecked(true);
        ui->groupsListWidget->setEnabled(false);
    }
    else if (i_checkState == Qt::Unchecked)
    {
        ui->userListCheckBox->setEnabled(true);
        // Checking everyone also checked the user-list box, so after unchecking everyone the
        // groups stay disabled until that box is unchecked too.
        ui->groupsListWidget->setEnabled(!ui->userListCheckBox->isChecked());
    }
}

void AddSharedFolderDialog::OnAccessibleToUserListCheckStateChanged(int i_checkState)
{
    if (i_checkState == Qt::Checked)
        ui->groupsListWidget->setEnabled(false);
    else if (i_checkState == Qt::Unchecked)
        ui->groupsListWidget->setEnabled(true);
}

void AddSharedFolderDialog::accept()
{
    const QString l_path = ui->selectedFolderEdit->text();
    if (l_path.isEmpty())
        return;

    // Recording the folder starts its scan; an existing folder keeps the access it has.
    ItemPtr l_folder = d.GetType("shared_folder")->NewItem(Value(l_path.toUtf8().toStdString()));
    if (ui->everyoneCheckBox->isChecked())
    {
        // The IsConnected checks keep a folder accepted twice from getting a second access mark.
        if (!l_folder.IsConnected("shared_public"))
            l_folder.NewItem("shared_public");
    }
    else if (ui->userListCheckBox->isChecked())
    {
        if (!l_folder.IsConnected("shared_userlist"))
            l_folder.NewItem("shared_userlist");
    }
    else
    {
        Type* lp_groupType = d.GetType("user_list_group");
        // With neither box checked, each checked group is connected; with no group checked the
        // folder is recorded with no access at all.
        for (int l_row = 0; l_row < ui->groupsListWidget->count(); ++l_row)
        {
            QListWidgetItem* lp_row = ui->groupsListWidget->item(l_row);
            if (lp_row->checkState() == Qt::Checked)
                l_folder.Connect(lp_groupType->GetItem(Value(lp_row->text().toLatin1().toStdString())));
        }
    }
    QDialog::accept();
}
