#include "peer/PeerMessenger.h"

#include "data/Log.h"
#include "data/TimerManager.h"
#include "peer/PeerMessagingTypes.h"
#include "server/DNetManager.h"
#include "server/Server.h"
#include "server/Settings.h"
#include "shares/SharedFoldersManager.h"

#include "data/Utils.h"

#include <QMetaMethod>
#include <QtEndian>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <list>
#include <new>
#include <optional>
#include <vector>

PeerMessenger* peerMessenger = nullptr;
bool g_peerMessengerDeleted = false;

namespace
{
    const char* const kLogArea = "Peer Messenger";

    enum : unsigned char
    {
        INIT_INDIRECT_RESPONSE = 0,
        INIT_PEER_CONNECTION = 1,
    };

    enum : unsigned int
    {
        PM_GET_SHARED_FILE_LIST = 4,
        PM_SHARED_FILE_LIST = 5,
        PM_FILE_SEARCH_RESULT = 9,
        PM_GET_SHARED_FILES_IN_FOLDER = 36,
        PM_TRANSFER_REQUEST = 40,
        PM_TRANSFER_RESPONSE = 41,
        PM_QUEUE_UPLOAD = 43,
        PM_UPLOAD_PLACE_IN_LINE = 44,
        PM_UPLOAD_FAILED = 46,
        PM_UPLOAD_DENIED = 50,
    };

    // How long each kind of waiting may last, in milliseconds: an age above the
    // figure has expired.
    constexpr qint64 UNSENT_MESSAGE_LIFETIME = 299999;
    constexpr qint64 CONNECTION_ATTEMPT_LIFETIME = 59999;
    constexpr qint64 IDLE_LINK_LIFETIME = 119999;
    constexpr qint64 HANDSHAKE_LIFETIME = 59999;

    QString Latin1(const std::string& i_text)
    {
        return QString::fromLatin1(i_text.data(), qsizetype(i_text.size()));
    }

    QDateTime CurrentTime()
    {
        return peerMessenger != nullptr ? peerMessenger->CurrentTime() : QDateTime::currentDateTime();
    }

    QString Now()
    {
        return CurrentTime().toString(Qt::TextDate);
    }

    // Milliseconds from a stored time to i_now. A time that is missing or cannot be
    // read counts as long past, so that nothing waits for ever on it.
    qint64 AgeOf(const QDateTime& i_time, const QDateTime& i_now)
    {
        return i_time.isValid() ? i_time.msecsTo(i_now) : LLONG_MAX;
    }

    qint64 AgeOf(ItemPtr i_timeItem, const QDateTime& i_now)
    {
        if (i_timeItem.IsNull())
            return LLONG_MAX;
        return AgeOf(QDateTime::fromString(QString::fromLatin1(i_timeItem.AsCStr()), Qt::TextDate), i_now);
    }

    // The item of a valued type that holds this value, created when missing.
    ItemPtr ValueItem(const char* ip_type, Value i_value)
    {
        return d.GetType(ip_type)->GetItem(std::move(i_value));
    }

    ItemPtr TimeItem(const char* ip_type)
    {
        return ValueItem(ip_type, Now().toLatin1().toStdString());
    }

    ItemPtr SocketItem(const char* ip_type, const QTcpSocket* ip_socket)
    {
        return d.GetType(ip_type)->HasItem(PeerMessenger::SocketKey(ip_socket));
    }

    // A closed socket stays closed: close() on a socket that is still connecting
    // only takes effect once it has connected.
    void CloseNow(QTcpSocket* ip_socket)
    {
        if (ip_socket->state() == QAbstractSocket::ConnectedState)
        {
            // What was written still goes out: the socket may be deleted before the
            // event loop would have sent it.
            ip_socket->flush();
            ip_socket->close();
        }
        else
            ip_socket->abort();
    }
}

PeerMessenger::PeerMessenger()
    : QObject(nullptr),
      m_sendOrder(0),
      m_listeningAddress(QHostAddress::AnyIPv4),
      m_requestedPort(0),
      m_largestReadBuffer(MemStream::INITIAL_SIZE),
      m_maximumInflatedSize(MAXIMUM_INFLATED_SIZE)
{
    peerMessenger = this;
    g_peerMessengerDeleted = false;
    gp_dnetPeerMessaging = this;

    QObject::connect(gp_server, &Server::Connected, this, &PeerMessenger::OnConnectedToServer);

    DeclarePeerMessagingTypes();

    Type* lp_peerSocket = d.GetType("peer_socket");
    lp_peerSocket->ItemAddedEvent.AddHandler(
        AddDataHandler(new EventHandler<PeerMessenger, Item*>(this, &PeerMessenger::OnPeerSocketItemAdded)));
    lp_peerSocket->ItemRemovedEvent.AddHandler(
        AddDataHandler(new EventHandler<PeerMessenger, Item*>(this, &PeerMessenger::OnPeerSocketItemRemoved)));
    // A queued copy lives exactly as long as its item, whoever removes it.
    d.GetType("unsent_message")
        ->ItemRemovedEvent.AddHandler(
            AddDataHandler(new EventHandler<PeerMessenger, Item*>(this, &PeerMessenger::OnUnsentMessageItemRemoved)));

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

// ---------------------------------------------------------------------------
// Listening

quint16 PeerMessenger::ReadListeningPort()
{
    bool l_valid = true;
    quint16 l_port = GetListeningPortSetting(&l_valid);
    if (!l_valid)
        Log(kLogArea, 1,
            QString("Listening port setting \"%1\" is not a port number, listening on %2 instead")
                .arg(Latin1(GetSetting("listening_port")))
                .arg(DEFAULT_LISTENING_PORT));
    return l_port;
}

void PeerMessenger::DataLoaded()
{
    Type* lp_global = d.GetType("global");
    if (lp_global->HasItem("listening_port").IsNull())
        SetSetting("listening_port", std::to_string(DEFAULT_LISTENING_PORT));

    ItemPtr l_newPort = lp_global->HasItem("new_listening_port");
    ItemPtr l_newValue = l_newPort.HasItem("global_value");
    if (!l_newValue.IsNull())
    {
        ItemPtr(lp_global->HasItem("listening_port")).Connect(l_newValue);
        l_newPort.Remove();
    }

    m_requestedPort = ReadListeningPort();
    // Listening starts once per run; a repeated call starts over on the new port.
    if (m_server.isListening())
        m_server.close();
    m_server.listen(m_listeningAddress, m_requestedPort);
    QObject::connect(&m_server, &QTcpServer::newConnection, this, &PeerMessenger::OnNewConnection, Qt::UniqueConnection);
}

void PeerMessenger::OnNewConnection()
{
    QTcpSocket* lp_socket = m_server.nextPendingConnection();
    if (lp_socket == nullptr)
        return;
    lp_socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    RegisterSocket(lp_socket);
    QObject::connect(lp_socket, &QTcpSocket::readyRead, this, &PeerMessenger::OnSocketReadyToRead);
    QObject::connect(lp_socket, &QTcpSocket::errorOccurred, this, &PeerMessenger::OnSocketError);
    QObject::connect(lp_socket, &QTcpSocket::disconnected, this, &PeerMessenger::OnSocketClosed);
    d.GetType("uninitialized_socket")->NewItem(SocketKey(lp_socket));
    m_handshakeStarts[lp_socket] = CurrentTime();
    // The first bytes may have come with the connection.
    if (lp_socket->bytesAvailable() > 0)
        ReadSocket(lp_socket);
}

void PeerMessenger::OnConnectedToServer()
{
    // Where peers really reach us: with port 0 stored the system chose the port.
    gp_server->SetWaitPort(m_server.isListening() ? m_server.serverPort() : ReadListeningPort());
}

// ---------------------------------------------------------------------------
// The socket registry

std::string PeerMessenger::SocketKey(const QTcpSocket* ip_socket)
{
    // The text an item value gives an address, without a stream per call: the read
    // loop names its socket for every frame.
    return std::to_string(static_cast<unsigned long long>(reinterpret_cast<quintptr>(ip_socket)));
}

void PeerMessenger::RegisterSocket(QTcpSocket* ip_socket)
{
    m_sockets[SocketKey(ip_socket)] = ip_socket;
}

void PeerMessenger::ForgetSocket(QTcpSocket* ip_socket)
{
    m_handshakeStarts.erase(ip_socket);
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

template <typename Signal>
bool PeerMessenger::HasTaker(Signal i_signal, const char* ip_kind, const std::string& i_user)
{
    if (isSignalConnected(QMetaMethod::fromSignal(i_signal)))
        return true;
    Log(kLogArea, 1, QString("Nobody takes %1 connections, closing the one from user %2").arg(ip_kind, Latin1(i_user)));
    return false;
}

long PeerMessenger::GetReadBufferSize(QTcpSocket* ip_socket) const
{
    auto l_it = m_socketBufferInfoMap.find(ip_socket);
    return l_it == m_socketBufferInfoMap.end() ? -1 : l_it->second.m_readBuffer.GetBufferSize();
}

// ---------------------------------------------------------------------------
// Reading

void PeerMessenger::OnSocketReadyToRead()
{
    QTcpSocket* lp_socket = qobject_cast<QTcpSocket*>(sender());
    if (lp_socket != nullptr)
        ReadSocket(lp_socket);
}

void PeerMessenger::ReadSocket(QTcpSocket* ip_socket)
{
    // Only the bytes there now: later ones raise the signal again.
    const qint64 l_available = ip_socket->bytesAvailable();
    int l_count = l_available > INT_MAX ? INT_MAX : int(l_available);
    if (l_count <= 0)
        return;

    // Any bytes count as activity, not only whole messages: a large share list over
    // a slow link takes longer than a link may idle.
    RefreshActivity(SocketItem("peer_socket", ip_socket));

    QPointer<QTcpSocket> l_guard(ip_socket);
    for (;;)
    {
        // Looked up on every pass: handling a message may change the table.
        SocketBufferInfo& l_info = m_socketBufferInfoMap[ip_socket];
        if (l_info.m_readFileConnectionReq)
        {
            ReadFileConnectionRequest(ip_socket, l_count);
            return;
        }
        if (!l_info.m_messageLengthRead)
        {
            if (l_count < 4)
                return;
            unsigned char l_bytes[4];
            if (ip_socket->read(reinterpret_cast<char*>(l_bytes), 4) != 4)
                return;
            l_count -= 4;
            const qint32 l_length = qFromLittleEndian<qint32>(l_bytes);
            // A stranger's first message is small; a link's frames have a ceiling too.
            const bool l_firstMessage = !SocketItem("uninitialized_socket", ip_socket).IsNull();
            const qint32 l_maximum = l_firstMessage ? MAXIMUM_FIRST_MESSAGE_LENGTH : MAXIMUM_FRAME_LENGTH;
            if (l_length < 0 || l_length > l_maximum)
            {
                Log(kLogArea, 1, QString("Frame of %1 bytes announced on a peer connection, at most %2 allowed, disposing of socket")
                                     .arg(l_length)
                                     .arg(l_maximum));
                QObject::disconnect(ip_socket, nullptr, nullptr, nullptr);
                DisposeOfSocket(ip_socket);
                return;
            }
            l_info.m_messageLength = l_length;
            l_info.m_messageLengthRead = true;
            // An empty body is complete as soon as its length is there.
            if (l_count == 0 && l_length != 0)
                return;
        }
        else
        {
            MemStream& l_buffer = l_info.m_readBuffer;
            if (l_buffer.GetWriteIndex() == 0 && l_info.m_messageLength > l_buffer.GetBufferSize())
            {
                if (!l_buffer.ReserveBuffer(l_info.m_messageLength))
                {
                    Log(kLogArea, 1, QString("No memory for a frame of %1 bytes, disposing of socket").arg(l_info.m_messageLength));
                    QObject::disconnect(ip_socket, nullptr, nullptr, nullptr);
                    DisposeOfSocket(ip_socket);
                    return;
                }
                if (l_buffer.GetBufferSize() > m_largestReadBuffer)
                    m_largestReadBuffer = l_buffer.GetBufferSize();
            }
            const long l_wanted = std::min<long>(l_info.m_messageLength - l_buffer.GetWriteIndex(), l_count);
            const qint64 l_read = ip_socket->read(l_buffer.GetBuffer() + l_buffer.GetWriteIndex(), l_wanted);
            if (l_read < 0)
            {
                QObject::disconnect(ip_socket, nullptr, nullptr, nullptr);
                DisposeOfSocket(ip_socket);
                return;
            }
            l_buffer.AdvanceWriteIndex(long(l_read));
            l_count -= int(l_read);
            if (l_read == 0 && l_wanted > 0)
                return;
        }

        if (l_info.m_readBuffer.GetWriteIndex() != l_info.m_messageLength)
        {
            if (l_count == 0)
                return;
            continue;
        }

        // A handle on the same bytes: the table entry may go while the message is
        // handled, the body stays.
        MemStream l_body = l_info.m_readBuffer;
        if (m_messageTap)
            m_messageTap(ip_socket, l_body.GetBuffer(), l_body.GetWriteIndex());
        const bool l_keep = HandleMessage(ip_socket, l_body);
        if (l_guard.isNull())
        {
            // Deleted by whoever handled the message: only its name is left.
            m_socketBufferInfoMap.erase(ip_socket);
            m_handshakeStarts.erase(ip_socket);
            return;
        }
        if (!l_keep)
        {
            QObject::disconnect(ip_socket, nullptr, nullptr, nullptr);
            DisposeOfSocket(ip_socket);
            return;
        }
        auto l_it = m_socketBufferInfoMap.find(ip_socket);
        if (l_it == m_socketBufferInfoMap.end())
            return;
        if (l_it->second.m_abandonSocket)
        {
            m_socketBufferInfoMap.erase(l_it);
            return;
        }
        l_it->second.m_messageLengthRead = false;
        l_it->second.m_readBuffer.ResetIndices();
        if (l_count == 0)
            return;
    }
}

void PeerMessenger::ReadFileConnectionRequest(QTcpSocket* ip_socket, int& io_available)
{
    if (io_available <= 3)
        return;
    unsigned char l_bytes[4];
    if (ip_socket->read(reinterpret_cast<char*>(l_bytes), 4) != 4)
        return;
    io_available -= 4;
    m_handshakeStarts.erase(ip_socket);
    const uint l_request = qFromLittleEndian<quint32>(l_bytes);
    auto l_it = m_socketBufferInfoMap.find(ip_socket);
    const std::string l_user = l_it->second.m_user;
    m_socketBufferInfoMap.erase(l_it);
    if (!HasTaker(&PeerMessenger::FileConnectionRequested, "file", l_user))
    {
        DiscardSocket(ip_socket);
        return;
    }
    // What follows the number belongs to the receiver, which owns the socket now.
    ReleaseSocket(ip_socket);
    emit FileConnectionRequested(l_user, ip_socket, l_request);
}

// ---------------------------------------------------------------------------
// Disposal

void PeerMessenger::OnSocketClosed()
{
    if (QTcpSocket* lp_socket = qobject_cast<QTcpSocket*>(sender()))
        DisposeOfSocket(lp_socket);
}

void PeerMessenger::OnSocketError(QAbstractSocket::SocketError)
{
    if (QTcpSocket* lp_socket = qobject_cast<QTcpSocket*>(sender()))
        DisposeOfSocket(lp_socket);
}

void PeerMessenger::DisposeOfSocket(QTcpSocket* ip_socket)
{
    if (g_peerMessengerDeleted)
        return;
    DisposeOfSocketInner(ip_socket);

    // Whatever table still names the socket: all four looked up before any goes.
    const std::string l_key = SocketKey(ip_socket);
    ItemPtr l_found[4] = {d.GetType("peer_connection_request_socket")->HasItem(l_key),
                          d.GetType("uninitialized_socket")->HasItem(l_key), d.GetType("peer_socket")->HasItem(l_key),
                          d.GetType("connect_to_peer_request_socket")->HasItem(l_key)};
    for (ItemPtr l_item : l_found)
        if (!l_item.IsNull())
            l_item.Remove();
}

void PeerMessenger::DisposeOfSocketInner(QTcpSocket* ip_socket)
{
    QObject::disconnect(ip_socket, nullptr, this, nullptr);
    CloseNow(ip_socket);
    ip_socket->deleteLater();
    ForgetSocket(ip_socket);
    Log(kLogArea, 1, "Disposing of socket");

    ItemPtr l_requestSocket = SocketItem("peer_connection_request_socket", ip_socket);
    if (!l_requestSocket.IsNull())
    {
        Log(kLogArea, 2, "Identified as peer connection request socket");
        ItemPtr l_request = l_requestSocket.HasItem("peer_connection_request");
        if (!l_request.IsNull())
        {
            Log(kLogArea, 2, "Request found, removing");
            ItemPtr l_id = l_request.HasItem("peer_connection_request_id");
            gp_server->SendCantConnectToPeer(l_id.IsNull() ? 0u : l_id.AsUInt(), l_request.HasItem("user").AsString());
            l_request.Remove();
            l_requestSocket.Remove();
        }
        else
            Log(kLogArea, 2, "Request not found");
    }
    else if (ItemPtr l_uninitialized = SocketItem("uninitialized_socket", ip_socket); !l_uninitialized.IsNull())
    {
        Log(kLogArea, 2, "Identified as uninitialized socket");
        l_uninitialized.Remove();
    }
    else if (ItemPtr l_peer = SocketItem("peer_socket", ip_socket); !l_peer.IsNull())
    {
        Log(kLogArea, 2, "Identified as peer socket");
        l_peer.Remove();
    }
    else
        Log(kLogArea, 2, "Socket not identified");

    m_socketBufferInfoMap.erase(ip_socket);
}

// ---------------------------------------------------------------------------
// Writing

bool PeerMessenger::SendMessage(QTcpSocket* ip_socket, MemStream& i_message)
{
    return WriteFrame(ip_socket, i_message.GetBuffer(), i_message.GetWriteIndex());
}

bool PeerMessenger::WriteFrame(QTcpSocket* ip_socket, const char* ip_body, long i_length)
{
    // The frame is put together whole before a byte goes out: a length written
    // without its body would put the peer's reader out of step for good.
    MemStream l_frame;
    const bool l_built = i_length >= 0 && static_cast<unsigned long>(i_length) <= 0xFFFFFFFFul
                         && l_frame.ReserveBuffer(i_length + 5) && l_frame.Write(static_cast<unsigned int>(i_length))
                         && l_frame.WriteBuffer(ip_body, static_cast<unsigned long>(i_length));
    if (!l_built)
    {
        Log(kLogArea, 1, QString("Could not build a frame of %1 bytes, message not sent").arg(i_length));
        return false;
    }
    if (ip_socket->write(l_frame.GetBuffer(), l_frame.GetWriteIndex()) != l_frame.GetWriteIndex())
    {
        Log(kLogArea, 1, QString("Error writing message to socket: %1").arg(ip_socket->errorString()));
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Last activity of messaging links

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

void PeerMessenger::MakeMessagingLink(QTcpSocket* ip_socket, ItemPtr i_user)
{
    m_handshakeStarts.erase(ip_socket);
    ItemPtr l_link = d.GetType("peer_socket")->NewItem(SocketKey(ip_socket));
    l_link.Connect(i_user);
    l_link.Connect(TimeItem("connection_open_time"));
}

// ---------------------------------------------------------------------------
// Connecting to users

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

    MemStream l_init;
    l_init.Write(static_cast<unsigned char>(INIT_PEER_CONNECTION));
    l_init.Write(GetSetting("username"));
    l_init.Write(l_type);
    l_init.Write(0u);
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
    else if (l_type == "F" && HasTaker(&PeerMessenger::FileConnectionAccepted, "file", l_userName))
    {
        ReleaseSocket(lp_socket);
        emit FileConnectionAccepted(l_userName, lp_socket);
    }
    else if (l_type == "D" && HasTaker(&PeerMessenger::DNetConnectionAccepted, "distributed network", l_userName))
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

    QTcpSocket* lp_socket = new QTcpSocket;
    RegisterSocket(lp_socket);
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
    MemStream l_init;
    l_init.Write(static_cast<unsigned char>(INIT_INDIRECT_RESPONSE));
    l_init.Write(l_id.IsNull() ? 0u : l_id.AsUInt());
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
        // The request number may already be waiting.
        if (lp_socket->bytesAvailable() > 0)
            ReadSocket(lp_socket);
    }
    else if (l_type == "D")
    {
        if (!HasTaker(&PeerMessenger::DNetConnectionRequested, "distributed network", l_userName))
        {
            DiscardSocket(lp_socket);
            return;
        }
        // Ours no longer, but a close still reaches the disposal.
        ForgetSocket(lp_socket);
        emit DNetConnectionRequested(l_userName, lp_socket);
    }
    else
    {
        // A kind nobody reads: open until the other side ends it, or its time is up.
        m_handshakeStarts[lp_socket] = CurrentTime();
    }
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
        i_request.Remove();
    }
}

void PeerMessenger::DisposeOfPeerConnectionRequest(ItemPtr i_request)
{
    Log(kLogArea, 1, QString("Disposing of peer connection request of type %1 to user %2")
                         .arg(Latin1(i_request.HasItem("peer_connection_type").AsString()),
                              Latin1(i_request.HasItem("user").AsString())));
    i_request.Remove();
}

// ---------------------------------------------------------------------------
// Dispatch

bool PeerMessenger::HandleMessage(QTcpSocket* ip_socket, MemStream& i_message)
{
    if (!SocketItem("uninitialized_socket", ip_socket).IsNull())
        return HandleFirstMessage(ip_socket, i_message);
    ItemPtr l_link = SocketItem("peer_socket", ip_socket);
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
    SocketItem("uninitialized_socket", ip_socket).Remove();
    m_handshakeStarts.erase(ip_socket);
    auto l_fail = [] {
        Log(kLogArea, 1, "Failure initializing peer connection, disposing of socket");
        return false;
    };

    unsigned char l_kind = 0;
    if (!i_message.Read(l_kind))
    {
        Log(kLogArea, 1, "Failed to read direction from new peer connection");
        return l_fail();
    }

    if (l_kind != INIT_INDIRECT_RESPONSE)
    {
        std::string l_userName;
        std::string l_type;
        unsigned int l_unused = 0;
        if (!i_message.Read(l_userName) || !i_message.Read(l_type) || !i_message.Read(l_unused))
            return l_fail();
        if (l_type == "P")
        {
            Log(kLogArea, 1, QString("Accepted messaging connection to user %1").arg(Latin1(l_userName)));
            MakeMessagingLink(ip_socket, d.GetType("user")->GetItem(l_userName));
            SendUnsentMessages(l_userName);
        }
        else if (l_type == "F")
        {
            Log(kLogArea, 1, QString("Accepted file connection to user %1").arg(Latin1(l_userName)));
            SocketBufferInfo& l_info = m_socketBufferInfoMap[ip_socket];
            l_info.m_readFileConnectionReq = true;
            l_info.m_user = l_userName;
            m_handshakeStarts[ip_socket] = CurrentTime();
        }
        else if (l_type == "D")
        {
            Log(kLogArea, 1, QString("Accepted DNet connection to user %1").arg(Latin1(l_userName)));
            if (!HasTaker(&PeerMessenger::DNetConnectionRequested, "distributed network", l_userName))
                return false;
            ReleaseSocket(ip_socket);
            m_socketBufferInfoMap[ip_socket].m_abandonSocket = true;
            emit DNetConnectionRequested(l_userName, ip_socket);
        }
        Log(kLogArea, 1, QString("Peer connection of type %1 opened from user %2").arg(Latin1(l_type), Latin1(l_userName)));
        if (l_type == "P" || l_type == "F" || l_type == "D")
            return true;
        return l_fail();
    }

    unsigned int l_token = 0;
    if (!i_message.Read(l_token))
    {
        Log(kLogArea, 1, "Failed to read req from indirect peer connection");
        return l_fail();
    }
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
        const bool l_taken = l_type == "F"
                                 ? HasTaker(&PeerMessenger::FileConnectionAccepted, "file", l_userName)
                                 : HasTaker(&PeerMessenger::DNetConnectionAccepted, "distributed network", l_userName);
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

// Coded messages on a messaging link: each is answered, turned into items or
// handed to its owner through a signal.
bool PeerMessenger::HandleCodedMessage(QTcpSocket* ip_socket, ItemPtr i_peerSocket, MemStream& i_message)
{
    const std::string l_userName = i_peerSocket.HasItem("user").AsString();
    unsigned int l_code = 0;
    if (!i_message.Read(l_code))
    {
        Log(kLogArea, 1, QString("Could not read message code on connection to user %1, disposing of socket").arg(Latin1(l_userName)));
        return false;
    }

    Log(kLogArea, 1, QString("Received %1 message from user %2").arg(MessageCodeToString(int(l_code)), Latin1(l_userName)));
    // A field that cannot be read drops the link; bytes after the last field read
    // are ignored.
    switch (l_code)
    {
    case PM_GET_SHARED_FILE_LIST:
        // Without a shared-folders manager there is nobody to answer for.
        if (sharedFoldersManager != nullptr)
        {
            MemStream l_reply = sharedFoldersManager->GetSharedFilesMessage(l_userName);
            SendMessage(ip_socket, l_reply);
        }
        return true;
    case PM_SHARED_FILE_LIST:
        return HandleSharedFileList(l_userName, i_message);
    case PM_FILE_SEARCH_RESULT:
        return HandleSearchReply(l_userName, i_message);
    case PM_GET_SHARED_FILES_IN_FOLDER:
    {
        unsigned int l_request = 0;
        std::string l_folder;
        if (!i_message.Read(l_request) || !i_message.Read(l_folder))
            return false;
        emit SharedFilesInFolderRequested(l_userName, l_request, l_folder);
        return true;
    }
    case PM_TRANSFER_REQUEST:
    {
        int l_direction = 0;
        unsigned int l_token = 0;
        std::string l_file;
        long long l_size = 0;
        if (!i_message.Read(l_direction) || !i_message.Read(l_token) || !i_message.Read(l_file))
            return false;
        // Only an offer to upload to us says how large the file is.
        if (l_direction == 1 && !i_message.Read(l_size))
            return false;
        emit FileTransferRequested(l_userName, l_direction, l_token, l_file, l_size);
        return true;
    }
    case PM_TRANSFER_RESPONSE:
    {
        unsigned int l_token = 0;
        unsigned char l_accepted = 0;
        if (!i_message.Read(l_token) || !i_message.Read(l_accepted))
            return false;
        if (l_accepted != 0)
        {
            // The size is optional: this client itself never sends it.
            long long l_size = 0;
            const bool l_sizeRead = i_message.Read(l_size);
            emit FileTransferResponse(l_userName, l_token, true, l_sizeRead, l_sizeRead ? l_size : 0, std::string());
            return true;
        }
        std::string l_reason;
        if (!i_message.Read(l_reason))
            return false;
        emit FileTransferResponse(l_userName, l_token, false, false, 0, l_reason);
        return true;
    }
    case PM_QUEUE_UPLOAD:
    {
        std::string l_file;
        if (!i_message.Read(l_file))
            return false;
        emit QueueUploadRequested(l_userName, l_file);
        return true;
    }
    case PM_UPLOAD_PLACE_IN_LINE:
    {
        std::string l_file;
        int l_place = 0;
        if (!i_message.Read(l_file) || !i_message.Read(l_place))
            return false;
        emit DownloadPlaceInLine(l_userName, l_file, l_place);
        return true;
    }
    case PM_UPLOAD_FAILED:
    {
        std::string l_file;
        if (!i_message.Read(l_file))
            return false;
        emit UploadFailed(l_userName, l_file);
        return true;
    }
    case PM_UPLOAD_DENIED:
    {
        std::string l_file;
        std::string l_reason;
        if (!i_message.Read(l_file) || !i_message.Read(l_reason))
            return false;
        emit UploadDenied(l_userName, l_file, l_reason);
        return true;
    }
    default:
        // Known or not, nothing else is acted on; the link stays.
        return true;
    }
}

QString PeerMessenger::MessageCodeToString(int i_code)
{
    switch (i_code)
    {
    case 1: return "PM_SAY";
    case 4: return "PM_GET_SHARED_FILE_LIST";
    case 5: return "PM_SHARED_FILE_LIST";
    case 8: return "PM_FILE_SEARCH_REQUEST";
    case 9: return "PM_FILE_SEARCH_RESULT";
    case 10: return "PM_INVITE_USER_TO_ROOM";
    case 14: return "PM_CANCELLED_QUEUED_TRANSFER";
    case 15: return "PM_USER_INFO_REQUEST";
    case 16: return "PM_USER_INFO_REPLY";
    case 33: return "PM_SEND_CONNECT_TOKEN";
    case 34: return "PM_MOVE_DOWNLOAD_TO_TOP";
    case 36: return "PM_GET_SHARED_FILES_IN_FOLDER";
    case 37: return "PM_SHARED_FILES_IN_FOLDER";
    case 40: return "PM_TRANSFER_REQUEST";
    case 41: return "PM_TRANSFER_RESPONSE";
    case 42: return "PM_PLACEHOLD_UPLOAD";
    case 43: return "PM_QUEUE_UPLOAD";
    case 44: return "PM_UPLOAD_PLACE_IN_LINE";
    case 46: return "PM_UPLOAD_FAILED";
    case 47: return "PM_EXACT_FILE_SEARCH_REQUEST";
    case 48: return "PM_QUEUED_DOWNLOADS";
    case 49: return "PM_INDIRECT_FILE_SEARCH_REQUEST";
    case 50: return "PM_UPLOAD_DENIED";
    case 51: return "PM_UPLOAD_PLACE_IN_LINE_REQUEST";
    case 52: return "PM_NOTHING";
    default: return QString::number(i_code) + " (unknown)";
    }
}

// ---------------------------------------------------------------------------
// Compressed bodies

InflateResult PeerMessenger::InflateMessage(const MemStream& i_message, MemStream& o_plain, InflateShare* op_share) const
{
    // Running out of memory is ours, not the peer's fault; it is told apart from
    // bad data, whichever way it shows.
    try
    {
        return m_inflater ? m_inflater(i_message, o_plain, m_maximumInflatedSize)
                          : InflateBody(i_message, o_plain, m_maximumInflatedSize, op_share);
    }
    catch (const std::bad_alloc&)
    {
        return InflateResult::OutOfMemory;
    }
}

bool PeerMessenger::ReadShareList(MemStream& i_plain, FileInfoMap& o_share, AttributeTranslationTable& o_table)
{
    if (!i_plain.Read(o_share))
        return false;
    if (!i_plain.Read(o_table))
        o_table.clear();
    return true;
}

bool PeerMessenger::InflateReceived(const std::string& i_user, MemStream& i_message, MemStream& o_plain, InflateShare& io_share,
                                    bool& o_keep) const
{
    switch (InflateMessage(i_message, o_plain, &io_share))
    {
    case InflateResult::Inflated:
        return true;
    case InflateResult::OutOfMemory:
        // One line on the standard output and the message dropped; the link stays.
        std::fputs("it's not the same", stdout);
        std::fflush(stdout);
        o_keep = true;
        return false;
    case InflateResult::OverBudget:
        Log(kLogArea, 1,
            QString("Compressed message from user %1 needs more than the %2 bytes allowed for inflating at once, dropping it")
                .arg(Latin1(i_user))
                .arg(GetInflateBudget()));
        o_keep = true;
        return false;
    case InflateResult::NotInflated:
        break;
    }
    // Corrupt, truncated, or more than we take: nothing of it can be read.
    o_keep = false;
    return false;
}

bool PeerMessenger::HandleSharedFileList(const std::string& i_user, MemStream& i_message)
{
    FileInfoMap l_share;
    AttributeTranslationTable l_table;
    {
        // The plain body and its share of the budget go before anyone hears of
        // the list.
        InflateShare l_budget;
        MemStream l_plain;
        bool l_keep = false;
        if (!InflateReceived(i_user, i_message, l_plain, l_budget, l_keep))
            return l_keep;
        if (!ReadShareList(l_plain, l_share, l_table))
            return false;
    }
    emit UserShare(i_user, l_share, l_table);
    return true;
}

bool PeerMessenger::HandleSearchReply(const std::string& i_user, MemStream& i_message)
{
    std::optional<InflateShare> l_budget(std::in_place);
    MemStream l_plain;
    bool l_keep = false;
    if (!InflateReceived(i_user, i_message, l_plain, *l_budget, l_keep))
        return l_keep;

    std::string l_replyUser;
    if (!l_plain.Read(l_replyUser) || l_replyUser != i_user)
        return false;
    unsigned int l_token = 0;
    if (!l_plain.Read(l_token))
        return false;
    ItemPtr l_request = d.GetType("search_request")->HasItem(l_token);
    if (l_request.IsNull())
        return true; // an answer to no search of ours
    std::list<FileInfo> l_files;
    if (!l_plain.Read(l_files))
        return false;
    // The rest may be missing: what is not there counts as 0.
    unsigned char l_freeSlot = 0;
    int l_speed = 0;
    int l_queued = 0;
    AttributeTranslationTable l_table;
    if (!l_plain.Read(l_freeSlot))
        l_freeSlot = 0;
    if (!l_plain.Read(l_speed))
        l_speed = 0;
    if (!l_plain.Read(l_queued))
        l_queued = 0;
    l_plain.Read(l_table);
    // Everything is read: the plain body and its share of the budget go before the
    // graph work and anyone hears of the results.
    l_plain = MemStream();
    l_budget.reset();

    ItemPtr l_user = d.GetType("user")->GetItem(i_user);
    ItemPtr l_results = d.GetType("search_results")->NewItem();
    bool l_any = false;
    for (const FileInfo& l_file : l_files)
    {
        ItemPtr l_name = ValueItem("search_result_file_name", GetFileName(l_file.m_name));
        ItemPtr l_folder = ValueItem("search_result_file_folder", GetFolder(l_file.m_name));
        // A file the same user reported in a reply still held is not shown again;
        // this reply is not tied to the user yet, so its own repeats stay.
        if (!l_name.GetItems("search_result").Connected(l_folder).GetItems("search_results").Connected(l_user).empty())
            continue;

        ItemPtr l_result = d.GetType("search_result")->NewItem();
        for (const auto& l_attribute : l_file.m_attributeMap.m_map)
        {
            switch (l_attribute.first)
            {
            case ATTRIBUTE_BITRATE:
                l_result.Connect(ValueItem("bitrate", l_attribute.second));
                break;
            case ATTRIBUTE_LENGTH_SECONDS:
                l_result.Connect(ValueItem("length_seconds", l_attribute.second));
                break;
            case ATTRIBUTE_VBR:
                l_result.Connect(ValueItem("bitrate_mode", l_attribute.second != 0 ? "vbr" : "cbr"));
                break;
            default:
                break;
            }
        }
        l_result.Connect(l_results);
        l_result.Connect(l_name);
        l_result.Connect(l_folder);
        l_result.Connect(ValueItem("search_result_file_size", l_file.m_fileSize));
        l_any = true;
    }
    if (!l_any)
    {
        l_results.Remove();
        return true;
    }

    l_results.Connect(l_request);
    l_results.Connect(l_user);
    l_results.Connect(ValueItem("search_results_user_available", l_freeSlot != 0 ? "yes" : "no"));
    l_results.Connect(ValueItem("search_results_user_speed", l_speed));
    l_results.Connect(ValueItem("search_results_uploads_in_queue", l_queued));
    emit SearchResults(l_results);
    return true;
}

// ---------------------------------------------------------------------------
// Sending to users

void PeerMessenger::SendMessage(std::string i_user, MemStream& i_message)
{
    ItemPtr l_user = d.GetType("user")->GetItem(i_user);

    unsigned char l_codeBytes[4] = {0, 0, 0, 0};
    std::copy_n(i_message.GetBuffer(), std::min<long>(4, std::max<long>(0, i_message.GetWriteIndex())),
                reinterpret_cast<char*>(l_codeBytes));
    const int l_code = qFromLittleEndian<qint32>(l_codeBytes);
    Log(kLogArea, 1, QString("Send %1 message to user %2").arg(MessageCodeToString(l_code), Latin1(i_user)));

    const ItemSet l_links = l_user.GetItems("peer_socket");
    if (!l_links.empty())
    {
        ItemPtr l_chosen;
        if (l_links.size() == 1)
        {
            Log(kLogArea, 2, "Found one existing messaging connection to user");
            l_chosen = *l_links.begin();
        }
        else
        {
            Log(kLogArea, 2, QString("Found %1 existing messaging connections to user, picking latest").arg(l_links.size()));
            QDateTime l_latest;
            for (Item* lp_link : l_links)
            {
                const QDateTime l_opened =
                    QDateTime::fromString(QString::fromLatin1(ItemPtr(lp_link).HasItem("connection_open_time").AsCStr()), Qt::TextDate);
                if (l_chosen.IsNull())
                {
                    l_chosen = lp_link;
                    l_latest = l_opened;
                    Log(kLogArea, 3, QString("First connection opened %1").arg(l_opened.toString(Qt::TextDate)));
                }
                else if (l_opened > l_latest)
                {
                    l_chosen = lp_link;
                    l_latest = l_opened;
                    Log(kLogArea, 3, QString("Found connection opened %1, exchanging").arg(l_opened.toString(Qt::TextDate)));
                }
            }
        }
        // A message whose write fails is lost, not queued.
        if (QTcpSocket* lp_socket = FindSocket(l_chosen))
            SendMessage(lp_socket, i_message);
        return;
    }

    Log(kLogArea, 2, "Did not find messaging connection to user, queueing unsent message");
    // A copy of the bytes, not a second handle on the sender's stream: what the
    // sender writes into its stream afterwards must not change the queued message.
    auto lp_copy = std::make_unique<QueuedMessage>(
        QueuedMessage{QByteArray(i_message.GetBuffer(), qsizetype(std::max<long>(0, i_message.GetWriteIndex())))});
    ItemPtr l_unsent = ValueItem("unsent_message", lp_copy.get());
    m_unsentMessages[l_unsent->GetValue()] = std::move(lp_copy);
    l_user.Connect(l_unsent);
    l_unsent.Connect(ValueItem("send_order", m_sendOrder));
    ++m_sendOrder;
    l_unsent.Connect(TimeItem("send_time"));
    ConnectToUser(i_user, "P");
}

void PeerMessenger::SendUnsentMessages(std::string i_user)
{
    ItemPtr l_user = d.GetType("user")->GetItem(i_user);
    const ItemSet l_links = l_user.GetItems("peer_socket");
    if (l_links.empty())
        return;
    QTcpSocket* lp_socket = FindSocket(ItemPtr(*l_links.begin()));
    const ItemSet l_unsent = l_user.GetItems("unsent_message");
    if (l_unsent.empty() || lp_socket == nullptr)
        return;

    const std::list<Item*> l_ordered = l_unsent.SortNumericBy("send_order", true);
    Log(kLogArea, 1, QString("Sending %1 pending peer messages to user %2").arg(l_ordered.size()).arg(Latin1(i_user)));
    for (Item* lp_item : l_ordered)
    {
        ItemPtr l_item(lp_item);
        auto l_it = m_unsentMessages.find(l_item->GetValue());
        if (l_it != m_unsentMessages.end())
        {
            const QByteArray& l_bytes = l_it->second->m_bytes;
            // The rest waits for the next link, or for its time to run out.
            if (!WriteFrame(lp_socket, l_bytes.constData(), long(l_bytes.size())))
                return;
        }
        // Frees the copy too.
        l_item.Remove();
    }
}

void PeerMessenger::OnUnsentMessageItemRemoved(Item* ip_item)
{
    m_unsentMessages.erase(ip_item->GetValue());
}

QDateTime PeerMessenger::GetLastActivity(QTcpSocket* ip_socket) const
{
    ItemPtr l_time = SocketItem("peer_socket", ip_socket).HasItem("last_activity_time");
    if (l_time.IsNull())
        return QDateTime();
    auto l_it = m_lastActivity.find(l_time->GetValue());
    return l_it == m_lastActivity.end() ? QDateTime() : *l_it->second;
}

void PeerMessenger::GetUserSharedFiles(std::string i_user)
{
    MemStream l_message;
    l_message.Write(static_cast<unsigned int>(PM_GET_SHARED_FILE_LIST));
    SendMessage(i_user, l_message);
}

void PeerMessenger::QueueDownload(std::string i_user, std::string i_file)
{
    MemStream l_message;
    l_message.Write(static_cast<unsigned int>(PM_QUEUE_UPLOAD));
    l_message.Write(i_file);
    SendMessage(i_user, l_message);
}

unsigned int PeerMessenger::RequestUpload(std::string i_user, std::string i_fileName, long long i_fileSize)
{
    MemStream l_message;
    l_message.Write(static_cast<unsigned int>(PM_TRANSFER_REQUEST));
    l_message.Write(1u);

    // A broken stored counter must not stop uploads: it starts again at its default.
    const unsigned int l_token = GetNumberSetting("transfer_req_counter", 1u, kLogArea);
    // Wraps around after 4294967295, as the 32-bit field does.
    SetSetting("transfer_req_counter", std::to_string(l_token + 1u));

    l_message.Write(l_token);
    l_message.Write(i_fileName);
    l_message.Write(i_fileSize);
    SendMessage(i_user, l_message);
    return l_token;
}

void PeerMessenger::AcceptTransferRequest(std::string i_user, unsigned int i_req, bool i_sendFileSize, long long i_fileSize)
{
    MemStream l_message;
    l_message.Write(static_cast<unsigned int>(PM_TRANSFER_RESPONSE));
    l_message.Write(i_req);
    l_message.Write(static_cast<unsigned char>(1));
    if (i_sendFileSize)
        l_message.Write(i_fileSize);
    SendMessage(i_user, l_message);
}

void PeerMessenger::DenyTransferRequest(std::string i_user, unsigned int i_req, std::string i_reason)
{
    MemStream l_message;
    l_message.Write(static_cast<unsigned int>(PM_TRANSFER_RESPONSE));
    l_message.Write(i_req);
    l_message.Write(static_cast<unsigned char>(0));
    l_message.Write(i_reason);
    SendMessage(i_user, l_message);
}

void PeerMessenger::DenyUpload(std::string i_user, std::string i_file, std::string i_reason)
{
    MemStream l_message;
    l_message.Write(static_cast<unsigned int>(PM_UPLOAD_DENIED));
    l_message.Write(i_file);
    l_message.Write(i_reason);
    SendMessage(i_user, l_message);
}

// ---------------------------------------------------------------------------
// Expiry

void PeerMessenger::EveryHalfMinute()
{
    const QDateTime l_now = CurrentTime();

    // Each rule walks the items as they were when it started: what it removes, and
    // what closing a socket removes, does not disturb the walk.
    for (Item* lp_item : d.GetType("unsent_message")->GetItems())
    {
        ItemPtr l_item(lp_item);
        if (AgeOf(l_item.HasItem("send_time"), l_now) > UNSENT_MESSAGE_LIFETIME)
            l_item.Remove(); // frees the queued copy
    }

    for (Item* lp_item : d.GetType("indirect_connect_to_peer_request")->GetItems())
    {
        ItemPtr l_item(lp_item);
        if (AgeOf(l_item.HasItem("send_time"), l_now) <= CONNECTION_ATTEMPT_LIFETIME)
            continue;
        ItemPtr l_user = l_item.HasItem("user");
        Log(kLogArea, 1,
            QString("Indirect connection request of type %1 to %2 expired, removing.")
                .arg(Latin1(l_item.HasItem("peer_connection_type").AsString()), Latin1(l_user.AsString())),
            l_user);
        ItemPtr l_request = l_item.HasItem("connect_to_peer_request");
        l_item.Remove();
        if (!l_request.IsNull())
            InspectPeerConnectionRequest(l_request);
    }

    for (Item* lp_item : d.GetType("connect_to_peer_request_socket")->GetItems())
    {
        ItemPtr l_item(lp_item);
        if (AgeOf(l_item.HasItem("socket_creation_time"), l_now) <= CONNECTION_ATTEMPT_LIFETIME)
            continue;
        ItemPtr l_request = l_item.HasItem("connect_to_peer_request");
        ItemPtr l_user = l_item.HasItem("user");
        Log(kLogArea, 1,
            QString("Direct connection attempt of type %1 to %2 timed out, closing.")
                .arg(Latin1(l_item.HasItem("peer_connection_type").AsString()), Latin1(l_user.AsString())),
            l_user);
        QTcpSocket* lp_socket = FindSocket(l_item);
        l_item.Remove();
        if (lp_socket != nullptr)
        {
            // Nothing of this attempt is to reach the messenger any more.
            DiscardSocket(lp_socket);
        }
        if (!l_request.IsNull())
            InspectPeerConnectionRequest(l_request);
    }

    for (Item* lp_item : d.GetType("peer_connection_request_socket")->GetItems())
    {
        ItemPtr l_item(lp_item);
        if (AgeOf(l_item.HasItem("socket_creation_time"), l_now) <= CONNECTION_ATTEMPT_LIFETIME)
            continue;
        ItemPtr l_request = l_item.HasItem("peer_connection_request");
        ItemPtr l_user = l_request.HasItem("user");
        Log(kLogArea, 1,
            QString("Indirect connection attempt of type %1 to %2 timed out, closing.")
                .arg(Latin1(l_request.HasItem("peer_connection_type").AsString()), Latin1(l_user.AsString())),
            l_user);
        CloseExpiredSocket(l_item, "peer_connection_request_socket");
    }

    for (Item* lp_item : d.GetType("peer_socket")->GetItems())
    {
        ItemPtr l_item(lp_item);
        ItemPtr l_time = l_item.HasItem("last_activity_time");
        auto l_it = l_time.IsNull() ? m_lastActivity.end() : m_lastActivity.find(l_time->GetValue());
        const qint64 l_age = l_it == m_lastActivity.end() ? LLONG_MAX : AgeOf(*l_it->second, l_now);
        if (l_age <= IDLE_LINK_LIFETIME)
            continue;
        ItemPtr l_user = l_item.HasItem("user");
        Log(kLogArea, 1, QString("Peer connection to user %1 expired, closing.").arg(Latin1(l_user.AsString())), l_user);
        CloseExpiredSocket(l_item, "peer_socket");
    }

    // Sockets that never finished their first exchange: without a limit a stranger
    // could hold our descriptors for ever.
    std::vector<QTcpSocket*> l_unfinished;
    for (const auto& l_entry : m_handshakeStarts)
        if (AgeOf(l_entry.second, l_now) > HANDSHAKE_LIFETIME)
            l_unfinished.push_back(l_entry.first);
    for (QTcpSocket* lp_socket : l_unfinished)
    {
        // Closing one may have ended another.
        if (m_handshakeStarts.count(lp_socket) == 0)
            continue;
        auto l_info = m_socketBufferInfoMap.find(lp_socket);
        const std::string l_user = l_info == m_socketBufferInfoMap.end() ? std::string() : l_info->second.m_user;
        Log(kLogArea, 1,
            l_user.empty() ? QString("Connection that never finished its handshake timed out, closing.")
                           : QString("File connection from user %1 never sent its request, closing.").arg(Latin1(l_user)));
        QObject::disconnect(lp_socket, nullptr, nullptr, nullptr);
        DisposeOfSocket(lp_socket);
    }
}

void PeerMessenger::CloseExpiredSocket(ItemPtr i_socketItem, const char* ip_type)
{
    const std::string l_key = i_socketItem->GetValue();
    QTcpSocket* lp_socket = FindSocket(l_key);
    if (lp_socket == nullptr)
    {
        // A name without a socket: nothing will ever close it.
        i_socketItem.Remove();
        return;
    }
    CloseNow(lp_socket);
    // A socket that was still connecting closes without a signal, and one that
    // closed at once has been disposed of already; the rest are disposed of when
    // their last bytes are out.
    if (!d.GetType(ip_type)->HasItem(l_key).IsNull() && lp_socket->state() == QAbstractSocket::UnconnectedState)
        DisposeOfSocket(lp_socket);
}
