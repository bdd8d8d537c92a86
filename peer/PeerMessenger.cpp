// The messenger as an object: what it sets up and tears down, the sockets it owns
// by name, and the last activity of its messaging links.

#include "peer/PeerMessenger.h"
#include "peer/PeerMessengerInternal.h"
#include "data/DataSaver.h"
#include "data/TimerManager.h"
#include "peer/HeldSearchResults.h"
#include "peer/PeerMessagingTypes.h"
#include "platform/HeldDescriptors.h"
#include "server/DNetManager.h"
#include "server/Server.h"

using namespace PeerMessengerInternal;

PeerMessenger* peerMessenger = nullptr;
bool g_peerMessengerDeleted = false;

PeerMessenger::PeerMessenger()
    : QObject(nullptr),
      m_sendOrder(0),
      m_listeningAddress(QHostAddress::AnyIPv4),
      m_requestedPort(0),
      m_largestReadBuffer(MemStream::INITIAL_SIZE),
      m_maximumInflatedSize(MAXIMUM_INFLATED_SIZE),
      m_maximumResultsPerSearch(MAXIMUM_SEARCH_RESULTS_PER_SEARCH)
{
    peerMessenger = this;
    g_peerMessengerDeleted = false;
    gp_dnetPeerMessaging = this;

    QObject::connect(gp_server, &Server::Connected, this, &PeerMessenger::OnConnectedToServer);

    DeclarePeerMessagingTypes();
    mp_uninitializedSocketType = d.GetType("uninitialized_socket");
    mp_peerSocketType = d.GetType("peer_socket");
    mp_heldSearchResults = std::make_unique<HeldSearchResults>();

    Type* lp_peerSocket = d.GetType("peer_socket");
    lp_peerSocket->ItemAddedEvent.AddHandler(
        AddDataHandler(new EventHandler<PeerMessenger, Item*>(this, &PeerMessenger::OnPeerSocketItemAdded)));
    lp_peerSocket->ItemRemovedEvent.AddHandler(
        AddDataHandler(new EventHandler<PeerMessenger, Item*>(this, &PeerMessenger::OnPeerSocketItemRemoved)));
    // A queued copy lives exactly as long as its item, whoever removes it.
    d.GetType("unsent_message")
        ->ItemRemovedEvent.AddHandler(
            AddDataHandler(new EventHandler<PeerMessenger, Item*>(this, &PeerMessenger::OnUnsentMessageItemRemoved)));

    d.GetType("connect_to_peer_request")
        ->ItemRemovedEvent.AddHandler(
            AddDataHandler(new EventHandler<PeerMessenger, Item*>(this, &PeerMessenger::OnConnectRequestItemRemoved)));

    // A relayed request is answered once it has its token, its kind and a user with
    // an address and a port.
    PathNode* lp_request = new PathNode(&d, "peer_connection_request");
    new PathNode(lp_request, "peer_connection_request_id", Connected);
    new PathNode(lp_request, "peer_connection_type", Connected);
    PathNode* lp_requestUser = new PathNode(lp_request, "user", Connected);
    new PathNode(lp_requestUser, "user_address", Connected);
    new PathNode(lp_requestUser, "user_port", Connected);
    d.AddPathEventHandler(lp_request,
                          AddDataHandler(new EventHandler<PeerMessenger, Item*>(this, &PeerMessenger::OnPeerConnectionRequest)));

    PathNode* lp_user = new PathNode(&d, "user");
    new PathNode(lp_user, "user_address", Connected);
    new PathNode(lp_user, "user_port", Connected);
    d.AddPathEventHandler(lp_user, AddDataHandler(new EventHandler<PeerMessenger, Item*>(this, &PeerMessenger::OnUserAddress)));

    QObject::connect(gp_server, &Server::IndirectPeerConnectionFailure, this, &PeerMessenger::OnIndirectPeerConnectionFailure);
    QObject::connect(&timerManager->m_everyHalfMinute, &QTimer::timeout, this, &PeerMessenger::EveryHalfMinute);

    dataSaver->AddDataLoadedEventHandler(this);
}

PeerMessenger::~PeerMessenger()
{
    g_peerMessengerDeleted = true;
    // Every socket still owned goes now. Closing them first means their last signals
    // come while they are whole, and find the disposal switched off; the accepted
    // ones are deleted with the listening server, the others (outgoing attempts and
    // links have no parent) here.
    std::map<std::string, QPointer<QTcpSocket>> l_sockets;
    l_sockets.swap(m_sockets);
    for (auto& l_entry : l_sockets)
        if (!l_entry.second.isNull())
            l_entry.second->abort();
    for (auto& l_entry : l_sockets)
        if (!l_entry.second.isNull() && l_entry.second->parent() == nullptr)
            delete l_entry.second.data();
    if (peerMessenger == this)
        peerMessenger = nullptr;
    if (gp_dnetPeerMessaging == this)
        gp_dnetPeerMessaging = nullptr;
}

std::string PeerMessenger::SocketKey(const QTcpSocket* ip_socket)
{
    // The text an item value gives an address, without a stream per call: the read
    // loop names its socket for every frame.
    return std::to_string(static_cast<unsigned long long>(reinterpret_cast<quintptr>(ip_socket)));
}

void PeerMessenger::RegisterSocket(QTcpSocket* ip_socket)
{
    m_sockets[SocketKey(ip_socket)] = ip_socket;
    // Counted until it is closed or deleted, by us or by whoever it is handed to.
    platform::HeldDescriptors::Hold(ip_socket);
    NoteReceipt(ip_socket);
    ip_socket->setReadBufferSize(MAXIMUM_READ_AHEAD);
}

void PeerMessenger::ForgetSocket(QTcpSocket* ip_socket)
{
    m_answerBacklogs.erase(ip_socket);
    m_handshakeStarts.erase(ip_socket);
    m_lastReceipt.erase(ip_socket);
    m_closingSince.erase(ip_socket);
    EndRelayedSocket(ip_socket);
    auto l_it = m_sockets.find(SocketKey(ip_socket));
    if (l_it != m_sockets.end() && (l_it->second.isNull() || l_it->second.data() == ip_socket))
        m_sockets.erase(l_it);
}

QTcpSocket* PeerMessenger::FindSocket(const std::string& i_key) const
{
    auto l_it = m_sockets.find(i_key);
    return l_it == m_sockets.end() ? nullptr : l_it->second.data();
}

QTcpSocket* PeerMessenger::FindSocket(ItemPtr i_socketItem) const
{
    return i_socketItem.IsNull() ? nullptr : FindSocket(i_socketItem->GetValue());
}

void PeerMessenger::ReleaseSocket(QTcpSocket* ip_socket)
{
    QObject::disconnect(ip_socket, nullptr, nullptr, nullptr);
    // Accepted sockets are children of the listening server; their new owner may
    // move them to another thread, which a child cannot follow.
    ip_socket->setParent(nullptr);
    // The new owner reads as it sees fit: a frame of the distributed network is
    // read only once it is whole in the socket.
    ip_socket->setReadBufferSize(0);
    ForgetSocket(ip_socket);
}

// A socket nobody is to hear from again: cut from the messenger, closed (at once when
// it is still connecting) and deleted through the event loop.
void PeerMessenger::DiscardSocket(QTcpSocket* ip_socket)
{
    ReleaseSocket(ip_socket);
    CloseNow(ip_socket);
    ip_socket->deleteLater();
}

long PeerMessenger::GetReadBufferSize(QTcpSocket* ip_socket) const
{
    auto l_it = m_socketBufferInfoMap.find(ip_socket);
    return l_it == m_socketBufferInfoMap.end() ? -1 : l_it->second.m_readBuffer.GetBufferSize();
}

void PeerMessenger::OnPeerSocketItemAdded(Item* ip_item)
{
    auto lp_time = std::make_unique<QDateTime>(CurrentTime());
    ItemPtr l_timeItem = ValueItem("last_activity_time", lp_time.get());
    m_lastActivity[l_timeItem->GetValue()] = std::move(lp_time);
    ItemPtr(ip_item).Connect(l_timeItem);
}

void PeerMessenger::OnPeerSocketItemRemoved(Item* ip_item)
{
    ItemPtr l_timeItem = ItemPtr(ip_item).HasItem("last_activity_time");
    if (l_timeItem.IsNull())
        return;
    const std::string l_key = l_timeItem->GetValue();
    l_timeItem.Remove();
    m_lastActivity.erase(l_key);
}

void PeerMessenger::RefreshActivity(ItemPtr i_link)
{
    ItemPtr l_activity = i_link.HasItem("last_activity_time");
    if (l_activity.IsNull())
        return;
    auto l_it = m_lastActivity.find(l_activity->GetValue());
    if (l_it != m_lastActivity.end())
        *l_it->second = CurrentTime();
}

void PeerMessenger::EndRelayedSocket(QTcpSocket* ip_socket)
{
    auto l_it = m_relayedSockets.find(ip_socket);
    if (l_it == m_relayedSockets.end())
        return;
    auto l_user = m_relayedSocketsPerUser.find(l_it->second);
    if (l_user != m_relayedSocketsPerUser.end() && --l_user->second <= 0)
        m_relayedSocketsPerUser.erase(l_user);
    m_relayedSockets.erase(l_it);
}

int PeerMessenger::GetRelayedSocketCount(const std::string& i_user) const
{
    auto l_it = m_relayedSocketsPerUser.find(i_user);
    return l_it == m_relayedSocketsPerUser.end() ? 0 : l_it->second;
}

void PeerMessenger::MakeMessagingLink(QTcpSocket* ip_socket, ItemPtr i_user)
{
    m_handshakeStarts.erase(ip_socket);
    EndRelayedSocket(ip_socket);
    // A new link is busy, however long it took to come about.
    NoteReceipt(ip_socket);
    ItemPtr l_link = d.GetType("peer_socket")->NewItem(SocketKey(ip_socket));
    l_link.Connect(i_user);
    l_link.Connect(TimeItem("connection_open_time"));
}

QDateTime PeerMessenger::GetLastActivity(QTcpSocket* ip_socket) const
{
    ItemPtr l_time = SocketItem("peer_socket", ip_socket).HasItem("last_activity_time");
    if (l_time.IsNull())
        return QDateTime();
    auto l_it = m_lastActivity.find(l_time->GetValue());
    return l_it == m_lastActivity.end() ? QDateTime() : *l_it->second;
}

long PeerMessenger::GetFrameBytesRead(QTcpSocket* ip_socket) const
{
    auto l_it = m_socketBufferInfoMap.find(ip_socket);
    return l_it == m_socketBufferInfoMap.end() ? -1 : l_it->second.m_bodyRead;
}
