#pragma once

#include "data/DataSaver.h"
#include "data/MemStream.h"
#include "data/UserStats.h"

#include <QAbstractSocket>
#include <QObject>
#include <QTcpSocket>

#include <ctime>
#include <functional>
#include <list>
#include <string>
#include <utility>

enum ConnectionStatus
{
    CS_DISCONNECTED = 0, // no connection and no attempt under way
    CS_CONNECTING = 1,   // opening the connection, or waiting for the login reply
    CS_CONNECTED = 2     // the server accepted the login
};

// An IPv4 address as a number and a port, as the server sends them.
typedef std::pair<unsigned int, int> TCPAddress;

// The one connection to the central server: connects, logs in with the stored user
// name and password, frames what goes out, reassembles what comes in and hands each
// message to the decoder, and opens the link again every 30 seconds after it was
// lost. Reached through gp_server; everything runs on the GUI thread, and every
// signal is delivered directly, inside the operation that emits it.
class Server : public QObject, public DataLoadedEventHandler
{
    Q_OBJECT

public:
    // Bodies announced longer than this are read off the socket and thrown away as
    // they arrive, never buffered: the length comes from the other side.
    static constexpr quint32 MAXIMUM_BODY_LENGTH = 16 * 1024 * 1024;

    // Needs timerManager and dataSaver. Does not connect.
    Server();
    // Drops the connection without sending anything or emitting a signal.
    ~Server() override;

    bool IsConnected() const { return m_connectionStatus == CS_CONNECTED; }
    ConnectionStatus GetConnectionStatus() const { return m_connectionStatus; }

    // Starts an attempt when disconnected and a user name is stored.
    void Connect();
    // Ends a logged-in connection; no reconnection follows.
    void Disconnect();
    // Declares the item types of the server connection; once per process.
    void CreateData();
    // Frames and writes one message. Only the login may go out while connecting;
    // anything sent when the state does not allow it is dropped, never queued.
    void SendMessage(MemStream& i_message, bool i_loginMessage);
    void DataLoaded() override;

    // Requests. Each builds one message and sends it while logged in; otherwise it is
    // dropped. Names and texts go out as the bytes given.
    void SetWaitPort(int i_port);
    // Asks for a user's address once: while a request is pending nothing is sent.
    // The request is recorded even when the message is dropped, so every login
    // asks again until the reply comes.
    void GetUserAddress(const std::string& i_user);
    void AddUser(const std::string& i_user);
    void UntrackUser(const std::string& i_user);
    void GetUserStatus(const std::string& i_user);
    // Watches a user's status from now on, across reconnections; a second call for
    // the same user sends nothing.
    void TrackUser(const std::string& i_user);
    void SendRoomChat(const std::string& i_room, const std::string& i_chat);
    void EnterRoom(const std::string& i_room);
    // Only for a room the client is in; the server's reply changes the items.
    void LeaveRoom(const std::string& i_room);
    // Asks the server to have a user connect to us; returns the token that the
    // user's answer or the server's failure report carries back.
    uint SendIndirectConnectionRequest(const std::string& i_user, const std::string& i_connectionType);
    void SendPrivateChat(const std::string& i_user, const std::string& i_chat);
    // Sends a search (a wish-list search with i_wishList), records it as a
    // `search_request` and emits SearchRequested, logged in or not; returns its token.
    uint FileSearch(const std::string& i_search, bool i_wishList);
    void SendFilesFolders(int i_folderCount, int i_fileCount);
    void GetUserStats(const std::string& i_user);
    void GetRoomList();
    // The byte on the wire is inverted: 1 means "no parent".
    void SendDNetHasParent(bool i_hasParent);
    void SendDNetCanParent(bool i_canParent);
    void SendUploadSpeed(int i_speed);
    void SendDNetLevel(int i_level);
    void SendDNetGroupLeader(const std::string& i_leader);
    void SendChildDepth(bool i_childDepth);
    void SendCantConnectToPeer(uint i_req, const std::string& i_user);

    // Sees every complete message, before it is decoded: its code and the bytes after
    // the code. For diagnostics and tests; the tap must not call back into Server.
    using MessageTap = std::function<void(int i_messageCode, const char* ip_body, long i_length)>;
    void SetMessageTap(MessageTap i_tap) { m_messageTap = std::move(i_tap); }

    // The capacity of the receive buffer, which grows to the longest body buffered.
    long GetReadBufferSize() const { return m_readBuffer.GetBufferSize(); }

signals:
    void Connecting();
    void ConnectionFailed(std::string i_reason);
    void Connected();
    void Disconnected();
    void SearchRequested(uint i_req, std::string i_search, bool i_wishListSearch);
    void RoomChat(std::string i_room, std::string i_user, std::string i_chat);
    void PrivateChat(std::string i_user, std::string i_chat, time_t i_time, bool i_spontaneous);
    void IndirectPeerConnectionFailure(uint i_req);
    void DNetParentMinSpeed(int i_speed);
    void DNetParentSpeedConnectionRatio(int i_ratio);
    void DNetPossibleParents(std::list<std::pair<std::string, TCPAddress>>& i_parentList);
    void DNetMessage(MemStream& i_message);
    void DNetDeliveryReport(int i_req);
    void DNetReset();
    void ReceivedUserStats(std::string i_user, UserStats i_stats);
    void WishListWait(uint i_waitPeriod);
    void AddUserResponse(std::string i_user, bool i_added);

public slots:
    void OnConnected();
    void OnSocketError(QAbstractSocket::SocketError i_error);
    void OnSocketReadyToRead();
    void OnSocketClosed();
    void AttemptReconnect();
    void RenewPortMapping();

private:
    void OnDisconnected();
    // Called once per complete message, with the stream positioned after the code:
    // the login reply here, every other code by its decoder (ServerMessages.h).
    void HandleMessage(int i_messageCode, MemStream& i_message);
    void HandleLoginReply(MemStream& i_message);
    // What every accepted login sets up again.
    void OnConnectedToServer();
    // Forgets any partial frame: a new connection starts with a fresh reader.
    void ResetReader();
    void EndFrame();

    ConnectionStatus m_connectionStatus;
    QTcpSocket m_socket;
    bool m_messageLengthRead;
    // Unsigned: every 32-bit length is a length, the huge ones are just over the cap.
    quint32 m_messageLength;
    // Bytes of an over-long body still to be thrown away.
    quint32 m_discardRemaining;
    bool m_discardingBody;
    quint32 m_searchReqCounter;
    MemStream m_readBuffer;
    quint32 m_connectRequestCounter;
    bool m_firstConnection;
    bool m_intentionalDisconnection;
    bool m_abruptDisconnection;
    // Counts connection attempts, so that the reader notices when a message handler
    // has ended or replaced the connection it is reading from.
    quint64 m_connectionGeneration;
    MessageTap m_messageTap;
};

extern Server* gp_server;
