// The server connection over real loopback sockets against the server double:
// the login bytes, the connection state machine with its signals and reconnection,
// and both directions of the framing, hostile lengths included.

#include <QtTest>

#include "data/DataSaver.h"
#include "data/Log.h"
#include "data/MemStream.h"
#include "data/TimerManager.h"
#include "server/Server.h"
#include "server/Settings.h"
#include "support/IgdDouble.h"
#include "support/Patience.h"
#include "support/PrivateNetwork.h"
#include "support/ServerDouble.h"
#include "support/ServerScene.h"
#include "support/Wire.h"

#include <QTcpServer>

#include <memory>

// Lets ConnectionStatus travel through QTest data columns, as the status and afterTick columns of
// stateMachine_data need.
Q_DECLARE_METATYPE(ConnectionStatus)

namespace
{
    // A frame the double never sends on its own: once it is decoded, everything sent
    // before it has been decoded too.
    constexpr quint32 kMarker = 999999;

    // Builds a body the way the message tap records it: the 4-byte code from WireWriter, then the
    // payload. For example, Body(500, "xyz") is 7 bytes, and MakeFrame then puts its length in
    // front of it.
    QByteArray Body(quint32 i_code, const QByteArray& i_payload = {})
    {
        return WireWriter().UInt32(i_code).Raw(i_payload).Bytes();
    }

    // Gives deterministic filler in which byte i is the seed plus 37 times i, wrapped into a char.
    // For example, Junk(3, 'a') gives 'a', then 'a' + 37, then 'a' + 74, so equal arguments always
    // give equal bytes.
    QByteArray Junk(int i_size, char i_seed)
    {
        QByteArray l_bytes(i_size, Qt::Uninitialized);
        for (int l_index = 0; l_index < i_size; ++l_index)
            l_bytes[l_index] = char(i_seed + l_index * 37);
        return l_bytes;
    }

    // The server's signals in the order they came, with ConnectionFailed's reason.
    class SignalLog : public QObject
    {
    public:
        // Each connection lives only as long as this object, so resetting mp_log stops the
        // recording. The strings are spelled exactly as the signalsEmitted column of
        // stateMachine_data expects them.
        explicit SignalLog(Server& io_server)
        {
            connect(&io_server, &Server::Connecting, this, [this] { m_events << "Connecting"; });
            connect(&io_server, &Server::Connected, this, [this] { m_events << "Connected"; });
            connect(&io_server, &Server::Disconnected, this, [this] { m_events << "Disconnected"; });
            // The reason follows a colon and a space, giving entries such as "ConnectionFailed:
            // socket error" or "ConnectionFailed: INVALIDPASS".
            connect(&io_server, &Server::ConnectionFailed, this, [this](std::string i_reason) {
                m_events << "ConnectionFailed: " + QString::fromStdString(i_reason);
            });
        }

        // Holds the signals in the order they arrived. It is compared whole, so one extra or
        // missing signal fails the test.
        QStringList m_events;
    };


    // There is one value per stateMachine row. The row stores it as an int, and the switch casts
    // it back.
    enum Scenario
    {
        ConnectWhileConnecting,
        ConnectWhileConnected,
        ConnectWithoutUserName,
        DisconnectWhileConnecting,
        Accepted,
        Refused,
        RefusedWithFramesBehind,
        LoginReplyWhileConnected,
        DropWhileConnected,
        DropWhileConnecting,
        NothingListening,
        RequestedDisconnect,
        DisconnectThenConnect,
        DisconnectWithUnsentBytesThenConnect,
    };
}

class TestServer : public QObject
{
    Q_OBJECT

private:
    // Created once for the whole run rather than per test, so any interval or mode a test changes
    // on these timers must be put back before that test ends.
    std::unique_ptr<TimerManager> mp_timers;
    std::unique_ptr<DataSaver> mp_saver;
    // The listening server double. Session() reads its most recent session, so the value changes
    // after every reconnection.
    std::unique_ptr<ServerDouble> mp_double;
    std::unique_ptr<Server> mp_server;
    std::unique_ptr<SignalLog> mp_log;
    // Every decoded message as its body, code included.
    QList<QByteArray> m_decoded;

    // Polls while spinning the event loop, so socket notifications keep being handled during the
    // wait. It returns false on timeout, and callers wrap it in QVERIFY.
    bool WaitForStatus(ConnectionStatus i_status, int i_timeoutMs = kPatientWaitMs)
    {
        return QTest::qWaitFor([&] { return mp_server->GetConnectionStatus() == i_status; }, i_timeoutMs);
    }

    // Succeeds only if the double accepts the login, which it does unless a test has set a Silent
    // or Refuse mode or installed its own Login handler.
    bool LogIn()
    {
        mp_server->Connect();
        return WaitForStatus(CS_CONNECTED);
    }

    int Session() const { return mp_double->LastSession(); }

    // Looks for the whole body, code included, anywhere in m_decoded and not only at its end.
    bool WaitForDecoded(const QByteArray& i_body, int i_timeoutMs = kPatientWaitMs)
    {
        return QTest::qWaitFor([&] { return m_decoded.contains(i_body); }, i_timeoutMs);
    }

    // Logs in, delivers the stream in pieces and then a marker, and checks that
    // exactly the expected messages were decoded, in order, with the link still up
    // and no body buffered that was not decoded.
    void Deliver(const QByteArray& i_stream, const QList<int>& i_pieces, const QList<QByteArray>& i_expected)
    {
        QVERIFY(LogIn());
        m_decoded.clear();
        // Each listed size is written as a separate piece, so the server sees frames split across
        // reads. An empty list sends the stream in a single write, as the "three frames in one
        // write" row relies on.
        QVERIFY(mp_double->SendInPieces(Session(), i_stream, i_pieces, 5));
        QVERIFY(mp_double->Send(Session(), kMarker));
        QVERIFY(WaitForDecoded(Body(kMarker)));
        // Uses an exact comparison: a bad or skipped frame must add nothing to the tap, and the
        // marker must come last.
        QCOMPARE(m_decoded, i_expected + QList<QByteArray>{Body(kMarker)});
        QCOMPARE(mp_server->GetConnectionStatus(), CS_CONNECTED);
        // Only the session opened by LogIn may be open, which proves that no silent reconnection
        // hid a dropped link.
        QCOMPARE(mp_double->OpenSessions(), QList<int>{Session()});
        // The read buffer may grow to the longest expected body but no further. For the cap + 1
        // row only l_valid (9 bytes) or INITIAL_SIZE counts, so a buffer that had kept the skipped
        // body would fail here. For the large-body row the bound is its 300004 bytes.
        long l_longest = MemStream::INITIAL_SIZE;
        for (const QByteArray& l_body : i_expected)
            l_longest = qMax<long>(l_longest, l_body.size());
        QVERIFY(mp_server->GetReadBufferSize() <= l_longest);
    }

private slots:
    void initTestCase()
    {
        // The tests tick the reconnection themselves.
        mp_timers = ServerScene::StoppedTimers();
        ServerScene::DeclareTypes(false);
    }

    // The shared timers outlive every test and are destroyed only after the last one.
    void cleanupTestCase()
    {
        mp_timers.reset();
    }

    // Runs before every test function and every data row, so each row gets a fresh double, server,
    // signal log and tap.
    void init()
    {
        mp_saver = std::make_unique<DataSaver>();
        mp_double = std::make_unique<ServerDouble>();
        // Stops the test at once if the double could not bind a port.
        QVERIFY(mp_double->IsListening());
        // Exported before the server exists, so that its connections reach this double.
        mp_double->ExportAddress();
        mp_server = std::make_unique<Server>();
        mp_log = std::make_unique<SignalLog>(*mp_server);
        m_decoded.clear();
        // Records every decoded message as Body(code, payload), so the tests compare against
        // Body(...) values directly. The length is cast to int for QByteArray.
        mp_server->SetMessageTap([this](int i_code, const char* ip_body, long i_length) {
            m_decoded << Body(quint32(i_code), QByteArray(ip_body, int(i_length)));
        });
        // Settings outlive a single test, so each test begins from the same user name.
        SetSetting("username", "alice");
        // UPnP discovery would search the network.
        SetSetting("use_upnp", "no");
        // loginBytes starts without a password setting at all.
        if (QTest::currentTestFunction() != QLatin1String("loginBytes"))
            SetSetting("password", "secret");
    }

    void cleanup()
    {
        // The server is destroyed first, while the signal log and the double it was connected to
        // still exist. The DataSaver goes last.
        mp_server.reset();
        mp_log.reset();
        mp_double.reset();
        mp_saver.reset();
    }

    // Must stay the first test: its first row needs a process without a password.
    void loginBytes_data()
    {
        QTest::addColumn<QByteArray>("user");
        QTest::addColumn<bool>("storePassword");
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<QByteArray>("sentUser");
        QTest::addColumn<QByteArray>("sentPassword");

        QTest::newRow("no password item: defaults for both")
            << QByteArray("bob") << false << QByteArray() << QByteArray("QuillfenQT") << QByteArray("TallowFinchPalette");
        // An empty stored password is sent empty; it is not replaced by the default.
        QTest::newRow("abc, empty password") << QByteArray("abc") << true << QByteArray() << QByteArray("abc") << QByteArray();
        // Bytes above 0x7F must reach the wire exactly as stored, with no re-encoding.
        QTest::newRow("latin-1 bytes") << QByteArray("j\xf6rg") << true << QByteArray("p\xe4ss w\xf6rd")
                                       << QByteArray("j\xf6rg") << QByteArray("p\xe4ss w\xf6rd");
    }

    void loginBytes()
    {
        QFETCH(QByteArray, user);
        QFETCH(bool, storePassword);
        QFETCH(QByteArray, password);
        QFETCH(QByteArray, sentUser);
        QFETCH(QByteArray, sentPassword);

        SetSetting("username", user.toStdString());
        if (storePassword)
            SetSetting("password", password.toStdString());
        else
            QVERIFY2(!HasSetting("password"), "an earlier test stored a password");

        mp_server->Connect();
        QVERIFY(mp_double->WaitForLogin());
        const LoginRecord l_login = *mp_double->LastLogin();
        // The double builds the expected body itself, so the user and password encoding are
        // checked byte for byte.
        QCOMPARE(l_login.body, ServerDouble::LoginBody(sentUser, sentPassword));
        QVERIFY(l_login.valid);
        QVERIFY(WaitForStatus(CS_CONNECTED));
        // After logging in, the settings hold exactly the credentials that were sent. This is how
        // the defaults of the first row become visible.
        QCOMPARE(QByteArray::fromStdString(GetSetting("username")), sentUser);
        QCOMPARE(QByteArray::fromStdString(GetSetting("password")), sentPassword);
    }

    void stateMachine_data()
    {
        QTest::addColumn<int>("scenario");
        QTest::addColumn<QStringList>("signalsEmitted");
        QTest::addColumn<ConnectionStatus>("status");
        // The state right after the 30-second tick.
        QTest::addColumn<ConnectionStatus>("afterTick");

        // The reason given when the socket itself fails rather than the server refusing.
        const QString l_failed = "ConnectionFailed: socket error";
        QTest::newRow("Connect while connecting")
            << int(ConnectWhileConnecting) << QStringList{"Connecting"} << CS_CONNECTING << CS_CONNECTING;
        QTest::newRow("Connect while connected")
            << int(ConnectWhileConnected) << QStringList{"Connecting", "Connected"} << CS_CONNECTED << CS_CONNECTED;
        QTest::newRow("Connect without user name")
            << int(ConnectWithoutUserName) << QStringList{} << CS_DISCONNECTED << CS_DISCONNECTED;
        // Disconnect does not cancel a login still waiting for its reply: the status stays
        // CS_CONNECTING and no further signal follows.
        QTest::newRow("Disconnect while connecting")
            << int(DisconnectWhileConnecting) << QStringList{"Connecting"} << CS_CONNECTING << CS_CONNECTING;
        QTest::newRow("accepted") << int(Accepted) << QStringList{"Connecting", "Connected"} << CS_CONNECTED << CS_CONNECTED;
        // A refusal reports ConnectionFailed with the server's reason and no Disconnected, and the
        // tick does not try the same password again.
        QTest::newRow("refused")
            << int(Refused) << QStringList{"Connecting", "ConnectionFailed: INVALIDPASS"} << CS_DISCONNECTED << CS_DISCONNECTED;
        QTest::newRow("refused, frames behind the reply")
            << int(RefusedWithFramesBehind) << QStringList{"Connecting", "ConnectionFailed: BAD"} << CS_DISCONNECTED
            << CS_DISCONNECTED;
        QTest::newRow("login reply while connected")
            << int(LoginReplyWhileConnected) << QStringList{"Connecting", "Connected"} << CS_CONNECTED << CS_CONNECTED;
        // Only a lost link leaves afterTick at CS_CONNECTING. A refusal or a requested Disconnect
        // stays disconnected through the tick.
        QTest::newRow("server drops a logged-in link")
            << int(DropWhileConnected) << QStringList{"Connecting", "Connected", "Disconnected"} << CS_DISCONNECTED
            << CS_CONNECTING;
        // A drop before the login reply counts as a socket failure, and Disconnected follows it.
        QTest::newRow("server drops while connecting")
            << int(DropWhileConnecting) << QStringList{"Connecting", l_failed, "Disconnected"} << CS_DISCONNECTED
            << CS_CONNECTING;
        QTest::newRow("nothing listening")
            << int(NothingListening) << QStringList{"Connecting", l_failed, "Disconnected"} << CS_DISCONNECTED
            << CS_CONNECTING;
        QTest::newRow("Disconnect")
            << int(RequestedDisconnect) << QStringList{"Connecting", "Connected", "Disconnected"} << CS_DISCONNECTED
            << CS_DISCONNECTED;
        QTest::newRow("Disconnect, then Connect at once")
            << int(DisconnectThenConnect)
            << QStringList{"Connecting", "Connected", "Disconnected", "Connecting", "Connected"} << CS_CONNECTED
            << CS_CONNECTED;
        // The close waits for the bytes still queued, so its report comes later.
        QTest::newRow("Disconnect with bytes unsent, then Connect at once")
            << int(DisconnectWithUnsentBytesThenConnect)
            << QStringList{"Connecting", "Connected", "Disconnected", "Connecting", "Connected"} << CS_CONNECTED
            << CS_CONNECTED;
    }

    void stateMachine()
    {
        QFETCH(int, scenario);
        QFETCH(QStringList, signalsEmitted);
        QFETCH(ConnectionStatus, status);
        QFETCH(ConnectionStatus, afterTick);

        // Keeps the first session in the reconnect cases, so the test can wait for its close after
        // Session() has moved on.
        int l_firstSession = 0;
        switch (Scenario(scenario))
        {
        case ConnectWhileConnecting:
            // In Silent mode the double takes the login but never answers, so the server stays
            // CS_CONNECTING.
            mp_double->SetLoginMode(ServerDouble::LoginMode::Silent);
            mp_server->Connect();
            mp_server->Connect();
            QVERIFY(mp_double->WaitForLogin());
            mp_server->Connect();
            break;
        case ConnectWhileConnected:
            QVERIFY(LogIn());
            mp_server->Connect();
            break;
        case ConnectWithoutUserName:
            // Cuts the username item off from its global value, so Connect finds no user name. It
            // emits nothing, and the tick later does not try either.
            d.GetType("global")->GetItem("username")->Disconnect("global_value");
            mp_server->Connect();
            break;
        case DisconnectWhileConnecting:
            mp_double->SetLoginMode(ServerDouble::LoginMode::Silent);
            mp_server->Connect();
            QVERIFY(mp_double->WaitForLogin());
            mp_server->Disconnect();
            break;
        case Accepted:
            QVERIFY(LogIn());
            break;
        case Refused:
            mp_double->SetLoginMode(ServerDouble::LoginMode::Refuse);
            mp_server->Connect();
            QVERIFY(mp_double->WaitForLogin());
            // Waits for the double to see its refused session closed before the signals are
            // checked.
            QVERIFY(mp_double->WaitForSessionClosed(Session()));
            break;
        case RefusedWithFramesBehind:
            // The decoder closes the socket in the middle of the bytes it was given.
            mp_double->SetHandler(ServerCode::Login, [this](const WireFrame& i_frame) {
                // One write carries the refusal, an unknown 7777 frame and then an acceptance.
                // Only the refusal may be decoded, and the acceptance behind it must not log the
                // server in.
                mp_double->SendRaw(i_frame.session,
                                   MakeFrame(ServerCode::Login, WireWriter().UInt8(0).String("BAD").Bytes())
                                       + MakeFrame(7777, "more") + MakeFrame(ServerCode::Login, WireWriter().UInt8(1).Bytes()));
            });
            mp_server->Connect();
            QVERIFY(mp_double->WaitForLogin());
            QVERIFY(mp_double->WaitForSessionClosed(Session()));
            QCOMPARE(m_decoded, QList<QByteArray>{Body(ServerCode::Login, WireWriter().UInt8(0).String("BAD").Bytes())});
            break;
        case LoginReplyWhileConnected:
            QVERIFY(LogIn());
            // A refusal-shaped login reply after the login has been accepted is ignored: no
            // ConnectionFailed, and the status stays connected.
            QVERIFY(mp_double->Send(Session(), ServerCode::Login, WireWriter().UInt8(0).String("late").Bytes()));
            QVERIFY(mp_double->Send(Session(), kMarker));
            QVERIFY(WaitForDecoded(Body(kMarker)));
            break;
        case DropWhileConnected:
            QVERIFY(LogIn());
            mp_double->Kick(Session());
            QVERIFY(WaitForStatus(CS_DISCONNECTED));
            break;
        case DropWhileConnecting:
            mp_double->SetLoginMode(ServerDouble::LoginMode::Silent);
            mp_server->Connect();
            QVERIFY(mp_double->WaitForLogin());
            mp_double->Kick(Session());
            QVERIFY(WaitForStatus(CS_DISCONNECTED));
            // Set back to accepting, so the reconnection started by the tick succeeds.
            mp_double->SetLoginMode(ServerDouble::LoginMode::Accept);
            break;
        case NothingListening:
            mp_double->StopListening();
            mp_server->Connect();
            QVERIFY(WaitForStatus(CS_DISCONNECTED));
            // Listening again, so the tick's reconnection finds the double.
            QVERIFY(mp_double->ResumeListening());
            break;
        case RequestedDisconnect:
            QVERIFY(LogIn());
            mp_server->Disconnect();
            QVERIFY(mp_double->WaitForSessionClosed(Session()));
            break;
        case DisconnectThenConnect:
            QVERIFY(LogIn());
            l_firstSession = Session();
            mp_server->Disconnect();
            mp_server->Connect();
            QVERIFY(WaitForStatus(CS_CONNECTED));
            QVERIFY(mp_double->WaitForSessionClosed(l_firstSession));
            QCOMPARE(mp_double->Logins().size(), 2);
            break;
        case DisconnectWithUnsentBytesThenConnect:
        {
            QVERIFY(LogIn());
            l_firstSession = Session();
            // Forty messages, each carrying a 100000-byte string, queue about 4 MB for the
            // Disconnect to wait on. The reports of the old socket must not disturb the new
            // connection.
            MemStream l_bulk;
            l_bulk.Write(4240u);
            l_bulk.Write(std::string(100000, 'b'));
            for (int l_index = 0; l_index < 40; ++l_index)
                mp_server->SendMessage(l_bulk, false);
            mp_server->Disconnect();
            mp_server->Connect();
            QVERIFY(WaitForStatus(CS_CONNECTED));
            QVERIFY(mp_double->WaitForSessionClosed(l_firstSession));
            QCOMPARE(mp_double->Logins().size(), 2);
            break;
        }
        }
        // Late reports of the socket (the second of a pair) must change nothing.
        QTest::qWait(50);
        QCOMPARE(mp_log->m_events, signalsEmitted);
        QCOMPARE(mp_server->GetConnectionStatus(), status);
        // IsConnected must agree with the status and be true only for CS_CONNECTED.
        QCOMPARE(mp_server->IsConnected(), status == CS_CONNECTED);

        // One tick of the real 30-second timer, its interval lowered.
        const int l_sessionsBefore = mp_double->SessionCount();
        // SessionCount is taken before the tick, so one reconnection shows up as exactly one more
        // session.
        QTimer& l_tick = mp_timers->m_everyHalfMinute;
        QSignalSpy l_ticks(&l_tick, &QTimer::timeout);
        l_tick.setSingleShot(true);
        l_tick.start(1);
        QVERIFY(l_ticks.wait(kPatientWaitMs));
        l_tick.setSingleShot(false);
        l_tick.setInterval(30000);
        // Checked right after the timeout, before the event loop has had a chance to finish any
        // reconnection.
        QCOMPARE(mp_server->GetConnectionStatus(), afterTick);
        // Only the drop cases reach this block: the reconnection must complete with one new
        // session and one more Connecting and Connected pair.
        if (status == CS_DISCONNECTED && afterTick == CS_CONNECTING)
        {
            QVERIFY(WaitForStatus(CS_CONNECTED));
            QCOMPARE(mp_double->SessionCount(), l_sessionsBefore + 1);
            QCOMPARE(mp_log->m_events, signalsEmitted + QStringList({"Connecting", "Connected"}));
        }
    }

    // A receiver of ConnectionFailed may run an event loop (the main window's modal
    // box does) while the server closes its end of a refused login: the refusal
    // stays the only report, and the reconnection timer, ticking fast meanwhile,
    // never tries the refused password again.
    void refusalHeardInAnEventLoop()
    {
        // Sends the refusal and then closes the session, so the socket close arrives while the
        // receiver's nested loop is still running.
        mp_double->SetHandler(ServerCode::Login, [this](const WireFrame& i_frame) {
            mp_double->SendRaw(i_frame.session, MakeFrame(ServerCode::Login, WireWriter().UInt8(0).String("INVALIDPASS").Bytes()));
            mp_double->Kick(i_frame.session);
        });
        QStringList l_states;
        // Records the status at the moment the refusal is heard, then runs a 1-second nested event
        // loop in which the close and the 20 ms ticks are handled.
        connect(mp_server.get(), &Server::ConnectionFailed, this, [&](std::string) {
            l_states << QString::number(mp_server->GetConnectionStatus());
            QEventLoop l_loop;
            QTimer::singleShot(1000, &l_loop, &QEventLoop::quit);
            l_loop.exec();
        });
        QTimer& l_tick = mp_timers->m_everyHalfMinute;
        QSignalSpy l_ticks(&l_tick, &QTimer::timeout);
        l_tick.start(20);
        mp_server->Connect();
        QVERIFY(QTest::qWaitFor([&] { return !l_states.isEmpty(); }, kPatientWaitMs));
        // The timer must have fired at least five times, giving the reconnection logic several
        // chances to retry the refused login.
        QVERIFY(QTest::qWaitFor([&] { return l_ticks.size() >= 5; }, kPatientWaitMs));
        l_tick.stop();
        // Restores the 30-second interval for the tests that follow.
        l_tick.setInterval(30000);
        QCOMPARE(mp_log->m_events, (QStringList{"Connecting", "ConnectionFailed: INVALIDPASS"}));
        // Receivers hear the refusal exactly once, and the status is already CS_DISCONNECTED when
        // they do.
        QCOMPARE(l_states, QStringList{QString::number(CS_DISCONNECTED)});
        QCOMPARE(mp_server->GetConnectionStatus(), CS_DISCONNECTED);
        // One login in total: no tick tried the refused password again.
        QCOMPARE(mp_double->Logins().size(), 1);
    }

    // A receiver that ends the connection and opens a new one while the decoder
    // runs ends the read loop: what followed in the same read belonged to the old
    // connection and is never decoded.
    void reconnectInsideTheReadLoop()
    {
        QVERIFY(LogIn());
        const int l_first = Session();
        bool l_done = false;
        connect(mp_server.get(), &Server::RoomChat, this, [&] {
            // std::exchange sets l_done and returns its old value, so only the first RoomChat
            // disconnects and reconnects.
            if (std::exchange(l_done, true))
                return;
            mp_server->Disconnect();
            mp_server->Connect();
        });
        m_decoded.clear();
        const QByteArray l_chat = Body(ServerCode::RoomChat, WireWriter().String("room").String("bob").String("hi").Bytes());
        // A chat frame and a 500 frame go out in one write to the first session. The 500 frame
        // comes after the point where the receiver reconnects.
        QVERIFY(mp_double->SendRaw(l_first, MakeFrame(l_chat) + MakeFrame(Body(500, "behind"))));
        QVERIFY(QTest::qWaitFor([&] { return l_done; }, kPatientWaitMs));
        QVERIFY(WaitForStatus(CS_CONNECTED));
        QVERIFY(Session() != l_first);
        QVERIFY(mp_double->Send(Session(), kMarker));
        QVERIFY(WaitForDecoded(Body(kMarker)));
        QList<QByteArray> l_decoded = m_decoded;
        // The new connection's login reply is decoded as well, so every body starting with the
        // Login code is removed before comparing.
        l_decoded.removeIf([](const QByteArray& i_body) { return i_body.startsWith(Body(ServerCode::Login)); });
        QCOMPARE(l_decoded, (QList<QByteArray>{l_chat, Body(kMarker)}));
    }

    // Receivers of Disconnected() still see who was online; afterwards nobody is.
    void disconnectedReceiversSeeOnlineFlags_data()
    {
        QTest::addColumn<bool>("serverDrops");
        QTest::newRow("server drops the link") << true;
        QTest::newRow("Disconnect") << false;
    }

    void disconnectedReceiversSeeOnlineFlags()
    {
        QFETCH(bool, serverDrops);
        QVERIFY(LogIn());
        // Two users are given an is_online item, so both count as online when the link goes down.
        ItemPtr l_carol = d.GetType("user")->GetItem("carol");
        ItemPtr l_dave = d.GetType("user")->GetItem("dave");
        l_carol.NewItem("is_online");
        l_dave.NewItem("is_online");
        QList<bool> l_seen;
        // Takes the flags while Disconnected is being delivered, before they are cleared.
        connect(mp_server.get(), &Server::Disconnected, this, [&] {
            l_seen << l_carol.IsConnected("is_online") << l_dave.IsConnected("is_online");
        });
        if (serverDrops)
        {
            mp_double->Kick(Session());
            QVERIFY(WaitForStatus(CS_DISCONNECTED));
        }
        else
            mp_server->Disconnect();
        // The Disconnect row has no wait, so Disconnected is emitted, and the flags cleared,
        // within Disconnect() itself.
        QCOMPARE(l_seen, (QList<bool>{true, true}));
        QVERIFY(!l_carol.IsConnected("is_online"));
        QVERIFY(!l_dave.IsConnected("is_online"));
        // Afterwards no user is listed under is_online.
        QVERIFY(g("is_online").GetItems("user").empty());
    }

    void framing_data()
    {
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<QList<int>>("pieces");
        QTest::addColumn<QList<QByteArray>>("expected");

        // A 7-byte body, 11 bytes once framed.
        const QByteArray l_one = Body(500, "xyz");
        const QByteArray l_two = Body(13, WireWriter().String("room").String("bob").String("hello").Bytes());
        const QByteArray l_three = Body(104, WireWriter().UInt32(720).Bytes());
        const QByteArray l_three_frames = MakeFrame(l_one) + MakeFrame(l_two) + MakeFrame(l_three);

        // The 4-byte length arrives as two 2-byte pieces, and the rest of the frame comes later.
        QTest::newRow("length in two notifications, 2 + 2")
            << MakeFrame(l_one) << QList<int>{2, 2} << QList<QByteArray>{l_one};
        const QByteArray l_long = Body(501, Junk(36, 'a'));
        // l_long is a 40-byte body, 44 bytes framed. The first piece holds the length and 13 body
        // bytes, the next holds 11, and the last 16 make the third notification named in the row.
        QTest::newRow("body in three notifications")
            << MakeFrame(l_long) << QList<int>{4 + 13, 11} << QList<QByteArray>{l_long};
        QTest::newRow("three frames in one write")
            << l_three_frames << QList<int>{} << QList<QByteArray>{l_one, l_two, l_three};
        // The list holds size/3 pieces of 3 bytes each, so lengths, codes and strings are all cut
        // at arbitrary points.
        QTest::newRow("three frames cut every 3 bytes")
            << l_three_frames << QList<int>(l_three_frames.size() / 3, 3) << QList<QByteArray>{l_one, l_two, l_three};
        // The body holds just the 4-byte code and no payload.
        QTest::newRow("code only") << MakeFrame(Body(77)) << QList<int>{} << QList<QByteArray>{Body(77)};
        // A 300004-byte body is far beyond the initial buffer, so the buffer must grow. The short
        // frame after it shows that framing resumes at the right byte.
        const QByteArray l_large = Body(502, Junk(300000, 'q'));
        QTest::newRow("body longer than the buffer, then a short one")
            << MakeFrame(l_large) + MakeFrame(l_one) << QList<int>{4 + 1000} << QList<QByteArray>{l_large, l_one};
    }

    void framing()
    {
        QFETCH(QByteArray, stream);
        QFETCH(QList<int>, pieces);
        QFETCH(QList<QByteArray>, expected);
        Deliver(stream, pieces, expected);
    }

    // Whatever the lengths say, the link stays up, nothing unbounded is buffered, and
    // the frames after a bad one are still decoded.
    void badInput_data()
    {
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<QList<int>>("pieces");
        QTest::addColumn<QList<QByteArray>>("expected");

        // A 9-byte body that every row expects to decode after the bad frame.
        const QByteArray l_valid = Body(500, "valid");
        const QByteArray l_after = MakeFrame(l_valid);
        const quint32 l_cap = Server::MAXIMUM_BODY_LENGTH;

        // Bodies too short for a 4-byte code (lengths 0, 1 and 3) are skipped without a tap call.
        QTest::newRow("length 0") << MakeFrame({}) + l_after << QList<int>{} << QList<QByteArray>{l_valid};
        QTest::newRow("length 1") << MakeFrame("x") + l_after << QList<int>{} << QList<QByteArray>{l_valid};
        // The stream arrives as the length alone, then 1 body byte, then 2 more.
        QTest::newRow("length 3, split") << MakeFrame("xyz") + l_after << QList<int>{4, 1, 2} << QList<QByteArray>{l_valid};
        const QByteArray l_garbage = Body(0xDEADBEEF, Junk(300, 'g'));
        // Unknown codes still reach the tap with their bodies; only the length decides where a
        // frame ends.
        QTest::newRow("garbage body with an unknown code")
            << MakeFrame(l_garbage) + l_after << QList<int>{} << QList<QByteArray>{l_garbage, l_valid};
        // A length one over the cap: all cap + 1 bytes behind it are skipped, even though the
        // first 5000 arrive apart from the rest, and the frame after them still decodes.
        QTest::newRow("cap + 1, then a valid frame")
            << WireWriter().UInt32(l_cap + 1).Raw(Junk(int(l_cap + 1), 'c')).Bytes() + l_after << QList<int>{4 + 5000}
            << QList<QByteArray>{l_valid};
        // Four code bytes plus cap - 4 filler bytes make a body of exactly MAXIMUM_BODY_LENGTH,
        // which must still be accepted.
        const QByteArray l_atCap = Body(503, Junk(int(l_cap - 4), 'k'));
        QTest::newRow("exactly the cap is decoded")
            << MakeFrame(l_atCap) + l_after << QList<int>{} << QList<QByteArray>{l_atCap, l_valid};
    }

    void badInput()
    {
        QFETCH(QByteArray, stream);
        QFETCH(QList<int>, pieces);
        QFETCH(QList<QByteArray>, expected);
        Deliver(stream, pieces, expected);
    }

    // Lengths that no frame can follow: the body is thrown away as it comes, the
    // link stays up, and the next connection frames afresh.
    void hugeLengths_data()
    {
        QTest::addColumn<quint32>("length");
        QTest::newRow("0xFFFFFFFF") << 0xFFFFFFFFu;
        // With its top bit set, this length reads as negative if taken as a signed 32-bit value.
        QTest::newRow("0x80000000") << 0x80000000u;
        QTest::newRow("cap + 1, body still to come") << Server::MAXIMUM_BODY_LENGTH + 1;
    }

    void hugeLengths()
    {
        QFETCH(quint32, length);
        QVERIFY(LogIn());
        m_decoded.clear();
        // Sends the length followed by 1 MiB of filler, all of which the server has to discard.
        QVERIFY(mp_double->SendRaw(Session(), WireWriter().UInt32(length).Raw(Junk(1 << 20, 'h')).Bytes()));
        QVERIFY(mp_double->WaitUntilSent(Session()));
        // WaitUntilSent covers only the double's side, so the extra 100 ms lets the server read
        // what was sent.
        QTest::qWait(100);
        QCOMPARE(mp_server->GetConnectionStatus(), CS_CONNECTED);
        QVERIFY(m_decoded.isEmpty());
        // Discarding must not grow the buffer beyond its initial size.
        QCOMPARE(mp_server->GetReadBufferSize(), MemStream::INITIAL_SIZE);

        // A new connection has to start framing at its first byte rather than keep skipping for
        // the old length.
        mp_server->Disconnect();
        QVERIFY(LogIn());
        m_decoded.clear();
        QVERIFY(mp_double->Send(Session(), kMarker));
        QVERIFY(WaitForDecoded(Body(kMarker)));
        QCOMPARE(m_decoded, QList<QByteArray>{Body(kMarker)});
    }

    // A frame cut off by a lost link leaves nothing behind for the next connection.
    void frameCutByDrop_data()
    {
        QTest::addColumn<int>("cut");
        QTest::newRow("inside the length") << 2;
        QTest::newRow("after the length") << 4;
        QTest::newRow("inside the body") << 9;
    }

    void frameCutByDrop()
    {
        QFETCH(int, cut);
        QVERIFY(LogIn());
        // Sends only the first cut bytes of a 34-byte frame (4 length, 4 code, 26 payload). A cut
        // of 2 stops inside the length, 4 stops right after it, and 9 stops one byte into the
        // payload.
        QVERIFY(mp_double->SendRaw(Session(), MakeFrame(Body(600, Junk(26, 'p'))).left(cut)));
        mp_double->Kick(Session());
        QVERIFY(WaitForStatus(CS_DISCONNECTED));

        // Reconnects directly instead of through the tick.
        mp_server->AttemptReconnect();
        QVERIFY(WaitForStatus(CS_CONNECTED));
        m_decoded.clear();
        QVERIFY(mp_double->Send(Session(), 500, "after"));
        QVERIFY(mp_double->Send(Session(), kMarker));
        QVERIFY(WaitForDecoded(Body(kMarker)));
        // Only the new frames appear, so no leftover bytes of the cut frame were joined to them.
        QCOMPARE(m_decoded, (QList<QByteArray>{Body(500, "after"), Body(kMarker)}));
    }

    // UPnP through the gateway double, in a private network: with "yes" Connect()
    // starts the discovery and the first accepted login of the run makes the
    // mapping; the hourly timer (its interval lowered) renews it while logged in;
    // a later login maps nothing more. Each mapping is "PORT CLIENT".
    void portMapping_data()
    {
        QTest::addColumn<QByteArray>("useUPnP");
        QTest::addColumn<QByteArray>("port");
        QTest::addColumn<bool>("logIn");
        QTest::addColumn<QStringList>("atLogin");
        QTest::addColumn<QStringList>("hourly");

        QTest::newRow("yes") << QByteArray("yes") << QByteArray("2235") << true << QStringList{"2235 127.0.0.1"}
                             << QStringList{"2235 127.0.0.1"};
        QTest::newRow("no") << QByteArray("no") << QByteArray("2235") << true << QStringList{} << QStringList{};
        QTest::newRow("yes, logged out") << QByteArray("yes") << QByteArray("2235") << false << QStringList{} << QStringList{};
        // Peer messaging then listens on the default port, and that is what is mapped.
        QTest::newRow("port not a number") << QByteArray("yes") << QByteArray("abc") << true << QStringList{"2235 127.0.0.1"}
                                           << QStringList{"2235 127.0.0.1"};
        QTest::newRow("port with text after it") << QByteArray("yes") << QByteArray("4000/tcp") << true
                                                 << QStringList{"4000 127.0.0.1"} << QStringList{"4000 127.0.0.1"};
    }

    void portMapping()
    {
        QF_RUN_IN_PRIVATE_NETWORK(true);
        QFETCH(QByteArray, useUPnP);
        QFETCH(QByteArray, port);
        QFETCH(bool, logIn);
        QFETCH(QStringList, atLogin);
        QFETCH(QStringList, hourly);

        IgdDouble l_gateway;
        QString l_error;
        QVERIFY2(l_gateway.Start(&l_error), qPrintable(l_error));
        // Announces a single gateway device, with the double's description URL.
        l_gateway.SetDevices({{"urn:schemas-upnp-org:device:InternetGatewayDevice:1", l_gateway.DescriptionUrl()}});
        // Lists every AddPortMapping request the gateway has received, as "external port" plus
        // "internal client".
        auto l_mappings = [&l_gateway] {
            QStringList l_mapped;
            for (const IgdRequest& l_request : l_gateway.Requests())
                if (l_request.action == "AddPortMapping")
                    l_mapped << l_request.arguments.value("NewExternalPort") + " " + l_request.arguments.value("NewInternalClient");
            return l_mapped;
        };
        SetSetting("use_upnp", useUPnP.toStdString());
        SetSetting("listening_port", port.toStdString());

        if (logIn)
            QVERIFY(LogIn());
        // Discovery happens only when the server logs in with use_upnp set to yes.
        QCOMPARE(l_gateway.SearchCount() > 0, logIn && useUPnP == "yes");
        QCOMPARE(l_mappings(), atLogin);

        QTimer& l_hour = mp_timers->m_everyHour;
        QSignalSpy l_ticks(&l_hour, &QTimer::timeout);
        l_hour.setSingleShot(true);
        // Fires the hourly timer once. The single-shot mode it is left in keeps it from repeating
        // in later tests.
        l_hour.start(1);
        QVERIFY(l_ticks.wait(kPatientWaitMs));
        // The renewal adds its requests after those made at login, and adds none when no mapping
        // was made.
        QCOMPARE(l_mappings(), atLogin + hourly);

        if (logIn)
        {
            mp_server->Disconnect();
            QVERIFY(LogIn());
            // A second login makes no new mapping.
            QCOMPARE(l_mappings(), atLogin + hourly);
        }
    }

    // The link to the server is IPv4 only, so that its local address can always be
    // offered to a gateway: a server that is reachable over IPv6 alone is never
    // connected to.
    void ipv4Only()
    {
        QTcpServer l_ipv6;
        if (!l_ipv6.listen(QHostAddress::LocalHostIPv6, 0))
            QSKIP("no IPv6 loopback here");
        // Points the server at the IPv6 listener through the environment instead of at the double.
        qputenv("QUILLFEN_SERVER", "[::1]:" + QByteArray::number(l_ipv6.serverPort()));
        mp_server->Connect();
        QVERIFY(WaitForStatus(CS_DISCONNECTED));
        QTest::qWait(100);
        // No connection ever reached [::1].
        QVERIFY(!l_ipv6.hasPendingConnections());
        QCOMPARE(mp_log->m_events, (QStringList{"Connecting", "ConnectionFailed: socket error", "Disconnected"}));
        // Exports the double's address again, replacing the IPv6 one, so the server can reach the
        // double again.
        mp_double->ExportAddress();
    }

    // Outgoing frames: nothing but the login leaves before the login is accepted, and
    // nothing dropped then goes out later; a request is exactly its framed body.
    void outgoingFrames()
    {
        // Sent before any connection exists. This message must be dropped, not queued for later.
        MemStream l_whileDisconnected;
        l_whileDisconnected.Write(4241u);
        mp_server->SendMessage(l_whileDisconnected, false);
        mp_server->GetRoomList();

        mp_double->SetLoginMode(ServerDouble::LoginMode::Silent);
        mp_server->Connect();
        QVERIFY(mp_double->WaitForLogin());
        MemStream l_whileConnecting;
        l_whileConnecting.Write(4242u);
        mp_server->SendMessage(l_whileConnecting, false);
        mp_server->GetRoomList();
        // The double accepts the login by hand.
        QVERIFY(mp_double->SendLoginAccepted(Session()));
        QVERIFY(WaitForStatus(CS_CONNECTED));

        mp_server->GetRoomList();
        const std::optional<WireFrame> l_roomList = mp_double->WaitForFrame(ServerCode::RoomList);
        QVERIFY(l_roomList);
        // The whole frame, length prefix included, must match these exact bytes.
        QCOMPARE(MakeFrame(l_roomList->body), QByteArray::fromHex("0400000040000000"));

        // The body is everything written, whatever has been read of it.
        MemStream l_partlyRead;
        l_partlyRead.Write(4243u);
        l_partlyRead.Write(std::string("tail"));
        unsigned int l_code = 0;
        // Reading the code moves the stream's read position, yet the frame sent must still start
        // with that code.
        QVERIFY(l_partlyRead.Read(l_code));
        mp_server->SendMessage(l_partlyRead, false);
        const std::optional<WireFrame> l_tail = mp_double->WaitForFrame(4243);
        QVERIFY(l_tail);
        QCOMPARE(l_tail->body, Body(4243, WireWriter().String("tail").Bytes()));

        QList<quint32> l_codes;
        for (const WireFrame& l_frame : mp_double->Frames())
            l_codes << l_frame.code;
        // Only the login, the room-list request made after the login and 4243 went out. 4241, 4242
        // and the two earlier room-list requests never leave.
        QCOMPARE(l_codes, (QList<quint32>{ServerCode::Login, ServerCode::RoomList, 4243}));
    }
};

// Runs with only a core application object. Timers, sockets and the nested QEventLoop need nothing
// more.
QTEST_GUILESS_MAIN(TestServer)
#include "tst_server.moc"
