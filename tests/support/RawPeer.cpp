/*
 * A scripted peer for tests that speaks the messenger's wire format byte by byte over 127.0.0.1.
 * It either connects out or listens and takes the first connection made to it; both ways it keeps
 * one socket, mp_socket. Watch ties each socket's signals to the shared m_received and
 * m_disconnected. Static builders assemble messages: a little-endian length before each string or
 * frame body, and first messages as InitPeer and InitIndirect. Link chains these steps: connect,
 * send the first message, then wait for the caller's condition.
 */
#include "support/RawPeer.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QDeadlineTimer>
#include <QTest>
#include <QThread>

#include <sys/ioctl.h>

RawPeer::RawPeer(QObject* ip_parent)
    : QObject(ip_parent),
      mp_socket(new QTcpSocket(this))
{
    // Pieces written apart must leave apart.
    connect(mp_socket, &QTcpSocket::connected, this,
            [this] { mp_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1); });
    Watch(mp_socket);
}

void RawPeer::Watch(QTcpSocket* ip_socket)
{
    // Every arrival is appended; nothing ever clears m_received, so waits count bytes since
    // construction.
    connect(ip_socket, &QTcpSocket::readyRead, this, [this, ip_socket] { m_received += ip_socket->readAll(); });
    connect(ip_socket, &QTcpSocket::disconnected, this, [this] { m_disconnected = true; });
}

quint16 RawPeer::Listen()
{
    // The server is made once. After an accepted connection closes it, a later call listens again
    // on a new system-chosen port. Returns 0 when listening fails.
    if (mp_listener == nullptr)
    {
        mp_listener = new QTcpServer(this);
        connect(mp_listener, &QTcpServer::newConnection, this, &RawPeer::OnNewConnection);
    }
    if (!mp_listener->isListening() && !mp_listener->listen(QHostAddress::LocalHost, 0))
        return 0;
    return mp_listener->serverPort();
}

void RawPeer::OnNewConnection()
{
    QTcpSocket* lp_socket = mp_listener->nextPendingConnection();
    // Only the first connection is kept; later ones, and a null pending connection, are deleted at
    // once.
    if (lp_socket == nullptr || m_accepted)
    {
        delete lp_socket;
        return;
    }
    m_accepted = true;
    mp_listener->close();
    lp_socket->setParent(this);
    lp_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // The unused outgoing socket goes, and its signal connections with it; bytes it received stay
    // in m_received.
    delete mp_socket;
    mp_socket = lp_socket;
    m_disconnected = false;
    Watch(mp_socket);
    // Bytes that came with the connection raise no readyRead of their own.
    m_received += mp_socket->readAll();
}

bool RawPeer::WaitForUnread(QTcpSocket* ip_socket, int i_count)
{
    QDeadlineTimer l_deadline(kPatientWaitMs);
    int l_waiting = 0;
    // FIONREAD counts bytes the kernel holds that Qt has not read yet. No events are processed
    // here, so readyRead cannot drain them while waiting. Returns false when ioctl fails or the
    // deadline passes.
    while (::ioctl(int(ip_socket->socketDescriptor()), FIONREAD, &l_waiting) == 0 && l_waiting < i_count && !l_deadline.hasExpired())
        QThread::yieldCurrentThread();
    return l_waiting >= i_count;
}

bool RawPeer::WaitForAccepted(int i_timeoutMs)
{
    return QTest::qWaitFor([this] { return m_accepted; }, i_timeoutMs);
}

RawPeer::~RawPeer() = default;

bool RawPeer::Connect(quint16 i_port, int i_timeoutMs)
{
    // Clears a drop seen on an earlier connection.
    m_disconnected = false;
    mp_socket->connectToHost(QHostAddress::LocalHost, i_port);
    return QTest::qWaitFor([this] { return mp_socket->state() == QAbstractSocket::ConnectedState; }, i_timeoutMs);
}

bool RawPeer::IsConnected() const
{
    return mp_socket->state() == QAbstractSocket::ConnectedState && !m_disconnected;
}

void RawPeer::Write(const QByteArray& i_bytes)
{
    mp_socket->write(i_bytes);
    mp_socket->flush();
}

void RawPeer::Close()
{
    mp_socket->close();
}

bool RawPeer::WaitForDisconnected(int i_timeoutMs)
{
    return QTest::qWaitFor([this] { return m_disconnected || mp_socket->state() == QAbstractSocket::UnconnectedState; },
                           i_timeoutMs);
}

bool RawPeer::WaitForReceived(qsizetype i_count, int i_timeoutMs)
{
    return QTest::qWaitFor([&] { return m_received.size() >= i_count; }, i_timeoutMs);
}

QByteArray RawPeer::UInt32(quint32 i_value)
{
    // Least significant byte first: 5 becomes 05 00 00 00.
    const char l_bytes[4] = {char(i_value & 0xFF), char((i_value >> 8) & 0xFF), char((i_value >> 16) & 0xFF),
                             char((i_value >> 24) & 0xFF)};
    return QByteArray(l_bytes, 4);
}

QByteArray RawPeer::String(const QByteArray& i_text)
{
    return UInt32(quint32(i_text.size())) + i_text;
}

QByteArray RawPeer::Frame(const QByteArray& i_body)
{
    return UInt32(quint32(i_body.size())) + i_body;
}

std::unique_ptr<RawPeer> RawPeer::Link(quint16 i_port, const QByteArray& i_user, const std::function<bool()>& i_linked,
                                       const QByteArray& i_type, const QByteArray& i_behind)
{
    auto lp_peer = std::make_unique<RawPeer>();
    if (!lp_peer->Connect(i_port))
        return nullptr;
    // The bytes in i_behind ride in the same write, so the messenger may read them together with
    // the first message.
    lp_peer->Write(InitPeer(i_user, i_type) + i_behind);
    if (!QTest::qWaitFor(i_linked, kPatientWaitMs))
        return nullptr;
    return lp_peer;
}

QByteArray RawPeer::InitPeer(const QByteArray& i_user, const QByteArray& i_type, quint8 i_kind)
{
    // Body: the kind byte, the user, the type, then a zero word; e.g. user "a" and type "P" give a
    // 19-byte body, 23 bytes framed.
    return Frame(QByteArray(1, char(i_kind)) + String(i_user) + String(i_type) + UInt32(0));
}

QByteArray RawPeer::InitIndirect(quint32 i_token)
{
    return Frame(QByteArray(1, '\0') + UInt32(i_token));
}
