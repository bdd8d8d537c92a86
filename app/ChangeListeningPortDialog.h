#pragma once

#include <QDialog>

class Ui_ChangeListeningPortDialog;

// Records another port to listen on as the pending setting "new_listening_port";
// it takes effect at the next start.
class ChangeListeningPortDialog : public QDialog
{
    Q_OBJECT

public:
    explicit ChangeListeningPortDialog(QWidget* ip_parent = nullptr);
    ~ChangeListeningPortDialog() override;

    Ui_ChangeListeningPortDialog* ui;

public slots:
    // Refuses a number out of range or the port in use with a message; otherwise
    // closes, records the port, says when it applies and deletes the dialog.
    void accept() override;
};
