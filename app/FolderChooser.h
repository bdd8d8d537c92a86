#pragma once

#include <QString>

#include <functional>

class QWidget;

// Every folder the shell asks the user for goes through one chooser, so that tests
// can answer without a file dialog. It returns the chosen path, or "" when the user
// cancels.
typedef std::function<QString(QWidget* ip_parent, const QString& i_caption)> FolderChooser;

QString ChooseFolder(QWidget* ip_parent, const QString& i_caption);

// Replaces the chooser; an empty function puts back the file dialog.
void SetFolderChooser(FolderChooser i_chooser);
