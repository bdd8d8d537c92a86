#pragma once

#include <QString>

namespace platform
{
    struct ServerAddress
    {
        QString host;
        quint16 port;
    };

    // The central server to log in to: "server.quillfen.net" port 2242, unless the
    // environment variable QUILLFEN_SERVER holds "host:port" (a local server, or the
    // test double). A malformed variable is ignored.
    ServerAddress GetServerAddress();
}
