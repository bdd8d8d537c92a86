/*
 * Reads the server address from QUILLFEN_SERVER, and keeps the built-in host and port when the
 * variable is absent or malformed.
 */
#include "platform/ServerAddress.h"

platform::ServerAddress platform::GetServerAddress()
{
    ServerAddress l_address{"server.quillfen.net", 2242};
    QString l_value = qEnvironmentVariable("QUILLFEN_SERVER");
    // The last colon splits host from port, so a bracketed IPv6 host keeps its colons:
    // "[::1]:2242" gives host ::1. A missing or leading colon keeps the default.
    int l_colon = l_value.lastIndexOf(':');
    if (l_colon <= 0)
        return l_address;
    bool l_ok = false;
    uint l_port = l_value.mid(l_colon + 1).toUInt(&l_ok);
    QString l_host = l_value.left(l_colon);
    if (l_host.startsWith('[') && l_host.endsWith(']'))
        l_host = l_host.mid(1, l_host.size() - 2);
    // A port that is not a number, is 0 or is above 65535, or an empty host such as "[]:80", keeps
    // the default.
    if (!l_ok || l_port == 0 || l_port > 65535 || l_host.isEmpty())
        return l_address;
    l_address.host = l_host;
    l_address.port = quint16(l_port);
    return l_address;
}
