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

#include <QByteArray>
#include <QObject>

class QTcpSocket;

class RawPeer : public QObject
{
    Q_OBJECT
public:
    explicit RawPeer(QObject* ip_parent = nullptr);
    ~RawPeer() override;

    // Connects to 127.0.0.1:i_port.
    bool Connect(quint16 i_port, int i_timeoutMs = 5000);
    bool IsConnected() const;
    // Writes the bytes and pushes them out at once, as one piece.
    void Write(const QByteArray& i_bytes);
    void Close();
    bool WaitForDisconnected(int i_timeoutMs = 5000);
    // Everything the other side has sent so far.
    const QByteArray& Received() const { return m_received; }
    bool WaitForReceived(qsizetype i_count, int i_timeoutMs = 5000);
    QTcpSocket* Socket() const { return mp_socket; }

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
    QTcpSocket* mp_socket = nullptr;
    QByteArray m_received;
    bool m_disconnected = false;
};
