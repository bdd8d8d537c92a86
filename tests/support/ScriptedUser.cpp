/*
 * Plays one user of the network over a plain QTcpSocket to 127.0.0.1. ConnectTo opens the link,
 * LogIn sends a login body and waits for the reply, and the request helpers wrap their payloads
 * with MakeFrame before writing. Incoming bytes go through a single FrameAssembler into m_frames
 * in arrival order. FramesWithCode filters that list, WaitForFrameCount spins the event loop until
 * the filtered list is long enough, and WaitForFrame keeps a per-code cursor into it. ClearFrames
 * resets frames and cursors together, so a cursor never points past the list.
 */
#include "ScriptedUser.h"

#include "ServerDouble.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QTest>

ScriptedUser::ScriptedUser(const QByteArray& i_user, const QByteArray& i_password, QObject* ip_parent)
    : QObject(ip_parent)
    , m_user(i_user)
    , m_password(i_password)
    , mp_socket(new QTcpSocket(this))
{
    // Switches off write coalescing so that separate SendRaw calls leave as separate segments,
    // which lets reassembly tests control the pieces.
    mp_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    connect(mp_socket, &QTcpSocket::readyRead, this, &ScriptedUser::OnReadyRead);
    connect(mp_socket, &QTcpSocket::disconnected, this, &ScriptedUser::Disconnected);
}

ScriptedUser::~ScriptedUser()
{
    // Signals are cut before abort() so that the socket cannot call back into this object while it
    // is being destroyed.
    mp_socket->disconnect(this);
    mp_socket->abort();
}

bool ScriptedUser::ConnectTo(quint16 i_port, int i_timeoutMs)
{
    // Drops any earlier link, and the assembler's leftover partial frame, so that framing on a new
    // connection starts from its first byte.
    mp_socket->abort();
    m_assembler.Clear();
    mp_socket->connectToHost(QHostAddress::LocalHost, i_port);
    return QTest::qWaitFor([&] { return mp_socket->state() == QAbstractSocket::ConnectedState; },
                           i_timeoutMs);
}

bool ScriptedUser::LogIn(int i_timeoutMs)
{
    // Counts the login replies already held, so the reply to this login is the one at that index;
    // for example, after one earlier login the count is 1 and the new reply is read at index 1.
    int l_replies = static_cast<int>(FramesWithCode(ServerCode::Login).size());
    SendRaw(MakeFrame(ServerDouble::LoginBody(m_user, m_password)));
    if (!WaitForFrameCount(ServerCode::Login, l_replies + 1, i_timeoutMs))
        return false;
    WireReader l_reader = FramesWithCode(ServerCode::Login).at(l_replies).Reader();
    quint8 l_accepted = 0;
    // The reply starts with the accepted byte; a reply too short to hold it counts as a failed
    // login.
    if (!l_reader.UInt8(l_accepted))
        return false;
    // Cleared first so that an accepted login leaves no stale reason; a refusal then reads the
    // reason string that follows the byte.
    m_refuseReason.clear();
    if (!l_accepted)
        l_reader.String(m_refuseReason);
    return l_accepted != 0;
}

bool ScriptedUser::ConnectAndLogIn(quint16 i_port, int i_timeoutMs)
{
    return ConnectTo(i_port, i_timeoutMs) && LogIn(i_timeoutMs);
}

bool ScriptedUser::IsConnected() const
{
    return mp_socket->state() == QAbstractSocket::ConnectedState;
}

void ScriptedUser::Disconnect()
{
    // Already closed: returns at once. Otherwise it closes gracefully and ignores whether the wait
    // timed out.
    if (mp_socket->state() == QAbstractSocket::UnconnectedState)
        return;
    mp_socket->disconnectFromHost();
    WaitForDisconnected();
}

bool ScriptedUser::WaitForDisconnected(int i_timeoutMs)
{
    return QTest::qWaitFor([&] { return mp_socket->state() == QAbstractSocket::UnconnectedState; },
                           i_timeoutMs);
}

void ScriptedUser::Send(quint32 i_code, const QByteArray& i_payload)
{
    SendRaw(MakeFrame(i_code, i_payload));
}

void ScriptedUser::SendRaw(const QByteArray& i_bytes)
{
    // Writes made while not connected are dropped without notice.
    if (mp_socket->state() != QAbstractSocket::ConnectedState)
        return;
    mp_socket->write(i_bytes);
    mp_socket->flush();
}

void ScriptedUser::SetWaitPort(quint32 i_port)
{
    Send(ServerCode::SetWaitPort, WireWriter().UInt32(i_port).Bytes());
}

void ScriptedUser::EnterRoom(const QByteArray& i_room)
{
    Send(ServerCode::EnterRoom, WireWriter().String(i_room).Bytes());
}

void ScriptedUser::LeaveRoom(const QByteArray& i_room)
{
    Send(ServerCode::LeaveRoom, WireWriter().String(i_room).Bytes());
}

void ScriptedUser::SayInRoom(const QByteArray& i_room, const QByteArray& i_text)
{
    Send(ServerCode::RoomChat, WireWriter().String(i_room).String(i_text).Bytes());
}

void ScriptedUser::SendPrivateChat(const QByteArray& i_user, const QByteArray& i_text)
{
    Send(ServerCode::PrivateChat, WireWriter().String(i_user).String(i_text).Bytes());
}

void ScriptedUser::OnReadyRead()
{
    QByteArray l_bytes = mp_socket->readAll();
    if (l_bytes.isEmpty())
        return;
    // Counts only reads that delivered bytes, so empty wake-ups do not inflate ReadCount.
    ++m_readCount;
    m_assembler.Append(l_bytes);
    WireFrame l_frame;
    while (m_assembler.Next(l_frame))
    {
        m_frames.append(l_frame);
        // The acknowledgement carries the id read from the start of the body and is sent before
        // FrameReceived fires. Frames without a code are never acknowledged.
        if (m_autoAck && l_frame.hasCode && l_frame.code == ServerCode::PrivateChat)
        {
            quint32 l_id = 0;
            if (l_frame.Reader().UInt32(l_id))
                Send(ServerCode::PrivateChatAck, WireWriter().UInt32(l_id).Bytes());
        }
        emit FrameReceived(l_frame.code, l_frame.body);
    }
}

QList<WireFrame> ScriptedUser::FramesWithCode(quint32 i_code) const
{
    QList<WireFrame> l_frames;
    for (const WireFrame& l_frame : m_frames)
        if (l_frame.hasCode && l_frame.code == i_code)
            l_frames.append(l_frame);
    return l_frames;
}

bool ScriptedUser::WaitForFrameCount(quint32 i_code, int i_count, int i_timeoutMs)
{
    return QTest::qWaitFor([&] { return FramesWithCode(i_code).size() >= i_count; }, i_timeoutMs);
}

std::optional<WireFrame> ScriptedUser::WaitForFrame(quint32 i_code, int i_timeoutMs)
{
    // The cursor is created at 0 on first use and advances only when a frame is returned, so after
    // a timeout the next call waits for the same index again.
    int& l_cursor = m_cursors[i_code];
    if (!WaitForFrameCount(i_code, l_cursor + 1, i_timeoutMs))
        return std::nullopt;
    return FramesWithCode(i_code).at(l_cursor++);
}

void ScriptedUser::ClearFrames()
{
    m_frames.clear();
    m_cursors.clear();
}
