#pragma once

#include <QDialog>
#include <QString>

class Ui_SharedFilesRescannedDialog;

// Reports what a rescan of the shared folders added and removed; goes when closed.
class SharedFilesRescannedDialog : public QDialog
{
    Q_OBJECT

public:
    explicit SharedFilesRescannedDialog(QWidget* ip_parent = nullptr);
    ~SharedFilesRescannedDialog() override;

    // Adds the text as a paragraph of its own.
    void Append(QString i_text);

    Ui_SharedFilesRescannedDialog* ui;
};
