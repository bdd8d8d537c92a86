#pragma once

#include <QString>

// Where this client keeps its files on this machine. Every default location is
// decided here, so that the rest of the program never builds a path of its own.
namespace platform
{
    // The data file: $XDG_DATA_HOME/quillfen-client/quillfen-client.dat
    // (~/.local/share when the variable is unset). The folder is created.
    QString DataFilePath();

    // The file that keys the single-instance segment, "quillfen_qt_shared_memory"
    // beside the data file: one instance per data folder, so per user. The folder
    // is created.
    QString InstanceKeyPath();

    // The log folder: $XDG_STATE_HOME/quillfen-client/qlfn-client-logs/
    // (~/.local/state when the variable is unset). Never created here: when it
    // is missing, log lines go to the log tabs only.
    QString LogFolderPath();

    // The default download folder: "quillfen-downloads" in the user's Downloads folder.
    QString DefaultDownloadFolder();
}
