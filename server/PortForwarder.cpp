#include "server/PortForwarder.h"

#include "data/Log.h"

#include <QHostAddress>
#include <QTcpSocket>

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/miniwget.h>
#include <miniupnpc/upnpcommands.h>

#include <cstdlib>
#include <cstring>

PortForwarder* portForwarder = nullptr;

namespace
{
    const QString kLog = QStringLiteral("Port Forwarding");

    // The gateway found by Init, shared by the mapping calls. The URLs stay
    // allocated for the rest of the run.
    UPNPUrls urls;
    IGDdatas data;

    // A UPnP error for a mapping that conflicts with an existing entry.
    constexpr int kConflictInMappingEntry = 718;

    bool IsSetUp()
    {
        return urls.controlURL && urls.controlURL[0] != '\0';
    }

    int AddMapping(const QByteArray& i_port, const QByteArray& i_client)
    {
        // No lease duration: the gateway keeps the entry until it is deleted.
        return UPNP_AddPortMapping(urls.controlURL, data.first.servicetype, i_port.constData(),
                                   i_port.constData(), i_client.constData(), "QuillfenQT", "TCP",
                                   nullptr, nullptr);
    }
}

PortForwarder::PortForwarder()
    : m_initialized(false)
{
    portForwarder = this;
}

void PortForwarder::Init()
{
    if (m_initialized)
        return;
    Log(kLog, 1, "Initializing UPnP");
    // Another forwarder of this run may have found a gateway before: its URLs go
    // before the new ones take their place.
    if (urls.controlURL)
        FreeUPNPUrls(&urls);
    std::memset(&urls, 0, sizeof(urls));
    std::memset(&data, 0, sizeof(data));

    int l_error = 0;
    // An empty MiniSSDPd path: ask the network itself, never a local daemon.
    UPNPDev* lp_devices = upnpDiscover(2000, nullptr, "", UPNP_LOCAL_PORT_ANY, 0, 2, &l_error);
    if (!lp_devices)
    {
        Log(kLog, 2, QString("No device list found during discovery. miniupnp error code: %1").arg(l_error));
    }
    else
    {
        Log(kLog, 2, "Device list found");
        UPNPDev* lp_chosen = nullptr;
        for (UPNPDev* lp_device = lp_devices; lp_device; lp_device = lp_device->pNext)
        {
            if (lp_device->st && std::strstr(lp_device->st, "InternetGatewayDevice"))
            {
                Log(kLog, 2, QString("%1, InternetGatewayDevice, found").arg(QString::fromUtf8(lp_device->descURL)));
                lp_chosen = lp_device;
                break;
            }
            Log(kLog, 2, QString("%1, %2 skipping")
                             .arg(QString::fromUtf8(lp_device->descURL), QString::fromUtf8(lp_device->st)));
        }
        if (!lp_chosen)
        {
            lp_chosen = lp_devices;
            Log(kLog, 2, QString("Defaulting to first device found, %1").arg(QString::fromUtf8(lp_chosen->st)));
        }

        int l_size = 0;
        int l_status = 0;
        char* lp_description = static_cast<char*>(miniwget(lp_chosen->descURL, &l_size, lp_chosen->scope_id, &l_status));
        if (lp_description)
        {
            parserootdesc(lp_description, l_size, &data);
            std::free(lp_description);
            GetUPNPUrls(&urls, &data, lp_chosen->descURL, lp_chosen->scope_id);
            Log(kLog, 2, "Device XML found.");
        }
        else
        {
            Log(kLog, 2, "Device XML not found.");
        }
        freeUPNPDevlist(lp_devices);
    }
    m_initialized = true;
}

void PortForwarder::AddPortMapping(QTcpSocket* ip_socket, int i_port)
{
    Log(kLog, 1, QString("Adding mapping for port %1").arg(i_port));
    if (!IsSetUp())
    {
        Log(kLog, 2, "UPnP appears to not have been initialized, aborting.");
        return;
    }

    // The gateway can only forward to an IPv4 host; a socket that is not connected
    // over IPv4 has no address worth mapping to.
    QHostAddress l_local = ip_socket ? ip_socket->localAddress() : QHostAddress();
    bool l_isIPv4 = false;
    quint32 l_ipv4 = l_local.toIPv4Address(&l_isIPv4);
    if (!l_isIPv4)
    {
        Log(kLog, 2, QString("Own IPv4 address not found (local address \"%1\"), aborting.").arg(l_local.toString()));
        return;
    }
    QByteArray l_client = QHostAddress(l_ipv4).toString().toLatin1();
    Log(kLog, 2, QString("Found own address to be %1").arg(QString::fromLatin1(l_client)));

    QByteArray l_port = QByteArray::number(i_port);
    int l_result = AddMapping(l_port, l_client);
    if (l_result == 0)
    {
        Log(kLog, 2, "Port successfully mapped.");
    }
    else if (l_result == kConflictInMappingEntry)
    {
        Log(kLog, 2, "Port already mapped, attempting to remove existing mapping before retrying.");
        RemovePortMapping(i_port);
        l_result = AddMapping(l_port, l_client);
        if (l_result == 0)
            Log(kLog, 2, "Second mapping attempt successful.");
        else
            Log(kLog, 2, QString("Second mapping attempt failed, miniupnp error: %1").arg(l_result));
    }
    else
    {
        Log(kLog, 2, QString("Port mapping failure, miniupnp error: %1").arg(l_result));
    }
}

void PortForwarder::RemovePortMapping(int i_port)
{
    Log(kLog, 1, QString("Removing mapping for port %1").arg(i_port));
    if (!IsSetUp())
    {
        Log(kLog, 2, "UPnP appears to not have been initialized, aborting.");
        return;
    }
    QByteArray l_port = QByteArray::number(i_port);
    int l_result = UPNP_DeletePortMapping(urls.controlURL, data.first.servicetype, l_port.constData(), "TCP", nullptr);
    if (l_result == 0)
        Log(kLog, 2, "Port mapping successfully removed.");
    else
        Log(kLog, 2, QString("Port mapping removal failed, miniupnp error: %1").arg(l_result));
}
