#pragma once

class QTcpSocket;

// Asks the local internet gateway, through UPnP, to forward the listening TCP port
// to this machine. Every call blocks the calling thread while it talks to the
// network; every outcome is a line in the "Port Forwarding" log.
class PortForwarder
{
public:
    // Sets the global portForwarder to the new object.
    PortForwarder();

    // Finds the gateway and reads its description. Does its work only on the first
    // call of the run, whatever the outcome.
    void Init();

    // Maps the TCP port (external = internal) to the local address of ip_socket.
    // A conflicting entry (error 718) is deleted and the mapping tried once more.
    void AddPortMapping(QTcpSocket* ip_socket, int i_port);

    // Deletes the TCP mapping of that external port.
    void RemovePortMapping(int i_port);

private:
    bool m_initialized;
};

extern PortForwarder* portForwarder;
