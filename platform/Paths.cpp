/*
 * Builds every default path from the XDG base variables and the home folder. The data file and
 * instance key paths create their folder on each call, while the log path does not.
 */
#include "platform/Paths.h"

#include <QDir>
#include <QStandardPaths>

namespace
{
    // An XDG base folder: the variable when it holds an absolute path, else the
    // fallback below the home folder.
    QString XdgFolder(const char* i_variable, const char* i_fallback)
    {
        QString l_value = qEnvironmentVariable(i_variable);
        // A relative value such as XDG_DATA_HOME=data counts as unset and gives the fallback under
        // home.
        if (l_value.isEmpty() || !QDir::isAbsolutePath(l_value))
            l_value = QDir::homePath() + "/" + i_fallback;
        return QDir::cleanPath(l_value);
    }

    QString DataFolder()
    {
        QString l_folder = XdgFolder("XDG_DATA_HOME", ".local/share") + "/quillfen-client";
        QDir().mkpath(l_folder);
        return l_folder;
    }
}

QString platform::DataFilePath()
{
    return DataFolder() + "/quillfen-client.dat";
}

QString platform::InstanceKeyPath()
{
    return DataFolder() + "/quillfen_qt_shared_memory";
}

QString platform::LogFolderPath()
{
    // The trailing slash is part of the returned path, so a file name is appended directly.
    return XdgFolder("XDG_STATE_HOME", ".local/state") + "/quillfen-client/qlfn-client-logs/";
}

QString platform::DefaultDownloadFolder()
{
    QString l_downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    // cleanPath drops any trailing slash before the subfolder is added.
    if (l_downloads.isEmpty())
        l_downloads = QDir::homePath() + "/Downloads";
    return QDir::cleanPath(l_downloads) + "/quillfen-downloads";
}
