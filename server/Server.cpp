#include "server/Server.h"

#include "data/Data.h"
#include "data/Log.h"
#include "data/TimerManager.h"
#include "md5/MD5.h"
#include "platform/ServerAddress.h"
#include "server/PortForwarder.h"
#include "server/ServerMessages.h"
#include "server/ServerProtocol.h"
#include "server/Settings.h"

#include <algorithm>
#include <list>
#include <set>

Server* gp_server = nullptr;

using namespace ServerProtocol;

namespace
{
    const char* const kLogArea = "server";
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

// The login reply belongs to the connection itself, and only while it connects; every
// other code goes to its decoder, and a code without one is ignored.
void Server::HandleMessage(int i_messageCode, MemStream& i_message)
{
    if (m_connectionStatus == CS_DISCONNECTED)
        return;
    const quint32 l_code = static_cast<quint32>(i_messageCode);
    if (l_code == SM_LOGIN)
    {
        if (m_connectionStatus == CS_CONNECTING)
            HandleLoginReply(i_message);
        return;
    }
    if (ServerMessageDecoder lp_decoder = FindServerMessageDecoder(l_code))
        lp_decoder(*this, i_message);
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
