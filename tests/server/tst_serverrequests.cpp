// The requests of the server connection over loopback against the server double:
// the exact body of every request, the bookkeeping that some of them keep in the
// item graph (watched users, pending address requests, searches, tokens), the
// requests every login repeats, and the messages that answer requests: a user's
// address (3), another user's relayed connection request (18) and the report that
// a relayed request failed (1001); last, the order in which the decoder connects
// items, which peer messaging and the views follow.

#include <QtTest>

#include "data/DataSaver.h"
#include "data/MemStream.h"
#include "data/TimerManager.h"
#include "peer/PeerMessagingTypes.h"
#include "server/Server.h"
#include "server/Settings.h"
#include "support/ServerDouble.h"
#include "support/ServerScene.h"
#include "support/Wire.h"

#include <functional>
#include <memory>

using namespace ServerScene;

// Each test function with a _data twin runs once per row, and init and cleanup wrap every row, so
// rows never share a connection, a double or graph items.
class TestServerRequests : public QObject
{
    Q_OBJECT

private:
    // Made once in initTestCase and dropped only in cleanupTestCase, so it outlives every scene
    // that init builds and cleanup destroys.
    std::unique_ptr<TimerManager> mp_timers;
    // Rebuilt for each row by init and reset by cleanup; the frames and events a row compares are
    // therefore only those of its own scene.
    std::unique_ptr<Scene> mp_scene;

private slots:
    void initTestCase()
    {
        mp_timers = StoppedTimers();
        // The types are declared once for the run, while WipeGraph in init clears only the items,
        // so per-row setup can rely on the types existing.
        DeclareTypes(true);
    }

    void cleanupTestCase() { mp_timers.reset(); }

    void init()
    {
        // Wiped before the scene exists, so watched users, pending address requests and searches
        // left by an earlier row cannot show up in this row's login follow-up or state.
        ServerScene::WipeGraph();
        SetLoginSettings();
        // The SetWaitPort row sends 2235, and the port mapping test expects "Adding mapping for
        // port 2235", so both lean on this value.
        SetSetting("listening_port", "2235");
        mp_scene = std::make_unique<Scene>();
        QVERIFY(mp_scene->mp_double->IsListening());
    }

    void cleanup() { mp_scene.reset(); }

    // Every request while logged in: exactly these bodies reach the server.
    void requestBodies_data()
    {
        // Act is a callable run on the scene; each row's bodies list is compared in order against
        // what the double received after login.
        QTest::addColumn<Act>("act");
        QTest::addColumn<QList<QByteArray>>("bodies");

        QTest::newRow("2 SetWaitPort") << Act([](Scene& s) { s.S().SetWaitPort(2235); }) << QList<QByteArray>{Body(2, U32(2235))};
        QTest::newRow("3 GetUserAddress") << Act([](Scene& s) { s.S().GetUserAddress("bob"); })
                                          << QList<QByteArray>{Body(3, Str("bob"))};
        QTest::newRow("5 AddUser") << Act([](Scene& s) { s.S().AddUser("bob"); }) << QList<QByteArray>{Body(5, Str("bob"))};
        // The second UntrackUser finds the user no longer watched and sends nothing, so only one 5
        // and one 6 are expected.
        QTest::newRow("5 TrackUser, 6 UntrackUser") << Act([](Scene& s) {
            s.S().TrackUser("bob");
            s.S().UntrackUser("bob");
            // No longer watched: nothing to take back.
            s.S().UntrackUser("bob");
        }) << QList<QByteArray>{Body(5, Str("bob")), Body(6, Str("bob"))};
        QTest::newRow("7 GetUserStatus") << Act([](Scene& s) { s.S().GetUserStatus("bob"); })
                                         << QList<QByteArray>{Body(7, Str("bob"))};
        // The string is built with an explicit length of 8 (h, two UTF-8 bytes, l, l, o, NUL, x),
        // so the NUL and the byte after it survive; the body must carry all 8 bytes unchanged.
        QTest::newRow("13 SendRoomChat, bytes as given")
            << Act([](Scene& s) { s.S().SendRoomChat("lobby", std::string("h\xc3\xa9llo\0x", 8)); })
            << QList<QByteArray>{Body(13, Str("lobby") + Str(QByteArray("h\xc3\xa9llo\0x", 8)))};
        QTest::newRow("14 EnterRoom") << Act([](Scene& s) { s.S().EnterRoom("lobby"); })
                                      << QList<QByteArray>{Body(14, Str("lobby"))};
        QTest::newRow("15 LeaveRoom, in the room") << Act([](Scene& s) {
            // LeaveRoom sends 15 only when the room has an in_room item; the later row for a room
            // not entered expects no body without it.
            d.GetType("room")->GetItem("lobby")->NewItem("in_room");
            s.S().LeaveRoom("lobby");
        }) << QList<QByteArray>{Body(15, Str("lobby"))};
        // The leading U32 is the request's token; this is the first connection request after
        // login, so it is 1.
        QTest::newRow("18 SendIndirectConnectionRequest")
            << Act([](Scene& s) { s.S().SendIndirectConnectionRequest("bob", "F"); })
            << QList<QByteArray>{Body(18, U32(1) + Str("bob") + Str("F"))};
        QTest::newRow("22 SendPrivateChat") << Act([](Scene& s) { s.S().SendPrivateChat("bob", "hi there"); })
                                            << QList<QByteArray>{Body(22, Str("bob") + Str("hi there"))};
        QTest::newRow("26 FileSearch") << Act([](Scene& s) { s.S().FileSearch("blue moon", false); })
                                       << QList<QByteArray>{Body(26, U32(1) + Str("blue moon"))};
        // Same body layout as 26, token then text; only the code differs for a wish-list search.
        QTest::newRow("103 FileSearch, wish list") << Act([](Scene& s) { s.S().FileSearch("blue moon", true); })
                                                   << QList<QByteArray>{Body(103, U32(1) + Str("blue moon"))};
        QTest::newRow("35 SendFilesFolders") << Act([](Scene& s) { s.S().SendFilesFolders(12, 3456); })
                                             << QList<QByteArray>{Body(35, U32(12) + U32(3456))};
        QTest::newRow("36 GetUserStats") << Act([](Scene& s) { s.S().GetUserStats("alice"); })
                                         << QList<QByteArray>{Body(36, Str("alice"))};
        QTest::newRow("64 GetRoomList") << Act([](Scene& s) { s.S().GetRoomList(); }) << QList<QByteArray>{Body(64)};
        // Unlike 100 and 129, which send the flag as given, 71 carries the negation: true goes out
        // as 0, false as 1.
        QTest::newRow("71 SendDNetHasParent, inverted") << Act([](Scene& s) {
            s.S().SendDNetHasParent(true);
            s.S().SendDNetHasParent(false);
        }) << QList<QByteArray>{Body(71, U8(0)), Body(71, U8(1))};
        QTest::newRow("100 SendDNetCanParent") << Act([](Scene& s) {
            s.S().SendDNetCanParent(true);
            s.S().SendDNetCanParent(false);
        }) << QList<QByteArray>{Body(100, U8(1)), Body(100, U8(0))};
        QTest::newRow("121 SendUploadSpeed") << Act([](Scene& s) { s.S().SendUploadSpeed(123456); })
                                             << QList<QByteArray>{Body(121, U32(123456))};
        QTest::newRow("126 SendDNetLevel") << Act([](Scene& s) { s.S().SendDNetLevel(3); })
                                           << QList<QByteArray>{Body(126, U32(3))};
        QTest::newRow("127 SendDNetGroupLeader") << Act([](Scene& s) { s.S().SendDNetGroupLeader("carol"); })
                                                 << QList<QByteArray>{Body(127, Str("carol"))};
        QTest::newRow("129 SendChildDepth") << Act([](Scene& s) {
            s.S().SendChildDepth(true);
            s.S().SendChildDepth(false);
        }) << QList<QByteArray>{Body(129, U8(1)), Body(129, U8(0))};
        // A token with the top bit set shows it is written as a full unsigned 32-bit value.
        QTest::newRow("1001 SendCantConnectToPeer") << Act([](Scene& s) { s.S().SendCantConnectToPeer(0xFEDCBA98u, "bob"); })
                                                    << QList<QByteArray>{Body(1001, U32(0xFEDCBA98u) + Str("bob"))};
    }

    void requestBodies()
    {
        QFETCH(Act, act);
        QFETCH(QList<QByteArray>, bodies);
        QVERIFY(mp_scene->LogIn());
        // Counted after login, so the frames of the login itself are left out and Received(l_from)
        // returns only what the act sent.
        const int l_from = mp_scene->mp_double->Frames().size();
        act(*mp_scene);
        QCOMPARE(mp_scene->Received(l_from), bodies);
    }

    // What requests record, what they send once only, and what the tokens are;
    // rows that act while disconnected log in afterwards, so a request that was
    // dropped would show if it went out later.
    void bookkeeping_data()
    {
        QTest::addColumn<Act>("act");
        QTest::addColumn<QList<QByteArray>>("bodies");
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<QStringList>("state");

        // The second TrackUser finds the user already tracked and sends nothing; the tracked mark
        // stays.
        QTest::newRow("TrackUser twice sends once") << Act([](Scene& s) {
            QVERIFY(s.LogIn());
            s.S().TrackUser("bob");
            s.S().TrackUser("bob");
        }) << QList<QByteArray>{Body(5, Str("bob"))} << QStringList{} << QStringList{"user:bob tracked"};

        // Two asks before the reply send one body; the reply (0x0A000001, 167772161 in decimal)
        // removes the pending request, so the third ask sends again and leaves a new request
        // beside the stored address.
        QTest::newRow("GetUserAddress twice, the reply, then again") << Act([](Scene& s) {
            QVERIFY(s.LogIn());
            s.S().GetUserAddress("bob");
            s.S().GetUserAddress("bob");
            s.Note(ServerScene::DescribeUser("bob"));
            QVERIFY(s.Deliver({Body(3, Str("bob") + U32(0x0A000001) + U32(4000))}));
            s.Note(ServerScene::DescribeUser("bob"));
            s.S().GetUserAddress("bob");
        }) << QList<QByteArray>{Body(3, Str("bob")), Body(3, Str("bob"))}
           << QStringList{"user:bob address-request", "user:bob address=167772161 port=4000"}
           << QStringList{"user:bob address-request address=167772161 port=4000"};

        // No in_room item, so nothing goes out; the room item stays without children.
        QTest::newRow("LeaveRoom for a room not entered") << Act([](Scene& s) {
            QVERIFY(s.LogIn());
            s.S().LeaveRoom("lobby");
        }) << QList<QByteArray>{} << QStringList{} << QStringList{"room:lobby"};

        // While disconnected each search still takes a token, creates its item and emits
        // SearchRequested, but no frame goes out and none is replayed at login: only "third", with
        // token 3, reaches the double.
        QTest::newRow("searches while disconnected: items, signal, tokens used up") << Act([](Scene& s) {
            s.Note(QString::number(s.S().FileSearch("blue moon", false)));
            s.Note(QString::number(s.S().FileSearch("old tune", true)));
            QVERIFY(s.LogIn());
            s.Note(QString::number(s.S().FileSearch("third", false)));
        }) << QList<QByteArray>{Body(26, U32(3) + Str("third"))}
           << QStringList{"SearchRequested(1, blue moon, false)", "1", "SearchRequested(2, old tune, true)", "2",
                          "SearchRequested(3, third, false)", "3"}
           << QStringList{"search:1 text=blue moon", "search:2 text=old tune wishlist", "search:3 text=third"};

        // The request made while disconnected still takes token 1 and logs, but is not sent; after
        // login the tokens continue at 2 and 3. Outgoing requests leave no peer_connection_request
        // item, so the list is empty.
        QTest::newRow("connection request tokens, one dropped; the log line") << Act([](Scene& s) {
            s.Note(QString::number(s.S().SendIndirectConnectionRequest("bob", "P")));
            QVERIFY(s.LogIn());
            s.Note(QString::number(s.S().SendIndirectConnectionRequest("carol", "D")));
            s.Note(QString::number(s.S().SendIndirectConnectionRequest("bob", "F")));
        }) << QList<QByteArray>{Body(18, U32(2) + Str("carol") + Str("D")), Body(18, U32(3) + Str("bob") + Str("F"))}
           << QStringList{"log: Sent indirect connection request to bob", "1",
                          "log: Sent indirect connection request to carol", "2",
                          "log: Sent indirect connection request to bob", "3"}
           << QStringList{"requests:"};

        // Connection requests count on their own counter, starting at 1 beside search 1, while
        // ordinary and wish-list searches draw from one shared counter: 1, 2, 3.
        QTest::newRow("two counters, searches of both kinds share one") << Act([](Scene& s) {
            QVERIFY(s.LogIn());
            s.S().FileSearch("a", false);
            s.S().SendIndirectConnectionRequest("bob", "P");
            s.S().FileSearch("b", true);
            s.S().FileSearch("c", false);
        }) << QList<QByteArray>{Body(26, U32(1) + Str("a")), Body(18, U32(1) + Str("bob") + Str("P")),
                                Body(103, U32(2) + Str("b")), Body(26, U32(3) + Str("c"))}
           << QStringList{"SearchRequested(1, a, false)", "log: Sent indirect connection request to bob",
                          "SearchRequested(2, b, true)", "SearchRequested(3, c, false)"}
           << QStringList{"search:2 text=b wishlist", "search:3 text=c"};
    }

    void bookkeeping()
    {
        QFETCH(Act, act);
        QFETCH(QList<QByteArray>, bodies);
        QFETCH(QStringList, events);
        QFETCH(QStringList, state);
        act(*mp_scene);
        // A failed QVERIFY inside the act returns only from the lambda, so the row stops here
        // rather than comparing a half-built scene.
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(mp_scene->S().GetConnectionStatus(), CS_CONNECTED);
        QCOMPARE(mp_scene->Received(), bodies);
        QCOMPARE(mp_scene->Events(), events);
        // The graph is described in the shape of the expected list and compared with it.
        QCOMPARE(ServerScene::DescribeAs(state), state);
    }

    // What every login repeats and what only the first login of a run does: the
    // bodies of the first and of a second login, with the run's graph set up first.
    void loginFollowUp_data()
    {
        QTest::addColumn<Act>("setUp");
        // Set for rows with several rooms or users, whose follow-up order comes from the graph.
        QTest::addColumn<bool>("anyOrder");
        QTest::addColumn<QList<QByteArray>>("firstLogin");
        QTest::addColumn<QList<QByteArray>>("secondLogin");
        QTest::addColumn<QStringList>("state");

        // Only rooms with room_autojoin are entered, and only at the first login; the room without
        // it gets no 14, and the autojoin mark survives both logins.
        QTest::newRow("two auto-join rooms, first login only") << Act([](Scene&) {
            d.GetType("room")->GetItem("lobby")->NewItem("room_autojoin");
            d.GetType("room")->GetItem("chill")->NewItem("room_autojoin");
            d.GetType("room")->GetItem("elsewhere");
        }) << true << QList<QByteArray>{Body(14, Str("chill")), Body(14, Str("lobby"))} << QList<QByteArray>{}
           << QStringList{"room:lobby autojoin"};

        // Tracked users are asked for again at every login; the user without a tracked mark gets
        // nothing.
        QTest::newRow("three watched users, every login") << Act([](Scene& s) {
            // While disconnected: the messages are dropped, the watch stays.
            s.S().TrackUser("ann");
            s.S().TrackUser("ben");
            s.S().TrackUser("cid");
            d.GetType("user")->GetItem("dan");
        }) << true << QList<QByteArray>{Body(5, Str("ann")), Body(5, Str("ben")), Body(5, Str("cid"))}
           << QList<QByteArray>{Body(5, Str("ann")), Body(5, Str("ben")), Body(5, Str("cid"))}
           << QStringList{"user:ann tracked", "user:ben tracked", "user:cid tracked", "user:dan"};

        // One pending address request is repeated at each login until a reply removes it.
        QTest::newRow("address asked while disconnected, asked at every login until answered") << Act([](Scene& s) {
            s.S().GetUserAddress("bob");
        }) << false << QList<QByteArray>{Body(3, Str("bob"))} << QList<QByteArray>{Body(3, Str("bob"))}
           << QStringList{"user:bob address-request"};

        // Bodies sent by a Connected() receiver come first, then the follow-up: the autojoin room
        // and the tracked user again, even though the receiver has just tracked that user. Order
        // matters here, so nothing is sorted.
        QTest::newRow("after every receiver of Connected()") << Act([](Scene& s) {
            d.GetType("room")->GetItem("lobby")->NewItem("room_autojoin");
            QObject::connect(&s.S(), &Server::Connected, s.mp_recorder.get(), [&s] {
                s.S().SetWaitPort(2235);
                s.S().TrackUser("ben");
            });
        }) << false
           << QList<QByteArray>{Body(2, U32(2235)), Body(5, Str("ben")), Body(14, Str("lobby")), Body(5, Str("ben"))}
           << QList<QByteArray>{Body(2, U32(2235)), Body(5, Str("ben"))} << QStringList{"user:ben tracked"};
    }

    void loginFollowUp()
    {
        QFETCH(Act, setUp);
        QFETCH(bool, anyOrder);
        QFETCH(QList<QByteArray>, firstLogin);
        QFETCH(QList<QByteArray>, secondLogin);
        QFETCH(QStringList, state);

        // The follow-up visits rooms and users in the graph's order, which is no
        // order of the test's: rows with several of a kind compare sorted bodies.
        auto l_sorted = [anyOrder](QList<QByteArray> i_bodies) {
            if (anyOrder)
                std::sort(i_bodies.begin(), i_bodies.end());
            return i_bodies;
        };

        setUp(*mp_scene);
        QVERIFY(mp_scene->LogIn());
        QCOMPARE(l_sorted(mp_scene->Received()), firstLogin);
        const int l_from = mp_scene->mp_double->Frames().size();
        // Frames are counted before the second login so that only its own follow-up is compared.
        QVERIFY(mp_scene->LogInAgain());
        QCOMPARE(l_sorted(mp_scene->Received(l_from)), secondLogin);
        QCOMPARE(ServerScene::DescribeAs(state), state);
    }

    // The port mapping at the first login of a run, with UPnP switched on. The
    // setting is switched on only while the login reply is on its way, so that
    // Connect never starts a gateway discovery; without discovery the forwarder
    // logs the attempt and gives up, which is all this needs.
    void portMappingAtFirstLogin_data()
    {
        QTest::addColumn<QByteArray>("useUPnP");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("yes") << QByteArray("yes") << QStringList{"Adding mapping for port 2235"};
        QTest::newRow("no") << QByteArray("no") << QStringList{};
        // The setting's value is matched case-sensitively: only "yes" switches mapping on.
        QTest::newRow("YES is not yes") << QByteArray("YES") << QStringList{};
    }

    void portMappingAtFirstLogin()
    {
        QFETCH(QByteArray, useUPnP);
        QFETCH(QStringList, lines);

        // Keeps only the "Adding mapping" lines of the "Port Forwarding" log, with everything up
        // to the first "] " cut off.
        struct Lines : LogSink
        {
            void ShowLogLine(const QString& i_log, const QString& i_line) override
            {
                if (i_log == "Port Forwarding" && i_line.contains("Adding mapping"))
                    m_lines << i_line.section("] ", 1);
            }
            QStringList m_lines;
        } l_lines;

        ServerDouble& l_double = *mp_scene->mp_double;
        // In this mode the double does not accept the login on its own, which leaves room to
        // change the setting between the login request and its acceptance.
        l_double.SetLoginMode(ServerDouble::LoginMode::Silent);
        // Two logins, but each expected list holds at most one line, so a mapping attempt at the
        // second login would fail the row.
        for (int l_login = 1; l_login <= 2; ++l_login)
        {
            if (l_login == 2)
                mp_scene->S().Disconnect();
            mp_scene->S().Connect();
            QVERIFY(l_double.WaitForLogin(l_login));
            SetSetting("use_upnp", useUPnP.toStdString());
            // The sink is swapped in only around the acceptance, so only lines written while the
            // login completes are captured.
            SetLogSink(&l_lines);
            QVERIFY(l_double.SendLoginAccepted(mp_scene->Session()));
            QVERIFY(mp_scene->WaitForStatus(CS_CONNECTED));
            SetLogSink(mp_scene->mp_recorder.get());
            // Back to "no" before the next login, so only the acceptance phase ever sees the row's
            // value.
            SetSetting("use_upnp", "no");
        }
        QCOMPARE(l_lines.m_lines, lines);
    }

    // Replies to requests: the items they leave and the signal they emit.
    void replies_data()
    {
        QTest::addColumn<Act>("setUp");
        QTest::addColumn<QList<QByteArray>>("messages");
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<QStringList>("state");

        const Act l_none = [](Scene&) {};
        // The reply stores address and port (0xC0A80102 is 3232235778) and removes the pending
        // request, so no address-request remains.
        QTest::newRow("3 answers the pending request")
            << Act([](Scene& s) { s.S().GetUserAddress("bob"); })
            << QList<QByteArray>{Body(3, Str("bob") + U32(0xC0A80102) + U32(6000))} << QStringList{}
            << QStringList{"user:bob address=3232235778 port=6000"};
        QTest::newRow("3 without a request stores all the same")
            << l_none << QList<QByteArray>{Body(3, Str("carol") + U32(0x7F000001) + U32(2234))} << QStringList{}
            << QStringList{"user:carol address=2130706433 port=2234"};
        QTest::newRow("3 replaces an earlier address")
            << l_none
            << QList<QByteArray>{Body(3, Str("carol") + U32(1) + U32(2)), Body(3, Str("carol") + U32(3) + U32(4))}
            << QStringList{} << QStringList{"user:carol address=3 port=4"};
        // A body that ends after the name still answers the request; the missing address and port
        // are read as 0.
        QTest::newRow("3 cut after the name: zero address and port")
            << Act([](Scene& s) { s.S().GetUserAddress("bob"); }) << QList<QByteArray>{Body(3, Str("bob"))}
            << QStringList{} << QStringList{"user:bob address=0 port=0"};
        // Fields in order: name, type, address, port, token, privileged flag. The request is kept
        // as token/type/name and the address goes on the user.
        QTest::newRow("18 makes a request, stores the address")
            << l_none
            << QList<QByteArray>{Body(18, Str("dave") + Str("P") + U32(0x0A000002) + U32(2235) + U32(77) + U8(0))}
            << QStringList{} << QStringList{"requests:77/P/dave", "user:dave address=167772162 port=2235"};
        // Both requests of one user are kept; the first sets privileged, and the second, with flag
        // 0, does not clear it.
        QTest::newRow("18 privileged, two requests of one user")
            << l_none
            << QList<QByteArray>{Body(18, Str("dave") + Str("F") + U32(5) + U32(6) + U32(1) + U8(1)),
                                 Body(18, Str("dave") + Str("D") + U32(5) + U32(6) + U32(2) + U8(0))}
            << QStringList{} << QStringList{"requests:1/F/dave;2/D/dave", "user:dave privileged address=5 port=6"};
        QTest::newRow("1001") << l_none << QList<QByteArray>{Body(1001, U32(0xFFFFFFFFu))}
                              << QStringList{"IndirectPeerConnectionFailure(4294967295)"} << QStringList{};
        // Two bytes are too few for a U32, so the token is read as 0 and the event still fires.
        QTest::newRow("1001 without its token: 0") << l_none << QList<QByteArray>{Body(1001, "\x01\x02")}
                                                   << QStringList{"IndirectPeerConnectionFailure(0)"} << QStringList{};
    }

    void replies()
    {
        QFETCH(Act, setUp);
        QFETCH(QList<QByteArray>, messages);
        QFETCH(QStringList, events);
        QFETCH(QStringList, state);
        QVERIFY(mp_scene->LogIn());
        // Run after login, and the events cleared afterwards, so only what the delivered messages
        // cause is compared.
        setUp(*mp_scene);
        mp_scene->Events().clear();
        QVERIFY(mp_scene->Deliver(messages));
        QCOMPARE(mp_scene->Events(), events);
        QCOMPARE(ServerScene::DescribeAs(state), state);
    }

    // Peer messaging follows addresses and relayed requests through graph events, in
    // the order the decoder makes the connections.
    void connectionOrder_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QStringList>("changes");

        QTest::newRow("3") << Body(3, Str("bob") + U32(1) + U32(2))
                           << QStringList{"+user/user_address", "+user/user_port", "-user_address_request/user"};
        QTest::newRow("18") << Body(18, Str("bob") + Str("P") + U32(1) + U32(2) + U32(3) + U8(1))
                            // The address first, so that the request is complete only with it.
                            << QStringList{"+user/user_address", "+user/user_port",
                                           "+peer_connection_request/peer_connection_request_id",
                                           "+peer_connection_request/peer_connection_type",
                                           "+peer_connection_request/user", "+user/is_privileged"};
        // Room reply: the owner and operator connections come before in_room and the users, and
        // each user's stats and country come after it.
        QTest::newRow("14") << Body(14, Str("lobby") + Strings({"ann"}) + Ints({1}) + U32(1) + Stats(1, 2, 3, 4) + Ints({0})
                                            + Strings({"DE"}) + Str("ann") + Strings({"ann"}))
                            << QStringList{"+room/room_owner", "+room_owner/user", "+room/room_operator",
                                           "+room_operator/user", "+room/in_room", "+room/user",
                                           "+user/average_download_speed", "+user/shared_files_count",
                                           "+user/country_code"};
    }

    void connectionOrder()
    {
        QFETCH(QByteArray, message);
        QFETCH(QStringList, changes);

        // Records each connection or disconnection as a sign plus the type names of both items.
        struct Changes : DataHandler
        {
            void OnConnected(ConnectionInfo i_info) { Note("+", i_info); }
            void OnDisconnected(ConnectionInfo i_info) { Note("-", i_info); }
            void Note(const char* ip_sign, const ConnectionInfo& i_info)
            {
                m_changes << QString("%1%2/%3").arg(ip_sign, QString::fromStdString(i_info.mp_item1->GetType()->GetName()),
                                                    QString::fromStdString(i_info.mp_item2->GetType()->GetName()));
            }
            QStringList m_changes;
        } l_changes;

        QVERIFY(mp_scene->LogIn());
        // Asked before the handlers are added, so creating the pending request is not recorded,
        // while the 3 row sees its removal.
        mp_scene->S().GetUserAddress("bob");
        d.ItemsConnectedEvent.AddHandler(
            l_changes.AddDataHandler(new EventHandler<Changes, ConnectionInfo>(&l_changes, &Changes::OnConnected)));
        d.ItemsDisconnectedEvent.AddHandler(
            l_changes.AddDataHandler(new EventHandler<Changes, ConnectionInfo>(&l_changes, &Changes::OnDisconnected)));
        // Counted before delivery: only the 3 row answers the request, so only there is the count
        // one lower afterwards.
        std::size_t l_requests = d.GetType("user_address_request")->GetItemCount();
        QVERIFY(mp_scene->Deliver({message}));
        QCOMPARE(l_changes.m_changes, changes);
        // The answered request is gone from the graph, not left unattached.
        QCOMPARE(d.GetType("user_address_request")->GetItemCount(), l_requests - (QTest::currentDataTag() == QString("3") ? 1 : 0));
    }
};

QTEST_GUILESS_MAIN(TestServerRequests)
#include "tst_serverrequests.moc"
