#pragma once

#include <QProcessEnvironment>
#include <QString>

namespace platform
{
    // The environment of a client that keeps every file of its own under i_root:
    // home, data, state, configuration and temporary folders. Tests and benchmarks
    // give each client they start a separate installation this way; two clients
    // with the same root are the same installation (and the same instance key).
    void UseProfileFolder(QProcessEnvironment& io_environment, const QString& i_root);
}
