// Two real client engines over loopback: alice is this process, bob is the helper
// program engine_node, and both are logged in to the server double. The double
// records every relayed connection request (code 18) and the test delivers it to
// the other side itself, pointing it at a port that answers or at one that does
// not, so that the direct and the relayed attempt finish in a fixed order. Reports
// of failed answers (code 1001) are relayed by the double.

#include <QtTest>

#include "support/EngineNode.h"
#include "support/Patience.h"
#include "support/PeerMessengerProbe.h"
#include "support/PeerScene.h"
#include "support/ServerDouble.h"
#include "support/Wire.h"

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>
#include <memory>
#include <vector>

namespace
{
    constexpr quint32 kLoopback = 0x7F000001;

    // Replaces {t0}, {t1} and so on with the row's tokens by index, so expected strings can name
    // tokens known only at run time. For example, tokens {5, 6} turn "alice: 18 {t0} bob P" into
    // "alice: 18 5 bob P". A placeholder past the end of the list stays as written.
    QString Replace(QString i_text, const QList<quint32>& i_tokens)
    {
        for (qsizetype l_index = 0; l_index < i_tokens.size(); ++l_index)
            i_text.replace(QString("{t%1}").arg(l_index), QString::number(i_tokens[l_index]));
        return i_text;
    }

    // The list is taken by value, so the fetched row data is left unchanged.
    QStringList Replace(QStringList i_lines, const QList<quint32>& i_tokens)
    {
        for (QString& l_line : i_lines)
            l_line = Replace(l_line, i_tokens);
        return i_lines;
    }
}

// alice's engine, her log-in and the server double last for the whole run. bob's process and the
// log recorder are made again for each row.
class TestPeerConnect : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<ServerDouble> mp_double;
    std::unique_ptr<PeerScene::Engine> mp_engine;
    std::unique_ptr<PeerScene::LogRecorder> mp_log;
    std::unique_ptr<EngineNode> mp_bob;
    QTemporaryDir m_logDir;
    quint16 m_port = 0;
    // Index of the first frame of the current row in the double's record. It is set in init after
    // bob's login, so ServerFrames and RequestsFrom see only frames caused by the row itself.
    qsizetype m_frameStart = 0;

    // Holds the hand-over signals, bytes and sockets of alice's messenger. init clears the signals
    // and bytes, and cleanup deletes the sockets.
    std::unique_ptr<PeerScene::HandOvers> mp_handOvers;
    // The socket whose first frame came last, and its arrivals after the read loop.
    QPointer<QTcpSocket> mp_firstFrameSocket;
    // Starts at 1 for the first frame and grows with each later readyRead on that socket. handOver
    // compares it across a partial write to know that the bytes arrived.
    int m_arrivals = 0;

    // Neither accessor checks for null. mp_engine exists for the whole run, but mp_bob only
    // between init and cleanup.
    PeerMessenger& M() { return *mp_engine->mp_messenger; }
    EngineNode& Bob() { return *mp_bob; }

    // Counts exact matches, so i_count can wait for a line that has to appear more than once.
    // Returns false after kPatientWaitMs.
    bool WaitForLog(const QString& i_line, int i_count = 1)
    {
        return QTest::qWaitFor([&] { return mp_log->m_lines.count(i_line) >= i_count; }, kPatientWaitMs);
    }

    // Codes 3, 18 and 1001 that reached the double in this row, by sender.
    QStringList ServerFrames()
    {
        QStringList l_frames;
        const QList<WireFrame>& l_all = mp_double->Frames();
        for (qsizetype l_index = m_frameStart; l_index < l_all.size(); ++l_index)
        {
            const WireFrame& l_frame = l_all[l_index];
            // Each line is prefixed with the user name of the session the frame came from.
            const QString l_from = QString::fromLatin1(mp_double->Session(l_frame.session)->user) + ": ";
            WireReader l_reader = l_frame.Reader();
            // Code 3 shows the asked-for user, code 18 the token, target and type, and code 1001
            // the token and user; other codes are skipped.
            if (l_frame.code == ServerCode::GetUserAddress)
                l_frames << l_from + "3 " + l_reader.String();
            else if (l_frame.code == ServerCode::IndirectConnectionRequest)
            {
                const quint32 l_token = l_reader.UInt32();
                const QByteArray l_user = l_reader.String();
                l_frames << l_from + QString("18 %1 %2 %3").arg(l_token).arg(QString(l_user), QString(l_reader.String()));
            }
            else if (l_frame.code == ServerCode::CantConnectToPeer)
            {
                const quint32 l_token = l_reader.UInt32();
                l_frames << l_from + QString("1001 %1 %2").arg(l_token).arg(QString(l_reader.String()));
            }
        }
        return l_frames;
    }

    // Delivers a relayed request the double recorded to the other user, as the
    // server would, with the requester's address and the given port.
    void Relay(const WireFrame& i_request, quint16 i_port)
    {
        // Fields are read in the order the requesting client wrote them: token, target user, type.
        WireReader l_reader = i_request.Reader();
        const quint32 l_token = l_reader.UInt32();
        const QByteArray l_target = l_reader.String();
        const QByteArray l_kind = l_reader.String();
        const QByteArray l_from = mp_double->Session(i_request.session)->user;
        // Fields are rewritten in the order the receiving client reads them: requester, type,
        // address, port, token and a zero byte. A zero return from SendToUser fails the row.
        QVERIFY(mp_double->SendToUser(l_target, ServerCode::IndirectConnectionRequest,
                                      WireWriter().String(l_from).String(l_kind).UInt32(kLoopback).Int32(i_port).UInt32(l_token).UInt8(0).Bytes())
                != 0);
    }

    // Returns this row's relayed requests from i_user, oldest first.
    QList<WireFrame> RequestsFrom(const QByteArray& i_user)
    {
        QList<WireFrame> l_requests;
        const QList<WireFrame>& l_all = mp_double->Frames();
        for (qsizetype l_index = m_frameStart; l_index < l_all.size(); ++l_index)
            if (l_all[l_index].code == ServerCode::IndirectConnectionRequest
                && mp_double->Session(l_all[l_index].session)->user == i_user)
                l_requests << l_all[l_index];
        return l_requests;
    }

    // The tokens of this row's relayed halves, in the order they were taken.
    QList<quint32> Tokens()
    {
        // Read from d's indirect_connect_to_peer_request items rather than the double's frames, so
        // a token exists even when the request never reached the server.
        QList<quint32> l_tokens;
        for (Item* lp_item : d.GetType("indirect_connect_to_peer_request")->GetItems())
            l_tokens << lp_item->AsUInt();
        // Sorting assumes later requests get larger tokens. The not-logged-in row checks that the
        // next token is the last one plus one.
        std::sort(l_tokens.begin(), l_tokens.end());
        return l_tokens;
    }

    // Waits both for alice's engine to see its server link up and for the double to register
    // alice. It is used at start and again in the not-logged-in row.
    bool LogIn()
    {
        mp_engine->mp_server->Connect();
        return QTest::qWaitFor([this] { return mp_engine->mp_server->IsConnected(); }, kPatientWaitMs)
               && mp_double->WaitForUser("alice") != 0;
    }

private slots:
    void initTestCase()
    {
        SetLogFolder(m_logDir.path() + "/absent");
        mp_double = std::make_unique<ServerDouble>();
        mp_double->ExportAddress();
        mp_double->SetBehaviour(ServerDouble::ConnectionRequestRelay);
        // Relayed requests wait for the test (the record is all that happens).
        mp_double->SetHandler(ServerCode::IndirectConnectionRequest, [](const WireFrame&) {});
        mp_engine = std::make_unique<PeerScene::Engine>();
        // alice's listening port. Relayed requests answered by bob point back here.
        m_port = mp_engine->Start("alice");
        QVERIFY(m_port != 0);
        QVERIFY(LogIn());

        // The tap fires for every message alice's messenger reads. Only a change of socket resets
        // the count, so later frames on the same socket are counted through readyRead instead.
        PeerMessengerProbe::SetMessageTap(M(), [this](QTcpSocket* ip_socket, const char*, long) {
            if (mp_firstFrameSocket == ip_socket)
                return;
            mp_firstFrameSocket = ip_socket;
            m_arrivals = 1;
            // Connected once for each new socket with this object as context. A handler left on an
            // older socket stops counting because the pointer no longer matches.
            connect(ip_socket, &QTcpSocket::readyRead, this, [this, ip_socket] {
                if (mp_firstFrameSocket == ip_socket)
                    ++m_arrivals;
            });
        });
        mp_handOvers = std::make_unique<PeerScene::HandOvers>(M());
    }

    void cleanupTestCase()
    {
        mp_log.reset();
        mp_engine.reset();
        mp_double.reset();
        // Runs pending deleteLater calls so that deleted objects go before the application ends.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void init()
    {
        mp_handOvers->m_signals.clear();
        mp_handOvers->m_bytes.clear();
        mp_firstFrameSocket.clear();
        // A fresh bob logs in before m_frameStart is taken, so his login frames lie outside the
        // row's frames.
        mp_bob = std::make_unique<EngineNode>("bob");
        QVERIFY(Bob().Start(mp_double->Address()));
        Bob().Command("login");
        QVERIFY(Bob().WaitForLine("logged-in"));
        QVERIFY(mp_double->WaitForUser("bob"));
        m_frameStart = mp_double->Frames().size();
        mp_log = std::make_unique<PeerScene::LogRecorder>();
    }

    void cleanup()
    {
        // bob's exit code is compared only at the end, so a failed quit still lets the rest of the
        // cleanup run.
        const int l_exit = mp_bob->Quit();
        if (l_exit != 0)
            qWarning("engine_node: %s", mp_bob->StandardError().constData());
        mp_bob.reset();
        mp_handOvers->DeleteSockets();
        // Waits until every peer_socket item is gone, because the next row counts sockets and
        // requests from zero.
        QVERIFY(QTest::qWaitFor([] { return d.GetType("peer_socket")->GetItemCount() == 0; }, kPatientWaitMs));
        // Removes the requests and bob's address links, so that the next row's address column
        // alone decides what alice knows of bob.
        d.GetType("connect_to_peer_request")->GetItems().Remove();
        d.GetType("indirect_connect_to_peer_request")->GetItems().Remove();
        d.GetType("connect_to_peer_request_socket")->GetItems().Remove();
        ItemPtr l_bob = d.GetType("user")->GetItem("bob");
        l_bob.Disconnect("user_address");
        l_bob.Disconnect("user_port");
        l_bob.Disconnect("user_address_request");
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        mp_log.reset();
        QCOMPARE(l_exit, 0);
    }

    // One messaging connection from alice to bob, run both ways at once. {tN} is
    // the N-th token of the row.
    void connectionScenarios_data()
    {
        QTest::addColumn<QStringList>("calls");    // connection types, in order
        QTest::addColumn<QString>("address");      // known, refused, unknown, never
        QTest::addColumn<QString>("relay");        // answer, fail, hold
        QTest::addColumn<bool>("loggedIn");
        QTest::addColumn<QStringList>("aliceLines");
        QTest::addColumn<QStringList>("bobLines");
        QTest::addColumn<QString>("aliceState");
        QTest::addColumn<QString>("bobState");
        QTest::addColumn<QStringList>("server");

        const QStringList l_start{"1 Attempting peer connection of type P to user bob", "2 Also sending indirect connection request."};
        const QString l_directOk = "1 Direct connection of type P to user bob successful";
        const QString l_directFailed = "1 Direct connection of type P to user bob failed";
        const QString l_disposed = "1 Disposing of peer connection request of type P to user bob";
        const QString l_inspect = "1 Inspecting peer connection request of type P to user bob for possible removal.";
        const QString l_found = "1 Found req, accepted indirect connection to user bob, connection type P";
        const QString l_relayFailed = "1 Indirect connection of type P to user bob failed";
        const QStringList l_bobAccepts{"1 Accepted messaging connection to user alice", "1 Peer connection of type P opened from user alice"};
        const QStringList l_bobAnswers{"1 Indirect peer connection requested from user alice",
                                       "1 Response connection to indirect request from alice, type P opened"};
        const QStringList l_bobCannotAnswer{"1 Indirect peer connection requested from user alice", "1 Disposing of socket",
                                            "2 Identified as peer connection request socket", "2 Request found, removing"};
        const QString l_request = "alice: 18 {t0} bob P";
        const QString l_cannot = "bob: 1001 {t0} alice";

        // Rows vary whether alice knows bob's real port, a closed one or none, and whether the
        // relayed request is answered at alice's port, answered at a closed one, or held. The
        // states list pending items per side, with - for none.
        QTest::newRow("both ways succeed: two links")
            << QStringList{"P"} << "known" << "answer" << true << l_start + QStringList{l_directOk, l_disposed, l_found}
            << l_bobAccepts + l_bobAnswers << "links=bob,bob" << "links=alice,alice" << QStringList{l_request};
        QTest::newRow("bob firewalled: relayed only")
            << QStringList{"P"} << "refused" << "answer" << true
            << l_start + QStringList{l_directFailed, l_inspect, "2 Indirect request found. Not removing request.", l_disposed, l_found}
            << l_bobAnswers << "links=bob" << "links=alice" << QStringList{l_request};
        // bob's code 1001 is relayed by the double, so alice logs the relayed failure only after
        // bob gives up on the closed port.
        QTest::newRow("alice firewalled: direct only, the answer fails")
            << QStringList{"P"} << "known" << "fail" << true << l_start + QStringList{l_directOk, l_disposed, l_relayFailed}
            << l_bobAccepts + l_bobCannotAnswer << "links=bob" << "links=alice" << QStringList{l_request, l_cannot};
        // With both halves failed, alice inspects the request twice and removes it only once the
        // relayed half is gone as well, so neither side keeps any state.
        QTest::newRow("both blocked")
            << QStringList{"P"} << "refused" << "fail" << true
            << l_start + QStringList{l_directFailed, l_inspect, "2 Indirect request found. Not removing request.", l_relayFailed,
                                     l_inspect, "2 Neither socket nor indirect request found. Removing."}
            << l_bobCannotAnswer << "-" << "-" << QStringList{l_request, l_cannot};
        // bob's address comes from the double's answer to code 3, after which the direct attempt
        // goes on. The held relayed half stays as {t0} in alice's state.
        QTest::newRow("unknown address: asked for, then direct")
            << QStringList{"P"} << "unknown" << "hold" << true
            << l_start + QStringList{"2 User address not found, requesting address", "1 User bob address arrived",
                                     "2 Attempting direct connection of type P", l_directOk, l_disposed}
            << l_bobAccepts << "links=bob indirect={t0}/P/bob" << "links=alice" << QStringList{l_request, "alice: 3 bob"};
        // With no server link, no frame is recorded, yet a token is taken and the direct attempt
        // still succeeds.
        QTest::newRow("not logged in: the token is used all the same")
            << QStringList{"P"} << "known" << "hold" << false << l_start + QStringList{l_directOk, l_disposed} << l_bobAccepts
            << "links=bob indirect={t0}/P/bob" << "links=alice" << QStringList{};
        // The second P is turned away while the first is pending, but F gets its own request and
        // token {t1}. Both log an address request, yet only one code 3 frame is expected. With no
        // address reply, both stay at getting_address and bob logs nothing.
        QTest::newRow("a second P waits for the first, F is separate")
            << QStringList{"P", "P", "F"} << "never" << "hold" << true
            << l_start
                   + QStringList{"2 User address not found, requesting address", "1 Attempting peer connection of type P to user bob",
                                 "2 Connection attempt to same user of same type already in progress, not re-attempting.",
                                 "1 Attempting peer connection of type F to user bob", "2 Also sending indirect connection request.",
                                 "2 User address not found, requesting address"}
            << QStringList{} << "requests=F/bob/getting_address,P/bob/getting_address indirect={t0}/P/bob,{t1}/F/bob" << "-"
            << QStringList{l_request, "alice: 3 bob", "alice: 18 {t1} bob F"};
    }

    void connectionScenarios()
    {
        QFETCH(QStringList, calls);
        QFETCH(QString, address);
        QFETCH(QString, relay);
        QFETCH(bool, loggedIn);
        QFETCH(QStringList, aliceLines);
        QFETCH(QStringList, bobLines);
        QFETCH(QString, aliceState);
        QFETCH(QString, bobState);
        QFETCH(QStringList, server);

        // known points alice at bob's real port and refused at a closed one. unknown and never
        // leave the address out, so alice has to ask the server.
        if (address == "known")
            PeerScene::SetAddress("bob", Bob().Port());
        else if (address == "refused")
            PeerScene::SetAddress("bob", PeerScene::ClosedPort());
        // The server link is dropped before the calls, so the relayed request cannot reach the
        // double.
        if (!loggedIn)
            mp_engine->mp_server->Disconnect();

        for (const QString& l_type : calls)
            M().ConnectToUser("bob", l_type.toLatin1().constData());
        // Tokens are read right after the calls, before anything is relayed.
        const QList<quint32> l_tokens = Tokens();

        if (address == "unknown" || address == "never")
        {
            // No socket until the address comes.
            QCOMPARE(d.GetType("connect_to_peer_request_socket")->GetItemCount(), std::size_t(0));
            QVERIFY(PeerScene::DescribePeers().contains("P/bob/getting_address"));
            QVERIFY(mp_double->WaitForFrame(ServerCode::GetUserAddress));
        }
        // Answers code 3 as the server would: user, address and bob's port.
        if (address == "unknown")
            mp_double->SendToUser("alice", ServerCode::GetUserAddress,
                                  WireWriter().String("bob").UInt32(kLoopback).Int32(Bob().Port()).Bytes());

        if (address != "never")
        {
            // The wait is chosen from the expected log, so the direct attempt ends one way or the
            // other before the relayed half is delivered. This fixes the order of the log lines.
            if (aliceLines.contains(QString("1 Direct connection of type P to user bob successful")))
            {
                QVERIFY(WaitForLog("1 Direct connection of type P to user bob successful"));
                QVERIFY(Bob().WaitForLine("log 1 Peer connection of type P opened from user alice"));
            }
            else
                QVERIFY(WaitForLog("1 Direct connection of type P to user bob failed"));
        }

        // Held rows never deliver the request. Otherwise exactly one request from alice must
        // exist, and it goes to bob pointing at alice's port or at a closed one.
        if (loggedIn && relay != "hold")
        {
            const QList<WireFrame> l_requests = RequestsFrom("alice");
            QCOMPARE(l_requests.size(), 1);
            Relay(l_requests.first(), relay == "answer" ? m_port : PeerScene::ClosedPort());
            if (relay == "answer")
            {
                QVERIFY(WaitForLog("1 Found req, accepted indirect connection to user bob, connection type P"));
                QVERIFY(Bob().WaitForLine("log 1 Response connection to indirect request from alice, type P opened"));
            }
            else
            {
                QVERIFY(WaitForLog("1 Indirect connection of type P to user bob failed"));
                QVERIFY(Bob().WaitForLine("log 2 Request found, removing"));
            }
        }

        // Lists are compared exactly and in order, so an extra or reordered line fails the row.
        QCOMPARE(mp_log->m_lines, Replace(aliceLines, l_tokens));
        QCOMPARE(Bob().LogLines(), bobLines);
        QCOMPARE(PeerScene::DescribePeers(), Replace(aliceState, l_tokens));
        QCOMPARE(Bob().State(), bobState);
        QCOMPARE(ServerFrames(), Replace(server, l_tokens));

        if (!loggedIn)
        {
            // The request that could not go out still used its token.
            QVERIFY(LogIn());
            // After logging back in, the next relayed request gets the first token plus one. This
            // shows that the request made while offline still used {t0}.
            QCOMPARE(mp_engine->mp_server->SendIndirectConnectionRequest("bob", "P"), l_tokens.first() + 1);
        }
    }

    // File and distributed-network links handed over on both sides, asked for by
    // either user, direct or relayed. A file link's 4-byte request number is read
    // by the accepting side's messenger; what follows it is the new owner's.
    void handOver_data()
    {
        QTest::addColumn<QString>("asker");
        QTest::addColumn<QString>("type");
        QTest::addColumn<bool>("direct");
        QTest::addColumn<QStringList>("aliceSignals");
        QTest::addColumn<QStringList>("bobSignals");

        // The asker's side reports Accepted and the other side Requested. The number in a
        // FileConnectionRequested signal is the request number from the file link's first four
        // bytes, and bob's trailing 1 matches the link number in his write, bytes and close lines.
        QTest::newRow("F asked by alice, direct") << "alice" << "F" << true << QStringList{"FileConnectionAccepted bob"}
                                                  << QStringList{"FileConnectionRequested alice 42 1"};
        QTest::newRow("F asked by alice, relayed") << "alice" << "F" << false << QStringList{"FileConnectionAccepted bob"}
                                                   << QStringList{"FileConnectionRequested alice 42 1"};
        QTest::newRow("F asked by bob, direct") << "bob" << "F" << true << QStringList{"FileConnectionRequested bob 42"}
                                                << QStringList{"FileConnectionAccepted alice 1"};
        QTest::newRow("F asked by bob, relayed") << "bob" << "F" << false << QStringList{"FileConnectionRequested bob 42"}
                                                 << QStringList{"FileConnectionAccepted alice 1"};
        QTest::newRow("D asked by alice, direct") << "alice" << "D" << true << QStringList{"DNetConnectionAccepted bob"}
                                                  << QStringList{"DNetConnectionRequested alice 1"};
        QTest::newRow("D asked by alice, relayed") << "alice" << "D" << false << QStringList{"DNetConnectionAccepted bob"}
                                                   << QStringList{"DNetConnectionRequested alice 1"};
        QTest::newRow("D asked by bob, direct") << "bob" << "D" << true << QStringList{"DNetConnectionRequested bob"}
                                                << QStringList{"DNetConnectionAccepted alice 1"};
        QTest::newRow("D asked by bob, relayed") << "bob" << "D" << false << QStringList{"DNetConnectionRequested bob"}
                                                 << QStringList{"DNetConnectionAccepted alice 1"};
    }

    void handOver()
    {
        QFETCH(QString, asker);
        QFETCH(QString, type);
        QFETCH(bool, direct);
        QFETCH(QStringList, aliceSignals);
        QFETCH(QStringList, bobSignals);

        // Nothing listens on this port, so a direct attempt aimed at it fails and the relayed half
        // has to carry the link.
        const quint16 l_closed = PeerScene::ClosedPort();
        if (asker == "alice")
        {
            PeerScene::SetAddress("bob", direct ? Bob().Port() : l_closed);
            if (type == "F")
                M().RequestFileConnectionToUser("bob");
            else
                M().RequestDNetConnection("bob");
            // The direct failure must be logged before the request is relayed back to alice's own
            // port. This way the connection alice accepts is the answer to her request.
            if (!direct)
            {
                QVERIFY(WaitForLog("1 Direct connection of type " + type + " to user bob failed"));
                Relay(RequestsFrom("alice").first(), m_port);
            }
        }
        else
        {
            // bob gets alice's address through a node command rather than the server, then
            // connects. In relayed rows his request goes to alice pointing at bob's port.
            Bob().Command(QString("address alice %1 %2").arg(kLoopback).arg(direct ? m_port : l_closed).toLatin1());
            Bob().Command("connect alice " + type.toLatin1());
            if (!direct)
            {
                QVERIFY(Bob().WaitForLine("log 1 Direct connection of type " + type.toLatin1() + " to user alice failed"));
                QVERIFY(QTest::qWaitFor([&] { return !RequestsFrom("bob").isEmpty(); }, kPatientWaitMs));
                Relay(RequestsFrom("bob").first(), Bob().Port());
            }
        }

        // The asking side has its link as soon as it is up; the other side's file
        // link waits for the request number.
        if (type == "D" || asker == "alice")
            QVERIFY(QTest::qWaitFor([&] { return !mp_handOvers->m_signals.isEmpty(); }, kPatientWaitMs));
        if (type == "D" || asker == "bob")
            QVERIFY(!Bob().WaitForPrefix("signal ").isEmpty());

        // Bytes from whichever side holds the link's sending end, in two pieces.
        const QByteArray l_request = QByteArray::fromHex("2a000000");
        const QByteArray l_after = "resume";
        if (type == "F" && asker == "alice")
        {
            // The request number goes out in two writes with a call to bob in between, so bob's
            // side can see a partial number first. Only the bytes after the number reach bob's new
            // owner.
            mp_handOvers->Last()->write(l_request.left(3));
            mp_handOvers->Last()->flush();
            Bob().State();
            mp_handOvers->Last()->write(l_request.mid(3) + l_after);
            QVERIFY(Bob().WaitForLine("bytes 1 " + l_after.toHex()));
        }
        else if (type == "F")
        {
            // The first three bytes stay in alice's socket until the fourth comes (seen
            // where alice accepted the link, and so read bob's first message).
            if (direct)
                QVERIFY(WaitForLog("1 Peer connection of type F opened from user bob"));
            // The arrival count is taken before bob writes, so the wait below can tell that the
            // three bytes reached alice's socket. They must stay unread there, and no hand-over
            // signal may have been raised yet.
            const int l_arrivals = m_arrivals;
            Bob().Command("write 1 " + l_request.left(3).toHex());
            if (direct)
            {
                QVERIFY(!mp_firstFrameSocket.isNull());
                QVERIFY(QTest::qWaitFor([&] { return m_arrivals > l_arrivals; }, kPatientWaitMs));
                QCOMPARE(mp_firstFrameSocket->bytesAvailable(), qint64(3));
            }
            else
                Bob().State();
            QCOMPARE(mp_handOvers->m_signals, QStringList{});
            Bob().Command("write 1 " + (l_request.mid(3) + l_after).toHex());
            // Once the fourth byte comes, alice's messenger takes the number and hands the socket
            // over, so only the bytes after it reach the new owner.
            QVERIFY(QTest::qWaitFor([&] { return mp_handOvers->m_bytes == l_after; }, kPatientWaitMs));
        }
        else
        {
            // A distributed link carries bytes both ways.
            mp_handOvers->Last()->write("ping");
            QVERIFY(Bob().WaitForLine("bytes 1 " + QByteArray("ping").toHex()));
            Bob().Command("write 1 " + QByteArray("pong").toHex());
            QVERIFY(QTest::qWaitFor([&] { return mp_handOvers->m_bytes == "pong"; }, kPatientWaitMs));
        }

        QCOMPARE(mp_handOvers->m_signals, aliceSignals);
        QCOMPARE(Bob().Signals(), bobSignals);
        // Each handed-over socket must have no parent and be unknown to alice's messenger.
        for (QPointer<QTcpSocket>& l_socket : mp_handOvers->m_sockets)
        {
            QCOMPARE(l_socket->parent(), nullptr);
            QCOMPARE(M().FindSocket(PeerMessenger::SocketKey(l_socket)), nullptr);
        }
        // The attempt ended with the link; only a relayed half that was never used
        // may be left.
        QVERIFY(!PeerScene::DescribePeers().contains("requests="));
        QVERIFY(!PeerScene::DescribePeers().contains("links="));

        // alice's answer to bob's relayed "D" request stays tied to alice's messenger:
        // when bob closes it, the messenger disposes of it.
        if (asker == "bob" && type == "D" && !direct)
        {
            // The log is cleared so that only the lines from bob closing this link are compared.
            mp_log->m_lines.clear();
            Bob().Command("close 1");
            // The QPointer turns null once alice's messenger has deleted the socket.
            QVERIFY(QTest::qWaitFor([&] { return mp_handOvers->m_sockets.back().isNull(); }, kPatientWaitMs));
            QCOMPARE(mp_log->m_lines, (QStringList{"1 Disposing of socket", "2 Socket not identified"}));
        }
    }
};

QTEST_MAIN(TestPeerConnect)
#include "tst_peerconnect.moc"
