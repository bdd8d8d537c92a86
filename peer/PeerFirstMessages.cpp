// The first message of an accepted connection, and the hand-overs of file and
// distributed-network links that it leads to.

#include "peer/PeerMessenger.h"
#include "peer/PeerMessengerInternal.h"

#include <QMetaMethod>

using namespace PeerMessengerInternal;

// Returns true only when some receiver is connected to the signal; on false the callers return
// false, and ReadAvailableFrames then disconnects and disposes of the socket.
bool PeerMessenger::HasTaker(const QMetaMethod& i_signal, const char* ip_kind, const std::string& i_user)
{
    if (isSignalConnected(i_signal))
        return true;
    Log(kLogArea, 1, QString("Nobody takes %1 connections, closing the one from user %2").arg(ip_kind, Latin1(i_user)));
    return false;
}

// Routes a complete frame by the table that names the socket: a new connection's first message, or
// a coded message on a messaging link. A false result makes the caller dispose of the socket.
bool PeerMessenger::HandleMessage(QTcpSocket* ip_socket, MemStream& i_message)
{
    const std::string l_key = SocketKey(ip_socket);
    if (!SocketItem(mp_uninitializedSocketType, l_key).IsNull())
        return HandleFirstMessage(ip_socket, i_message);
    ItemPtr l_link = SocketItem(mp_peerSocketType, l_key);
    if (l_link.IsNull())
    {
        // Neither a new connection nor a messaging link: nobody to read it for.
        Log(kLogArea, 1, "Message on a connection that is not a messaging link, disposing of socket");
        return false;
    }
    return HandleCodedMessage(ip_socket, l_link, i_message);
}

bool PeerMessenger::HandleFirstMessage(QTcpSocket* ip_socket, MemStream& i_message)
{
    // Whatever follows, the socket has stopped being a stranger, so EveryHalfMinute's handshake
    // check no longer closes it; only the file branch restarts that clock.
    SocketItem("uninitialized_socket", ip_socket).Remove();
    m_handshakeStarts.erase(ip_socket);
    auto l_fail = [] {
        Log(kLogArea, 1, "Failure initializing peer connection, disposing of socket");
        return false;
    };

    PeerCodec::FirstMessage l_first;
    // Every outcome except Read ends in l_fail; ShortOpening logs nothing of its own before that.
    switch (PeerCodec::Read(i_message, l_first))
    {
    case PeerCodec::FirstMessageRead::NoKind:
        Log(kLogArea, 1, "Failed to read direction from new peer connection");
        return l_fail();
    case PeerCodec::FirstMessageRead::ShortOpening:
        return l_fail();
    case PeerCodec::FirstMessageRead::NoToken:
        Log(kLogArea, 1, "Failed to read req from indirect peer connection");
        return l_fail();
    case PeerCodec::FirstMessageRead::Read:
        break;
    }

    // Any kind other than an indirect response carries the peer's own user name and connection
    // type.
    if (l_first.m_kind != INIT_INDIRECT_RESPONSE)
    {
        const std::string& l_userName = l_first.m_user;
        const std::string& l_type = l_first.m_type;
        if (l_type == "P")
        {
            Log(kLogArea, 1, QString("Accepted messaging connection to user %1").arg(Latin1(l_userName)));
            // GetItem on the user type gives the user item for this name, so the new link is tied
            // to that user.
            MakeMessagingLink(ip_socket, d.GetType("user")->GetItem(l_userName));
            SendUnsentMessages(l_userName);
        }
        else if (l_type == "F")
        {
            Log(kLogArea, 1, QString("Accepted file connection to user %1").arg(Latin1(l_userName)));
            // A file connection is not handed over yet: ReadAvailableFrames sees
            // m_readFileConnectionReq and passes the next four bytes, the request number, to
            // ReadFileConnectionRequest. The restarted handshake clock closes peers that never
            // send them.
            SocketBufferInfo& l_info = m_socketBufferInfoMap[ip_socket];
            l_info.m_readFileConnectionReq = true;
            l_info.m_user = l_userName;
            m_handshakeStarts[ip_socket] = CurrentTime();
        }
        else if (l_type == "D")
        {
            Log(kLogArea, 1, QString("Accepted DNet connection to user %1").arg(Latin1(l_userName)));
            if (!HasTaker(QMetaMethod::fromSignal(&PeerMessenger::DNetConnectionRequested), "distributed network", l_userName))
                return false;
            // The flag makes ReadAvailableFrames erase the buffer entry and stop reading once this
            // returns true, leaving every later byte to the signal's receiver.
            ReleaseSocket(ip_socket);
            m_socketBufferInfoMap[ip_socket].m_abandonSocket = true;
            emit DNetConnectionRequested(l_userName, ip_socket);
        }
        Log(kLogArea, 1, QString("Peer connection of type %1 opened from user %2").arg(Latin1(l_type), Latin1(l_userName)));
        // An unknown type still gets the log line above, then fails and the socket is disposed of.
        if (l_type == "P" || l_type == "F" || l_type == "D")
            return true;
        return l_fail();
    }

    // The token must match one of our own relayed requests; an unknown or stale one is refused.
    const unsigned int l_token = l_first.m_token;
    ItemPtr l_indirect = d.GetType("indirect_connect_to_peer_request")->HasItem(l_token);
    if (l_indirect.IsNull())
    {
        Log(kLogArea, 1, "Req sent on indirect peer connection not found");
        return l_fail();
    }
    ItemPtr l_user = l_indirect.HasItem("user");
    const std::string l_userName = l_user.AsString();
    const std::string l_type = l_indirect.HasItem("peer_connection_type").AsString();
    ItemPtr l_request = l_indirect.HasItem("connect_to_peer_request");
    // Removing the relayed request first keeps EveryHalfMinute from expiring it later. Its direct
    // request is disposed of because this connection has answered it.
    l_indirect.Remove();
    if (!l_request.IsNull())
        DisposeOfPeerConnectionRequest(l_request);
    Log(kLogArea, 1,
        QString("Found req, accepted indirect connection to user %1, connection type %2").arg(Latin1(l_userName), Latin1(l_type)));

    if (l_type == "P")
    {
        MakeMessagingLink(ip_socket, l_user);
        SendUnsentMessages(l_userName);
        return true;
    }
    if (l_type == "F" || l_type == "D")
    {
        // File and distributed-network links each need a receiver for their own signal before the
        // socket is released to it.
        const bool l_taken = l_type == "F"
                                 ? HasTaker(QMetaMethod::fromSignal(&PeerMessenger::FileConnectionAccepted), "file", l_userName)
                                 : HasTaker(QMetaMethod::fromSignal(&PeerMessenger::DNetConnectionAccepted), "distributed network", l_userName);
        if (!l_taken)
            return false;
        ReleaseSocket(ip_socket);
        m_socketBufferInfoMap[ip_socket].m_abandonSocket = true;
        if (l_type == "F")
            emit FileConnectionAccepted(l_userName, ip_socket);
        else
            emit DNetConnectionAccepted(l_userName, ip_socket);
        return true;
    }
    return l_fail();
}
