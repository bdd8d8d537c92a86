#include "server/Server.h"

#include "data/Data.h"
#include "data/Log.h"
#include "data/TimerManager.h"
#include "md5/MD5.h"
#include "platform/ServerAddress.h"
#include "server/PortForwarder.h"
#include "server/Settings.h"

#include <algorithm>
#include <list>
#include <set>

Server* gp_server = nullptr;

namespace
{
    const char* const kLogArea = "server";

    enum : quint32
    {
        SM_LOGIN = 1,
        SM_SET_WAIT_PORT = 2,
        SM_GET_USER_ADDRESS = 3,
        SM_ADD_USER = 5,
        SM_UNTRACK_USER = 6,
        SM_GET_USER_STATUS = 7,
        SM_ROOM_CHAT = 13,
        SM_ENTER_ROOM = 14,
        SM_LEAVE_ROOM = 15,
        SM_USER_ENTERED_ROOM = 16,
        SM_USER_LEFT_ROOM = 17,
        SM_INDIRECT_CONNECTION_REQUEST = 18,
        SM_PRIVATE_CHAT = 22,
        SM_PRIVATE_CHAT_ACK = 23,
        SM_FILE_SEARCH = 26,
        SM_FILES_FOLDERS = 35,
        SM_GET_USER_STATS = 36,
        SM_ROOM_LIST = 64,
        SM_PRIVILEGED_USERS = 69,
        SM_DNET_HAS_PARENT = 71,
        SM_DNET_PARENT_MIN_SPEED = 83,
        SM_DNET_PARENT_SPEED_CONNECTION_RATIO = 84,
        SM_DNET_MESSAGE = 93,
        SM_DNET_CAN_PARENT = 100,
        SM_DNET_POSSIBLE_PARENTS = 102,
        SM_WISH_LIST_SEARCH = 103,
        SM_WISH_LIST_WAIT = 104,
        SM_UPLOAD_SPEED = 121,
        SM_DNET_LEVEL = 126,
        SM_DNET_GROUP_LEADER = 127,
        SM_DNET_DELIVERY_REPORT = 128,
        SM_DNET_CHILD_DEPTH = 129,
        SM_DNET_RESET = 130,
        SM_CANT_CONNECT_TO_PEER = 1001,
    };

    // A request body: the code, then each field in order with the common encoding.
    // Every field is given at the width the message defines (unsigned int for uint32,
    // int for int32, unsigned char for uint8, std::string for a string).
    template <typename... Fields>
    MemStream Request(quint32 i_code, const Fields&... i_fields)
    {
        MemStream l_body;
        l_body.Write(static_cast<unsigned int>(i_code));
        (l_body.Write(i_fields), ...);
        return l_body;
    }

    unsigned char Flag(bool i_value)
    {
        return i_value ? 1 : 0;
    }

    ItemPtr User(const std::string& i_name)
    {
        return d.GetType("user")->GetItem(i_name);
    }

    ItemPtr Room(const std::string& i_name)
    {
        return d.GetType("room")->GetItem(i_name);
    }

    // The item of a value type that holds this value, created when missing.
    ItemPtr ValueItem(const char* ip_type, Value i_value)
    {
        return d.GetType(ip_type)->GetItem(std::move(i_value));
    }

    // A user's address and port, as codes 3 and 18 report them; peer messaging acts
    // once a user holds both.
    void StoreAddress(ItemPtr i_user, unsigned int i_address, int i_port)
    {
        i_user.Connect(ValueItem("user_address", i_address));
        i_user.Connect(ValueItem("user_port", i_port));
    }
}

Server::Server()
    : m_connectionStatus(CS_DISCONNECTED),
      m_messageLengthRead(false),
      m_messageLength(0),
      m_discardRemaining(0),
      m_discardingBody(false),
      m_searchReqCounter(1),
      m_connectRequestCounter(1),
      m_firstConnection(true),
      m_intentionalDisconnection(false),
      m_abruptDisconnection(false),
      m_connectionGeneration(0)
{
    gp_server = this;
    connect(&m_socket, &QTcpSocket::connected, this, &Server::OnConnected);
    connect(&m_socket, &QTcpSocket::readyRead, this, &Server::OnSocketReadyToRead);
    connect(&m_socket, &QTcpSocket::errorOccurred, this, &Server::OnSocketError);
    connect(&m_socket, &QTcpSocket::disconnected, this, &Server::OnSocketClosed);
    QObject::connect(&timerManager->m_everyHalfMinute, &QTimer::timeout, this, &Server::AttemptReconnect);
    QObject::connect(&timerManager->m_everyHour, &QTimer::timeout, this, &Server::RenewPortMapping);
    dataSaver->AddDataLoadedEventHandler(this);
    // One per process, kept to the end; a later Server (tests make several) uses it.
    if (portForwarder == nullptr)
        new PortForwarder;
}

Server::~Server()
{
    // The socket reports its own teardown; nothing of this object may hear it.
    QObject::disconnect(&m_socket, nullptr, this, nullptr);
    m_socket.abort();
    if (gp_server == this)
        gp_server = nullptr;
}

// ---------------------------------------------------------------------------
// Connection state

void Server::Connect()
{
    if (m_connectionStatus != CS_DISCONNECTED)
        return;
    ItemPtr l_username = d.GetType("global")->GetItem("username");
    if (!l_username.IsConnected("global_value"))
        return;

    // A close that was asked for may still be on its way (Qt can report it later);
    // whatever is left of the old connection goes now, while the state is still
    // disconnected, so that its report cannot be taken for this attempt's.
    if (m_socket.state() != QAbstractSocket::UnconnectedState)
        m_socket.abort();
    m_intentionalDisconnection = false;
    ResetReader();
    ++m_connectionGeneration;

    m_connectionStatus = CS_CONNECTING;
    emit Connecting();
    platform::ServerAddress l_address = platform::GetServerAddress();
    // IPv4 only: the local address of this link is what the gateway is asked to
    // forward to, and a gateway forwards to IPv4 hosts alone.
    m_socket.connectToHost(l_address.host, l_address.port, QIODevice::ReadWrite, QAbstractSocket::IPv4Protocol);
    if (IsSettingOn("use_upnp"))
        portForwarder->Init();
}

void Server::Disconnect()
{
    if (m_connectionStatus != CS_CONNECTED)
        return;
    // The socket is closed before anyone hears of it, so that a receiver of
    // Disconnected() may connect again at once without meeting the old socket.
    m_intentionalDisconnection = true;
    m_abruptDisconnection = false;
    m_socket.close();
    // When the close is complete, its report has come (and swallowed the flag) or
    // there was none to come; either way no later report belongs to this close.
    if (m_socket.state() == QAbstractSocket::UnconnectedState)
        m_intentionalDisconnection = false;
    OnDisconnected();
}

void Server::OnDisconnected()
{
    m_connectionStatus = CS_DISCONNECTED;
    emit Disconnected();
    // After the signal: its receivers still see who was online.
    ItemSet l_online = g("is_online").GetItems("user");
    for (Item* lp_user : l_online)
        ItemPtr(lp_user).Disconnect("is_online");
}

void Server::OnSocketError(QAbstractSocket::SocketError)
{
    if (!m_intentionalDisconnection && m_connectionStatus != CS_DISCONNECTED)
        Log(kLogArea, 1, QString("Server connection error: %1").arg(m_socket.errorString()));
    OnSocketClosed();
}

void Server::OnSocketClosed()
{
    if (m_intentionalDisconnection)
    {
        m_intentionalDisconnection = false;
        return;
    }
    // The second of a pair (an error, then the close) finds nothing left to do.
    if (m_connectionStatus == CS_DISCONNECTED)
        return;
    // Disconnected before anyone hears of it, and without the reconnection armed:
    // a receiver that runs an event loop must find nothing left to report, and no
    // attempt may start in the middle of this one's reports.
    const quint64 l_generation = m_connectionGeneration;
    const bool l_wasConnecting = m_connectionStatus == CS_CONNECTING;
    m_connectionStatus = CS_DISCONNECTED;
    m_abruptDisconnection = false;
    if (l_wasConnecting)
    {
        emit ConnectionFailed("socket error");
        // A receiver started another attempt: what follows belonged to this one.
        if (l_generation != m_connectionGeneration)
            return;
    }
    OnDisconnected();
    if (l_generation == m_connectionGeneration)
        m_abruptDisconnection = true;
}

void Server::AttemptReconnect()
{
    if (m_abruptDisconnection)
        Connect();
}

void Server::RenewPortMapping()
{
    if (m_connectionStatus != CS_CONNECTED || !IsSettingOn("use_upnp"))
        return;
    Log(kLogArea, 1, "Renewing UPnP port mapping.");
    portForwarder->AddPortMapping(&m_socket, GetListeningPortSetting());
}

void Server::DataLoaded()
{
    if (!HasSetting("use_upnp"))
        SetSetting("use_upnp", "yes");
}

// ---------------------------------------------------------------------------
// Login

void Server::OnConnected()
{
    if (!HasSetting("username") || !HasSetting("password"))
    {
        SetSetting("username", "QuillfenQT");
        SetSetting("password", "TallowFinchPalette");
    }
    std::string l_user = GetSetting("username");
    std::string l_password = GetSetting("password");

    std::string l_hashed = l_user + l_password;
    MD5 l_md5;
    l_md5.update(reinterpret_cast<const unsigned char*>(l_hashed.data()), static_cast<unsigned int>(l_hashed.size()));
    l_md5.finalize();
    char* lp_hex = l_md5.hex_digest();
    std::string l_digest(lp_hex);
    delete[] lp_hex;

    MemStream l_body;
    l_body.Write(static_cast<unsigned int>(SM_LOGIN));
    l_body.Write(l_user);
    l_body.Write(l_password);
    l_body.Write(157u);
    l_body.Write(l_digest);
    l_body.Write(100u);
    SendMessage(l_body, true);
    m_abruptDisconnection = false;
}

void Server::HandleLoginReply(MemStream& i_message)
{
    // A reply too short to say "accepted" counts as a refusal without a reason.
    bool l_accepted = false;
    i_message.Read(l_accepted);
    if (l_accepted)
    {
        std::string l_greeting;
        unsigned int l_address = 0;
        std::string l_extra;
        i_message.Read(l_greeting);
        i_message.Read(l_address);
        i_message.Read(l_extra);
        m_connectionStatus = CS_CONNECTED;
        emit Connected();
        OnConnectedToServer();
    }
    else
    {
        std::string l_reason;
        i_message.Read(l_reason);
        // Disconnected and closed before anyone hears of it: a receiver may run an
        // event loop (a modal box), in which the server's own close would otherwise
        // count as a failed attempt and start the reconnection with the refused
        // password. No reconnection follows: the login cleared
        // m_abruptDisconnection, and every later close finds the state disconnected.
        m_connectionStatus = CS_DISCONNECTED;
        m_socket.close();
        emit ConnectionFailed(l_reason);
    }
}

// What the server forgets between connections: the auto-join rooms and the port
// mapping once per run, the watched users and the pending address requests at every
// login. Runs after every receiver of Connected().
void Server::OnConnectedToServer()
{
    if (m_firstConnection)
    {
        m_firstConnection = false;
        ItemSet l_autojoin = g("room_autojoin").GetItems("room");
        for (Item* lp_room : l_autojoin)
            EnterRoom(lp_room->GetValue());
        if (IsSettingOn("use_upnp"))
            portForwarder->AddPortMapping(&m_socket, GetListeningPortSetting());
    }

    // Built here rather than through TrackUser and GetUserAddress: those would find
    // the flag or the request already there and send nothing.
    ItemSet l_tracked = g("is_tracked").GetItems("user");
    for (Item* lp_user : l_tracked)
    {
        MemStream l_body = Request(SM_ADD_USER, lp_user->GetValue());
        SendMessage(l_body, false);
    }
    ItemSet l_awaitingAddress = g("user_address_request").GetItems("user");
    for (Item* lp_user : l_awaitingAddress)
    {
        MemStream l_body = Request(SM_GET_USER_ADDRESS, lp_user->GetValue());
        SendMessage(l_body, false);
    }
}

// ---------------------------------------------------------------------------
// Outgoing

void Server::SendMessage(MemStream& i_message, bool i_loginMessage)
{
    bool l_allowed = i_loginMessage ? m_connectionStatus != CS_DISCONNECTED : m_connectionStatus == CS_CONNECTED;
    if (!l_allowed)
        return;
    // Whole or not at all: a length without its body would put the server's reader
    // out of step for the rest of the connection.
    const long l_length = i_message.GetWriteIndex();
    MemStream l_frame;
    if (static_cast<unsigned long>(l_length) > 0xFFFFFFFFul || !l_frame.ReserveBuffer(l_length + 5)
        || !l_frame.Write(static_cast<unsigned int>(l_length))
        || !l_frame.WriteBuffer(i_message.GetBuffer(), static_cast<unsigned long>(l_length)))
    {
        Log(kLogArea, 1, QString("Could not build a frame of %1 bytes, message not sent").arg(l_length));
        return;
    }
    m_socket.write(l_frame.GetBuffer(), l_frame.GetWriteIndex());
}

void Server::SetWaitPort(int i_port)
{
    MemStream l_body = Request(SM_SET_WAIT_PORT, static_cast<unsigned int>(i_port));
    SendMessage(l_body, false);
}

void Server::GetUserAddress(const std::string& i_user)
{
    ItemPtr l_user = User(i_user);
    if (l_user.IsConnected("user_address_request"))
        return;
    MemStream l_body = Request(SM_GET_USER_ADDRESS, i_user);
    SendMessage(l_body, false);
    // A request item of its own, not the type's shared one: the reply takes it away
    // from this user only.
    l_user.Connect(d.GetType("user_address_request")->NewItem());
}

void Server::AddUser(const std::string& i_user)
{
    MemStream l_body = Request(SM_ADD_USER, i_user);
    SendMessage(l_body, false);
}

void Server::UntrackUser(const std::string& i_user)
{
    ItemPtr l_user = User(i_user);
    if (!l_user.IsConnected("is_tracked"))
        return;
    l_user.Disconnect("is_tracked");
    MemStream l_body = Request(SM_UNTRACK_USER, i_user);
    SendMessage(l_body, false);
}

void Server::GetUserStatus(const std::string& i_user)
{
    MemStream l_body = Request(SM_GET_USER_STATUS, i_user);
    SendMessage(l_body, false);
}

void Server::TrackUser(const std::string& i_user)
{
    ItemPtr l_user = User(i_user);
    if (l_user.IsConnected("is_tracked"))
        return;
    l_user.NewItem("is_tracked");
    AddUser(i_user);
}

void Server::SendRoomChat(const std::string& i_room, const std::string& i_chat)
{
    MemStream l_body = Request(SM_ROOM_CHAT, i_room, i_chat);
    SendMessage(l_body, false);
}

void Server::EnterRoom(const std::string& i_room)
{
    MemStream l_body = Request(SM_ENTER_ROOM, i_room);
    SendMessage(l_body, false);
}

void Server::LeaveRoom(const std::string& i_room)
{
    if (!Room(i_room).IsConnected("in_room"))
        return;
    MemStream l_body = Request(SM_LEAVE_ROOM, i_room);
    SendMessage(l_body, false);
}

uint Server::SendIndirectConnectionRequest(const std::string& i_user, const std::string& i_connectionType)
{
    const unsigned int l_token = m_connectRequestCounter++;
    MemStream l_body = Request(SM_INDIRECT_CONNECTION_REQUEST, l_token, i_user, i_connectionType);
    SendMessage(l_body, false);
    Log(kLogArea, 1,
        QString("Sent indirect connection request to %1").arg(QString::fromLatin1(i_user.data(), qsizetype(i_user.size()))),
        User(i_user));
    return l_token;
}

void Server::SendPrivateChat(const std::string& i_user, const std::string& i_chat)
{
    MemStream l_body = Request(SM_PRIVATE_CHAT, i_user, i_chat);
    SendMessage(l_body, false);
}

uint Server::FileSearch(const std::string& i_search, bool i_wishList)
{
    // Normal and wish-list searches share one counter: a reply names its search by
    // the token alone.
    const unsigned int l_token = m_searchReqCounter++;
    MemStream l_body = Request(i_wishList ? SM_WISH_LIST_SEARCH : SM_FILE_SEARCH, l_token, i_search);
    SendMessage(l_body, false);

    ItemPtr l_request = d.GetType("search_request")->NewItem(l_token);
    l_request.Connect(ValueItem("search_request_text", i_search));
    if (i_wishList)
        l_request.NewItem("wishlist_search");
    emit SearchRequested(l_token, i_search, i_wishList);
    return l_token;
}

void Server::SendFilesFolders(int i_folderCount, int i_fileCount)
{
    MemStream l_body = Request(SM_FILES_FOLDERS, static_cast<unsigned int>(i_folderCount),
                               static_cast<unsigned int>(i_fileCount));
    SendMessage(l_body, false);
}

void Server::GetUserStats(const std::string& i_user)
{
    MemStream l_body = Request(SM_GET_USER_STATS, i_user);
    SendMessage(l_body, false);
}

void Server::GetRoomList()
{
    MemStream l_body = Request(SM_ROOM_LIST);
    SendMessage(l_body, false);
}

void Server::SendDNetHasParent(bool i_hasParent)
{
    MemStream l_body = Request(SM_DNET_HAS_PARENT, Flag(!i_hasParent));
    SendMessage(l_body, false);
}

void Server::SendDNetCanParent(bool i_canParent)
{
    MemStream l_body = Request(SM_DNET_CAN_PARENT, Flag(i_canParent));
    SendMessage(l_body, false);
}

void Server::SendUploadSpeed(int i_speed)
{
    MemStream l_body = Request(SM_UPLOAD_SPEED, static_cast<unsigned int>(i_speed));
    SendMessage(l_body, false);
}

void Server::SendDNetLevel(int i_level)
{
    MemStream l_body = Request(SM_DNET_LEVEL, i_level);
    SendMessage(l_body, false);
}

void Server::SendDNetGroupLeader(const std::string& i_leader)
{
    MemStream l_body = Request(SM_DNET_GROUP_LEADER, i_leader);
    SendMessage(l_body, false);
}

void Server::SendChildDepth(bool i_childDepth)
{
    MemStream l_body = Request(SM_DNET_CHILD_DEPTH, Flag(i_childDepth));
    SendMessage(l_body, false);
}

void Server::SendCantConnectToPeer(uint i_req, const std::string& i_user)
{
    MemStream l_body = Request(SM_CANT_CONNECT_TO_PEER, static_cast<unsigned int>(i_req), i_user);
    SendMessage(l_body, false);
}

// ---------------------------------------------------------------------------
// Incoming

void Server::ResetReader()
{
    m_messageLengthRead = false;
    m_messageLength = 0;
    m_discardRemaining = 0;
    m_discardingBody = false;
    m_readBuffer.ResetIndices();
}

void Server::EndFrame()
{
    m_messageLengthRead = false;
    m_discardingBody = false;
    m_discardRemaining = 0;
    m_readBuffer.ResetIndices();
}

// Consumes the bytes available when called, frame by frame. A frame is a uint32
// length and a body that starts with a uint32 code; frames may arrive in any pieces.
void Server::OnSocketReadyToRead()
{
    const quint64 l_generation = m_connectionGeneration;
    qint64 l_budget = m_socket.bytesAvailable();
    // A message handler may close the socket (a refused login) or start another
    // connection; what is left of this notification then belongs to nobody.
    while (l_budget > 0 && l_generation == m_connectionGeneration && m_socket.isOpen())
    {
        if (!m_messageLengthRead)
        {
            if (l_budget < 4)
                return;
            unsigned char l_bytes[4];
            if (m_socket.read(reinterpret_cast<char*>(l_bytes), 4) != 4)
                return;
            l_budget -= 4;
            m_messageLength = quint32(l_bytes[0]) | quint32(l_bytes[1]) << 8 | quint32(l_bytes[2]) << 16
                            | quint32(l_bytes[3]) << 24;
            m_messageLengthRead = true;
            m_discardingBody = m_messageLength > MAXIMUM_BODY_LENGTH;
            m_discardRemaining = m_discardingBody ? m_messageLength : 0;
            if (!m_discardingBody && !m_readBuffer.ReserveBuffer(static_cast<long>(m_messageLength)))
            {
                m_discardingBody = true;
                m_discardRemaining = m_messageLength;
            }
        }

        if (m_discardingBody)
        {
            if (m_discardRemaining > 0)
            {
                qint64 l_skipped = m_socket.skip(std::min<qint64>(m_discardRemaining, l_budget));
                if (l_skipped <= 0)
                    return;
                m_discardRemaining -= static_cast<quint32>(l_skipped);
                l_budget -= l_skipped;
            }
            if (m_discardRemaining == 0)
                EndFrame();
            continue;
        }

        long l_missing = static_cast<long>(m_messageLength) - m_readBuffer.GetWriteIndex();
        if (l_missing > 0)
        {
            qint64 l_read = m_socket.read(m_readBuffer.GetBuffer() + m_readBuffer.GetWriteIndex(),
                                          std::min<qint64>(l_missing, l_budget));
            if (l_read <= 0)
                return;
            m_readBuffer.AdvanceWriteIndex(static_cast<long>(l_read));
            l_budget -= l_read;
            if (l_read < l_missing)
                continue;
        }

        // A body too short to hold a code says nothing; it is dropped, and the
        // framing goes on after it.
        if (m_messageLength >= 4)
        {
            unsigned int l_code = 0;
            m_readBuffer.Read(l_code);
            if (m_messageTap)
                m_messageTap(static_cast<int>(l_code), m_readBuffer.GetReadBuffer(), m_readBuffer.GetPendingReadLength());
            HandleMessage(static_cast<int>(l_code), m_readBuffer);
        }
        EndFrame();
    }
}

// Each message of the server is decoded here, by code. A body that ends early is
// decoded as far as it goes: every field starts at zero or empty, so what a short
// body leaves unread is zero or empty, never the bytes of an earlier message. A code
// without a handler is ignored, and nothing a message holds ends the link.
void Server::HandleMessage(int i_messageCode, MemStream& i_message)
{
    if (m_connectionStatus == CS_DISCONNECTED)
        return;

    switch (static_cast<quint32>(i_messageCode))
    {
    case SM_LOGIN:
        if (m_connectionStatus == CS_CONNECTING)
            HandleLoginReply(i_message);
        break;

    case SM_GET_USER_ADDRESS:
    {
        std::string l_user;
        unsigned int l_address = 0;
        int l_port = 0;
        i_message.Read(l_user);
        i_message.Read(l_address);
        i_message.Read(l_port);
        ItemPtr l_item = User(l_user);
        StoreAddress(l_item, l_address, l_port);
        l_item.GetItems("user_address_request").Remove();
        break;
    }

    case SM_INDIRECT_CONNECTION_REQUEST:
    {
        std::string l_user;
        std::string l_kind;
        unsigned int l_address = 0;
        int l_port = 0;
        unsigned int l_token = 0;
        unsigned char l_privileged = 0;
        i_message.Read(l_user);
        i_message.Read(l_kind);
        i_message.Read(l_address);
        i_message.Read(l_port);
        i_message.Read(l_token);
        i_message.Read(l_privileged);
        ItemPtr l_item = User(l_user);
        // Peer messaging acts on a request once it is complete, so the order of
        // these connections is the order in which it sees the request fill up.
        ItemPtr l_request = d.GetType("peer_connection_request")->NewItem();
        l_request.Connect(ValueItem("peer_connection_request_id", l_token));
        l_request.Connect(ValueItem("peer_connection_type", l_kind));
        l_request.Connect(l_item);
        StoreAddress(l_item, l_address, l_port);
        if (l_privileged != 0)
            l_item.NewItem("is_privileged");
        break;
    }

    case SM_ADD_USER:
        HandleAddUserReply(i_message);
        break;

    case SM_GET_USER_STATUS:
    {
        std::string l_user;
        int l_status = 0;
        unsigned char l_privileged = 0;
        i_message.Read(l_user);
        i_message.Read(l_status);
        i_message.Read(l_privileged);
        ItemPtr l_item = User(l_user);
        if (l_status > 0)
            l_item.NewItem("is_online");
        else
            l_item.Disconnect("is_online");
        // The server never takes privileges away here.
        if (l_privileged != 0)
            l_item.NewItem("is_privileged");
        break;
    }

    case SM_ROOM_CHAT:
    {
        std::string l_room;
        std::string l_user;
        std::string l_text;
        i_message.Read(l_room);
        i_message.Read(l_user);
        i_message.Read(l_text);
        emit RoomChat(l_room, l_user, l_text);
        break;
    }

    case SM_ENTER_ROOM:
        HandleEnterRoom(i_message);
        break;

    case SM_LEAVE_ROOM:
    {
        std::string l_room;
        i_message.Read(l_room);
        ItemPtr l_item = Room(l_room);
        if (!l_item.IsConnected("in_room"))
            break;
        l_item.Disconnect("in_room");
        l_item.Disconnect("user");
        break;
    }

    case SM_USER_ENTERED_ROOM:
    {
        std::string l_room;
        std::string l_user;
        int l_status = 0;
        UserStats l_stats;
        int l_unused = 0;
        std::string l_country;
        i_message.Read(l_room);
        i_message.Read(l_user);
        i_message.Read(l_status);
        i_message.Read(l_stats);
        i_message.Read(l_unused);
        i_message.Read(l_country);
        ItemPtr l_item = User(l_user);
        Room(l_room).Connect(l_item);
        l_item.Connect(ValueItem("average_download_speed", l_stats.m_averageDownloadSpeed));
        l_item.Connect(ValueItem("shared_files_count", l_stats.m_sharedFilesNumber));
        l_item.Connect(ValueItem("country_code", l_country));
        break;
    }

    case SM_USER_LEFT_ROOM:
    {
        std::string l_room;
        std::string l_user;
        i_message.Read(l_room);
        i_message.Read(l_user);
        Room(l_room).Disconnect(User(l_user));
        break;
    }

    case SM_PRIVATE_CHAT:
        HandlePrivateChat(i_message);
        break;

    case SM_GET_USER_STATS:
    {
        std::string l_user;
        UserStats l_stats;
        i_message.Read(l_user);
        i_message.Read(l_stats);
        emit ReceivedUserStats(l_user, l_stats);
        break;
    }

    case SM_ROOM_LIST:
        HandleRoomList(i_message);
        break;

    case SM_PRIVILEGED_USERS:
    {
        std::set<std::string> l_users;
        i_message.Read(l_users);
        for (const std::string& l_user : l_users)
            User(l_user).NewItem("is_privileged");
        break;
    }

    case SM_DNET_PARENT_MIN_SPEED:
    {
        int l_speed = 0;
        i_message.Read(l_speed);
        emit DNetParentMinSpeed(l_speed);
        break;
    }

    case SM_DNET_PARENT_SPEED_CONNECTION_RATIO:
    {
        int l_ratio = 0;
        i_message.Read(l_ratio);
        emit DNetParentSpeedConnectionRatio(l_ratio);
        break;
    }

    case SM_DNET_MESSAGE:
        // The rest of the body is the node's to read.
        emit DNetMessage(i_message);
        break;

    case SM_DNET_POSSIBLE_PARENTS:
        HandlePossibleParents(i_message);
        break;

    case SM_WISH_LIST_WAIT:
    {
        unsigned int l_seconds = 0;
        i_message.Read(l_seconds);
        emit WishListWait(l_seconds);
        break;
    }

    case SM_DNET_DELIVERY_REPORT:
    {
        int l_req = 0;
        i_message.Read(l_req);
        emit DNetDeliveryReport(l_req);
        break;
    }

    case SM_DNET_RESET:
        emit DNetReset();
        break;

    case SM_CANT_CONNECT_TO_PEER:
    {
        unsigned int l_token = 0;
        i_message.Read(l_token);
        emit IndirectPeerConnectionFailure(l_token);
        break;
    }

    default:
        break;
    }
}

void Server::HandleAddUserReply(MemStream& i_message)
{
    std::string l_user;
    unsigned char l_exists = 0;
    int l_status = 0;
    UserStats l_stats;
    std::string l_country;
    i_message.Read(l_user);
    i_message.Read(l_exists);
    if (l_exists != 0)
    {
        i_message.Read(l_status);
        i_message.Read(l_stats);
        // Only a user who is online has a country in this message.
        if (l_status > 0)
            i_message.Read(l_country);
    }

    emit AddUserResponse(l_user, l_exists != 0);
    if (l_exists == 0)
        return;
    ItemPtr l_item = User(l_user);
    if (l_status > 0)
    {
        l_item.NewItem("is_online");
        l_item.Connect(ValueItem("country_code", l_country));
    }
    else
        l_item.Disconnect("is_online");
}

void Server::HandleEnterRoom(MemStream& i_message)
{
    std::string l_roomName;
    std::list<std::string> l_users;
    std::list<int> l_statuses;
    // At most 131,072 records, and only those that arrived whole.
    std::list<UserStats> l_stats;
    std::list<int> l_unused;
    std::list<std::string> l_countries;
    i_message.Read(l_roomName);
    i_message.Read(l_users);
    i_message.Read(l_statuses);
    i_message.Read(l_stats);
    i_message.Read(l_unused);
    i_message.Read(l_countries);

    ItemPtr l_room = Room(l_roomName);

    // Owner and operators come only with some rooms; without them the room keeps the
    // ones it had.
    std::string l_ownerName;
    if (i_message.Read(l_ownerName))
    {
        std::set<std::string> l_operators;
        i_message.Read(l_operators);
        l_room.NewItem("room_owner").Connect(User(l_ownerName));
        // An operator item stands for one room's operator: replaced, it goes, so that
        // nothing names its user an operator of the room any more.
        l_room.GetItems("room_operator").Remove();
        Type* lp_operatorType = d.GetType("room_operator");
        for (const std::string& l_operatorName : l_operators)
        {
            ItemPtr l_operator = lp_operatorType->NewItem();
            l_room.Connect(l_operator);
            l_operator.Connect(User(l_operatorName));
        }
    }

    l_room.NewItem("in_room");
    l_room.Disconnect("user");
    for (const std::string& l_name : l_users)
        l_room.Connect(User(l_name));

    // The lists pair up by position; a list shorter than the names leaves the users
    // past its end as they were.
    std::list<UserStats>::const_iterator l_stat = l_stats.begin();
    std::list<std::string>::const_iterator l_country = l_countries.begin();
    for (const std::string& l_name : l_users)
    {
        if (l_stat == l_stats.end() && l_country == l_countries.end())
            break;
        ItemPtr l_user = User(l_name);
        if (l_stat != l_stats.end())
        {
            l_user.Connect(ValueItem("average_download_speed", l_stat->m_averageDownloadSpeed));
            l_user.Connect(ValueItem("shared_files_count", l_stat->m_sharedFilesNumber));
            ++l_stat;
        }
        if (l_country != l_countries.end())
        {
            l_user.Connect(ValueItem("country_code", *l_country));
            ++l_country;
        }
    }
}

void Server::HandleRoomList(MemStream& i_message)
{
    for (int l_pair = 0; l_pair < 3; ++l_pair)
    {
        std::list<std::string> l_rooms;
        std::list<int> l_counts;
        i_message.Read(l_rooms);
        i_message.Read(l_counts);
        // Rooms past the end of a shorter count list keep the count they had.
        std::list<int>::const_iterator l_count = l_counts.begin();
        for (const std::string& l_name : l_rooms)
        {
            if (l_count == l_counts.end())
                break;
            Room(l_name).Connect(ValueItem("user_count", *l_count));
            ++l_count;
        }
    }
    std::set<std::string> l_unusedRooms;
    std::list<int> l_unusedCounts;
    i_message.Read(l_unusedRooms);
    i_message.Read(l_unusedCounts);
}

void Server::HandlePrivateChat(MemStream& i_message)
{
    unsigned int l_id = 0;
    unsigned int l_time = 0;
    std::string l_user;
    std::string l_text;
    unsigned char l_spontaneous = 0;
    i_message.Read(l_id);
    i_message.Read(l_time);
    i_message.Read(l_user);
    i_message.Read(l_text);
    i_message.Read(l_spontaneous);

    // Built first, sent once every receiver has seen the message; it goes out only
    // while logged in.
    MemStream l_ack = Request(SM_PRIVATE_CHAT_ACK, l_id);
    // The time is read unsigned: a time past 2038 stays a time, not a negative one.
    emit PrivateChat(l_user, l_text, static_cast<time_t>(l_time), l_spontaneous != 0);
    SendMessage(l_ack, false);
}

void Server::HandlePossibleParents(MemStream& i_message)
{
    std::list<std::pair<std::string, TCPAddress>> l_parents;
    unsigned int l_count = 0;
    if (i_message.Read(l_count) && l_count <= InputStream::MAXIMUM_LENGTH)
    {
        for (unsigned int l_index = 0; l_index < l_count; ++l_index)
        {
            std::pair<std::string, TCPAddress> l_entry;
            l_entry.second = TCPAddress(0, 0);
            if (!i_message.Read(l_entry.first) || !i_message.Read(l_entry.second.first)
                || !i_message.Read(l_entry.second.second))
                break;
            l_parents.push_back(std::move(l_entry));
        }
    }
    emit DNetPossibleParents(l_parents);
}

// ---------------------------------------------------------------------------
// Item types

void Server::CreateData()
{
    Type* lp_user = d.NewType("user", true, false, true);
    Type* lp_isOnline = d.NewType("is_online", false, true, true);
    Type* lp_isTracked = d.NewType("is_tracked", false, true, true);
    Type* lp_isPrivileged = d.NewType("is_privileged", false, true, true);
    Type* lp_room = d.NewType("room", true, false, true);
    Type* lp_roomAutojoin = d.NewType("room_autojoin", false, true, true);
    Type* lp_userCount = d.NewType("user_count", false, false, true);
    Type* lp_inRoom = d.NewType("in_room", false, true, true);
    Type* lp_roomOwner = d.NewType("room_owner", false, true, true);
    Type* lp_roomOperator = d.NewType("room_operator", false, true, true);
    Type* lp_averageDownloadSpeed = d.NewType("average_download_speed", false, false, true);
    Type* lp_sharedFilesCount = d.NewType("shared_files_count", false, false, true);
    Type* lp_countryCode = d.NewType("country_code", false, false, true);
    Type* lp_inUserList = d.NewType("in_user_list", false, true, true);
    Type* lp_userListGroup = d.NewType("user_list_group", true, false, true);
    Type* lp_groupDownloadPriority = d.NewType("group_download_priority", false, false, true);
    Type* lp_userAddressRequest = d.NewType("user_address_request", false, true, true);

    // RelateToType(other, how many of this type one other holds, how many others one
    // of this type holds, owner).
    lp_user->RelateToType(lp_isOnline, Many, One, false);
    lp_user->RelateToType(lp_isTracked, Many, One, false);
    lp_user->RelateToType(lp_isPrivileged, Many, One, false);
    lp_user->RelateToType(lp_averageDownloadSpeed, Many, One, false);
    lp_user->RelateToType(lp_sharedFilesCount, Many, One, false);
    lp_user->RelateToType(lp_countryCode, Many, One, false);
    lp_user->RelateToType(lp_inUserList, One, One, false);
    lp_inUserList->RelateToType(lp_userListGroup, Many, Many, false);
    lp_userListGroup->RelateToType(lp_groupDownloadPriority, Many, One, false);
    lp_room->RelateToType(lp_user, Many, Many, false);
    lp_room->RelateToType(lp_userCount, Many, One, false);
    lp_room->RelateToType(lp_inRoom, Many, One, false);
    lp_room->RelateToType(lp_roomAutojoin, Many, One, false);
    lp_room->RelateToType(lp_roomOwner, One, One, false);
    lp_room->RelateToType(lp_roomOperator, One, Many, false);
    lp_roomOwner->RelateToType(lp_user, Many, One, false);
    lp_roomOperator->RelateToType(lp_user, Many, One, false);
    lp_userAddressRequest->RelateToType(lp_user, One, Many, false);

    // The user list, its groups and the auto-join rooms survive a restart; what the
    // server tells about users and rooms lives for one run.
    dataSaver->AddSavedType("room_autojoin");
    dataSaver->AddSavedType("in_user_list");
    dataSaver->AddSavedType("user_list_group");
    dataSaver->AddSavedByConnectionType("room", "room_autojoin");
    dataSaver->AddSavedByConnectionType("user", "in_user_list");
}
