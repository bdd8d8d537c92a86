// The messages of the central server, decoded by the client over loopback: what each
// code leaves in the item graph, which signals it emits and what it answers; bodies
// cut short and followed by garbage; and whole conversations with other users played
// by scripted connections to the server double.

#include <QtTest>

#include "data/DataSaver.h"
#include "data/TimerManager.h"
#include "peer/PeerMessagingTypes.h"
#include "server/Server.h"
#include "server/Settings.h"
#include "support/ScriptedUser.h"
#include "support/ServerDouble.h"
#include "support/ServerScene.h"
#include "support/Wire.h"

#include <memory>

using namespace ServerScene;

namespace
{
    // Looks up the named item of the graph's "user" type; set-ups connect items to it before
    // delivery, and the state checks compare what the decoder left there.
    ItemPtr UserItem(const char* ip_name)
    {
        return d.GetType("user")->GetItem(ip_name);
    }

    // Same look-up for the "room" type, used by rows that give a room users or counts before a
    // message arrives.
    ItemPtr RoomItem(const char* ip_name)
    {
        return d.GetType("room")->GetItem(ip_name);
    }

    // A code-14 body with owner "ann" and operators ben and cid.
    QByteArray FullRoom(const QByteArray& i_room)
    {
        // Field order is room, user names, an int list, the statistics count, that many records,
        // another int list, countries, owner and operators. Statistics and countries pair with
        // names by position: ann gets speed=10 files=20 country=DE, ben gets speed=11 files=21
        // country=FR. The first and third numbers of Stats show up as speed and files.
        return Body(14, Str(i_room) + Strings({"ann", "ben"}) + Ints({2, 2}) + U32(2) + Stats(10, 1, 20, 3)
                            + Stats(11, 1, 21, 3) + Ints({0, 0}) + Strings({"DE", "FR"}) + Str("ann")
                            + Strings({"ben", "cid"}));
    }

    // One message as the list of its fields, for cutting at every boundary.
    struct Fields
    {
        // Written by Body in front of the fields.
        quint32 code;
        // Fields in wire order; cutAndGarbage appends the first n of them for every n from zero to
        // all.
        QList<QByteArray> fields;
    };
}

// Lets Fields be a QTest column and be read back with QFETCH.
Q_DECLARE_METATYPE(Fields)

class TestServerMessages : public QObject
{
    Q_OBJECT

private:
    // Created once in initTestCase and released only in cleanupTestCase, so it outlives every
    // scene.
    std::unique_ptr<TimerManager> mp_timers;
    // Rebuilt in init and dropped in cleanup, so each data row talks to a fresh double over a
    // fresh connection.
    std::unique_ptr<Scene> mp_scene;

private slots:
    // Timers are stopped before the item types are declared; both hold for the whole run, while
    // the graph itself is wiped per row.
    void initTestCase()
    {
        mp_timers = StoppedTimers();
        DeclareTypes(true);
    }

    // Runs after the last scene has been reset in cleanup.
    void cleanupTestCase() { mp_timers.reset(); }

    // The graph is wiped before the scene is built, so items from one row cannot leak into the
    // next row's state checks.
    void init()
    {
        WipeGraph();
        SetLoginSettings();
        mp_scene = std::make_unique<Scene>();
        // Fails early if the double could not listen, before any log-in is tried.
        QVERIFY(mp_scene->mp_double->IsListening());
    }

    // Closes the client and the double after each row.
    void cleanup() { mp_scene.reset(); }

    // Per code: the messages (bodies, code first) delivered in order, after a set-up
    // that runs once the client is connecting or logged in; then the signals and
    // log lines, the state of the entities named, and the client's answers.
    void incoming_data()
    {
        // When true, messages arrive after log-in was sent but before it was answered; incoming
        // answers the log-in only after the checks.
        QTest::addColumn<bool>("connecting");
        QTest::addColumn<Act>("setUp");
        QTest::addColumn<QList<QByteArray>>("messages");
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<QStringList>("state");
        QTest::addColumn<QList<QByteArray>>("answers");

        // Set-up that leaves the graph as the log-in made it.
        const Act l_none = [](Scene&) {};
        // Empty list: the client must send nothing after the delivered messages.
        const QList<QByteArray> l_noAnswer;
        // Gives bob an is_online item and the FR country, so rows can show which of the two a
        // message keeps or drops.
        const Act l_bobOnlineInFrance = [](Scene&) {
            UserItem("bob").NewItem("is_online");
            UserItem("bob").Connect(d.GetType("country_code")->GetItem("FR"));
        };

        // Neither the client-only code 2 nor code 4321 emits a signal, touches bob or is answered.
        QTest::newRow("2, which the client only sends, is ignored")
            << false << l_none << QList<QByteArray>{Body(2, U32(2235)), Body(4321, Str("bob"))} << QStringList{}
            << QStringList{"user:bob"} << l_noAnswer;

        // Code 5 is name, exists byte, status, statistics, country; a non-zero status here makes
        // bob online and the country lands.
        QTest::newRow("5 online, with a country")
            << false << l_none << QList<QByteArray>{Body(5, Str("bob") + U8(1) + I32(2) + Stats(100, 5, 30, 2) + Str("DE"))}
            << QStringList{"AddUserResponse(bob, true)"} << QStringList{"user:bob online country=DE"} << l_noAnswer;
        // With exists 0 the signal reports false and nothing after the byte is applied, so bob
        // keeps online and FR and gains no statistics.
        QTest::newRow("5 exists 0 changes nothing")
            << false << l_bobOnlineInFrance << QList<QByteArray>{Body(5, Str("bob") + U8(0) + I32(2) + Stats(1, 1, 1, 1))}
            << QStringList{"AddUserResponse(bob, false)"} << QStringList{"user:bob online country=FR"} << l_noAnswer;
        // Status 0 takes bob offline and the country field is not read, so FR stays although DE
        // follows.
        QTest::newRow("5 status 0 reads no country")
            << false << l_bobOnlineInFrance
            << QList<QByteArray>{Body(5, Str("bob") + U8(1) + I32(0) + Stats(1, 1, 1, 1) + Str("DE"))}
            << QStringList{"AddUserResponse(bob, true)"} << QStringList{"user:bob country=FR"} << l_noAnswer;
        // The receiver notes bob's description when AddUserResponse fires; the noted "user:bob"
        // without online shows the signal is emitted before the items are changed.
        QTest::newRow("5 the signal comes before the items change")
            << false << Act([](Scene& s) {
                   QObject::connect(&s.S(), &Server::AddUserResponse, s.mp_recorder.get(),
                                    [&s] { s.Note(DescribeUser("bob")); });
               })
            << QList<QByteArray>{Body(5, Str("bob") + U8(1) + I32(1) + Stats(1, 1, 1, 1) + Str("NL"))}
            << QStringList{"AddUserResponse(bob, true)", "user:bob"} << QStringList{"user:bob online country=NL"}
            << l_noAnswer;

        // Code 7 is name, status and privilege byte; no signal is emitted, only items change.
        QTest::newRow("7 for a new user: online and privileged")
            << false << l_none << QList<QByteArray>{Body(7, Str("newbie") + I32(1) + U8(1))} << QStringList{}
            << QStringList{"user:newbie online privileged"} << l_noAnswer;
        // The second message, status -1 with byte 0, removes online but leaves the privilege set
        // by the first.
        QTest::newRow("7 offline and byte 0 keeps the privilege")
            << false << l_none
            << QList<QByteArray>{Body(7, Str("newbie") + I32(1) + U8(1)), Body(7, Str("newbie") + I32(-1) + U8(0))}
            << QStringList{} << QStringList{"user:newbie privileged"} << l_noAnswer;
        // A body ending after the name acts like status 0: online goes, the FR country stays.
        QTest::newRow("7 cut after the name: status 0")
            << false << l_bobOnlineInFrance << QList<QByteArray>{Body(7, Str("bob"))} << QStringList{}
            << QStringList{"user:bob country=FR"} << l_noAnswer;

        // Code 13 only emits RoomChat with room, user and text; the graph is untouched.
        QTest::newRow("13") << false << l_none << QList<QByteArray>{Body(13, Str("lobby") + Str("bob") + Str("hello"))}
                            << QStringList{"RoomChat(lobby, bob, hello)"} << QStringList{} << l_noAnswer;
        // Fields absent from the body come out empty in the signal.
        QTest::newRow("13 holding only a room") << false << l_none << QList<QByteArray>{Body(13, Str("lobby"))}
                                                << QStringList{"RoomChat(lobby, , )"} << QStringList{} << l_noAnswer;

        // cid appears only as an operator, not as a user, yet still gains an operator item; ann is
        // owner but not operator, so she gains none.
        QTest::newRow("14 with owner and operators")
            << false << l_none << QList<QByteArray>{FullRoom("lobby")} << QStringList{}
            << QStringList{"room:lobby in_room users=ann,ben owner=ann operators=ben,cid",
                           "user:ann speed=10 files=20 country=DE", "user:ben speed=11 files=21 country=FR operator-items=1",
                           "user:cid operator-items=1"}
            << l_noAnswer;
        // The second body ends before owner and operators, so those stay while the user list
        // becomes ann,dan and ann's statistics and country are overwritten with 12/22/IT.
        QTest::newRow("14 without owner keeps owner and operators, fills the users")
            << false << l_none
            << QList<QByteArray>{FullRoom("lobby"), Body(14, Str("lobby") + Strings({"ann", "dan"}) + Ints({2, 2}) + U32(2)
                                                                 + Stats(12, 0, 22, 0) + Stats(13, 0, 23, 0) + Ints({0, 0})
                                                                 + Strings({"IT", "ES"}))}
            << QStringList{}
            << QStringList{"room:lobby in_room users=ann,dan owner=ann operators=ben,cid",
                           "user:ann speed=12 files=22 country=IT", "user:dan speed=13 files=23 country=ES"}
            << l_noAnswer;
        // The user list is replaced, not merged: ann and cid leave.
        QTest::newRow("14 with a changed user list")
            << false << l_none
            << QList<QByteArray>{Body(14, Str("lobby") + Strings({"ann", "ben", "cid"})),
                                 Body(14, Str("lobby") + Strings({"ben", "dan"}))}
            << QStringList{} << QStringList{"room:lobby in_room users=ben,dan"} << l_noAnswer;
        // After both full rooms, ben and cid are operators in lobby and hall; the third body names
        // only ann for lobby, so ben and cid keep one operator item from hall and ann gains one.
        // Its empty name list also empties lobby's users.
        QTest::newRow("14 new operators: the old operator items let go of their users")
            << false << l_none
            << QList<QByteArray>{FullRoom("lobby"), FullRoom("hall"),
                                 Body(14, Str("lobby") + Strings({}) + Ints({}) + U32(0) + Ints({}) + Strings({}) + Str("dan")
                                              + Strings({"ann"}))}
            << QStringList{}
            << QStringList{"room:lobby in_room owner=dan operators=ann", "room:hall in_room users=ann,ben owner=ann operators=ben,cid",
                           "user:ben speed=11 files=21 country=FR operator-items=1", "user:cid operator-items=1",
                           "user:ann speed=10 files=20 country=DE operator-items=1"}
            << l_noAnswer;
        // Three names, one statistics record and two countries: ann gets both, ben only a country,
        // cid nothing; each list is applied as far as it goes.
        QTest::newRow("14 statistics and countries shorter than the names")
            << false << l_none
            << QList<QByteArray>{Body(14, Str("lobby") + Strings({"ann", "ben", "cid"}) + Ints({1, 1, 1}) + U32(1)
                                              + Stats(7, 0, 8, 0) + Ints({}) + Strings({"DE", "FR"}))}
            << QStringList{}
            << QStringList{"room:lobby in_room users=ann,ben,cid", "user:ann speed=7 files=8 country=DE", "user:ben country=FR",
                           "user:cid"}
            << l_noAnswer;
        // A count of 131,073 reads no records, yet decoding goes on with the next fields, so ann's
        // country still lands.
        QTest::newRow("14 statistics count over the limit: no statistics")
            << false << l_none
            << QList<QByteArray>{Body(14, Str("lobby") + Strings({"ann"}) + Ints({1}) + U32(131073) + Ints({})
                                              + Strings({"DE"}))}
            << QStringList{} << QStringList{"room:lobby in_room users=ann", "user:ann country=DE"} << l_noAnswer;
        // The second record is cut to 10 bytes, so only ann's whole record is applied and ben gets
        // no statistics.
        QTest::newRow("14 a statistics record cut short: the ones before it")
            << false << l_none
            << QList<QByteArray>{Body(14, Str("lobby") + Strings({"ann", "ben"}) + Ints({1, 1}) + U32(2) + Stats(5, 0, 6, 0)
                                              + Stats(9, 9, 9, 9).left(10))}
            << QStringList{} << QStringList{"room:lobby in_room users=ann,ben", "user:ann speed=5 files=6", "user:ben"}
            << l_noAnswer;

        // Code 15 for a room without in_room leaves its users as the set-up made them.
        QTest::newRow("15 for a room not entered")
            << false << Act([](Scene&) { RoomItem("lobby").Connect(UserItem("ann")); })
            << QList<QByteArray>{Body(15, Str("lobby"))} << QStringList{} << QStringList{"room:lobby users=ann"} << l_noAnswer;
        // After entering, code 15 drops in_room and the users but keeps owner and operators.
        QTest::newRow("15 for a room entered")
            << false << l_none << QList<QByteArray>{FullRoom("lobby"), Body(15, Str("lobby"))} << QStringList{}
            << QStringList{"room:lobby owner=ann operators=ben,cid"} << l_noAnswer;

        // Code 16 adds a user with statistics and country, code 17 removes one; neither sets
        // in_room on the room.
        QTest::newRow("16, 17")
            << false << Act([](Scene&) { RoomItem("lobby").Connect(UserItem("ann")); })
            << QList<QByteArray>{Body(16, Str("lobby") + Str("eve") + I32(2) + Stats(300, 1, 40, 2) + I32(0) + Str("SE")),
                                 Body(16, Str("lobby") + Str("fay") + I32(2) + Stats(301, 1, 41, 2) + I32(0) + Str("NO")),
                                 Body(17, Str("lobby") + Str("ann"))}
            << QStringList{}
            << QStringList{"room:lobby users=eve,fay", "user:eve speed=300 files=40 country=SE",
                           "user:fay speed=301 files=41 country=NO"}
            << l_noAnswer;

        // Code 22 is id, time, user, text and a byte shown as a bool; each is acknowledged with
        // code 23 carrying its id, in arrival order.
        QTest::newRow("22 answered with 23, in order")
            << false << l_none
            << QList<QByteArray>{Body(22, U32(42) + U32(1700000000) + Str("bob") + Str("hi") + U8(1)),
                                 Body(22, U32(43) + U32(1700000001) + Str("bob") + Str("again") + U8(0))}
            << QStringList{"PrivateChat(bob, hi, 1700000000, true)", "PrivateChat(bob, again, 1700000001, false)"}
            << QStringList{} << QList<QByteArray>{Body(23, U32(42)), Body(23, U32(43))};
        // The receiver sends a private chat from inside the signal; that frame goes out before the
        // 23, so the acknowledgement is sent only after every receiver has returned.
        QTest::newRow("22 answered after every receiver")
            << false << Act([](Scene& s) {
                   QObject::connect(&s.S(), &Server::PrivateChat, s.mp_recorder.get(),
                                    [&s](std::string i_user) { s.S().SendPrivateChat(i_user, "got it"); });
               })
            << QList<QByteArray>{Body(22, U32(7) + U32(1) + Str("bob") + Str("hi") + U8(1))}
            << QStringList{"PrivateChat(bob, hi, 1, true)"} << QStringList{}
            << QList<QByteArray>{Body(22, Str("bob") + Str("got it")), Body(23, U32(7))};
        // Before log-in is answered, both messages still emit their signals, but no 23 is sent,
        // not even once log-in completes.
        QTest::newRow("13 and 22 while connecting: decoded, no answer")
            << true << l_none
            << QList<QByteArray>{Body(13, Str("lobby") + Str("bob") + Str("early")),
                                 Body(22, U32(9) + U32(5) + Str("bob") + Str("early") + U8(1))}
            << QStringList{"RoomChat(lobby, bob, early)", "PrivateChat(bob, early, 5, true)"} << QStringList{} << l_noAnswer;

        // Code 36 is a name and one statistics record; the signal shows its four numbers joined by
        // slashes.
        QTest::newRow("36") << false << l_none << QList<QByteArray>{Body(36, Str("bob") + Stats(1, 2, 3, 4))}
                            << QStringList{"ReceivedUserStats(bob, 1/2/3/4)"} << QStringList{} << l_noAnswer;
        // Cut at 13 bytes the first two numbers are read and the last two come out 0.
        QTest::newRow("36 cut in the statistics") << false << l_none
                                                  << QList<QByteArray>{Body(36, Str("bob") + Stats(1, 2, 3, 4).left(13))}
                                                  << QStringList{"ReceivedUserStats(bob, 1/2/0/0)"} << QStringList{}
                                                  << l_noAnswer;

        // Code 64 holds pairs of a name list and a count list; the third pair is empty, and only
        // r1 to r3 are checked.
        QTest::newRow("64 three pairs, then a set and a list")
            << false << l_none
            << QList<QByteArray>{Body(64, Strings({"r1", "r2"}) + Ints({10, 20}) + Strings({"r3"}) + Ints({30}) + Strings({})
                                              + Ints({}) + Strings({"r4"}) + Ints({40}))}
            << QStringList{} << QStringList{"room:r1 count=10", "room:r2 count=20", "room:r3 count=30"}
            << l_noAnswer;
        // With one count for three rooms, r1 gets 7, r2 keeps its earlier 5 and r3 gets none.
        QTest::newRow("64 counts shorter than the rooms: the others keep theirs")
            << false << Act([](Scene&) { RoomItem("r2").Connect(d.GetType("user_count")->GetItem("5")); })
            << QList<QByteArray>{Body(64, Strings({"r1", "r2", "r3"}) + Ints({7}))} << QStringList{}
            << QStringList{"room:r1 count=7", "room:r2 count=5", "room:r3"} << l_noAnswer;

        // Code 69 lists privileged users; the repeated ann does no harm and cid, unlisted, stays
        // unprivileged.
        QTest::newRow("69") << false << l_none << QList<QByteArray>{Body(69, Strings({"ann", "ben", "ann"}))}
                            << QStringList{} << QStringList{"user:ann privileged", "user:ben privileged", "user:cid"}
                            << l_noAnswer;
        // Codes 83, 84 and 128 carry one int each for their signal; 130 has no fields.
        QTest::newRow("83, 84, 128, 130")
            << false << l_none
            << QList<QByteArray>{Body(83, I32(5000)), Body(84, I32(7)), Body(128, I32(-3)), Body(130)}
            << QStringList{"DNetParentMinSpeed(5000)", "DNetParentSpeedConnectionRatio(7)", "DNetDeliveryReport(-3)",
                           "DNetReset()"}
            << QStringList{} << l_noAnswer;
        // Code 93 hands everything after the code on unread, shown in hex; an empty body yields an
        // empty payload.
        QTest::newRow("93 hands over the rest of the body")
            << false << l_none << QList<QByteArray>{Body(93, U8(3) + Str("bob") + U32(77) + Str("x y")), Body(93)}
            << QStringList{"DNetMessage(" + QString::fromLatin1((U8(3) + Str("bob") + U32(77) + Str("x y")).toHex()) + ")",
                           "DNetMessage()"}
            << QStringList{} << l_noAnswer;

        // Code 102 is a count, then name, address and port per entry; 0x7F000001 prints in decimal
        // as 2130706433.
        QTest::newRow("102 two parents")
            << false << l_none
            << QList<QByteArray>{Body(102, U32(2) + Str("p1") + U32(0x7F000001) + U32(2234) + Str("p2") + U32(1) + U32(2))}
            << QStringList{"DNetPossibleParents(p1@2130706433:2234, p2@1:2)"} << QStringList{} << l_noAnswer;
        // A count of 131,073 gives an empty list and no entry is read.
        QTest::newRow("102 count 131,073: an empty list")
            << false << l_none << QList<QByteArray>{Body(102, U32(131073) + Str("p1") + U32(1) + U32(2))}
            << QStringList{"DNetPossibleParents()"} << QStringList{} << l_noAnswer;
        // The third entry lacks its port, so only the two whole entries are reported.
        QTest::newRow("102 count 3, two whole entries")
            << false << l_none
            << QList<QByteArray>{Body(102, U32(3) + Str("p1") + U32(1) + U32(2) + Str("p2") + U32(3) + U32(4) + Str("p3")
                                               + U32(5))}
            << QStringList{"DNetPossibleParents(p1@1:2, p2@3:4)"} << QStringList{} << l_noAnswer;
        // A single byte is too short for the count, which still yields an empty list.
        QTest::newRow("102 without a count") << false << l_none << QList<QByteArray>{Body(102, "\x01")}
                                             << QStringList{"DNetPossibleParents()"} << QStringList{} << l_noAnswer;

        // Little-endian: 68 00 00 00 is code 104 and D0 02 00 00 is 720; the row name adds the
        // eight-byte length the frame puts in front.
        QTest::newRow("104: 08 00 00 00 68 00 00 00 D0 02 00 00")
            << false << l_none << QList<QByteArray>{QByteArray::fromHex("68000000D0020000")}
            << QStringList{"WishListWait(720)"} << QStringList{} << l_noAnswer;
    }

    void incoming()
    {
        QFETCH(bool, connecting);
        QFETCH(Act, setUp);
        QFETCH(QList<QByteArray>, messages);
        QFETCH(QStringList, events);
        QFETCH(QStringList, state);
        QFETCH(QList<QByteArray>, answers);

        // Either log-in is left unanswered, so the messages arrive while connecting, or it
        // completes first.
        if (connecting)
            QVERIFY(mp_scene->LogInUnanswered());
        else
            QVERIFY(mp_scene->LogIn());
        // Set-up runs after log-in, so it can build on the items log-in made.
        setUp(*mp_scene);
        // Clearing here keeps log-in and set-up events out of the comparison.
        mp_scene->Events().clear();
        // Only frames the client sends after this count are compared as answers.
        const int l_from = mp_scene->mp_double->Frames().size();
        QVERIFY(mp_scene->Deliver(messages));
        QCOMPARE(mp_scene->Events(), events);
        QCOMPARE(DescribeAs(state), state);
        // Log-in is answered only after the checks, so the events above were all decoded while
        // connecting.
        if (connecting)
            QVERIFY(mp_scene->AnswerLogin());
        QCOMPARE(mp_scene->Received(l_from), answers);
        // Every row, including the cut and odd ones, must leave the link connected.
        QCOMPARE(mp_scene->S().GetConnectionStatus(), CS_CONNECTED);
    }

    // A receiver that ends the connection: the frames that came with the message
    // are not decoded.
    void nothingDecodedOnceDisconnected()
    {
        // The receiver is connected after log-in, so only the RoomChat below triggers it.
        QVERIFY(mp_scene->LogIn());
        QObject::connect(&mp_scene->S(), &Server::RoomChat, mp_scene->mp_recorder.get(),
                         [this] { mp_scene->S().Disconnect(); });
        // All three frames go in one write, so they reach the client together with the chat.
        QVERIFY(mp_scene->mp_double->SendRaw(mp_scene->Session(),
                                             MakeFrame(Body(13, Str("lobby") + Str("bob") + Str("bye")))
                                                 + MakeFrame(Body(7, Str("bob") + I32(2) + U8(1)))
                                                 + MakeFrame(Body(104, U32(5)))));
        // The client's Disconnect closes the session on the double's side.
        QVERIFY(mp_scene->mp_double->WaitForSessionClosed(mp_scene->Session()));
        // Gives any frames left over time to be decoded, if they were going to be.
        QTest::qWait(50);
        QCOMPARE(mp_scene->Events(), QStringList{"RoomChat(lobby, bob, bye)"});
        // Neither the 7 nor the 104 was applied: bob stays bare and no WishListWait was emitted.
        QCOMPARE(DescribeUser("bob"), QString("user:bob"));
    }

    // Every handled code, cut after each of its fields, bare and with garbage behind:
    // the link stays up and the message after them all is decoded. (The sanitizers
    // watch for reads past the end.)
    void cutAndGarbage_data()
    {
        QTest::addColumn<Fields>("message");

        // One record shared by every code that carries statistics.
        const QByteArray l_stats = Stats(1, 2, 3, 4);
        // Each entry lists a code's fields in wire order, including codes not checked by incoming,
        // such as 1, 3, 18 and 1001.
        QList<Fields> l_messages{
            {1, {U8(1), Str("hi"), U32(1), Str("x")}},
            {3, {Str("bob"), U32(1), I32(2)}},
            {5, {Str("bob"), U8(1), I32(2), l_stats, Str("DE")}},
            {7, {Str("bob"), I32(1), U8(1)}},
            {13, {Str("room"), Str("bob"), Str("text")}},
            {14, {Str("room"), Strings({"ann", "ben"}), Ints({1, 1}), U32(2), l_stats, l_stats, Ints({0, 0}),
                  Strings({"DE", "FR"}), Str("ann"), Strings({"ben"})}},
            {15, {Str("room")}},
            {16, {Str("room"), Str("bob"), I32(2), l_stats, I32(0), Str("SE")}},
            {17, {Str("room"), Str("bob")}},
            {18, {Str("bob"), Str("P"), U32(1), I32(2), U32(3), U8(1)}},
            {22, {U32(1), U32(2), Str("bob"), Str("text"), U8(1)}},
            {36, {Str("bob"), l_stats}},
            {64, {Strings({"r1"}), Ints({1}), Strings({"r2"}), Ints({2}), Strings({"r3"}), Ints({3}), Strings({"r4"}),
                  Ints({4})}},
            {69, {Strings({"ann", "ben"})}},
            {83, {I32(1)}},
            {84, {I32(1)}},
            {93, {U8(3), Str("bob"), U32(1), Str("text")}},
            {102, {U32(2), Str("p1"), U32(1), I32(2), Str("p2"), U32(3), I32(4)}},
            {104, {U32(720)}},
            {128, {I32(1)}},
            {130, {}},
            {1001, {U32(1)}},
        };
        // Rows are named by code alone.
        for (const Fields& l_message : l_messages)
            QTest::newRow(qPrintable(QString::number(l_message.code))) << l_message;
    }

    void cutAndGarbage()
    {
        QFETCH(Fields, message);

        // Garbage that reads as huge counts and lengths, as a count at the limit with
        // almost nothing behind it, and as a string longer than what follows.
        const QList<QByteArray> l_tails{
            {},
            QByteArray(13, '\xff'),
            U32(131072) + "xyz",
            U32(9) + "ab",
        };
        // For n fields there are (n + 1) × 4 bodies; code 7 with three fields gives 16.
        QList<QByteArray> l_bodies;
        for (qsizetype l_cut = 0; l_cut <= message.fields.size(); ++l_cut)
        {
            QByteArray l_body = Body(message.code);
            for (qsizetype l_field = 0; l_field < l_cut; ++l_field)
                l_body += message.fields[l_field];
            for (const QByteArray& l_tail : l_tails)
                l_bodies << l_body + l_tail;
        }
        // The last message proves decoding went on after every cut and garbage body.
        l_bodies << Body(104, U32(4242));

        QVERIFY(mp_scene->LogIn());
        QVERIFY(mp_scene->Deliver(l_bodies));
        QCOMPARE(mp_scene->S().GetConnectionStatus(), CS_CONNECTED);
        // The double still has exactly the one session the scene logged in with.
        QCOMPARE(mp_scene->mp_double->OpenSessions(), QList<int>{mp_scene->Session()});
        QVERIFY(!mp_scene->Events().isEmpty());
        // Its WishListWait(4242) must be the last event, with nothing emitted after it.
        QCOMPARE(mp_scene->Events().last(), QString("WishListWait(4242)"));
    }

    // The client and another user, bob, talk through the double: rooms, private
    // messages, an address look-up and relayed connection requests.
    void conversation()
    {
        // Both references stay valid as long as the scene, which lives until cleanup.
        ServerDouble& l_double = *mp_scene->mp_double;
        Server& l_client = mp_scene->S();
        // Lets the double relay between sessions, which the steps below need.
        l_double.SetBehaviours(ServerDouble::AllBehaviours);
        QVERIFY(mp_scene->LogIn());
        // This port appears in the relayed request bob receives below.
        l_client.SetWaitPort(2235);
        // A second connection to the double, logged in as bob; the client itself is alice.
        ScriptedUser l_bob("bob");
        QVERIFY(l_bob.ConnectAndLogIn(l_double.Port()));
        // This port shows up as bob's port in the address the client looks up.
        l_bob.SetWaitPort(6001);
        // A reference, so clearing it clears the scene's own list.
        QStringList& l_events = mp_scene->Events();

        // A room: entering, another user coming in, chat both ways, leaving.
        l_client.EnterRoom("lobby");
        // QTRY waits, since the double answers over the socket asynchronously.
        QTRY_COMPARE(DescribeRoom("lobby"), QString("room:lobby in_room users=alice"));
        l_bob.EnterRoom("lobby");
        QTRY_COMPARE(DescribeRoom("lobby"), QString("room:lobby in_room users=alice,bob"));
        l_bob.SayInRoom("lobby", "hello");
        QTRY_COMPARE(l_events, QStringList{"RoomChat(lobby, bob, hello)"});
        l_client.SendRoomChat("lobby", "hi bob");
        QTRY_COMPARE(l_events, (QStringList{"RoomChat(lobby, bob, hello)", "RoomChat(lobby, alice, hi bob)"}));
        // The first RoomChat bob receives is skipped; the second carries alice's line.
        std::optional<WireFrame> l_chat = l_bob.WaitForFrame(ServerCode::RoomChat);
        QVERIFY(l_chat);
        l_chat = l_bob.WaitForFrame(ServerCode::RoomChat);
        QVERIFY(l_chat);
        QCOMPARE(l_chat->Payload(), Str("lobby") + Str("alice") + Str("hi bob"));
        l_bob.LeaveRoom("lobby");
        QTRY_COMPARE(DescribeRoom("lobby"), QString("room:lobby in_room users=alice"));
        l_client.LeaveRoom("lobby");
        QTRY_COMPARE(DescribeRoom("lobby"), QString("room:lobby"));
        l_events.clear();

        // Private messages both ways, each acknowledged by its receiver.
        l_bob.SendPrivateChat("alice", "psst");
        // The time in the signal is not fixed, so only its start and end are checked.
        QTRY_COMPARE(l_events.size(), 1);
        QVERIFY(l_events.first().startsWith("PrivateChat(bob, psst, "));
        QVERIFY(l_events.first().endsWith(", true)"));
        // The acknowledgement comes from alice's session and carries the id 1 the double gave the
        // message.
        std::optional<WireFrame> l_ack = l_double.WaitForFrame(ServerCode::PrivateChatAck);
        QVERIFY(l_ack);
        QCOMPARE(l_ack->session, l_double.SessionOfUser("alice"));
        QCOMPARE(l_ack->Payload(), U32(1));
        l_client.SendPrivateChat("bob", "hey");
        std::optional<WireFrame> l_private = l_bob.WaitForFrame(ServerCode::PrivateChat);
        QVERIFY(l_private);
        WireReader l_reader = l_private->Reader();
        // The double numbers the messages, so this one is 2; the time after it is skipped.
        QCOMPARE(l_reader.UInt32(), 2u);
        l_reader.UInt32();
        QCOMPARE(l_reader.String(), QByteArray("alice"));
        QCOMPARE(l_reader.String(), QByteArray("hey"));
        l_events.clear();

        // Watching bob and asking for his address.
        l_client.TrackUser("bob");
        l_client.GetUserAddress("bob");
        // The address 2130706433 is 0x7F000001 and the port is bob's 6001; speed and files read 0
        // and the country is empty.
        QTRY_COMPARE(DescribeUser("bob"), QString("user:bob online tracked address=2130706433 port=6001 speed=0 files=0 country="));
        // The address look-up emits no signal; only AddUserResponse is seen.
        QCOMPARE(l_events, QStringList{"AddUserResponse(bob, true)"});
        l_events.clear();

        // Our relayed request reaches bob; bob cannot connect and says so.
        const uint l_token = l_client.SendIndirectConnectionRequest("bob", "P");
        std::optional<WireFrame> l_request = l_bob.WaitForFrame(ServerCode::IndirectConnectionRequest);
        QVERIFY(l_request);
        // The payload carries our name, the type, our address, the port 2235 set above, the token
        // and a 0 byte.
        QCOMPARE(l_request->Payload(), Str("alice") + Str("P") + U32(0x7F000001) + U32(2235) + U32(l_token) + U8(0));
        // The refusal carries the same token, so the failure signal names it.
        l_bob.Send(ServerCode::CantConnectToPeer, U32(l_token) + Str("alice"));
        QTRY_COMPARE(l_events, (QStringList{"log: Sent indirect connection request to bob",
                                            QString("IndirectPeerConnectionFailure(%1)").arg(l_token)}));

        // bob's relayed request reaches us.
        l_bob.Send(ServerCode::IndirectConnectionRequest, U32(31) + Str("alice") + Str("F"));
        // The relayed request is recorded with its number, type and bob as sender.
        QTRY_COMPARE(DescribeRelayedRequests(), QString("requests:31/F/bob"));
        // bob's user items stay as the look-up left them, and the link stays up.
        QCOMPARE(DescribeUser("bob"), QString("user:bob online tracked address=2130706433 port=6001 speed=0 files=0 country="));
        QCOMPARE(mp_scene->S().GetConnectionStatus(), CS_CONNECTED);
    }
};

// Runs without a GUI application; the moc include is needed because the Q_OBJECT class is declared
// in this file.
QTEST_GUILESS_MAIN(TestServerMessages)
#include "tst_servermessages.moc"
