// The server double's answers about the network as a whole: the room list, searches
// passed on to every other user, and user statistics. Other users are ScriptedUsers
// on real loopback connections; what they receive is compared byte for byte with
// the layouts the client reads.

#include <QtTest>

#include "support/DNetScene.h"
#include "support/ScriptedUser.h"
#include "support/ServerDouble.h"
#include "support/ServerScene.h"
#include "support/Wire.h"

#include <map>
#include <memory>

namespace
{
    // A frame the double never sends on its own; once it has arrived, everything the
    // double sent that user before it has arrived too.
    constexpr quint32 kMarker = 999999;

    // The frames of i_code that reached the user before a marker sent now.
    std::optional<QList<WireFrame>> FramesUntilMarker(ServerDouble& io_double, ScriptedUser& io_user, int i_session,
                                                      quint32 i_code)
    {
        // Counting the markers already received first means the wait below needs one more than
        // that count, so a marker left over from an earlier call on the same user cannot end the
        // wait early.
        const qsizetype l_markersBefore = io_user.FramesWithCode(kMarker).size();
        // Gives nullopt when the marker cannot be sent or never arrives. The double's frames to
        // one user share one connection, so anything sent before the marker arrives before it.
        if (!io_double.Send(i_session, kMarker) || !io_user.WaitForFrameCount(kMarker, int(l_markersBefore) + 1))
            return std::nullopt;
        // The list holds every frame of i_code the user has received since connecting, not just
        // those since the previous marker.
        return io_user.FramesWithCode(i_code);
    }

    // "user:room" pairs of a table column.
    QList<QPair<QByteArray, QByteArray>> Pairs(const QStringList& i_pairs)
    {
        // section(':', 0, 0) takes the text before the first colon and section(':', 1) everything
        // after it, so "bob:den" gives ("bob", "den") and an entry with no colon gives an empty
        // room.
        QList<QPair<QByteArray, QByteArray>> l_pairs;
        for (const QString& l_pair : i_pairs)
            l_pairs.append({l_pair.section(':', 0, 0).toLatin1(), l_pair.section(':', 1).toLatin1()});
        return l_pairs;
    }
}

// Each test function builds its own double, or a Scene around one, and its own ScriptedUsers.
// Other users' frames are read only after a marker, so an expected absence of frames is actually
// checked.
class TestDoubleListings : public QObject
{
    Q_OBJECT
    std::unique_ptr<TimerManager> mp_timers;

private slots:
    // The timer manager from StoppedTimers is kept in mp_timers for every test function and
    // released only in cleanupTestCase.
    void initTestCase()
    {
        mp_timers = ServerScene::StoppedTimers();
        ServerScene::DeclareTypes(true);
    }

    void cleanupTestCase() { mp_timers.reset(); }

    // The client's own server connection reads what the double answers: room
    // counts, statistics, and a search that comes back to another user.
    void theClientReadsTheAnswers()
    {
        using namespace ServerScene;
        // The graph is wiped and login settings are set before the Scene is built, so the client
        // logs in from a known start.
        WipeGraph();
        SetLoginSettings();
        Scene l_scene;
        ServerDouble& l_double = *l_scene.mp_double;
        // With every behaviour on, the double answers room lists, statistics and searches, and
        // passes searches on.
        l_double.SetBehaviours(ServerDouble::AllBehaviours);
        // A named room with no members must still appear in the list with a count of 0.
        l_double.AddListedRoom("quiet");
        QVERIFY(l_scene.LogIn());
        ScriptedUser l_bob("bob");
        QVERIFY(l_bob.ConnectAndLogIn(l_double.Port()));
        // Waiting for bob's entry reply means lobby already holds one member when the room list is
        // requested.
        l_bob.EnterRoom("lobby");
        QVERIFY(l_bob.WaitForFrame(ServerCode::EnterRoom));

        // The reply comes back asynchronously, so QTRY_COMPARE polls until the client has read it.
        // Only bob is in lobby; the client has entered no room.
        l_scene.S().GetRoomList();
        QTRY_COMPARE(DescribeRoom("lobby"), QString("room:lobby count=1"));
        QCOMPARE(DescribeRoom("quiet"), QString("room:quiet count=0"));

        // Clearing the events leaves only the statistics event to compare.
        l_scene.Events().clear();
        l_scene.S().GetUserStats("bob");
        QTRY_COMPARE(l_scene.Events(), QStringList{"ReceivedUserStats(bob, 0/0/0/0)"});

        // The token FileSearch returns is the one the double passes on to bob, under the client's
        // name "alice".
        const uint l_token = l_scene.S().FileSearch("tune", false);
        auto l_search = l_bob.WaitForFrame(ServerCode::DNetMessage);
        QVERIFY(l_search);
        QCOMPARE(l_search->Payload(), DNetScene::Search("alice", l_token, "tune"));
    }

    void roomListNamesRoomsWithTheirMemberCounts_data()
    {
        // Rows give room names to the double, users joining and leaving rooms, whether room-list
        // replies are on, and the expected room=count entries.
        QTest::addColumn<QStringList>("listed"); // rooms named to the double
        QTest::addColumn<QStringList>("joins");  // user:room, in order
        QTest::addColumn<QStringList>("leaves"); // user:room, after the joins
        QTest::addColumn<bool>("on");
        QTest::addColumn<QStringList>("expected"); // room=count, in the reply's order

        QTest::newRow("nothing known") << QStringList{} << QStringList{} << QStringList{} << true << QStringList{};
        // "lobby" is named twice but appears once, and the expected order puts attic before lobby.
        QTest::newRow("named rooms listed while empty")
            << QStringList{"lobby", "attic", "lobby"} << QStringList{} << QStringList{} << true
            << QStringList{"attic=0", "lobby=0"};
        QTest::newRow("members counted") << QStringList{} << QStringList{"alice:lobby", "bob:lobby", "bob:den"}
                                         << QStringList{} << true << QStringList{"den=1", "lobby=2"};
        QTest::newRow("named rooms with members") << QStringList{"lobby", "quiet"} << QStringList{"alice:lobby"}
                                                  << QStringList{} << true << QStringList{"lobby=1", "quiet=0"};
        // tmp has no named entry, so it drops out once its only member leaves.
        QTest::newRow("a room nobody is left in goes")
            << QStringList{} << QStringList{"alice:tmp", "bob:lobby"} << QStringList{"alice:tmp"} << true
            << QStringList{"lobby=1"};
        QTest::newRow("a named room stays when emptied")
            << QStringList{"lobby"} << QStringList{"alice:lobby", "bob:lobby"} << QStringList{"alice:lobby", "bob:lobby"}
            << true << QStringList{"lobby=0"};
        // zed, the user who asks for the list, is counted like any other member.
        QTest::newRow("the asker's own room") << QStringList{} << QStringList{"zed:lobby"} << QStringList{} << true
                                              << QStringList{"lobby=1"};
        // Room-list replies are off, so zed must receive no RoomList frame at all.
        QTest::newRow("switched off") << QStringList{"lobby"} << QStringList{"alice:lobby"} << QStringList{} << false
                                      << QStringList{};
    }

    void roomListNamesRoomsWithTheirMemberCounts()
    {
        QFETCH(QStringList, listed);
        QFETCH(QStringList, joins);
        QFETCH(QStringList, leaves);
        QFETCH(bool, on);
        QFETCH(QStringList, expected);

        ServerDouble l_double;
        // RoomRelay stays on in both cases so joins and leaves are still answered; only
        // RoomListReplies is switched.
        l_double.SetBehaviours(on ? ServerDouble::Behaviours(ServerDouble::RoomRelay | ServerDouble::RoomListReplies)
                                  : ServerDouble::Behaviours(ServerDouble::RoomRelay));
        for (const QString& l_room : listed)
            l_double.AddListedRoom(l_room.toLatin1());
        std::map<QByteArray, std::unique_ptr<ScriptedUser>> l_users;
        // Users are created and logged in the first time they are named and then reused from
        // l_users. A failed login only warns; the later wait for the room reply is what fails.
        auto l_user = [&](const QByteArray& i_name) -> ScriptedUser& {
            std::unique_ptr<ScriptedUser>& lp_user = l_users[i_name];
            if (!lp_user)
            {
                lp_user = std::make_unique<ScriptedUser>(i_name);
                if (!lp_user->ConnectAndLogIn(l_double.Port()))
                    qWarning("%s could not log in", i_name.constData());
            }
            return *lp_user;
        };
        // zed is created before any join so the asker always has a session, even in rows where zed
        // joins nothing.
        ScriptedUser& l_asker = l_user("zed");
        for (const auto& [l_name, l_room] : Pairs(joins))
        {
            l_user(l_name).EnterRoom(l_room);
            QVERIFY(l_user(l_name).WaitForFrame(ServerCode::EnterRoom));
        }
        for (const auto& [l_name, l_room] : Pairs(leaves))
        {
            l_user(l_name).LeaveRoom(l_room);
            // Each leave is confirmed before the next step, so the counts are settled before the
            // list is asked for.
            QVERIFY(l_user(l_name).WaitForFrame(ServerCode::LeaveRoom));
        }

        l_asker.Send(ServerCode::RoomList);
        // Waiting until the double has the request before sending the marker puts any reply ahead
        // of the marker on zed's connection.
        QVERIFY(l_double.WaitForFrameCount(ServerCode::RoomList, 1));
        auto l_replies = FramesUntilMarker(l_double, l_asker, l_double.SessionOfUser("zed"), ServerCode::RoomList);
        QVERIFY(l_replies);
        // With replies off, the empty list proves that no reply came before the marker.
        if (!on)
        {
            QVERIFY(l_replies->isEmpty());
            return;
        }
        QCOMPARE(l_replies->size(), 1);

        QList<QByteArray> l_names;
        QList<qint32> l_counts;
        QStringList l_seen;
        // An entry such as "den=1" splits into the name "den" and the count 1 for the expected
        // layout.
        for (const QString& l_entry : expected)
        {
            l_names.append(l_entry.section('=', 0, 0).toLatin1());
            l_counts.append(l_entry.section('=', 1).toInt());
        }
        // The double's own view of the listed rooms must match the expected entries in order, not
        // just what it sent.
        for (const auto& [l_room, l_count] : l_double.ListedRooms())
            l_seen << QString("%1=%2").arg(QString::fromLatin1(l_room)).arg(l_count);
        QCOMPARE(l_seen, expected);
        // The rooms in the first pair of lists; two empty pairs, an empty set and an
        // empty list follow.
        const QByteArray l_wanted = WireWriter()
                                        .StringList(l_names)
                                        .Int32List(l_counts)
                                        .UInt32(0)
                                        .UInt32(0)
                                        .UInt32(0)
                                        .UInt32(0)
                                        .UInt32(0)
                                        .UInt32(0)
                                        .Bytes();
        // Comparing hex strings makes a mismatch show the differing bytes.
        QCOMPARE(l_replies->at(0).Payload().toHex(), l_wanted.toHex());
    }

    void searchesGoOnToEveryOtherLoggedInUser_data()
    {
        QTest::addColumn<quint32>("code");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<bool>("on");
        // Each row sends alice's search as it is, expecting the search passed on to others or
        // nothing.
        QTest::addColumn<QByteArray>("relayed"); // empty: nobody hears of it

        QTest::newRow("file search") << quint32(ServerCode::FileSearch)
                                     << WireWriter().UInt32(7).String("beatles help").Bytes() << true
                                     << DNetScene::Search("alice", 7, "beatles help");
        QTest::newRow("wish-list search") << quint32(ServerCode::WishListSearch)
                                          << WireWriter().UInt32(8).String("rare").Bytes() << true
                                          << DNetScene::Search("alice", 8, "rare");
        QTest::newRow("empty query") << quint32(ServerCode::FileSearch) << WireWriter().UInt32(9).String({}).Bytes()
                                     << true << DNetScene::Search("alice", 9, {});
        // The trailing byte is dropped: the search passed on is the same as one carrying only "x".
        QTest::newRow("bytes after the query go nowhere")
            << quint32(ServerCode::FileSearch) << WireWriter().UInt32(10).String("x").UInt8(1).Bytes() << true
            << DNetScene::Search("alice", 10, "x");
        QTest::newRow("no query") << quint32(ServerCode::FileSearch) << WireWriter().UInt32(11).Bytes() << true
                                  << QByteArray();
        // The query claims 50 bytes but only 3 follow, so the search is not passed on.
        QTest::newRow("query cut short") << quint32(ServerCode::FileSearch)
                                         << WireWriter().UInt32(12).UInt32(50).Raw("abc").Bytes() << true
                                         << QByteArray();
        QTest::newRow("empty body") << quint32(ServerCode::FileSearch) << QByteArray() << true << QByteArray();
        QTest::newRow("switched off") << quint32(ServerCode::FileSearch)
                                      << WireWriter().UInt32(13).String("x").Bytes() << false << QByteArray();
    }

    void searchesGoOnToEveryOtherLoggedInUser()
    {
        QFETCH(quint32, code);
        QFETCH(QByteArray, payload);
        QFETCH(bool, on);
        QFETCH(QByteArray, relayed);

        ServerDouble l_double;
        ServerDouble::Behaviours l_behaviours(ServerDouble::AllBehaviours);
        // setFlag turns SearchRelay on or off and leaves every other behaviour on.
        l_double.SetBehaviours(l_behaviours.setFlag(ServerDouble::SearchRelay, on));
        ScriptedUser l_alice("alice");
        ScriptedUser l_bob("bob");
        ScriptedUser l_carol("carol");
        ScriptedUser l_stranger("stranger"); // connected, never logged in
        QVERIFY(l_alice.ConnectAndLogIn(l_double.Port()));
        QVERIFY(l_bob.ConnectAndLogIn(l_double.Port()));
        QVERIFY(l_carol.ConnectAndLogIn(l_double.Port()));
        QVERIFY(l_stranger.ConnectTo(l_double.Port()));
        QVERIFY(l_double.WaitForSessions(4));
        // The stranger connected last, so once four sessions exist LastSession is the stranger's,
        // which SessionOfUser cannot find without a login.
        const int l_strangerSession = l_double.LastSession();

        l_alice.Send(code, payload);
        // Waiting until the double has alice's frame means any relay was sent before the markers
        // below.
        QVERIFY(l_double.WaitForFrameCount(code, 1));

        // Listeners expect the relayed payload once, or nothing when the row's relayed value is
        // empty.
        const QList<QByteArray> l_heard = relayed.isEmpty() ? QList<QByteArray>{} : QList<QByteArray>{relayed};
        auto l_payloads = [](const QList<WireFrame>& i_frames) {
            QList<QByteArray> l_bodies;
            for (const WireFrame& l_frame : i_frames)
                l_bodies << l_frame.Payload();
            return l_bodies;
        };
        // A marker goes to all four users, because the checks of absence for alice and the
        // stranger need one as much as the checks of arrival.
        auto l_bobHeard = FramesUntilMarker(l_double, l_bob, l_double.SessionOfUser("bob"), ServerCode::DNetMessage);
        auto l_carolHeard = FramesUntilMarker(l_double, l_carol, l_double.SessionOfUser("carol"), ServerCode::DNetMessage);
        auto l_aliceHeard = FramesUntilMarker(l_double, l_alice, l_double.SessionOfUser("alice"), ServerCode::DNetMessage);
        auto l_strangerHeard = FramesUntilMarker(l_double, l_stranger, l_strangerSession, ServerCode::DNetMessage);
        QVERIFY(l_bobHeard && l_carolHeard && l_aliceHeard && l_strangerHeard);
        QCOMPARE(l_payloads(*l_bobHeard), l_heard);
        QCOMPARE(l_payloads(*l_carolHeard), l_heard);
        // The sender never receives its own search, and a connected user who has not logged in
        // hears nothing.
        QVERIFY(l_aliceHeard->isEmpty());
        QVERIFY(l_strangerHeard->isEmpty());
    }

    void userStatisticsAreZeroForAnyone_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<bool>("on");
        QTest::addColumn<QByteArray>("reply"); // empty: no reply

        // Every reply carries the asked name followed by the four zero statistics, whether or not
        // the user exists.
        const QByteArray l_zeros = WireWriter().Stats(0, 0, 0, 0).Bytes();
        QTest::newRow("own name") << WireWriter().String("alice").Bytes() << true
                                  << WireWriter().String("alice").Raw(l_zeros).Bytes();
        QTest::newRow("another user online") << WireWriter().String("bob").Bytes() << true
                                             << WireWriter().String("bob").Raw(l_zeros).Bytes();
        QTest::newRow("nobody known") << WireWriter().String("nobody").Bytes() << true
                                      << WireWriter().String("nobody").Raw(l_zeros).Bytes();
        // An empty body names nobody and gets no reply.
        QTest::newRow("no name") << QByteArray() << true << QByteArray();
        QTest::newRow("switched off") << WireWriter().String("alice").Bytes() << false << QByteArray();
    }

    void userStatisticsAreZeroForAnyone()
    {
        QFETCH(QByteArray, payload);
        QFETCH(bool, on);
        QFETCH(QByteArray, reply);

        ServerDouble l_double;
        // When the row is off, UserStatsReplies is simply not set on the freshly built double.
        if (on)
            l_double.SetBehaviour(ServerDouble::UserStatsReplies);
        ScriptedUser l_alice("alice");
        ScriptedUser l_bob("bob");
        QVERIFY(l_alice.ConnectAndLogIn(l_double.Port()));
        QVERIFY(l_bob.ConnectAndLogIn(l_double.Port()));
        l_alice.Send(ServerCode::GetUserStats, payload);
        QVERIFY(l_double.WaitForFrameCount(ServerCode::GetUserStats, 1));
        auto l_replies = FramesUntilMarker(l_double, l_alice, l_double.SessionOfUser("alice"), ServerCode::GetUserStats);
        QVERIFY(l_replies);
        if (reply.isEmpty())
        {
            QVERIFY(l_replies->isEmpty());
            return;
        }
        QCOMPARE(l_replies->size(), 1);
        QCOMPARE(l_replies->at(0).Payload().toHex(), reply.toHex());
    }

    // What a script waits for: the double says who logged in and who entered which
    // room, once each, after the reply went out.
    void reportsLoginsAndRoomEntries()
    {
        ServerDouble l_double;
        l_double.SetBehaviours(ServerDouble::AllBehaviours);
        QStringList l_reports;
        // Each slot checks the session at the moment of the signal: the login flag is already set
        // and the room is already in the session's rooms.
        connect(&l_double, &ServerDouble::LoggedIn, this, [&](int i_session, const QByteArray& i_user) {
            QVERIFY(l_double.Session(i_session)->loggedIn);
            l_reports << "login " + QString::fromLatin1(i_user);
        });
        connect(&l_double, &ServerDouble::RoomEntered, this,
                [&](int i_session, const QByteArray& i_room, const QByteArray& i_user) {
                    QVERIFY(l_double.Session(i_session)->rooms.contains(i_room));
                    l_reports << "joined " + QString::fromLatin1(i_room + " " + i_user);
                });
        ScriptedUser l_alice("alice");
        // liar's password is "pw", but the digest sent is built from "other", so the login is
        // refused.
        ScriptedUser l_liar("liar", "pw");
        QVERIFY(l_alice.ConnectAndLogIn(l_double.Port()));
        QVERIFY(l_liar.ConnectTo(l_double.Port()));
        // A login with a wrong digest is refused and not reported.
        l_liar.Send(ServerCode::Login, WireWriter()
                                           .String("liar")
                                           .String("pw")
                                           .UInt32(157)
                                           .String(ServerDouble::LoginDigest("liar", "other"))
                                           .UInt32(100)
                                           .Bytes());
        // Waiting for the refusal frame means the double has handled the login before the room
        // entries are checked.
        QVERIFY(l_liar.WaitForFrame(ServerCode::Login));
        l_alice.EnterRoom("lobby");
        QVERIFY(l_alice.WaitForFrame(ServerCode::EnterRoom));
        // Entering again is answered again but is no new entry.
        l_alice.EnterRoom("lobby");
        QVERIFY(l_alice.WaitForFrame(ServerCode::EnterRoom));
        l_alice.EnterRoom("den");
        QVERIFY(l_alice.WaitForFrame(ServerCode::EnterRoom));
        // The repeated lobby entry adds nothing, so alice's login and two distinct rooms give
        // exactly three reports.
        QCOMPARE(l_reports, (QStringList{"login alice", "joined lobby alice", "joined den alice"}));
        // A login answered by hand is reported too.
        l_double.SetLoginMode(ServerDouble::LoginMode::Silent);
        ScriptedUser l_late("late");
        QVERIFY(l_late.ConnectTo(l_double.Port()));
        l_late.Send(ServerCode::Login, ServerDouble::LoginBody("late", "secret").mid(4));
        QVERIFY(l_double.WaitForLogin(3));
        // LastSession is late's session, the last one connected.
        QVERIFY(l_double.SendLoginAccepted(l_double.LastSession()));
        QCOMPARE(l_reports.last(), QString("login late"));
    }
};

QTEST_GUILESS_MAIN(TestDoubleListings)
#include "tst_doublelistings.moc"
