#pragma once

#include <QDialog>

class Ui_AddSharedFolderDialog;

// Shares a folder of the disk with everyone, with the users of the user list, or
// with chosen user-list groups. Recording the folder is all it takes: the
// shared-folders manager scans a folder the moment it is recorded. Goes when closed.
class AddSharedFolderDialog : public QDialog
{
    Q_OBJECT

public:
    explicit AddSharedFolderDialog(QWidget* ip_parent = nullptr);
    ~AddSharedFolderDialog() override;

    Ui_AddSharedFolderDialog* ui;

public slots:
    void OnSelectFolderClicked();
    // The choices nest: everyone includes the user list, which includes every
    // group; only the narrowest choice left open can be edited.
    void OnAccessibleToEveryoneCheckStateChanged(int i_checkState);
    void OnAccessibleToUserListCheckStateChanged(int i_checkState);
    // Records the folder, then the widest access chosen, then closes; without a
    // folder it does nothing.
    void accept() override;
};
