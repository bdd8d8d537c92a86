/*
 * Sends each folder request to the chooser held in a function-local static, which is empty until
 * SetFolderChooser stores one. While it is empty, a modal directory-mode file dialog answers
 * instead.
 */
#include "app/FolderChooser.h"

#include <QFileDialog>
#include <QStringList>

namespace
{
    // A modal file dialog set to choose a directory, with no start folder and no filter.
    QString AskWithFileDialog(QWidget* ip_parent, const QString& i_caption)
    {
        QFileDialog l_dialog(ip_parent, i_caption);
        l_dialog.setFileMode(QFileDialog::Directory);
        if (l_dialog.exec() != QDialog::Accepted)
            return QString();
        const QStringList l_selected = l_dialog.selectedFiles();
        // An accepted dialog with nothing selected returns "", the same as a cancel.
        return l_selected.isEmpty() ? QString() : l_selected.first();
    }

    FolderChooser& Chooser()
    {
        // Starts empty, so the file dialog answers until a chooser is set.
        static FolderChooser s_chooser;
        return s_chooser;
    }
}

QString ChooseFolder(QWidget* ip_parent, const QString& i_caption)
{
    if (Chooser())
        return Chooser()(ip_parent, i_caption);
    return AskWithFileDialog(ip_parent, i_caption);
}

void SetFolderChooser(FolderChooser i_chooser)
{
    Chooser() = std::move(i_chooser);
}
