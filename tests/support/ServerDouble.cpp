#include "ServerDouble.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <algorithm>

namespace
{
    // Zeroed statistics record: int32 average speed, int64 download count, int32 file
    // count, int32 folder count.
    void WriteZeroStats(WireWriter& io_writer)
    {
        io_writer.Int32(0).Int64(0).Int32(0).Int32(0);
    }
}

ServerDouble::ServerDouble(QObject* ip_parent)
    : QObject(ip_parent)
    , mp_listener(new QTcpServer(this))
{
    connect(mp_listener, &QTcpServer::newConnection, this, &ServerDouble::OnNewConnection);
    // Port 0 lets the system choose a free port; m_port keeps it for Address, ResumeListening and
    // the tests.
    if (mp_listener->listen(QHostAddress::LocalHost, 0))
        m_port = mp_listener->serverPort();
    else
        qWarning("ServerDouble: cannot listen on 127.0.0.1: %s",
                 qPrintable(mp_listener->errorString()));
}

ServerDouble::~ServerDouble()
{
    // Sockets must not call back into a half-destroyed double.
    for (auto& [l_id, l_session] : m_sessions)
    {
        if (l_session.mp_socket)
        {
            l_session.mp_socket->disconnect(this);
            // abort() drops unsent bytes and closes at once, without waiting for the peer.
            l_session.mp_socket->abort();
            delete l_session.mp_socket;
            l_session.mp_socket = nullptr;
        }
    }
}

// --- Listening ------------------------------------------------------------------

bool ServerDouble::IsListening() const
{
    return mp_listener->isListening();
}

QString ServerDouble::Address() const
{
    return QStringLiteral("127.0.0.1:%1").arg(m_port);
}

void ServerDouble::ExportAddress() const
{
    qputenv("QUILLFEN_SERVER", Address().toLatin1());
}

void ServerDouble::StopListening(bool i_kickSessions)
{
    // Only stops new connections; sessions already open stay open unless asked to kick them.
    mp_listener->close();
    if (i_kickSessions)
        KickAll();
}

bool ServerDouble::ResumeListening()
{
    if (mp_listener->isListening())
        return true;
    // Reuses the earlier port so that a client reconnecting to the same address reaches the double
    // again.
    if (!mp_listener->listen(QHostAddress::LocalHost, m_port))
    {
        qWarning("ServerDouble: cannot listen again on port %u: %s", unsigned(m_port),
                 qPrintable(mp_listener->errorString()));
        return false;
    }
    return true;
}

bool ServerDouble::ListenOn(quint16 i_port)
{
    mp_listener->close();
    if (!mp_listener->listen(QHostAddress::LocalHost, i_port))
    {
        qWarning("ServerDouble: cannot listen on port %u: %s", unsigned(i_port),
                 qPrintable(mp_listener->errorString()));
        return false;
    }
    // Read back from the listener so that a request for port 0 records the port actually chosen.
    m_port = mp_listener->serverPort();
    return true;
}

// --- Sessions -------------------------------------------------------------------

void ServerDouble::OnNewConnection()
{
    // Drains every pending connection, because one newConnection signal may stand for several.
    while (QTcpSocket* lp_socket = mp_listener->nextPendingConnection())
    {
        int l_id = m_nextSession++;
        // Parenting the socket to the double ties its lifetime to the double's unless
        // OnDisconnected deletes it first.
        lp_socket->setParent(this);
        // Pieces must leave as separate segments for reassembly tests.
        lp_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        SessionState& l_session = m_sessions[l_id];
        l_session.info.id = l_id;
        l_session.info.open = true;
        l_session.info.address = lp_socket->peerAddress().toIPv4Address();
        l_session.mp_socket = lp_socket;
        // The lambdas capture the session id, not a pointer, and look the session up again on each
        // call.
        connect(lp_socket, &QTcpSocket::readyRead, this, [this, l_id] { OnReadyRead(l_id); });
        connect(lp_socket, &QTcpSocket::disconnected, this, [this, l_id] { OnDisconnected(l_id); });
        // A slot on SessionOpened may already close the session, hence the open check before
        // reading.
        emit SessionOpened(l_id);
        // Bytes may have arrived with the connection itself.
        if (IsOpen(l_id) && lp_socket->bytesAvailable() > 0)
            OnReadyRead(l_id);
    }
}

ServerDouble::SessionState* ServerDouble::Find(int i_session)
{
    auto l_it = m_sessions.find(i_session);
    return l_it == m_sessions.end() ? nullptr : &l_it->second;
}

const ServerDouble::SessionState* ServerDouble::Find(int i_session) const
{
    auto l_it = m_sessions.find(i_session);
    return l_it == m_sessions.end() ? nullptr : &l_it->second;
}

bool ServerDouble::IsOpen(int i_session) const
{
    const SessionState* lp_session = Find(i_session);
    return lp_session && lp_session->info.open;
}

QList<int> ServerDouble::OpenSessions() const
{
    QList<int> l_ids;
    for (const auto& [l_id, l_session] : m_sessions)
        if (l_session.info.open)
            l_ids.append(l_id);
    return l_ids;
}

std::optional<ServerDouble::SessionInfo> ServerDouble::Session(int i_session) const
{
    const SessionState* lp_session = Find(i_session);
    if (!lp_session)
        return std::nullopt;
    SessionInfo l_info = lp_session->info;
    // Rooms are worked out afresh from m_rooms, so the copy always reflects current membership.
    l_info.rooms.clear();
    for (const auto& [l_room, l_members] : m_rooms)
        if (l_members.contains(i_session))
            l_info.rooms.append(l_room);
    return l_info;
}

int ServerDouble::SessionOfUser(const QByteArray& i_user) const
{
    // Walks ids from highest to lowest, so when one user has several logged-in sessions the newest
    // one is returned; 0 means no open, logged-in session has that user.
    for (auto l_it = m_sessions.rbegin(); l_it != m_sessions.rend(); ++l_it)
    {
        const SessionInfo& l_info = l_it->second.info;
        if (l_info.open && l_info.loggedIn && l_info.user == i_user)
            return l_it->first;
    }
    return 0;
}

bool ServerDouble::WaitForSessions(int i_count, int i_timeoutMs)
{
    return QTest::qWaitFor([&] { return SessionCount() >= i_count; }, i_timeoutMs);
}

int ServerDouble::WaitForUser(const QByteArray& i_user, int i_timeoutMs)
{
    (void)QTest::qWaitFor([&] { return SessionOfUser(i_user) != 0; }, i_timeoutMs);
    // Returns the session id, or 0 when the user has not logged in before the time ran out.
    return SessionOfUser(i_user);
}

bool ServerDouble::WaitForSessionClosed(int i_session, int i_timeoutMs)
{
    // An id that was never a session keeps Find false, so the wait runs to its timeout and returns
    // false.
    return QTest::qWaitFor([&] { return Find(i_session) && !IsOpen(i_session); }, i_timeoutMs);
}

bool ServerDouble::Sync(int i_session, quint32 i_id, int i_timeoutMs)
{
    // Sends a private chat with the caller's id and waits until an acknowledgement carrying that
    // id arrives on any session. Because one connection delivers bytes in order, frames sent to
    // the session before the sync have reached it by then.
    Send(i_session, ServerCode::PrivateChat, WireWriter().UInt32(i_id).UInt32(0).String("sync").String("sync").UInt8(0).Bytes());
    return QTest::qWaitFor(
        [&] {
            for (const WireFrame& l_frame : FramesWithCode(ServerCode::PrivateChatAck))
                if (l_frame.Reader().UInt32() == i_id)
                    return true;
            return false;
        },
        i_timeoutMs);
}

void ServerDouble::Kick(int i_session)
{
    SessionState* lp_session = Find(i_session);
    if (!lp_session || !lp_session->info.open)
        return;
    // Queued pieces are thrown away so that nothing scripted goes out after the kick.
    lp_session->outgoing.clear();
    // May report the close synchronously; OnDisconnected then runs inside this call.
    lp_session->mp_socket->disconnectFromHost();
}

void ServerDouble::Abort(int i_session)
{
    SessionState* lp_session = Find(i_session);
    if (!lp_session || !lp_session->info.open)
        return;
    lp_session->outgoing.clear();
    QTcpSocket* lp_socket = lp_session->mp_socket;
    // Unlike Kick, drops whatever the socket still buffers instead of letting it drain.
    lp_socket->abort();
    // abort() does not always report the close; make sure the session ends.
    if (IsOpen(i_session))
        OnDisconnected(i_session);
}

void ServerDouble::KickAll()
{
    // Iterates over a copy, since each kick may close a session and change which ones are open.
    for (int l_id : OpenSessions())
        Kick(l_id);
}

void ServerDouble::OnDisconnected(int i_session)
{
    SessionState* lp_session = Find(i_session);
    // The open check makes repeated calls harmless; Abort and the socket's disconnected signal may
    // both reach here.
    if (!lp_session || !lp_session->info.open)
        return;
    lp_session->info.open = false;
    lp_session->outgoing.clear();
    lp_session->mp_socket->disconnect(this);
    // deleteLater, because this can run inside the socket's own signal. The session record stays
    // in m_sessions so that Session and WaitForSessionClosed still find it.
    lp_session->mp_socket->deleteLater();
    lp_session->mp_socket = nullptr;

    // Room names are gathered first, because LeaveRoom may erase entries from m_rooms while they
    // are being visited.
    QList<QByteArray> l_rooms;
    for (const auto& [l_room, l_members] : m_rooms)
        if (l_members.contains(i_session))
            l_rooms.append(l_room);
    for (const QByteArray& l_room : l_rooms)
        LeaveRoom(i_session, l_room, false);
    if (lp_session->info.loggedIn)
        PushUserStatus(lp_session->info.user);

    emit SessionClosed(i_session);
}

// --- Receiving ------------------------------------------------------------------

void ServerDouble::OnReadyRead(int i_session)
{
    SessionState* lp_session = Find(i_session);
    if (!lp_session || !lp_session->info.open)
        return;
    // Everything available is taken at once; frames split across reads wait inside the assembler.
    lp_session->assembler.Append(lp_session->mp_socket->readAll());
    WireFrame l_frame;
    // A reply or handler may close the session; stop at once when it does.
    while (IsOpen(i_session) && Find(i_session)->assembler.Next(l_frame))
    {
        // Tags the frame so that FramesWithCode can filter by session.
        l_frame.session = i_session;
        HandleFrame(i_session, l_frame);
    }
}

void ServerDouble::HandleFrame(int i_session, const WireFrame& i_frame)
{
    // Every frame is recorded before anything answers it, so it counts even when a handler closes
    // the session.
    m_frames.append(i_frame);
    if (i_frame.hasCode)
    {
        // Login is parsed here even when a handler exists, so m_logins and the session's user are
        // always set before any reply.
        if (i_frame.code == ServerCode::Login)
            HandleLogin(i_session, i_frame);
        else if (i_frame.code == ServerCode::SetWaitPort)
        {
            quint32 l_port = 0;
            if (i_frame.Reader().UInt32(l_port))
                Find(i_session)->info.waitPort = l_port;
        }

        auto l_handler = m_handlers.find(i_frame.code);
        if (l_handler != m_handlers.end())
        {
            // Copy: the handler may replace itself.
            FrameHandler l_call = l_handler->second;
            l_call(i_frame);
        }
        else if (i_frame.code == ServerCode::Login)
        {
            // HandleLogin has just appended this login, so last() is the record for this frame.
            const LoginRecord& l_login = m_logins.last();
            switch (m_loginMode)
            {
            case LoginMode::Accept:
                // Accept mode refuses only logins that fail validation, and only while
                // m_refuseInvalidLogins is set.
                if (l_login.valid || !m_refuseInvalidLogins)
                    SendLoginAccepted(i_session);
                else
                    SendLoginRefused(i_session, "INVALIDLOGIN");
                break;
            case LoginMode::Refuse:
                SendLoginRefused(i_session, m_refuseReason);
                break;
            case LoginMode::Silent:
                break;
            }
        }
        else if (IsOpen(i_session) && Find(i_session)->info.loggedIn)
        {
            switch (i_frame.code)
            {
            case ServerCode::EnterRoom:
            case ServerCode::LeaveRoom:
            case ServerCode::RoomChat:
                if (m_behaviours.testFlag(RoomRelay))
                    HandleRoomFrame(i_session, i_frame);
                break;
            case ServerCode::PrivateChat:
                if (m_behaviours.testFlag(PrivateChatRelay))
                    HandlePrivateChat(i_session, i_frame);
                break;
            case ServerCode::GetUserAddress:
                if (m_behaviours.testFlag(AddressLookup))
                    HandleAddressLookup(i_session, i_frame);
                break;
            case ServerCode::AddUser:
            case ServerCode::GetUserStatus:
                if (m_behaviours.testFlag(UserStatusReplies))
                    HandleUserStatus(i_session, i_frame);
                break;
            case ServerCode::IndirectConnectionRequest:
            case ServerCode::CantConnectToPeer:
                if (m_behaviours.testFlag(ConnectionRequestRelay))
                    HandleConnectionRequest(i_session, i_frame);
                break;
            case ServerCode::RoomList:
                if (m_behaviours.testFlag(RoomListReplies))
                    HandleRoomList(i_session);
                break;
            case ServerCode::FileSearch:
            case ServerCode::WishListSearch:
                if (m_behaviours.testFlag(SearchRelay))
                    HandleSearch(i_session, i_frame);
                break;
            case ServerCode::GetUserStats:
                if (m_behaviours.testFlag(UserStatsReplies))
                    HandleUserStats(i_session, i_frame);
                break;
            default:
                break;
            }
        }
    }
    // Emitted last, even when the session was closed while handling the frame.
    emit FrameReceived(i_session, i_frame.code, i_frame.body);
}

void ServerDouble::HandleLogin(int i_session, const WireFrame& i_frame)
{
    LoginRecord l_login;
    l_login.session = i_session;
    l_login.body = i_frame.body;
    WireReader l_reader = i_frame.Reader();
    // Complete only when all five fields read in order and no bytes are left after the minor
    // version.
    l_login.complete = l_reader.String(l_login.user) && l_reader.String(l_login.password)
                       && l_reader.UInt32(l_login.version) && l_reader.String(l_login.digest)
                       && l_reader.UInt32(l_login.minorVersion) && l_reader.AtEnd();
    l_login.digestMatches = l_login.digest == LoginDigest(l_login.user, l_login.password);
    // Valid also needs a digest matching LoginDigest and the same version and minor version that
    // LoginBody writes.
    l_login.valid = l_login.complete && l_login.digestMatches && l_login.version == 157
                    && l_login.minorVersion == 100;
    // The user name is taken only from a complete login, so a malformed one leaves the session's
    // earlier name in place.
    if (l_login.complete)
        Find(i_session)->info.user = l_login.user;
    m_logins.append(l_login);
    emit LoginReceived(i_session, l_login.valid);
}

bool ServerDouble::SendLoginAccepted(int i_session)
{
    SessionState* lp_session = Find(i_session);
    if (!lp_session || !lp_session->info.open)
        return false;
    // Marked logged in before the reply is sent, so that SessionOfUser finds this session when
    // PushUserStatus runs.
    lp_session->info.loggedIn = true;
    if (!lp_session->info.user.isEmpty() && !m_everLoggedIn.contains(lp_session->info.user))
        m_everLoggedIn.append(lp_session->info.user);
    // A scripted m_loginAddress overrides the peer's own IPv4 address in the reply.
    quint32 l_address = m_loginAddress.value_or(lp_session->info.address);
    // Copied before sending, because the send may close the session.
    const QByteArray l_user = lp_session->info.user;
    const bool l_sent = Send(i_session, ServerCode::Login,
                             WireWriter().UInt8(1).String(m_greeting).UInt32(l_address).String(m_loginExtra).Bytes());
    if (l_sent)
    {
        emit LoggedIn(i_session, l_user);
        // LoggedIn is emitted and watchers are told only when the reply could be queued.
        PushUserStatus(l_user);
    }
    return l_sent;
}

bool ServerDouble::SendLoginRefused(int i_session, const QByteArray& i_reason)
{
    return Send(i_session, ServerCode::Login, WireWriter().UInt8(0).String(i_reason).Bytes());
}

std::optional<LoginRecord> ServerDouble::LastLogin() const
{
    if (m_logins.isEmpty())
        return std::nullopt;
    return m_logins.last();
}

bool ServerDouble::WaitForLogin(int i_count, int i_timeoutMs)
{
    return QTest::qWaitFor([&] { return m_logins.size() >= i_count; }, i_timeoutMs);
}

QByteArray ServerDouble::LoginDigest(const QByteArray& i_user, const QByteArray& i_password)
{
    // MD5 of the user name followed by the password, as lowercase hex; for example "alice" with
    // "secret" hashes "alicesecret" into 32 hex characters.
    return QCryptographicHash::hash(i_user + i_password, QCryptographicHash::Md5).toHex();
}

QByteArray ServerDouble::LoginBody(const QByteArray& i_user, const QByteArray& i_password)
{
    // The body starts with the login code itself, followed by the same fields, in the same order,
    // that HandleLogin reads.
    return WireWriter()
        .UInt32(ServerCode::Login)
        .String(i_user)
        .String(i_password)
        .UInt32(157)
        .String(LoginDigest(i_user, i_password))
        .UInt32(100)
        .Bytes();
}

QList<WireFrame> ServerDouble::FramesWithCode(quint32 i_code, int i_session) const
{
    QList<WireFrame> l_frames;
    for (const WireFrame& l_frame : m_frames)
        if (l_frame.hasCode && l_frame.code == i_code && (i_session == 0 || l_frame.session == i_session))
            l_frames.append(l_frame);
    return l_frames;
}

bool ServerDouble::WaitForFrameCount(quint32 i_code, int i_count, int i_timeoutMs)
{
    // Counts frames from every session, just as WaitForFrame does.
    return QTest::qWaitFor([&] { return FramesWithCode(i_code).size() >= i_count; }, i_timeoutMs);
}

std::optional<WireFrame> ServerDouble::WaitForFrame(quint32 i_code, int i_timeoutMs)
{
    int& l_cursor = m_cursors[i_code];
    if (!WaitForFrameCount(i_code, l_cursor + 1, i_timeoutMs))
        return std::nullopt;
    // Returns the frame at the per-code cursor and moves the cursor past it; the cursor does not
    // move after a timeout.
    return FramesWithCode(i_code).at(l_cursor++);
}

void ServerDouble::ClearFrames()
{
    m_frames.clear();
    // Logins are cleared together with frames, so WaitForLogin counts from zero afterwards.
    m_logins.clear();
    m_cursors.clear();
}

// --- Scripted replies ----------------------------------------------------------

void ServerDouble::SetHandler(quint32 i_code, FrameHandler i_handler)
{
    // An empty function removes the handler, so the built-in reply takes over again.
    if (i_handler)
        m_handlers[i_code] = std::move(i_handler);
    else
        m_handlers.erase(i_code);
}

void ServerDouble::ClearHandler(quint32 i_code)
{
    m_handlers.erase(i_code);
}

void ServerDouble::SetUserAddress(const QByteArray& i_user, quint32 i_address, quint32 i_port)
{
    m_addresses[i_user] = UserAddress{i_address, i_port};
}

bool ServerDouble::IsKnownUser(const QByteArray& i_user) const
{
    // Known means logged in at least once or given an address, even if no session is open now.
    return m_everLoggedIn.contains(i_user) || m_addresses.count(i_user) > 0;
}

void ServerDouble::HandleRoomFrame(int i_session, const WireFrame& i_frame)
{
    WireReader l_reader = i_frame.Reader();
    QByteArray l_room;
    if (!l_reader.String(l_room))
        return;
    const QByteArray l_user = Find(i_session)->info.user;

    if (i_frame.code == ServerCode::EnterRoom)
    {
        // Sends below may close sessions and change m_rooms; work on copies.
        const QList<int> l_existing = m_rooms[l_room];
        if (!l_existing.contains(i_session))
        {
            m_rooms[l_room].append(i_session);
            WireWriter l_entered;
            // The entry notice carries the room, the user, an online status, zeroed statistics, a
            // zero int32 and an empty string.
            l_entered.String(l_room).String(l_user).Int32(StatusOnline);
            WriteZeroStats(l_entered);
            l_entered.Int32(0).String({});
            for (int l_other : l_existing)
                Send(l_other, ServerCode::UserEnteredRoom, l_entered.Bytes());
            // Sending to the others may have closed the entrant's session; in that case the member
            // list is not sent.
            if (!IsOpen(i_session))
                return;
        }
        QList<QByteArray> l_names;
        QList<qint32> l_statuses;
        QList<qint32> l_zeros;
        QList<QByteArray> l_countries;
        // Members of a room are always open sessions, because OnDisconnected removes closed ones,
        // so Find cannot fail here.
        for (int l_member : QList<int>(m_rooms[l_room]))
        {
            l_names.append(Find(l_member)->info.user);
            l_statuses.append(StatusOnline);
            l_zeros.append(0);
            l_countries.append(QByteArray());
        }
        WireWriter l_reply;
        // Member list layout: room, names, statuses, a count followed by one zeroed statistics
        // record per member, then a list of zeros and a list of empty country strings.
        l_reply.String(l_room).StringList(l_names).Int32List(l_statuses);
        l_reply.UInt32(static_cast<quint32>(l_names.size()));
        for (qsizetype l_i = 0; l_i < l_names.size(); ++l_i)
            WriteZeroStats(l_reply);
        l_reply.Int32List(l_zeros).StringList(l_countries);
        // Entering a room again re-sends the list but emits no RoomEntered and tells no one else.
        if (Send(i_session, ServerCode::EnterRoom, l_reply.Bytes()) && !l_existing.contains(i_session))
            emit RoomEntered(i_session, l_room, l_user);
    }
    else if (i_frame.code == ServerCode::LeaveRoom)
    {
        LeaveRoom(i_session, l_room, true);
    }
    else if (i_frame.code == ServerCode::RoomChat)
    {
        QByteArray l_text;
        // A missing text is sent on as empty.
        l_reader.String(l_text);
        auto l_it = m_rooms.find(l_room);
        // A sender that is not in the room gets nothing; members, the sender included, receive the
        // chat as an echo.
        if (l_it == m_rooms.end() || !l_it->second.contains(i_session))
            return;
        QByteArray l_chat = WireWriter().String(l_room).String(l_user).String(l_text).Bytes();
        for (int l_member : QList<int>(l_it->second))
            Send(l_member, ServerCode::RoomChat, l_chat);
    }
}

void ServerDouble::LeaveRoom(int i_session, const QByteArray& i_room, bool i_tellLeaver)
{
    auto l_it = m_rooms.find(i_room);
    if (l_it == m_rooms.end() || !l_it->second.contains(i_session))
        return;
    l_it->second.removeAll(i_session);
    // Copied before the erase, which invalidates l_it.
    QList<int> l_others = l_it->second;
    if (l_it->second.isEmpty())
        m_rooms.erase(l_it);
    const SessionState* lp_session = Find(i_session);
    // The name is looked up defensively, so an unknown session leaves with an empty name.
    QByteArray l_user = lp_session ? lp_session->info.user : QByteArray();
    if (i_tellLeaver)
        Send(i_session, ServerCode::LeaveRoom, WireWriter().String(i_room).Bytes());
    for (int l_other : l_others)
        Send(l_other, ServerCode::UserLeftRoom, WireWriter().String(i_room).String(l_user).Bytes());
}

void ServerDouble::HandlePrivateChat(int i_session, const WireFrame& i_frame)
{
    WireReader l_reader = i_frame.Reader();
    QByteArray l_target;
    QByteArray l_text;
    if (!l_reader.String(l_target))
        return;
    l_reader.String(l_text);
    // A chat to a user with no logged-in session is dropped without reply.
    int l_targetSession = SessionOfUser(l_target);
    if (l_targetSession == 0)
        return;
    WireWriter l_message;
    // Ids count up across all relayed chats; the timestamp is the current time in seconds. The
    // trailing byte is 1 here, while Sync sends 0.
    l_message.UInt32(m_nextPrivateChatId++)
        .UInt32(static_cast<quint32>(QDateTime::currentSecsSinceEpoch()))
        .String(Find(i_session)->info.user)
        .String(l_text)
        .UInt8(1);
    Send(l_targetSession, ServerCode::PrivateChat, l_message.Bytes());
}

void ServerDouble::HandleAddressLookup(int i_session, const WireFrame& i_frame)
{
    QByteArray l_user;
    if (!i_frame.Reader().String(l_user))
        return;
    UserAddress l_address;
    auto l_it = m_addresses.find(l_user);
    // An address set with SetUserAddress wins over a live session's own address and wait port.
    if (l_it != m_addresses.end())
        l_address = l_it->second;
    else if (int l_other = SessionOfUser(l_user))
        l_address = UserAddress{Find(l_other)->info.address, Find(l_other)->info.waitPort};
    // An unknown user is answered with a default-built UserAddress; the port is written as int32.
    Send(i_session, ServerCode::GetUserAddress,
         WireWriter()
             .String(l_user)
             .UInt32(l_address.address)
             .Int32(static_cast<qint32>(l_address.port))
             .Bytes());
}

void ServerDouble::HandleUserStatus(int i_session, const WireFrame& i_frame)
{
    QByteArray l_user;
    if (!i_frame.Reader().String(l_user))
        return;
    qint32 l_status = SessionOfUser(l_user) != 0 ? StatusOnline : 0;
    // AddUser registers the session as a watcher of that user, at most once per session.
    if (i_frame.code == ServerCode::AddUser && !m_watchers[l_user].contains(i_session))
        m_watchers[l_user].append(i_session);
    WireWriter l_reply;
    l_reply.String(l_user);
    // GetUserStatus replies with user, status and a zero byte. AddUser replies with user and 0 for
    // an unknown user; for a known one it sends 1, the status and zeroed statistics, plus an empty
    // string when the status is above zero.
    if (i_frame.code == ServerCode::GetUserStatus)
    {
        l_reply.Int32(l_status).UInt8(0);
    }
    else if (!IsKnownUser(l_user))
    {
        l_reply.UInt8(0);
    }
    else
    {
        l_reply.UInt8(1).Int32(l_status);
        WriteZeroStats(l_reply);
        if (l_status > 0)
            l_reply.String({});
    }
    Send(i_session, i_frame.code, l_reply.Bytes());
}

void ServerDouble::PushUserStatus(const QByteArray& i_user)
{
    if (!m_behaviours.testFlag(UserStatusReplies))
        return;
    // Reuses the GetUserStatus layout; watchers that closed or never logged in are skipped.
    const qint32 l_status = SessionOfUser(i_user) != 0 ? StatusOnline : 0;
    for (int l_watcher : m_watchers[i_user])
    {
        const SessionState* lp_session = Find(l_watcher);
        if (lp_session != nullptr && lp_session->info.open && lp_session->info.loggedIn)
            Send(l_watcher, ServerCode::GetUserStatus, WireWriter().String(i_user).Int32(l_status).UInt8(0).Bytes());
    }
}

void ServerDouble::HandleConnectionRequest(int i_session, const WireFrame& i_frame)
{
    WireReader l_reader = i_frame.Reader();
    quint32 l_token = 0;
    QByteArray l_user;
    // Both codes start with a token and a user name; a frame too short for them is ignored.
    if (!l_reader.UInt32(l_token) || !l_reader.String(l_user))
        return;
    int l_target = SessionOfUser(l_user);
    const SessionInfo& l_from = Find(i_session)->info;

    if (i_frame.code == ServerCode::CantConnectToPeer)
    {
        // The refusal goes on to the named user with only the token; an offline target means
        // nothing is sent.
        if (l_target)
            Send(l_target, ServerCode::CantConnectToPeer, WireWriter().UInt32(l_token).Bytes());
        return;
    }

    QByteArray l_kind;
    l_reader.String(l_kind);
    if (!l_target)
    {
        // An offline target is answered to the requester with CantConnectToPeer and the same
        // token.
        Send(i_session, ServerCode::CantConnectToPeer, WireWriter().UInt32(l_token).Bytes());
        return;
    }
    // The target learns who asks, the kind, the requester's address and wait port, the token and a
    // zero byte.
    Send(l_target, ServerCode::IndirectConnectionRequest,
         WireWriter()
             .String(l_from.user)
             .String(l_kind)
             .UInt32(l_from.address)
             .Int32(static_cast<qint32>(l_from.waitPort))
             .UInt32(l_token)
             .UInt8(0)
             .Bytes());
}

// --- Sending ------------------------------------------------------------------

bool ServerDouble::Send(int i_session, quint32 i_code, const QByteArray& i_payload)
{
    // True means the frame was queued for an open session, not that it has been written yet.
    return SendRaw(i_session, MakeFrame(i_code, i_payload));
}

bool ServerDouble::SendRaw(int i_session, const QByteArray& i_bytes)
{
    std::deque<Piece> l_pieces;
    l_pieces.push_back(Piece{i_bytes, 0, false});
    return Enqueue(i_session, std::move(l_pieces));
}

bool ServerDouble::SendInPieces(int i_session, const QByteArray& i_bytes, const QList<int>& i_sizes,
                                int i_delayMs)
{
    std::deque<Piece> l_pieces;
    qsizetype l_offset = 0;
    for (int l_size : i_sizes)
    {
        if (l_offset >= i_bytes.size())
            break;
        // Negative sizes count as 0 and zero-size pieces are skipped. For 10 bytes with sizes {3,
        // 0, 4}, the pieces are 3, 4 and a remaining 3, and every piece after the first waits
        // i_delayMs.
        qsizetype l_take = std::min<qsizetype>(std::max(l_size, 0), i_bytes.size() - l_offset);
        if (l_take == 0)
            continue;
        l_pieces.push_back(Piece{i_bytes.mid(l_offset, l_take), l_pieces.empty() ? 0 : i_delayMs, false});
        l_offset += l_take;
    }
    if (l_offset < i_bytes.size())
        l_pieces.push_back(Piece{i_bytes.mid(l_offset), l_pieces.empty() ? 0 : i_delayMs, false});
    return Enqueue(i_session, std::move(l_pieces));
}

bool ServerDouble::SendChunked(int i_session, const QByteArray& i_bytes, int i_chunkSize, int i_delayMs)
{
    if (i_chunkSize <= 0)
        return SendRaw(i_session, i_bytes);
    // Rounds up, so the last chunk may be shorter: 10 bytes with chunks of 4 give sizes {4, 4, 4},
    // which SendInPieces trims to pieces of 4, 4 and 2.
    QList<int> l_sizes(static_cast<qsizetype>((i_bytes.size() + i_chunkSize - 1) / i_chunkSize), i_chunkSize);
    return SendInPieces(i_session, i_bytes, l_sizes, i_delayMs);
}

int ServerDouble::SendToUser(const QByteArray& i_user, quint32 i_code, const QByteArray& i_payload)
{
    int l_session = SessionOfUser(i_user);
    if (l_session)
        Send(l_session, i_code, i_payload);
    return l_session;
}

void ServerDouble::Broadcast(quint32 i_code, const QByteArray& i_payload)
{
    for (int l_id : OpenSessions())
        if (Find(l_id)->info.loggedIn)
            Send(l_id, i_code, i_payload);
}

bool ServerDouble::IsSending(int i_session) const
{
    const SessionState* lp_session = Find(i_session);
    return lp_session && !lp_session->outgoing.empty();
}

bool ServerDouble::WaitUntilSent(int i_session, int i_timeoutMs)
{
    return QTest::qWaitFor([&] { return !IsSending(i_session); }, i_timeoutMs);
}

bool ServerDouble::Enqueue(int i_session, std::deque<Piece> i_pieces)
{
    SessionState* lp_session = Find(i_session);
    if (!lp_session || !lp_session->info.open)
        return false;
    for (Piece& l_piece : i_pieces)
        lp_session->outgoing.push_back(std::move(l_piece));
    Pump(i_session);
    return true;
}

void ServerDouble::Pump(int i_session)
{
    SessionState* lp_session = Find(i_session);
    while (lp_session && lp_session->info.open && !lp_session->outgoing.empty())
    {
        Piece& l_piece = lp_session->outgoing.front();
        // A delayed piece waits once; timerPending keeps a second Pump call from starting another
        // timer for the same piece.
        if (l_piece.delayMs > 0 && !l_piece.waited)
        {
            if (!lp_session->timerPending)
            {
                lp_session->timerPending = true;
                // The socket is the timer's context, so the callback is dropped if the socket is
                // deleted first.
                QTimer::singleShot(l_piece.delayMs, lp_session->mp_socket, [this, i_session] {
                    SessionState* lp_state = Find(i_session);
                    if (!lp_state)
                        return;
                    lp_state->timerPending = false;
                    if (!lp_state->outgoing.empty())
                        lp_state->outgoing.front().waited = true;
                    Pump(i_session);
                });
            }
            return;
        }
        QByteArray l_bytes = std::move(l_piece.bytes);
        lp_session->outgoing.pop_front();
        QPointer<QTcpSocket> lp_socket = lp_session->mp_socket;
        lp_socket->write(l_bytes);
        // flush() may notice a closed peer and close the session under us.
        if (lp_socket)
            lp_socket->flush();
        // Looked up again after writing, because the write may close the session.
        lp_session = Find(i_session);
    }
}
