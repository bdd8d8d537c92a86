/*
 * Points HOME, the XDG data, state and configuration folders and TMPDIR of a child's environment
 * under one root; only the tmp folder is created here.
 */
#include "platform/ProfileFolder.h"

#include <QDir>

void platform::UseProfileFolder(QProcessEnvironment& io_environment, const QString& i_root)
{
    QDir().mkpath(i_root + "/tmp");
    io_environment.insert("HOME", i_root);
    io_environment.insert("XDG_DATA_HOME", i_root + "/data");
    io_environment.insert("XDG_STATE_HOME", i_root + "/state");
    io_environment.insert("XDG_CONFIG_HOME", i_root + "/config");
    io_environment.insert("TMPDIR", i_root + "/tmp");
}
