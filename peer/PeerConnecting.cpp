// Connecting to a user, directly and through the server at once, and answering
// the relayed requests of other users.

#include "peer/PeerMessenger.h"
#include "peer/PeerMessengerInternal.h"
#include "platform/HeldDescriptors.h"
#include "server/DNetManager.h"
#include "server/Server.h"
#include "server/Settings.h"

#include <QHostAddress>
#include <QMetaMethod>

using namespace PeerMessengerInternal;

void PeerMessenger::RequestFileConnectionToUser(std::string i_user)
{
    ConnectToUser(std::move(i_user), "F");
}

void PeerMessenger::RequestDNetConnection(std::string i_user)
{
    ConnectToUser(std::move(i_user), "D");
}

void PeerMessenger::ConnectToUser(std::string i_user, const char* ip_connectionType)
{
    ConnectToUserFor(std::move(i_user), ip_connectionType, AttemptPurpose::Own);
}

void PeerMessenger::ConnectToUserFor(std::string i_user, const char* ip_connectionType, AttemptPurpose i_purpose)
{
    const std::string l_type(ip_connectionType);
    Log(kLogArea, 1, QString("Attempting peer connection of type %1 to user %2").arg(Latin1(l_type), Latin1(i_user)));

    ItemPtr l_user = d.GetType("user")->GetItem(i_user);
    ItemPtr l_typeItem = ValueItem("peer_connection_type", l_type);
    if (!l_user.GetItems("connect_to_peer_request").Connected(l_typeItem).empty())
    {
        Log(kLogArea, 2, "Connection attempt to same user of same type already in progress, not re-attempting.");
        return;
    }

    ItemPtr l_request = d.GetType("connect_to_peer_request")->NewItem();
    l_request.Connect(l_user);
    l_request.Connect(l_typeItem);
    if (i_purpose == AttemptPurpose::Answers)
        m_answerAttempts.insert(l_request.mp_item);

    Log(kLogArea, 2, "Also sending indirect connection request.");
    const uint l_token = gp_server->SendIndirectConnectionRequest(i_user, l_type);
    ItemPtr l_indirect = ValueItem("indirect_connect_to_peer_request", l_token);
    l_indirect.Connect(l_request);
    l_indirect.Connect(TimeItem("send_time"));
    l_indirect.Connect(l_user);
    l_indirect.Connect(l_typeItem);

    if (l_user.IsConnected("user_address"))
        StartDirectAttempt(l_request, l_user, l_typeItem);
    else
    {
        Log(kLogArea, 2, "User address not found, requesting address");
        gp_server->GetUserAddress(i_user);
        l_request.Connect(ValueItem("connect_to_peer_request_status", "getting_address"));
    }
}

void PeerMessenger::StartDirectAttempt(ItemPtr i_request, ItemPtr i_user, ItemPtr i_type)
{
    // An attempt only to answer makes no room for itself: at the ceiling it goes.
    if (m_answerAttempts.count(i_request.mp_item) != 0 && platform::HeldDescriptors::Count() >= GetSocketCeiling())
    {
        DropAnswerAttempt(i_request, "peer sockets are at their ceiling");
        return;
    }
    QTcpSocket* lp_socket = new QTcpSocket;
    RegisterSocket(lp_socket);
    ItemPtr l_socketItem = ValueItem("connect_to_peer_request_socket", SocketKey(lp_socket));
    l_socketItem.Connect(i_user);
    l_socketItem.Connect(i_type);
    l_socketItem.Connect(TimeItem("socket_creation_time"));
    i_request.Connect(ValueItem("connect_to_peer_request_status", "connecting"));
    i_request.Connect(l_socketItem);

    QObject::connect(lp_socket, &QTcpSocket::connected, this, &PeerMessenger::OnConnectToPeerSocketConnected);
    QObject::connect(lp_socket, &QTcpSocket::errorOccurred, this, &PeerMessenger::OnConnectToPeerSocketError);
    // Last: a failure reported at once finds the attempt complete.
    const ItemPtr l_port = i_user.HasItem("user_port");
    lp_socket->connectToHost(QHostAddress(i_user.HasItem("user_address").AsUInt()),
                             quint16(l_port.IsNull() ? 0 : l_port.AsInt()), QIODevice::ReadWrite);
}

void PeerMessenger::OnUserAddress(Item* ip_user)
{
    ItemPtr l_user(ip_user);
    if (!l_user.IsConnected("connect_to_peer_request"))
        return;
    ItemSet l_waiting = l_user.GetItems("connect_to_peer_request").Connected("connect_to_peer_request_status", "getting_address");
    Log(kLogArea, 1, QString("User %1 address arrived").arg(Latin1(l_user->GetValue())));
    for (Item* lp_request : l_waiting)
    {
        ItemPtr l_request(lp_request);
        ItemPtr l_type = l_request.HasItem("peer_connection_type");
        Log(kLogArea, 2, QString("Attempting direct connection of type %1").arg(Latin1(l_type.AsString())));
        StartDirectAttempt(l_request, l_user, l_type);
    }
}

void PeerMessenger::OnConnectToPeerSocketConnected()
{
    QTcpSocket* lp_socket = qobject_cast<QTcpSocket*>(sender());
    if (lp_socket == nullptr)
        return;
    lp_socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    ItemPtr l_socketItem = SocketItem("connect_to_peer_request_socket", lp_socket);
    if (l_socketItem.IsNull())
    {
        DiscardSocket(lp_socket);
        return;
    }

    ItemPtr l_user = l_socketItem.HasItem("user");
    const std::string l_userName = l_user.AsString();
    const std::string l_type = l_socketItem.HasItem("peer_connection_type").AsString();
    Log(kLogArea, 1, QString("Direct connection of type %1 to user %2 successful").arg(Latin1(l_type), Latin1(l_userName)));

    MemStream l_init = PeerCodec::PeerConnection(GetSetting("username"), l_type);
    SendMessage(lp_socket, l_init);

    QObject::disconnect(lp_socket, &QTcpSocket::errorOccurred, nullptr, nullptr);
    ItemPtr l_request = l_socketItem.HasItem("connect_to_peer_request");
    l_socketItem.Remove();
    if (!l_request.IsNull())
        DisposeOfPeerConnectionRequest(l_request);

    if (l_type == "P")
    {
        QObject::disconnect(lp_socket, &QTcpSocket::connected, this, nullptr);
        QObject::connect(lp_socket, &QTcpSocket::readyRead, this, &PeerMessenger::OnSocketReadyToRead);
        QObject::connect(lp_socket, &QTcpSocket::errorOccurred, this, &PeerMessenger::OnSocketError);
        QObject::connect(lp_socket, &QTcpSocket::disconnected, this, &PeerMessenger::OnSocketClosed);
        MakeMessagingLink(lp_socket, l_user);
        SendUnsentMessages(l_userName);
    }
    else if (l_type == "F" && HasTaker(QMetaMethod::fromSignal(&PeerMessenger::FileConnectionAccepted), "file", l_userName))
    {
        ReleaseSocket(lp_socket);
        emit FileConnectionAccepted(l_userName, lp_socket);
    }
    else if (l_type == "D" && HasTaker(QMetaMethod::fromSignal(&PeerMessenger::DNetConnectionAccepted), "distributed network", l_userName))
    {
        ReleaseSocket(lp_socket);
        emit DNetConnectionAccepted(l_userName, lp_socket);
    }
    else
    {
        // No owner for a link of another kind, or for one nobody takes.
        DiscardSocket(lp_socket);
    }
}

void PeerMessenger::OnConnectToPeerSocketError(QAbstractSocket::SocketError)
{
    QTcpSocket* lp_socket = qobject_cast<QTcpSocket*>(sender());
    if (lp_socket == nullptr)
        return;
    ItemPtr l_socketItem = SocketItem("connect_to_peer_request_socket", lp_socket);
    DiscardSocket(lp_socket);
    if (l_socketItem.IsNull())
        return;

    Log(kLogArea, 1, QString("Direct connection of type %1 to user %2 failed")
                         .arg(Latin1(l_socketItem.HasItem("peer_connection_type").AsString()),
                              Latin1(l_socketItem.HasItem("user").AsString())));
    ItemPtr l_request = l_socketItem.HasItem("connect_to_peer_request");
    l_socketItem.Remove();
    if (!l_request.IsNull())
        InspectPeerConnectionRequest(l_request);
}

void PeerMessenger::OnPeerConnectionRequest(Item* ip_request)
{
    ItemPtr l_request(ip_request);
    if (l_request.IsConnected("peer_connection_request_socket"))
        return;
    ItemPtr l_user = l_request.HasItem("user");
    const std::string l_userName = l_user.AsString();
    if (const char* lp_refusal = RefusalOf(l_userName, l_request.HasItem("peer_connection_type").AsString()))
    {
        RefuseRelayedRequest(l_request, l_userName, lp_refusal);
        return;
    }

    QTcpSocket* lp_socket = new QTcpSocket;
    RegisterSocket(lp_socket);
    m_relayedSockets[lp_socket] = l_userName;
    ++m_relayedSocketsPerUser[l_userName];
    QObject::connect(lp_socket, &QTcpSocket::connected, this, &PeerMessenger::OnIndirectResponseSocketConnected);
    QObject::connect(lp_socket, &QTcpSocket::errorOccurred, this, &PeerMessenger::OnSocketError);
    QObject::connect(lp_socket, &QTcpSocket::disconnected, this, &PeerMessenger::OnSocketClosed);
    ItemPtr l_socketItem = d.GetType("peer_connection_request_socket")->NewItem(SocketKey(lp_socket));
    l_request.Connect(l_socketItem);
    l_socketItem.Connect(TimeItem("socket_creation_time"));
    Log(kLogArea, 1, QString("Indirect peer connection requested from user %1").arg(Latin1(l_user.AsString())));
    // Last: a failure reported at once goes to the disposal with the request in place.
    lp_socket->connectToHost(QHostAddress(l_user.HasItem("user_address").AsUInt()),
                             quint16(l_user.HasItem("user_port").AsInt()), QIODevice::ReadWrite);
    // Room is made once the new socket has its descriptor: one given back before
    // would be its own again, while the old socket's notifiers still wait for
    // deletion.
    FreeDescriptors(0, lp_socket);
}

void PeerMessenger::OnIndirectResponseSocketConnected()
{
    QTcpSocket* lp_socket = qobject_cast<QTcpSocket*>(sender());
    if (lp_socket == nullptr)
        return;
    lp_socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    ItemPtr l_socketItem = SocketItem("peer_connection_request_socket", lp_socket);
    ItemPtr l_request = l_socketItem.HasItem("peer_connection_request");
    if (l_socketItem.IsNull() || l_request.IsNull())
    {
        // Nothing left to answer.
        DiscardSocket(lp_socket);
        if (!l_socketItem.IsNull())
            l_socketItem.Remove();
        return;
    }
    QObject::disconnect(lp_socket, &QTcpSocket::connected, this, nullptr);

    ItemPtr l_id = l_request.HasItem("peer_connection_request_id");
    MemStream l_init = PeerCodec::IndirectResponse(l_id.IsNull() ? 0u : l_id.AsUInt());
    SendMessage(lp_socket, l_init);

    l_socketItem.Remove();
    ItemPtr l_user = l_request.HasItem("user");
    const std::string l_userName = l_user.AsString();
    const std::string l_type = l_request.HasItem("peer_connection_type").AsString();
    Log(kLogArea, 1, QString("Response connection to indirect request from %1, type %2 opened").arg(Latin1(l_userName), Latin1(l_type)));
    l_request.Remove();

    // Every kind keeps the error and close connections made with the socket.
    if (l_type == "P")
    {
        QObject::connect(lp_socket, &QTcpSocket::readyRead, this, &PeerMessenger::OnSocketReadyToRead);
        MakeMessagingLink(lp_socket, l_user);
        SendUnsentMessages(l_userName);
    }
    else if (l_type == "F")
    {
        QObject::connect(lp_socket, &QTcpSocket::readyRead, this, &PeerMessenger::OnSocketReadyToRead);
        SocketBufferInfo& l_info = m_socketBufferInfoMap[lp_socket];
        l_info.m_readFileConnectionReq = true;
        l_info.m_user = l_userName;
        m_handshakeStarts[lp_socket] = CurrentTime();
        NoteReceipt(lp_socket);
        // The request number may already be waiting.
        if (lp_socket->bytesAvailable() > 0)
            ReadSocket(lp_socket);
    }
    else if (l_type == "D")
    {
        if (!HasTaker(QMetaMethod::fromSignal(&PeerMessenger::DNetConnectionRequested), "distributed network", l_userName))
        {
            DiscardSocket(lp_socket);
            return;
        }
        // Ours no longer, but a close still reaches the disposal. The node reads a
        // frame only once it is whole in the socket, so the socket takes in all
        // that comes, as on the direct path.
        lp_socket->setReadBufferSize(0);
        ForgetSocket(lp_socket);
        emit DNetConnectionRequested(l_userName, lp_socket);
    }
    else
    {
        // A kind nobody reads: open until the other side ends it, or its time is up.
        m_handshakeStarts[lp_socket] = CurrentTime();
        NoteReceipt(lp_socket);
    }
}

const char* PeerMessenger::RefusalOf(const std::string& i_user, const std::string& i_type)
{
    // Whether room can be made is asked here; it is made once the socket is open.
    // Kinds nobody reads, and children the node would refuse, cost a socket and
    // give nothing.
    if (i_type != "P" && i_type != "F" && i_type != "D")
        return "a kind nobody reads";
    if (i_type == "D" && dnetManager != nullptr && !dnetManager->TakesChildFrom(i_user))
        return "the distributed network has no room for another child";
    // An honest client opens one link at a time for each of its transfers: the
    // bound holds even for a user we download from, or that one user could open
    // sockets past the ceiling without end.
    if (GetRelayedSocketCount(i_user) >= m_maximumRelayedSocketsPerUser)
        return "too many answers to this user under way";
    // Our own download waits for this link: it may push an idle socket out, and is
    // opened even when none can go.
    if (i_type == "F" && m_fileLinkAwaited && m_fileLinkAwaited(i_user))
        return nullptr;
    if (platform::HeldDescriptors::Count() < GetSocketCeiling() || LongestIdleSocket(nullptr, CurrentTime()) != nullptr)
        return nullptr;
    return "peer sockets at their ceiling and none idle";
}

void PeerMessenger::RefuseRelayedRequest(ItemPtr i_request, const std::string& i_user, const char* ip_reason)
{
    if (m_relayRefusalBurst.Begins(CurrentTime().toMSecsSinceEpoch()))
        Log(kLogArea, 1,
            QString("Relayed connection request from user %1 answered as failed without a socket: %2 (further refusals in "
                    "this burst are not logged)")
                .arg(Latin1(i_user), QString::fromLatin1(ip_reason)));
    ItemPtr l_id = i_request.HasItem("peer_connection_request_id");
    gp_server->SendCantConnectToPeer(l_id.IsNull() ? 0u : l_id.AsUInt(), i_user);
    i_request.Remove();
}

void PeerMessenger::OnIndirectPeerConnectionFailure(uint i_req)
{
    ItemPtr l_indirect = d.GetType("indirect_connect_to_peer_request")->HasItem(i_req);
    if (l_indirect.IsNull())
        return;
    Log(kLogArea, 1, QString("Indirect connection of type %1 to user %2 failed")
                         .arg(Latin1(l_indirect.HasItem("peer_connection_type").AsString()),
                              Latin1(l_indirect.HasItem("user").AsString())));
    ItemPtr l_request = l_indirect.HasItem("connect_to_peer_request");
    l_indirect.Remove();
    if (!l_request.IsNull())
        InspectPeerConnectionRequest(l_request);
}

void PeerMessenger::InspectPeerConnectionRequest(ItemPtr i_request)
{
    Log(kLogArea, 1, QString("Inspecting peer connection request of type %1 to user %2 for possible removal.")
                         .arg(Latin1(i_request.HasItem("peer_connection_type").AsString()),
                              Latin1(i_request.HasItem("user").AsString())));
    if (i_request.IsConnected("connect_to_peer_request_socket"))
        Log(kLogArea, 2, "Socket found. Not removing request.");
    else if (i_request.IsConnected("indirect_connect_to_peer_request"))
        Log(kLogArea, 2, "Indirect request found. Not removing request.");
    else
    {
        Log(kLogArea, 2, "Neither socket nor indirect request found. Removing.");
        ItemPtr l_user = i_request.HasItem("user");
        const std::string l_type = i_request.HasItem("peer_connection_type").AsString();
        i_request.Remove();
        // Answers wait for no later attempt: they go with the one they were queued for.
        if (l_type == "P" && !l_user.IsNull() && l_user.GetItems("peer_socket").empty())
            DropQueuedAnswers(l_user);
        // The node holds room for this attempt until it hears.
        if (l_type == "D" && !l_user.IsNull())
            emit DNetConnectionFailed(l_user.AsString());
    }
}

void PeerMessenger::DisposeOfPeerConnectionRequest(ItemPtr i_request)
{
    Log(kLogArea, 1, QString("Disposing of peer connection request of type %1 to user %2")
                         .arg(Latin1(i_request.HasItem("peer_connection_type").AsString()),
                              Latin1(i_request.HasItem("user").AsString())));
    i_request.Remove();
}
