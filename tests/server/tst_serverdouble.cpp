/*
 * Exercises ServerDouble, a local listener that records what clients send, answers logins by a
 * chosen mode and by whether the login digest checks out, and relays chat, connection requests and
 * status when its behaviour flags are on. Each test builds its own ServerDouble and talks to it
 * either through RawClient, a bare socket with no login of its own, or through ScriptedUser, which
 * logs in and keeps every frame it gets. Where a test must show that a reply was not sent, it
 * sends kMarker after the frames under test and inspects only what came before it.
 */
#include <QtTest>

#include <QHostAddress>
#include <QSignalSpy>
#include <QTcpSocket>

#include "support/ScriptedUser.h"
#include "support/ServerDouble.h"
#include "support/Wire.h"

namespace
{
    // A bare client socket that reassembles what the double sends.
    struct RawClient
    {
        QTcpSocket socket;
        // Each poll in FramesBefore appends the socket's bytes here and pulls out every frame Next
        // can complete.
        FrameAssembler assembler;
        // Grows across calls and is never cleared, so a later FramesBefore for the same code finds
        // the earlier copy and returns the frames before that one.
        QList<WireFrame> frames;

        // Blocks for at most kPatientWaitMs and returns false if the connection is refused or
        // times out.
        bool Connect(quint16 i_port)
        {
            socket.connectToHost(QHostAddress::LocalHost, i_port);
            return socket.waitForConnected(kPatientWaitMs);
        }

        // Reads until a frame of i_code arrives; returns the frames before it.
        std::optional<QList<WireFrame>> FramesBefore(quint32 i_code)
        {
            // qWaitFor re-runs the lambda, processing events in between, until it returns true or
            // kPatientWaitMs passes; each run drains the socket first, so frames that arrived
            // since the last poll are counted.
            bool l_found = QTest::qWaitFor(
                [&] {
                    assembler.Append(socket.readAll());
                    WireFrame l_frame;
                    while (assembler.Next(l_frame))
                        frames.append(l_frame);
                    return std::any_of(frames.begin(), frames.end(),
                                       [&](const WireFrame& f) { return f.code == i_code; });
                }, kPatientWaitMs);
            // A timeout gives nullopt, which callers can tell apart from an empty list, meaning
            // the code arrived first.
            if (!l_found)
                return std::nullopt;
            // Frames after the first match stay in frames but are not returned.
            QList<WireFrame> l_before;
            for (const WireFrame& l_frame : std::as_const(frames))
            {
                if (l_frame.code == i_code)
                    break;
                l_before.append(l_frame);
            }
            return l_before;
        }
    };

    // A frame the double never sends on its own; after it arrives, anything the
    // double sent before it has arrived too.
    constexpr quint32 kMarker = 999999;

    // The password field says "pw" but the digest is made from "wrong", so the body is well formed
    // and only the digest fails.
    QByteArray BadDigestLogin()
    {
        return WireWriter()
            .UInt32(ServerCode::Login)
            .String("alice")
            .String("pw")
            .UInt32(157)
            .String(ServerDouble::LoginDigest("alice", "wrong"))
            .UInt32(100)
            .Bytes();
    }

    // The digest is right in every character but case; the table expects it to be refused, so the
    // double compares digests case-sensitively.
    QByteArray UpperCaseDigestLogin()
    {
        return WireWriter()
            .UInt32(ServerCode::Login)
            .String("alice")
            .String("pw")
            .UInt32(157)
            .String(ServerDouble::LoginDigest("alice", "pw").toUpper())
            .UInt32(100)
            .Bytes();
    }
}

class TestServerDouble : public QObject
{
    Q_OBJECT
private slots:
    // The rows show that Refuse answers with the configured reason even to a valid login, that
    // Accept answers an invalid one with "INVALIDLOGIN", and that Silent sends nothing either way;
    // the truncated and trailing-byte rows show that a body must have exactly the expected length
    // to be valid.
    void answersTheLoginByModeAndDigest_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("reply"); // "accepted", "refused" or "none"
        QTest::addColumn<QByteArray>("reason");

        const QByteArray l_good = ServerDouble::LoginBody("alice", "pw");
        const int l_accept = int(ServerDouble::LoginMode::Accept);
        const int l_refuse = int(ServerDouble::LoginMode::Refuse);
        const int l_silent = int(ServerDouble::LoginMode::Silent);
        QTest::newRow("valid, accept") << l_good << l_accept << true << "accepted" << QByteArray();
        QTest::newRow("valid, refuse") << l_good << l_refuse << true << "refused" << QByteArray("Go away");
        QTest::newRow("valid, silent") << l_good << l_silent << true << "none" << QByteArray();
        QTest::newRow("bad digest, accept")
            << BadDigestLogin() << l_accept << false << "refused" << QByteArray("INVALIDLOGIN");
        QTest::newRow("bad digest, refuse")
            << BadDigestLogin() << l_refuse << false << "refused" << QByteArray("Go away");
        QTest::newRow("bad digest, silent") << BadDigestLogin() << l_silent << false << "none" << QByteArray();
        QTest::newRow("upper-case digest, accept")
            << UpperCaseDigestLogin() << l_accept << false << "refused" << QByteArray("INVALIDLOGIN");
        QTest::newRow("truncated, accept")
            << l_good.left(l_good.size() - 2) << l_accept << false << "refused" << QByteArray("INVALIDLOGIN");
        QTest::newRow("trailing byte, accept")
            << l_good + 'x' << l_accept << false << "refused" << QByteArray("INVALIDLOGIN");
    }

    void answersTheLoginByModeAndDigest()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, mode);
        QFETCH(bool, valid);
        QFETCH(QString, reply);
        QFETCH(QByteArray, reason);

        // A fresh double per row, so no session or logged-in user carries over from an earlier
        // row.
        ServerDouble l_server;
        QVERIFY(l_server.IsListening());
        // Set before the client connects, so the first login already sees the mode, reason,
        // greeting and extra.
        l_server.SetLoginMode(ServerDouble::LoginMode(mode));
        l_server.SetRefuseReason("Go away");
        l_server.SetLoginGreeting("Hello there");
        l_server.SetLoginExtra("extra");

        RawClient l_client;
        QVERIFY(l_client.Connect(l_server.Port()));
        // MakeFrame is given only the body, which already starts with the Login code, so the whole
        // row body is what the double sees.
        l_client.socket.write(MakeFrame(body));
        QVERIFY(l_server.WaitForLogin());
        const LoginRecord l_login = *l_server.LastLogin();
        QCOMPARE(l_login.valid, valid);
        QCOMPARE(l_login.body, body);
        QCOMPARE(l_login.session, l_server.LastSession());

        // kMarker goes out after the login has been handled, so the frames before it are exactly
        // the login reply, or nothing in Silent mode.
        l_server.Send(l_login.session, kMarker);
        auto l_frames = l_client.FramesBefore(kMarker);
        QVERIFY(l_frames);
        if (reply == "none")
        {
            QVERIFY(l_frames->isEmpty());
            QVERIFY(!l_server.Session(l_login.session)->loggedIn);
            return;
        }
        QCOMPARE(l_frames->size(), 1);
        QCOMPARE(l_frames->at(0).code, quint32(ServerCode::Login));
        WireReader l_reader = l_frames->at(0).Reader();
        if (reply == "accepted")
        {
            // An accepted reply is a 1 byte, the greeting, the client's IPv4 address as a number
            // (localhost here), then the extra text; AtEnd shows that no further field follows.
            QCOMPARE(l_reader.UInt8(), quint8(1));
            QCOMPARE(l_reader.String(), QByteArray("Hello there"));
            QCOMPARE(l_reader.UInt32(), QHostAddress(QHostAddress::LocalHost).toIPv4Address());
            QCOMPARE(l_reader.String(), QByteArray("extra"));
            QVERIFY(l_reader.Ok() && l_reader.AtEnd());
            QVERIFY(l_server.Session(l_login.session)->loggedIn);
            // Only an accepted login maps the user name to its session.
            QCOMPARE(l_server.SessionOfUser("alice"), l_login.session);
        }
        else
        {
            QCOMPARE(l_reader.UInt8(), quint8(0));
            QCOMPARE(l_reader.String(), reason);
            QVERIFY(l_reader.Ok() && l_reader.AtEnd());
            QVERIFY(!l_server.Session(l_login.session)->loggedIn);
            // SessionOfUser gives 0 when no logged-in session holds the name.
            QCOMPARE(l_server.SessionOfUser("alice"), 0);
        }
    }

    // The double must reassemble the client's frames from any split, and a
    // ScriptedUser must reassemble the double's; both directions, one byte stream.
    void framesSplitIntoPiecesArriveIntact_data()
    {
        QTest::addColumn<int>("chunkSize");
        QTest::newRow("1 byte") << 1;
        QTest::newRow("3 bytes") << 3;
        QTest::newRow("5 bytes") << 5;
        // A chunk size of 0 means the whole stream is sent in one piece.
        QTest::newRow("whole") << 0;
    }

    void framesSplitIntoPiecesArriveIntact()
    {
        QFETCH(int, chunkSize);
        ServerDouble l_server;
        ScriptedUser l_user("bob", "pw");
        // Logging in first puts the login reply at the head of the user's frames and the login at
        // the head of the double's, which the mid(1) calls below skip.
        QVERIFY(l_user.ConnectAndLogIn(l_server.Port()));
        const int l_session = l_server.SessionOfUser("bob");
        QVERIFY(l_session);

        // One frame has an empty payload, one a string with an embedded NUL byte, so a string that
        // stops at NUL would be caught, and one a single number.
        const QList<QPair<quint32, QByteArray>> l_sent = {
            {130, {}},
            {13, WireWriter().String("room").String("bob").String(QByteArray("a\0b", 3)).Bytes()},
            {104, WireWriter().UInt32(720).Bytes()},
        };
        // The frames are joined into one stream, so with small chunks the splits fall inside and
        // across frame boundaries alike.
        QByteArray l_stream;
        for (const auto& l_frame : l_sent)
            l_stream += MakeFrame(l_frame.first, l_frame.second);

        // Server to user.
        const int l_readsBefore = l_user.ReadCount();
        QVERIFY(l_server.SendChunked(l_session, l_stream, chunkSize, 1));
        QVERIFY(l_server.WaitUntilSent(l_session));
        QVERIFY(l_user.WaitForFrameCount(104, 1));
        // More than one read shows the pieces really did arrive apart; with the whole stream one
        // read may take it all, so nothing is checked then.
        if (chunkSize > 0)
            QVERIFY(l_user.ReadCount() - l_readsBefore > 1);
        QList<WireFrame> l_received = l_user.Frames().mid(1); // after the login reply
        QCOMPARE(l_received.size(), l_sent.size());
        for (int l_i = 0; l_i < l_sent.size(); ++l_i)
        {
            QCOMPARE(l_received[l_i].code, l_sent[l_i].first);
            QCOMPARE(l_received[l_i].Payload(), l_sent[l_i].second);
        }

        // User to server.
        const int l_step = chunkSize > 0 ? chunkSize : int(l_stream.size());
        for (qsizetype l_at = 0; l_at < l_stream.size(); l_at += l_step)
        {
            l_user.SendRaw(l_stream.mid(l_at, l_step));
            // Each piece gets its own event-loop turn before the next one is written, so the
            // pieces are not merged before they reach the socket.
            QTest::qWait(1);
        }
        // Waiting for code 104, the last frame in l_stream, means every frame before it has been
        // recorded too.
        QVERIFY(l_server.WaitForFrameCount(104, 1));
        QList<WireFrame> l_recorded = l_server.Frames().mid(1); // after the login
        QCOMPARE(l_recorded.size(), l_sent.size());
        for (int l_i = 0; l_i < l_sent.size(); ++l_i)
        {
            // Each recorded frame carries the session it came in on.
            QCOMPARE(l_recorded[l_i].session, l_session);
            QCOMPARE(l_recorded[l_i].code, l_sent[l_i].first);
            QCOMPARE(l_recorded[l_i].Payload(), l_sent[l_i].second);
        }
    }

    void framesWithoutACodeAreRecordedAndFramingGoesOn()
    {
        ServerDouble l_server;
        RawClient l_client;
        QVERIFY(l_client.Connect(l_server.Port()));
        // A frame with an empty body and one with two bytes are both too short to hold a 32-bit
        // code; the third frame shows that framing carries on after them.
        l_client.socket.write(MakeFrame(QByteArray()) + MakeFrame(QByteArray("\x01\x02", 2))
                              + MakeFrame(ServerCode::RoomList, {}));
        QVERIFY(l_server.WaitForFrameCount(ServerCode::RoomList, 1));
        QCOMPARE(l_server.Frames().size(), 3);
        QVERIFY(!l_server.Frames()[0].hasCode);
        QVERIFY(!l_server.Frames()[1].hasCode);
        // A frame without a code keeps its raw body.
        QCOMPARE(l_server.Frames()[1].body, QByteArray("\x01\x02", 2));
        QVERIFY(l_server.IsOpen(l_server.LastSession()));
    }

    void stopsAndResumesListeningOnTheSamePort()
    {
        ServerDouble l_server;
        const quint16 l_port = l_server.Port();
        QVERIFY(l_port != 0);
        // Address gives host and port as text.
        QCOMPARE(l_server.Address(), QStringLiteral("127.0.0.1:%1").arg(l_port));
        ScriptedUser l_early("early");
        QVERIFY(l_early.ConnectAndLogIn(l_port));

        l_server.StopListening();
        QVERIFY(!l_server.IsListening());
        QTcpSocket l_refused;
        l_refused.connectToHost(QHostAddress::LocalHost, l_port);
        // After StopListening a new connection is refused outright rather than left waiting; 5000
        // ms only caps the wait.
        QVERIFY(!l_refused.waitForConnected(5000));
        QCOMPARE(l_refused.error(), QAbstractSocket::ConnectionRefusedError);
        // Sessions opened before stay up.
        QVERIFY(l_server.Send(l_server.SessionOfUser("early"), kMarker));
        QVERIFY(l_early.WaitForFrame(kMarker));

        QVERIFY(l_server.ResumeListening());
        // ResumeListening binds the same port again.
        QCOMPARE(l_server.Port(), l_port);
        ScriptedUser l_late("late");
        QVERIFY(l_late.ConnectAndLogIn(l_port));

        // Going down with the sessions drops them all.
        l_server.StopListening(true);
        QVERIFY(l_early.WaitForDisconnected());
        QVERIFY(l_late.WaitForDisconnected());
        QVERIFY(l_server.OpenSessions().isEmpty());
        QVERIFY(l_server.ResumeListening());
        // Once listening resumes, a user dropped in this way can log in again on the same port.
        QVERIFY(l_early.ConnectAndLogIn(l_port));
    }

    void kickClosesTheSessionFromTheServerSide()
    {
        ServerDouble l_server;
        // Both spies carry the session number as their first argument.
        QSignalSpy l_opened(&l_server, &ServerDouble::SessionOpened);
        QSignalSpy l_closed(&l_server, &ServerDouble::SessionClosed);
        ScriptedUser l_user("carol");
        QVERIFY(l_user.ConnectAndLogIn(l_server.Port()));
        const int l_session = l_server.SessionOfUser("carol");
        QCOMPARE(l_opened.count(), 1);
        QCOMPARE(l_opened.at(0).at(0).toInt(), l_session);

        // Pieces still waiting are dropped, the bytes already written are not.
        l_server.Send(l_session, kMarker);
        // The second marker frame is cut into 2-byte pieces, so Kick runs while most of them are
        // still waiting; the count of 1 below shows that only the first marker got through.
        l_server.SendChunked(l_session, MakeFrame(kMarker, "late"), 2, 1000);
        l_server.Kick(l_session);
        QVERIFY(l_user.WaitForDisconnected());
        QVERIFY(l_server.WaitForSessionClosed(l_session));
        QCOMPARE(l_closed.count(), 1);
        QCOMPARE(l_closed.at(0).at(0).toInt(), l_session);
        QCOMPARE(l_user.FramesWithCode(kMarker).size(), 1);
        // The session record keeps its user name after closing, while SessionOfUser no longer
        // finds it.
        QCOMPARE(l_server.Session(l_session)->user, QByteArray("carol"));
        QCOMPARE(l_server.SessionOfUser("carol"), 0);
        // Send returns false for a closed session.
        QVERIFY(!l_server.Send(l_session, kMarker));
    }

    void relaysRoomChatAndPrivateMessagesWhenSwitchedOn()
    {
        ServerDouble l_server;
        l_server.SetBehaviours(ServerDouble::RoomRelay | ServerDouble::PrivateChatRelay);
        ScriptedUser l_alice("alice");
        ScriptedUser l_bob("bob");
        QVERIFY(l_alice.ConnectAndLogIn(l_server.Port()));
        QVERIFY(l_bob.ConnectAndLogIn(l_server.Port()));

        l_alice.EnterRoom("lobby");
        // Waiting until alice is in before bob enters fixes the member list at alice then bob.
        QVERIFY(l_alice.WaitForFrame(ServerCode::EnterRoom));
        l_bob.EnterRoom("lobby");
        auto l_bobEntered = l_bob.WaitForFrame(ServerCode::EnterRoom);
        QVERIFY(l_bobEntered);
        WireReader l_members = l_bobEntered->Reader();
        QCOMPARE(l_members.String(), QByteArray("lobby"));
        QCOMPARE(l_members.UInt32(), 2u);
        QCOMPARE(l_members.String(), QByteArray("alice"));
        QCOMPARE(l_members.String(), QByteArray("bob"));
        auto l_joined = l_alice.WaitForFrame(ServerCode::UserEnteredRoom);
        QVERIFY(l_joined);
        WireReader l_joinedReader = l_joined->Reader();
        QCOMPARE(l_joinedReader.String(), QByteArray("lobby"));
        QCOMPARE(l_joinedReader.String(), QByteArray("bob"));

        l_bob.SayInRoom("lobby", "hi all");
        // Room chat goes back to every member, the sender included, as room, sender and text.
        const QByteArray l_echo = WireWriter().String("lobby").String("bob").String("hi all").Bytes();
        for (ScriptedUser* lp_user : {&l_alice, &l_bob})
        {
            auto l_chat = lp_user->WaitForFrame(ServerCode::RoomChat);
            QVERIFY(l_chat);
            QCOMPARE(l_chat->Payload(), l_echo);
        }

        l_bob.SendPrivateChat("alice", "psst");
        auto l_private = l_alice.WaitForFrame(ServerCode::PrivateChat);
        QVERIFY(l_private);
        WireReader l_privateReader = l_private->Reader();
        const quint32 l_id = l_privateReader.UInt32();
        // The time is read past and not checked.
        l_privateReader.UInt32(); // time
        QCOMPARE(l_privateReader.String(), QByteArray("bob"));
        QCOMPARE(l_privateReader.String(), QByteArray("psst"));
        QCOMPARE(l_privateReader.UInt8(), quint8(1));
        QVERIFY(l_privateReader.Ok());
        // Nothing in this test sends PrivateChatAck by hand, so ScriptedUser answers the private
        // message itself, with the message id it was given.
        auto l_ack = l_server.WaitForFrame(ServerCode::PrivateChatAck);
        QVERIFY(l_ack);
        QCOMPARE(l_ack->Reader().UInt32(), l_id);

        l_bob.Disconnect();
        // Leaving by disconnecting is enough for the others in the room to get UserLeftRoom.
        auto l_left = l_alice.WaitForFrame(ServerCode::UserLeftRoom);
        QVERIFY(l_left);
        QCOMPARE(l_left->Payload(), WireWriter().String("lobby").String("bob").Bytes());

        // Switched off, the double only records.
        l_server.SetBehaviours({});
        l_alice.SayInRoom("lobby", "anyone?");
        // A count of 2 includes bob's earlier line, so alice's new line was recorded.
        QVERIFY(l_server.WaitForFrameCount(ServerCode::RoomChat, 2));
        l_server.Send(l_server.SessionOfUser("alice"), kMarker);
        QVERIFY(l_alice.WaitForFrame(kMarker));
        // kMarker has arrived, yet alice still holds only bob's chat, so with the flags cleared
        // her own line was not relayed.
        QCOMPARE(l_alice.FramesWithCode(ServerCode::RoomChat).size(), 1);
    }

    void relaysConnectionRequestsAndAnswersUserStatus()
    {
        ServerDouble l_server;
        l_server.SetBehaviours(ServerDouble::ConnectionRequestRelay | ServerDouble::UserStatusReplies);
        ScriptedUser l_alice("alice");
        ScriptedUser l_bob("bob");
        QVERIFY(l_alice.ConnectAndLogIn(l_server.Port()));
        QVERIFY(l_bob.ConnectAndLogIn(l_server.Port()));
        // The port set here is the one the double passes on in the relayed request below.
        l_bob.SetWaitPort(6666);

        // The request carries a token (7), the target user and a type string.
        l_bob.Send(ServerCode::IndirectConnectionRequest, WireWriter().UInt32(7).String("alice").String("P").Bytes());
        auto l_request = l_alice.WaitForFrame(ServerCode::IndirectConnectionRequest);
        QVERIFY(l_request);
        // Alice gets the requester's name, the type, the requester's IPv4 address, its wait port,
        // the same token and a final 0 byte.
        QCOMPARE(l_request->Payload(), WireWriter()
                                           .String("bob")
                                           .String("P")
                                           .UInt32(QHostAddress(QHostAddress::LocalHost).toIPv4Address())
                                           .Int32(6666)
                                           .UInt32(7)
                                           .UInt8(0)
                                           .Bytes());
        l_alice.Send(ServerCode::CantConnectToPeer, WireWriter().UInt32(7).String("bob").Bytes());
        auto l_failure = l_bob.WaitForFrame(ServerCode::CantConnectToPeer);
        QVERIFY(l_failure);
        // The requester gets back only the token from the failure alice reported.
        QCOMPARE(l_failure->Payload(), WireWriter().UInt32(7).Bytes());
        // Nobody to ask: the requester hears at once that it failed.
        l_bob.Send(ServerCode::IndirectConnectionRequest, WireWriter().UInt32(8).String("nobody").String("F").Bytes());
        l_failure = l_bob.WaitForFrame(ServerCode::CantConnectToPeer);
        QVERIFY(l_failure);
        QCOMPARE(l_failure->Payload(), WireWriter().UInt32(8).Bytes());

        // For a logged-in user the reply has the name, a 1, the online status, then zeros and an
        // empty string in the remaining fields.
        l_bob.Send(ServerCode::AddUser, WireWriter().String("alice").Bytes());
        auto l_status = l_bob.WaitForFrame(ServerCode::AddUser);
        QVERIFY(l_status);
        WireWriter l_online;
        l_online.String("alice").UInt8(1).Int32(ServerDouble::StatusOnline);
        l_online.Int32(0).Int64(0).Int32(0).Int32(0).String({});
        QCOMPARE(l_status->Payload(), l_online.Bytes());
        l_bob.Send(ServerCode::AddUser, WireWriter().String("nobody").Bytes());
        l_status = l_bob.WaitForFrame(ServerCode::AddUser);
        QVERIFY(l_status);
        // An unknown user gets just the name and a 0.
        QCOMPARE(l_status->Payload(), WireWriter().String("nobody").UInt8(0).Bytes());
    }

    void aHandlerReplacesTheBuiltInReply()
    {
        ServerDouble l_server;
        l_server.SetBehaviour(ServerDouble::AddressLookup);
        // This handler answers even though AddressLookup is on; its values differ from those given
        // to SetUserAddress below, so each reply shows which path answered.
        l_server.SetHandler(ServerCode::GetUserAddress, [&](const WireFrame& i_frame) {
            l_server.Send(i_frame.session, ServerCode::GetUserAddress,
                          WireWriter().String(i_frame.Reader().String()).UInt32(0x0A000001).Int32(4321).Bytes());
        });
        ScriptedUser l_user("dave");
        QVERIFY(l_user.ConnectAndLogIn(l_server.Port()));
        l_user.Send(ServerCode::GetUserAddress, WireWriter().String("erin").Bytes());
        auto l_reply = l_user.WaitForFrame(ServerCode::GetUserAddress);
        QVERIFY(l_reply);
        QCOMPARE(l_reply->Payload(), WireWriter().String("erin").UInt32(0x0A000001).Int32(4321).Bytes());

        // Without the handler the built-in lookup answers, from SetUserAddress.
        l_server.ClearHandler(ServerCode::GetUserAddress);
        l_server.SetUserAddress("erin", 0x7F000001, 2235);
        l_user.Send(ServerCode::GetUserAddress, WireWriter().String("erin").Bytes());
        l_reply = l_user.WaitForFrame(ServerCode::GetUserAddress);
        QVERIFY(l_reply);
        QCOMPARE(l_reply->Payload(), WireWriter().String("erin").UInt32(0x7F000001).Int32(2235).Bytes());
    }
};

QTEST_GUILESS_MAIN(TestServerDouble)
#include "tst_serverdouble.moc"
