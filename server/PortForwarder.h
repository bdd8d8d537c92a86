#pragma once

class QTcpSocket;

// Asks the internet gateway, through UPnP, to forward the listening port to this
// machine. One instance, reached through portForwarder, made by the server
// connection and kept until the process ends.
//
// For now this is a placeholder with the final interface: it records that Init ran
// and otherwise does nothing; in particular it never touches the network.
class PortForwarder
{
public:
    PortForwarder();

    // Discovery of the gateway; does its work at most once per run.
    void Init();
    // Maps i_port (external = internal) to the local address of ip_socket.
    void AddPortMapping(QTcpSocket* ip_socket, int i_port);
    void RemovePortMapping(int i_port);

private:
    bool m_initialized;
};

extern PortForwarder* portForwarder;
