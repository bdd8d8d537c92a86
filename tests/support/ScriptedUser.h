#pragma once

// Another user of the network, played by the test: a raw connection to a
// ServerDouble (or any server on 127.0.0.1) that logs in, sends frames and records
// what it receives. End-to-end tests use it for the people the client chats with.
//
//   ScriptedUser l_alice("alice");
//   QVERIFY(l_alice.ConnectAndLogIn(l_server.Port()));
//   l_alice.EnterRoom("lobby");
//   QVERIFY(l_alice.WaitForFrame(ServerCode::EnterRoom));
//   l_alice.SayInRoom("lobby", "hello");
//   auto l_echo = l_alice.WaitForFrame(ServerCode::RoomChat);
//
// The Wait... helpers spin the event loop until their condition holds or the time
// runs out; WaitForFrame walks through the frames of a code one call at a time.

#include "support/Patience.h"
#include "support/Wire.h"

#include <QByteArray>
#include <QList>
#include <QObject>

#include <map>
#include <optional>

class QTcpSocket;

class ScriptedUser : public QObject
{
    Q_OBJECT
public:
    explicit ScriptedUser(const QByteArray& i_user, const QByteArray& i_password = "secret",
                          QObject* ip_parent = nullptr);
    ~ScriptedUser() override;

    const QByteArray& User() const { return m_user; }
    const QByteArray& Password() const { return m_password; }

    // Connects to 127.0.0.1:i_port; false when it does not connect in time.
    bool ConnectTo(quint16 i_port, int i_timeoutMs = kPatientWaitMs);
    // Sends a correct login and waits for the server's code-1 reply; true when the
    // reply says accepted. The reply itself is recorded with the other frames.
    bool LogIn(int i_timeoutMs = kPatientWaitMs);
    bool ConnectAndLogIn(quint16 i_port, int i_timeoutMs = kPatientWaitMs);
    // The reason of the last refused login reply, empty when none.
    QByteArray RefuseReason() const { return m_refuseReason; }
    bool IsConnected() const;
    // Closes the connection from this side and waits until it is closed.
    void Disconnect();
    bool WaitForDisconnected(int i_timeoutMs = kPatientWaitMs);

    // --- Sending --------------------------------------------------------------
    void Send(quint32 i_code, const QByteArray& i_payload = {});
    void SendRaw(const QByteArray& i_bytes);
    // Requests in the client's layouts.
    void SetWaitPort(quint32 i_port);
    void EnterRoom(const QByteArray& i_room);
    void LeaveRoom(const QByteArray& i_room);
    void SayInRoom(const QByteArray& i_room, const QByteArray& i_text);
    void SendPrivateChat(const QByteArray& i_user, const QByteArray& i_text);

    // Every received code 22 is acknowledged with code 23 and its id, as a client
    // must; switch off to test what the server does without it.
    void SetAutoAckPrivateChats(bool i_on) { m_autoAck = i_on; }

    // --- Received frames ------------------------------------------------------
    const QList<WireFrame>& Frames() const { return m_frames; }
    QList<WireFrame> FramesWithCode(quint32 i_code) const;
    bool WaitForFrameCount(quint32 i_code, int i_count, int i_timeoutMs = kPatientWaitMs);
    // The next frame of that code not yet returned by an earlier call for that code.
    std::optional<WireFrame> WaitForFrame(quint32 i_code, int i_timeoutMs = kPatientWaitMs);
    void ClearFrames();
    // How many reads delivered bytes: shows that pieces sent apart arrived apart.
    int ReadCount() const { return m_readCount; }

signals:
    void FrameReceived(quint32 i_code, QByteArray i_body);
    void Disconnected();

private:
    void OnReadyRead();

    QByteArray m_user;
    QByteArray m_password;
    QTcpSocket* mp_socket = nullptr;
    FrameAssembler m_assembler;
    QList<WireFrame> m_frames;
    std::map<quint32, int> m_cursors;
    QByteArray m_refuseReason;
    bool m_autoAck = true;
    int m_readCount = 0;
};
