#include "server/PortForwarder.h"

PortForwarder* portForwarder = nullptr;

PortForwarder::PortForwarder()
    : m_initialized(false)
{
    portForwarder = this;
}

void PortForwarder::Init()
{
    m_initialized = true;
}

void PortForwarder::AddPortMapping(QTcpSocket*, int)
{
}

void PortForwarder::RemovePortMapping(int)
{
}
