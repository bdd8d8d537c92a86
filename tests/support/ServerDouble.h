#pragma once

// A stand-in for the central server that tests run in-process on 127.0.0.1. The
// client under test connects to it over a real loopback socket (point the client
// at it with ExportAddress()), and "other users" join through ScriptedUser.
//
// Typical use:
//   ServerDouble l_server;                     // listens at once on an OS-chosen port
//   l_server.ExportAddress();                  // QUILLFEN_SERVER=127.0.0.1:<port>
//   ... start the client's connection ...
//   QVERIFY(l_server.WaitForLogin());
//   QVERIFY(l_server.LastLogin()->valid);
//   auto l_frame = l_server.WaitForFrame(ServerCode::EnterRoom);
//   QVERIFY(l_frame);
//   QCOMPARE(l_frame->Reader().String(), QByteArray("lobby"));
//   l_server.Send(l_frame->session, ServerCode::WishListWait, WireWriter().UInt32(720).Bytes());
//
// Everything runs on the thread that owns the object; the Wait... helpers spin the
// event loop (like QTRY_VERIFY) until their condition holds or the time runs out.

#include "support/Patience.h"
#include "support/Wire.h"

#include <QByteArray>
#include <QFlags>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>

#include <deque>
#include <functional>
#include <map>
#include <optional>

class QTcpServer;
class QTcpSocket;

// Message codes of the central-server protocol (the same number names a request
// and the server's message about the same thing).
namespace ServerCode
{
    enum : quint32
    {
        Login = 1,
        SetWaitPort = 2,
        GetUserAddress = 3,
        AddUser = 5,
        UntrackUser = 6,
        GetUserStatus = 7,
        RoomChat = 13,
        EnterRoom = 14,
        LeaveRoom = 15,
        UserEnteredRoom = 16,
        UserLeftRoom = 17,
        IndirectConnectionRequest = 18,
        PrivateChat = 22,
        PrivateChatAck = 23,
        FileSearch = 26,
        FilesFolders = 35,
        GetUserStats = 36,
        RoomList = 64,
        PrivilegedUsers = 69,
        DNetHasParent = 71,
        DNetParentMinSpeed = 83,
        DNetParentSpeedConnectionRatio = 84,
        DNetMessage = 93,
        DNetCanParent = 100,
        DNetPossibleParents = 102,
        WishListSearch = 103,
        WishListWait = 104,
        UploadSpeed = 121,
        DNetLevel = 126,
        DNetGroupLeader = 127,
        DNetDeliveryReport = 128,
        DNetChildDepth = 129,
        DNetReset = 130,
        CantConnectToPeer = 1001,
    };
}

// A login (code 1) as the double received and checked it.
struct LoginRecord
{
    int session = 0;
    QByteArray body; // the whole frame body, code included
    QByteArray user;
    QByteArray password;
    QByteArray digest;
    quint32 version = 0;      // the client sends 157
    quint32 minorVersion = 0; // the client sends 100
    bool complete = false;    // every field present and nothing after the last one
    bool digestMatches = false;
    // complete, the two numbers right, and the digest the lower-case hex MD5 of the
    // user bytes followed by the password bytes.
    bool valid = false;
};

class ServerDouble : public QObject
{
    Q_OBJECT
public:
    enum class LoginMode
    {
        Accept, // valid logins are accepted (invalid ones refused, see SetRefuseInvalidLogins)
        Refuse, // every login is refused with the refuse reason
        Silent, // no reply at all; the test may answer later with SendLoginAccepted/Refused
    };

    // Server-side behaviours besides the login; each is off until switched on, so a
    // test sees only the replies it asked for. All of them need the sending session
    // to be logged in, and all act only on sessions that are logged in.
    enum Behaviour
    {
        // 14 enter room: reply 14 (members, statuses, zeroed statistics, empty
        // countries, no owner) to the entrant, 16 to the other members.
        // 15 leave room: reply 15 to the leaver, 17 to the others (also when a
        // member's session closes). 13 room chat from a member: 13 (room, sender,
        // text) to every member, the sender included.
        RoomRelay = 0x01,
        // 22 private chat: delivered as 22 (id, time, sender, text, 1) to the
        // named user's session, ids counting from 1; dropped when the user is not
        // logged in.
        PrivateChatRelay = 0x02,
        // 3 get user address: reply 3 (user, address, port) from SetUserAddress, else
        // from the user's session (its peer address and the port of its last code 2),
        // else 0 and 0.
        AddressLookup = 0x04,
        // 5 add user: reply 5 (user, exists, status, zeroed statistics, empty
        // country when online); 7 get user status: reply 7 (user, status, 0).
        // Status is StatusOnline while the user is logged in, else 0; a user is
        // known (exists) once it has logged in or has a SetUserAddress entry.
        // Besides, as a server does, a login or a closed session pushes 7 (user,
        // status, 0) to every session that asked about that user with 5.
        UserStatusReplies = 0x08,
        // 18 indirect connection request (token, user, kind): delivered to the named
        // user as 18 (requester, kind, requester's address, its code-2 port, token,
        // 0); when that user is not logged in the requester gets 1001 (token).
        // 1001 (token, user) from the asked side: delivered as 1001 (token) to that user.
        ConnectionRequestRelay = 0x10,
        // 64 room list: reply 64 whose first pair of lists names every room that has
        // members or was named with AddListedRoom, by name, each with its number of
        // members; the other two pairs, the set and the last list are empty.
        RoomListReplies = 0x100,
        // 26 file search and 103 wish-list search (token, query): sent on to every
        // other logged-in session as 93 holding a distributed search (byte 3, uint32
        // 49, the searcher's user name, token, query).
        SearchRelay = 0x200,
        // 36 user statistics (user): reply 36 (user, zeroed statistics), known user
        // or not.
        UserStatsReplies = 0x400,
        // Every behaviour, those added later included.
        AllBehaviours = 0xFFFF,
    };
    Q_DECLARE_FLAGS(Behaviours, Behaviour)

    // Replaces the built-in reply to one code (login, behaviours). Recording still
    // happens first; a login is still checked and recorded, only the reply is left
    // to the handler.
    using FrameHandler = std::function<void(const WireFrame& i_frame)>;

    static constexpr qint32 StatusOnline = 2;

    struct SessionInfo
    {
        int id = 0;
        bool open = false;
        bool loggedIn = false;  // an accepted login reply was sent on this session
        QByteArray user;        // from the last complete login, accepted or not
        quint32 address = 0;    // the peer's IPv4 address as a number
        quint32 waitPort = 0;   // from the last code 2
        QList<QByteArray> rooms;
    };

    explicit ServerDouble(QObject* ip_parent = nullptr);
    ~ServerDouble() override;

    // --- Listening (127.0.0.1 only) -------------------------------------------
    bool IsListening() const;
    quint16 Port() const { return m_port; }
    // "127.0.0.1:<port>", the form QUILLFEN_SERVER takes.
    QString Address() const;
    // Sets QUILLFEN_SERVER to Address() for the client in this process.
    void ExportAddress() const;
    // Stops accepting connections (attempts are refused); open sessions stay unless
    // i_kickSessions.
    void StopListening(bool i_kickSessions = false);
    // Listens again on the same port.
    bool ResumeListening();
    // Listens on i_port instead (0: a port the system chooses); open sessions stay.
    bool ListenOn(quint16 i_port);

    // --- Login -------------------------------------------------------------------
    void SetLoginMode(LoginMode i_mode) { m_loginMode = i_mode; }
    LoginMode GetLoginMode() const { return m_loginMode; }
    void SetRefuseReason(const QByteArray& i_reason) { m_refuseReason = i_reason; }
    // In Accept mode an invalid login is refused with "INVALIDLOGIN" unless this is
    // switched off (default on), so a client that builds a bad login fails visibly.
    void SetRefuseInvalidLogins(bool i_refuse) { m_refuseInvalidLogins = i_refuse; }
    // Fields of the accepted reply: uint8 1, string greeting, uint32 address, string extra.
    // The address defaults to the client's own address as the double sees it.
    void SetLoginGreeting(const QByteArray& i_greeting) { m_greeting = i_greeting; }
    void SetLoginAddress(quint32 i_address) { m_loginAddress = i_address; }
    void SetLoginExtra(const QByteArray& i_extra) { m_loginExtra = i_extra; }

    // Replies to a login by hand (for Silent mode or a code-1 handler). Accepting
    // marks the session logged in under the user of its last complete login.
    bool SendLoginAccepted(int i_session);
    bool SendLoginRefused(int i_session, const QByteArray& i_reason);

    const QList<LoginRecord>& Logins() const { return m_logins; }
    std::optional<LoginRecord> LastLogin() const;
    // Waits until at least i_count logins have arrived in total.
    bool WaitForLogin(int i_count = 1, int i_timeoutMs = kPatientWaitMs);

    // The digest and the body (code included) of a correct login.
    static QByteArray LoginDigest(const QByteArray& i_user, const QByteArray& i_password);
    static QByteArray LoginBody(const QByteArray& i_user, const QByteArray& i_password);

    // --- Received frames ------------------------------------------------------
    // Every frame of every session, in arrival order.
    const QList<WireFrame>& Frames() const { return m_frames; }
    // Frames of one code; i_session 0 means any session.
    QList<WireFrame> FramesWithCode(quint32 i_code, int i_session = 0) const;
    // Waits until at least i_count frames of that code have arrived in total.
    bool WaitForFrameCount(quint32 i_code, int i_count, int i_timeoutMs = kPatientWaitMs);
    // Returns the next frame of that code not yet returned by an earlier call for the
    // same code (waiting for it if need be), so successive calls walk through the
    // frames of a code in order. Empty on timeout.
    std::optional<WireFrame> WaitForFrame(quint32 i_code, int i_timeoutMs = kPatientWaitMs);
    // Forgets the recorded frames and logins and rewinds every WaitForFrame cursor.
    void ClearFrames();

    // --- Scripted replies -------------------------------------------------------
    void SetHandler(quint32 i_code, FrameHandler i_handler);
    void ClearHandler(quint32 i_code);
    // What ConnectionRequestRelay does with a frame of code 18 or 1001, for a
    // handler of those codes that passes some of them on.
    void RelayConnectionRequest(const WireFrame& i_frame) { HandleConnectionRequest(i_frame.session, i_frame); }
    void SetBehaviours(Behaviours i_behaviours) { m_behaviours = i_behaviours; }
    void SetBehaviour(Behaviour i_behaviour, bool i_on = true) { m_behaviours.setFlag(i_behaviour, i_on); }
    Behaviours GetBehaviours() const { return m_behaviours; }
    // Address and port that AddressLookup reports for a user (also makes it known).
    void SetUserAddress(const QByteArray& i_user, quint32 i_address, quint32 i_port);
    // A room that RoomListReplies lists even while nobody is in it.
    void AddListedRoom(const QByteArray& i_room);
    // The rooms RoomListReplies lists, by name, with their numbers of members.
    QList<QPair<QByteArray, int>> ListedRooms() const;

    // --- Sending ----------------------------------------------------------------
    // All sends keep their order per session: bytes queued behind a delayed piece
    // wait for it. They return false for a session that is not open.
    bool Send(int i_session, quint32 i_code, const QByteArray& i_payload = {});
    bool SendRaw(int i_session, const QByteArray& i_bytes);
    // Writes i_bytes in pieces of the given sizes (the rest, if any, as a last piece),
    // each flushed on its own, with i_delayMs between pieces, so that the client
    // receives them in separate reads.
    bool SendInPieces(int i_session, const QByteArray& i_bytes, const QList<int>& i_sizes,
                      int i_delayMs = 20);
    bool SendChunked(int i_session, const QByteArray& i_bytes, int i_chunkSize, int i_delayMs = 20);
    // Sends to the logged-in session of a user; returns that session, 0 when none.
    int SendToUser(const QByteArray& i_user, quint32 i_code, const QByteArray& i_payload = {});
    // Sends to every logged-in session.
    void Broadcast(quint32 i_code, const QByteArray& i_payload = {});
    // True while delayed pieces are still waiting to go out.
    bool IsSending(int i_session) const;
    bool WaitUntilSent(int i_session, int i_timeoutMs = kPatientWaitMs);

    // --- Sessions -------------------------------------------------------------
    // Sessions are numbered from 1 in the order they were accepted; their records
    // stay after they close.
    QList<int> OpenSessions() const;
    int SessionCount() const { return static_cast<int>(m_sessions.size()); }
    int LastSession() const { return m_nextSession - 1; }
    bool IsOpen(int i_session) const;
    std::optional<SessionInfo> Session(int i_session) const;
    // The open, logged-in session of a user (the newest if several), 0 when none.
    int SessionOfUser(const QByteArray& i_user) const;
    // Waits until at least i_count sessions have been accepted in total.
    bool WaitForSessions(int i_count = 1, int i_timeoutMs = kPatientWaitMs);
    // Waits until the user has an open, logged-in session; returns it, 0 on timeout.
    int WaitForUser(const QByteArray& i_user, int i_timeoutMs = kPatientWaitMs);
    bool WaitForSessionClosed(int i_session, int i_timeoutMs = kPatientWaitMs);
    // Sends the session a private message with id i_id and waits for the client's
    // acknowledgement. The client handles the server's messages in order and
    // acknowledges a private message as soon as it has handled it: once the
    // acknowledgement is in, every message sent before has been handled and whatever
    // the client sent because of them has arrived here. i_id must be new.
    bool Sync(int i_session, quint32 i_id, int i_timeoutMs = kPatientWaitMs);
    // Closes a session from the server side after the bytes already written; Abort
    // resets it at once. Pieces still waiting to be sent are dropped.
    void Kick(int i_session);
    void Abort(int i_session);
    void KickAll();

signals:
    void SessionOpened(int i_session);
    void SessionClosed(int i_session);
    void LoginReceived(int i_session, bool i_valid);
    // After the accepted login reply went out (also one sent by hand).
    void LoggedIn(int i_session, QByteArray i_user);
    // RoomRelay: after a session that was not in the room got the room's code-14 reply.
    void RoomEntered(int i_session, QByteArray i_room, QByteArray i_user);
    // After the frame was recorded and answered.
    void FrameReceived(int i_session, quint32 i_code, QByteArray i_body);

private:
    struct Piece
    {
        QByteArray bytes;
        int delayMs = 0;
        bool waited = false;
    };

    struct SessionState
    {
        SessionInfo info;
        QTcpSocket* mp_socket = nullptr;
        FrameAssembler assembler;
        std::deque<Piece> outgoing;
        bool timerPending = false;
    };

    void OnNewConnection();
    void OnReadyRead(int i_session);
    void OnDisconnected(int i_session);
    void HandleFrame(int i_session, const WireFrame& i_frame);
    void HandleLogin(int i_session, const WireFrame& i_frame);
    void HandleRoomFrame(int i_session, const WireFrame& i_frame);
    void HandlePrivateChat(int i_session, const WireFrame& i_frame);
    void HandleAddressLookup(int i_session, const WireFrame& i_frame);
    void HandleUserStatus(int i_session, const WireFrame& i_frame);
    // Tells the sessions that watch i_user (code 5) its present status.
    void PushUserStatus(const QByteArray& i_user);
    void HandleConnectionRequest(int i_session, const WireFrame& i_frame);
    void HandleRoomList(int i_session);
    void HandleSearch(int i_session, const WireFrame& i_frame);
    void HandleUserStats(int i_session, const WireFrame& i_frame);
    void LeaveRoom(int i_session, const QByteArray& i_room, bool i_tellLeaver);
    bool Enqueue(int i_session, std::deque<Piece> i_pieces);
    void Pump(int i_session);
    SessionState* Find(int i_session);
    const SessionState* Find(int i_session) const;
    bool IsKnownUser(const QByteArray& i_user) const;

    QTcpServer* mp_listener = nullptr;
    quint16 m_port = 0;
    std::map<int, SessionState> m_sessions;
    int m_nextSession = 1;

    LoginMode m_loginMode = LoginMode::Accept;
    bool m_refuseInvalidLogins = true;
    QByteArray m_refuseReason = "INVALIDPASS";
    QByteArray m_greeting = "Welcome to the test server.";
    std::optional<quint32> m_loginAddress;
    QByteArray m_loginExtra;

    QList<LoginRecord> m_logins;
    QList<WireFrame> m_frames;
    std::map<quint32, int> m_cursors; // per code: frames of that code already returned
    std::map<quint32, FrameHandler> m_handlers;
    Behaviours m_behaviours;

    std::map<QByteArray, QList<int>> m_rooms; // room -> member sessions in entry order
    struct UserAddress
    {
        quint32 address = 0;
        quint32 port = 0;
    };
    std::map<QByteArray, UserAddress> m_addresses;
    QList<QByteArray> m_everLoggedIn;
    std::map<QByteArray, QList<int>> m_watchers; // user -> sessions that sent 5 about it
    QList<QByteArray> m_listedRooms;
    quint32 m_nextPrivateChatId = 1;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(ServerDouble::Behaviours)
