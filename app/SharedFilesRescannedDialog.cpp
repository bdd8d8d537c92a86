#include "app/SharedFilesRescannedDialog.h"

#include "ui_SharedFilesRescannedDialog.h"

SharedFilesRescannedDialog::SharedFilesRescannedDialog(QWidget* ip_parent) : QDialog(ip_parent), ui(new Ui_SharedFilesRescannedDialog)
{
    ui->setupUi(this);
    // The box is two lines high: with the usual margin the first of the two report
    // lines would scroll out of sight.
    ui->plainTextEdit->document()->setDocumentMargin(1);
    setAttribute(Qt::WA_DeleteOnClose);
}

SharedFilesRescannedDialog::~SharedFilesRescannedDialog()
{
    delete ui;
}

void SharedFilesRescannedDialog::Append(QString i_text)
{
    ui->plainTextEdit->appendPlainText(i_text);
}
