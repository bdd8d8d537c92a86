/*
 * Checks the set operations of ItemSet against a small hand-built graph of users, rooms and
 * statuses. Each slot builds its own Fixture, which makes types under fresh names from
 * UniqueTypeName, relates them and links items in the fixed pattern drawn above it, so every
 * expected result can be read off that drawing. The slots cover intersection and union, filtering
 * members by their links, gathering the items that members hold, whole-graph look-ups, shared-item
 * subsets and ItemPtr's meta-type registration. The fixture removes nothing it creates.
 */
#include <QtTest>

#include "data/Data.h"
#include "support/GraphProbe.h"

// Type names resolve through the global graph: each test function declares its own.

namespace
{
    // Builds an ItemSet from a brace list through std::set, so a repeated item collapses to one
    // member; tests compare results through their .set member.
    ItemSet Set(std::initializer_list<Item*> i_items)
    {
        return ItemSet(std::set<Item*>(i_items));
    }

    // users u1..u4, rooms r1..r3 (user Many-Many room), one status per user (Many-One).
    //   u1: r1 r2      u2: r2 r3      u3: r3      u4: -
    //   u1, u2: status "online"; u3: status "away"
    struct Fixture
    {
        Fixture()
        {
            user = UniqueTypeName("user");
            room = UniqueTypeName("room");
            status = UniqueTypeName("status");
            lonely = UniqueTypeName("lonely");
            // Only user gets the second argument set, the flag SweepGraph::T uses for primary
            // types; lonely is never related or given items, so every query against it must come
            // back empty.
            Type* lp_user = d.NewType(user, true, false, true);
            Type* lp_room = d.NewType(room, false, false, true);
            Type* lp_status = d.NewType(status, false, false, true);
            d.NewType(lonely, false, false, true);
            // Many-Many lets a user hold several rooms and a room several users; Many-One on
            // status lets many users share a status while each user holds at most one.
            lp_user->RelateToType(lp_room, Many, Many, false);
            lp_user->RelateToType(lp_status, Many, One, false);
            // Slot 0 of u and r stays nullptr, so u[n] and r[n] match the values u1..u4 and
            // r1..r3.
            for (int l_n = 1; l_n <= 4; ++l_n)
                u[l_n] = lp_user->NewItem("u" + std::to_string(l_n));
            for (int l_n = 1; l_n <= 3; ++l_n)
                r[l_n] = lp_room->NewItem("r" + std::to_string(l_n));
            u[1]->Connect(r[1]);
            u[1]->Connect(r[2]);
            u[2]->Connect(r[2]);
            u[2]->Connect(r[3]);
            u[3]->Connect(r[3]);
            online = lp_status->NewItem("online");
            away = lp_status->NewItem("away");
            u[1]->Connect(online);
            u[2]->Connect(online);
            u[3]->Connect(away);
        }
        std::string user, room, status, lonely;
        Item* u[5] = {};
        Item* r[4] = {};
        Item* online = nullptr;
        Item* away = nullptr;
    };
}

class TestGraphSets : public QObject
{
    Q_OBJECT
private slots:
    void algebra();
    void connectedAndNotConnected();
    void itemsOfMembers();
    void wholeGraphQueries();
    void subsets();
    void handleMetaType();
};

void TestGraphSets::algebra()
{
    Fixture l_f;
    ItemSet l_a = Set({l_f.u[1], l_f.u[2], l_f.u[3]});
    ItemSet l_b = Set({l_f.u[2], l_f.u[3], l_f.u[4]});
    // Common keeps the members found in both sets: u2 and u3.
    QCOMPARE(l_a.Common(l_b).set, Set({l_f.u[2], l_f.u[3]}).set);
    QVERIFY(l_a.Common(ItemSet()).empty());
    // The union of four users leaves both operands unchanged, as the size check below confirms.
    QCOMPARE((l_a + l_b).set, Set({l_f.u[1], l_f.u[2], l_f.u[3], l_f.u[4]}).set);
    QCOMPARE(l_a.size(), std::size_t(3));
    // Add merges in place: u4 is the only new member, so l_a grows from 3 to 4 while l_b stays at
    // 3.
    l_a.Add(l_b);
    QCOMPARE(l_a.size(), std::size_t(4));
    QCOMPARE(l_b.size(), std::size_t(3));

    // A handle built from an empty set is null; built from a one-member set, it is that member.
    QVERIFY(ItemPtr(ItemSet()).IsNull());
    QCOMPARE(ItemPtr(Set({l_f.u[4]})), ItemPtr(l_f.u[4]));
}

void TestGraphSets::connectedAndNotConnected()
{
    Fixture l_f;
    ItemSet l_users = Set({l_f.u[1], l_f.u[2], l_f.u[3], l_f.u[4]});
    const char* lp_room = l_f.room.c_str();
    const char* lp_status = l_f.status.c_str();

    // Against a set, with this set smaller, the argument smaller and both the same size.
    QCOMPARE(l_users.Connected(Set({l_f.r[1]})).set, Set({l_f.u[1]}).set);
    // NotConnected is the complement of Connected within the filtered set: only u1 is linked to
    // r1.
    QCOMPARE(l_users.NotConnected(Set({l_f.r[1]})).set, Set({l_f.u[2], l_f.u[3], l_f.u[4]}).set);
    // Five items against a two-member set: u3 is linked to r3 and to away, u4 to nothing at all.
    ItemSet l_allRoomsAndMore = Set({l_f.r[1], l_f.r[2], l_f.r[3], l_f.online, l_f.away});
    QCOMPARE(Set({l_f.u[3], l_f.u[4]}).Connected(l_allRoomsAndMore).set, Set({l_f.u[3]}).set);
    QCOMPARE(Set({l_f.u[3], l_f.u[4]}).NotConnected(l_allRoomsAndMore).set, Set({l_f.u[4]}).set);
    // Two against two: u1 shares r2, while u4 has no link to r2 or r3.
    QCOMPARE(Set({l_f.u[1], l_f.u[4]}).Connected(Set({l_f.r[2], l_f.r[3]})).set, Set({l_f.u[1]}).set);
    // An empty argument connects nothing, so NotConnected hands back the whole set.
    QVERIFY(l_users.Connected(ItemSet()).empty());
    QCOMPARE(l_users.NotConnected(ItemSet()).set, l_users.set);

    // Against all items of a type.
    QCOMPARE(l_users.Connected(lp_room).set, Set({l_f.u[1], l_f.u[2], l_f.u[3]}).set);
    QCOMPARE(l_users.NotConnected(lp_room).set, Set({l_f.u[4]}).set);
    QVERIFY(l_users.Connected(l_f.lonely.c_str()).empty());

    // Against the item of a type with a value; a missing value is never created.
    QCOMPARE(l_users.Connected(lp_status, "online").set, Set({l_f.u[1], l_f.u[2]}).set);
    QCOMPARE(l_users.NotConnected(lp_status, "online").set, Set({l_f.u[3], l_f.u[4]}).set);
    QVERIFY(l_users.Connected(lp_status, "busy").empty());
    QCOMPARE(l_users.NotConnected(lp_status, "busy").set, l_users.set);
    // Confirms that the value look-ups above left no busy item behind.
    QVERIFY(d.GetType(l_f.status)->HasItem("busy").IsNull());

    // Against one item, or a null handle.
    QCOMPARE(l_users.Connected(ItemPtr(l_f.r[3])).set, Set({l_f.u[2], l_f.u[3]}).set);
    QCOMPARE(l_users.NotConnected(ItemPtr(l_f.r[3])).set, Set({l_f.u[1], l_f.u[4]}).set);
    QVERIFY(l_users.Connected(ItemPtr()).empty());
    QCOMPARE(l_users.NotConnected(ItemPtr()).set, l_users.set);
}

void TestGraphSets::itemsOfMembers()
{
    Fixture l_f;
    const char* lp_room = l_f.room.c_str();
    ItemSet l_users = Set({l_f.u[1], l_f.u[3], l_f.u[4]});
    // Union of the members' rooms: u1 gives r1 and r2, u3 gives r3, and u4 adds nothing.
    QCOMPARE(l_users.GetItems(lp_room).set, Set({l_f.r[1], l_f.r[2], l_f.r[3]}).set);
    QCOMPARE(d.GetItems(l_users, lp_room).set, Set({l_f.r[1], l_f.r[2], l_f.r[3]}).set);
    QCOMPARE(ItemPtr(l_f.u[2]).GetItems(lp_room).set, Set({l_f.r[2], l_f.r[3]}).set);
    QVERIFY(ItemPtr(l_f.u[4]).GetItems(lp_room).empty());
    QVERIFY(ItemSet().GetItems(lp_room).empty());

    ItemSet l_pair = Set({l_f.u[1], l_f.u[2]});
    // Disconnect with a type name cuts every room link of both members; u3's own link to r3 must
    // survive, and r1, whose only user was u1, ends with no links at all.
    l_pair.Disconnect(lp_room);
    QVERIFY(!l_f.u[1]->IsConnected(lp_room) && !l_f.u[2]->IsConnected(lp_room));
    QVERIFY(l_f.u[3]->IsConnected(l_f.r[3]));
    QVERIFY(l_f.r[1]->IsDisconnectedFromAll());
}

void TestGraphSets::wholeGraphQueries()
{
    Fixture l_f;
    QCOMPARE(g(l_f.user.c_str()).set, Set({l_f.u[1], l_f.u[2], l_f.u[3], l_f.u[4]}).set);
    QCOMPARE(g(l_f.status.c_str()).set, Set({l_f.online, l_f.away}).set);
    QVERIFY(g(l_f.lonely.c_str()).empty());

    QCOMPARE(i(l_f.user.c_str(), "u2").set, Set({l_f.u[2]}).set);
    // Never creates, though the type creates on look-up.
    QVERIFY(i(l_f.user.c_str(), "nobody").empty());
    // Still four users, so the look-up of nobody added no item to the type.
    QCOMPARE(d.GetType(l_f.user)->GetItemCount(), std::size_t(4));

    // The third argument is the one SweepGraph::T sets for null types; such items come from
    // NewItem with no value, yet the two calls must still give two distinct members.
    Type* lp_flag = d.NewType(UniqueTypeName("flag"), false, true, false);
    Item* lp_f1 = lp_flag->NewItem();
    Item* lp_f2 = lp_flag->NewItem();
    ItemSet l_flags;
    lp_flag->GetItems(l_flags);
    QCOMPARE(l_flags.set, Set({lp_f1, lp_f2}).set);
}

void TestGraphSets::subsets()
{
    Fixture l_f;
    const char* lp_room = l_f.room.c_str();

    QVERIFY(d.GetItemSubset(ItemSet(), lp_room).empty());
    // One member: its rooms.
    QCOMPARE(d.GetItemSubset(Set({l_f.u[1]}), lp_room).set, Set({l_f.r[1], l_f.r[2]}).set);
    // Exactly one shared item.
    QCOMPARE(d.GetItemSubset(Set({l_f.u[1], l_f.u[2]}), lp_room).set, Set({l_f.r[2]}).set);
    // When the shared subset has exactly one member, GetItem returns it as a handle.
    QCOMPARE(d.GetItem(Set({l_f.u[1], l_f.u[2]}), lp_room), ItemPtr(l_f.r[2]));
    // u2 holds r2 and r3, and u3 holds r3, so r3 alone is shared.
    QCOMPARE(d.GetItem(ItemPtr(l_f.u[2]), ItemPtr(l_f.u[3]), lp_room), ItemPtr(l_f.r[3]));
    QCOMPARE(d.GetItems(ItemPtr(l_f.u[2]), ItemPtr(l_f.u[3]), lp_room).set, Set({l_f.r[3]}).set);
    // None shared.
    QVERIFY(d.GetItemSubset(Set({l_f.u[1], l_f.u[3]}), lp_room).empty());
    QVERIFY(d.GetItem(ItemPtr(l_f.u[1]), ItemPtr(l_f.u[3]), lp_room).IsNull());
    // u1 and u3 share no room, so adding u2 cannot bring one back.
    QVERIFY(d.GetItemSubset(Set({l_f.u[1], l_f.u[2], l_f.u[3]}), lp_room).empty());
    // A member without any item of the type.
    QVERIFY(d.GetItemSubset(Set({l_f.u[1], l_f.u[4]}), lp_room).empty());
    // A single member with no rooms yields a null handle.
    QVERIFY(d.GetItem(Set({l_f.u[4]}), lp_room).IsNull());
    // Rooms shared by users: the same query from the other side.
    QCOMPARE(d.GetItemSubset(Set({l_f.r[2], l_f.r[3]}), l_f.user.c_str()).set, Set({l_f.u[2]}).set);
    // Nothing changed on the way.
    QVERIFY(l_f.u[4]->IsDisconnectedFromAll());
}

void TestGraphSets::handleMetaType()
{
    Fixture l_f;
    // The lookup by name succeeds only if ItemPtr is registered with Qt's meta-type system under
    // exactly that name, and it must match the lookup by type.
    QMetaType l_type = QMetaType::fromName("ItemPtr");
    QVERIFY(l_type.isValid());
    QCOMPARE(l_type, QMetaType::fromType<ItemPtr>());
    // A round trip through QVariant must return a handle equal to the one stored.
    QVariant l_variant = QVariant::fromValue(ItemPtr(l_f.u[1]));
    QCOMPARE(l_variant.value<ItemPtr>(), ItemPtr(l_f.u[1]));
}

QTEST_GUILESS_MAIN(TestGraphSets)
#include "tst_graph_sets.moc"
