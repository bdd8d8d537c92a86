#pragma once

// A peer that speaks the peer protocol by hand: a plain QTcpSocket connected to a
// client's listening port, through which a test writes exactly the bytes it wants,
// in the pieces it wants, and watches what comes back and whether the client drops
// the link. The byte builders spell out the first messages and the framing without
// the client's own stream code.
//
//   RawPeer l_peer;
//   QVERIFY(l_peer.Connect(l_port));
//   l_peer.Write(RawPeer::InitPeer("carol", "P"));
//   l_peer.Write(RawPeer::Frame(RawPeer::UInt32(1)));   // a coded message, code 1
//   QVERIFY(l_peer.WaitForDisconnected());               // e.g. after a bad frame
//
// It can also be the side that is called: Listen() gives a port, and the first
// connection that comes in there becomes the peer's socket.
//
//   RawPeer l_parent;
//   const quint16 l_port = l_parent.Listen();
//   ... make the client connect to l_port ...
//   QVERIFY(l_parent.WaitForAccepted());

#include "support/Patience.h"

#include <QByteArray>
#include <QObject>

#include <functional>
#include <memory>

class QTcpServer;
class QTcpSocket;

class RawPeer : public QObject
{
    Q_OBJECT
public:
    explicit RawPeer(QObject* ip_parent = nullptr);
    ~RawPeer() override;

    // Connects to 127.0.0.1:i_port.
    bool Connect(quint16 i_port, int i_timeoutMs = kPatientWaitMs);
    // A peer that connects to 127.0.0.1:i_port and opens a link of i_type (a
    // messaging link unless given) as i_user, i_behind following its first message
    // in the same piece; null when it cannot connect or i_linked does not come true
    // within kPatientWaitMs.
    static std::unique_ptr<RawPeer> Link(quint16 i_port, const QByteArray& i_user, const std::function<bool()>& i_linked,
                                         const QByteArray& i_type = "P", const QByteArray& i_behind = {});
    // Listens on 127.0.0.1 at a port the system chooses and returns it (0 when it
    // cannot). The first connection accepted there replaces the peer's socket;
    // listening stops then.
    quint16 Listen();
    bool WaitForAccepted(int i_timeoutMs = kPatientWaitMs);
    bool IsConnected() const;
    // Writes the bytes and pushes them out at once, as one piece.
    void Write(const QByteArray& i_bytes);
    void Close();
    bool WaitForDisconnected(int i_timeoutMs = kPatientWaitMs);
    // Everything the other side has sent so far.
    const QByteArray& Received() const { return m_received; }
    bool WaitForReceived(qsizetype i_count, int i_timeoutMs = kPatientWaitMs);
    QTcpSocket* Socket() const { return mp_socket; }
    // Waits, without running the event loop, until the system holds i_count bytes
    // for ip_socket (the other side's, say) to read: nothing of them has been taken
    // in yet. False after kPatientWaitMs.
    static bool WaitForUnread(QTcpSocket* ip_socket, int i_count);

    // --- Bytes ----------------------------------------------------------------------
    static QByteArray UInt32(quint32 i_value);
    static QByteArray String(const QByteArray& i_text);
    // uint32 little-endian length of the body, then the body.
    static QByteArray Frame(const QByteArray& i_body);
    // The framed first message of a caller: kind (1 unless given), user, type and
    // the unused number.
    static QByteArray InitPeer(const QByteArray& i_user, const QByteArray& i_type, quint8 i_kind = 1);
    // The framed first message that answers a relayed request: kind 0 and the token.
    static QByteArray InitIndirect(quint32 i_token);

private:
    void Watch(QTcpSocket* ip_socket);
    void OnNewConnection();

    QTcpSocket* mp_socket = nullptr;
    QTcpServer* mp_listener = nullptr;
    bool m_accepted = false;
    QByteArray m_received;
    bool m_disconnected = false;
};
