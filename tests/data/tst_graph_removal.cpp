/*
 * Tests that removing items and types from a small graph emits the expected events in the expected
 * order, and that the graph stays consistent. The RemovalGraph fixture builds four related types
 * with a few connected items and subscribes logging handlers to every type and to the Data object.
 * ExpectRemoval derives the expected log from the graph before anything is removed; each test then
 * removes something and compares the recorded log. Other tests check which registrations a removed
 * type takes with it, and how removal behaves when handlers remove, connect or disconnect items
 * while it runs.
 */
#include <QtTest>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "data/Data.h"
#include "support/GraphProbe.h"

// Every test builds its own graph; handlers that remove items are meant to run under
// AddressSanitizer, which reports any use of a freed item.

namespace
{
    // a1 - n1, n2 (null type b), c1, d1 (a holds One d);  a2 - c1;  d2 alone
    struct RemovalGraph
    {
        // Wires handlers after all connections are made, so the setup's own connections are never
        // logged.
        RemovalGraph()
        {
            mp_a = m_data.NewType("a", false, false, true);
            // Only b gets the second flag set; the fixture's comment calls it the null type.
            mp_b = m_data.NewType("b", false, true, false);
            mp_c = m_data.NewType("c", false, false, true);
            mp_d = m_data.NewType("d", false, false, true);
            mp_a->RelateToType(mp_b, Many, Many, false);
            mp_a->RelateToType(mp_c, Many, Many, false);
            // The One end keeps a1 to a single d partner, so connecting a1 to d2 must first drop
            // d1, as the replacement scenarios rely on.
            mp_a->RelateToType(mp_d, Many, One, false);
            a1 = mp_a->NewItem("a1");
            a2 = mp_a->NewItem("a2");
            // Null-type items are made without a value, so they get labels in m_labels for Name to
            // print.
            n1 = mp_b->NewItem();
            n2 = mp_b->NewItem();
            m_labels[n1] = "n1";
            m_labels[n2] = "n2";
            c1 = mp_c->NewItem("c1");
            d1 = mp_d->NewItem("d1");
            d2 = mp_d->NewItem("d2");
            a1->Connect(n1);
            a1->Connect(n2);
            a1->Connect(c1);
            a1->Connect(d1);
            a2->Connect(c1);

            // Each type's handlers prefix their lines with the upper-cased type name, for example
            // "A.removed"; the Data handlers use "Data".
            for (Type* lp_type : {mp_a, mp_b, mp_c, mp_d})
            {
                QString l_name = QString::fromStdString(lp_type->GetName()).toUpper();
                lp_type->ItemRemovedEvent.AddHandler(m_probe.On<Item*>([this, l_name](Item* ip_item) { LogRemoved(l_name, ip_item); }));
                lp_type->ItemsDisconnectedEvent.AddHandler(m_probe.On<ConnectionInfo>([this, l_name](ConnectionInfo i_info) {
                    m_log << l_name + ".disc " + Name(i_info.mp_item1) + "," + Name(i_info.mp_item2);
                }));
            }
            m_data.ItemRemovedEvent.AddHandler(m_probe.On<Item*>([this](Item* ip_item) { LogRemoved("Data", ip_item); }));
            m_data.ItemsDisconnectedEvent.AddHandler(m_probe.On<ConnectionInfo>([this](ConnectionInfo i_info) {
                m_log << "Data.disc " + Name(i_info.mp_item1) + "," + Name(i_info.mp_item2);
                // The key is the address-ordered pair from std::minmax, so a disconnection
                // reported as (a1,n1) or as (n1,a1) counts toward the same entry.
                ++m_disconnections[std::minmax(i_info.mp_item1, i_info.mp_item2)];
            }));
            m_data.ItemsConnectedEvent.AddHandler(m_probe.On<ConnectionInfo>([this](ConnectionInfo i_info) {
                m_log << "Data.conn " + Name(i_info.mp_item1) + "," + Name(i_info.mp_item2);
            }));
            m_data.TypeRemovedEvent.AddHandler(
                m_probe.On<Type*>([this](Type* ip_type) { m_log << "Data.typeRemoved " + QString::fromStdString(ip_type->GetName()); }));
        }

        // Prints the label for n1 and n2 and the item's value for every other item.
        QString Name(Item* ip_item) const
        {
            std::map<Item*, QString>::const_iterator l_label = m_labels.find(ip_item);
            return l_label != m_labels.end() ? l_label->second : QString::fromStdString(ip_item->GetValue());
        }

        // A null-type item counts as filed if it is in its type's item set. A valued item counts
        // as filed only if looking up its value returns this exact address, so another item with
        // the same value would not match.
        static bool IsFiled(Item* ip_item)
        {
            Type* lp_type = ip_item->GetType();
            if (lp_type->IsNull())
                return lp_type->GetItems().set.count(ip_item) != 0;
            return lp_type->HasItem(ip_item->GetValue()).mp_item == ip_item;
        }

        // Sums the partner-set sizes across every related type; for a1 in the fixture this gives 2
        // + 1 + 1 = 4.
        static int PartnerCount(Item* ip_item)
        {
            int l_count = 0;
            for (const auto& l_entry : ip_item->GetTypeItemsMap())
                l_count += int(l_entry.second.size());
            return l_count;
        }

        // Observers must find the item filed and still linked to every partner.
        void LogRemoved(const QString& i_event, Item* ip_item)
        {
            // Produces, for example, "A.removed a1 filed=1 partners=4" when a1 is removed from the
            // untouched fixture.
            m_log << QString("%1.removed %2 filed=%3 partners=%4").arg(i_event, Name(ip_item)).arg(int(IsFiled(ip_item))).arg(PartnerCount(ip_item));
        }

        // What removing the item must log, from the graph as it is now: the two removal
        // events, then one disconnection per partner, partner types in address order
        // and partners of a type in address order, the removed item first.
        QStringList ExpectRemoval(Item* ip_item) const
        {
            // Must be called before the removal, because it reads the item's current partners.
            QString l_type = QString::fromStdString(ip_item->GetType()->GetName()).toUpper();
            std::vector<std::pair<Type*, Item*>> l_partners;
            for (const auto& l_entry : ip_item->GetTypeItemsMap())
                for (Item* lp_partner : l_entry.second.set)
                    l_partners.emplace_back(lp_partner->GetType(), lp_partner);
            // Sorting (Type*, Item*) pairs with std::less gives a total order on the pointers.
            // Partners are therefore grouped by type address first and by item address second.
            std::sort(l_partners.begin(), l_partners.end(), std::less<std::pair<Type*, Item*>>());
            // Always expects filed=1 and the full partner count, since observers must see the item
            // unchanged.
            QString l_counts = QString(" filed=1 partners=%1").arg(l_partners.size());
            QStringList l_lines;
            // For a1 in the fixture this gives 2 removal lines plus 3 lines per partner for 4
            // partners, 14 lines in all.
            l_lines << l_type + ".removed " + Name(ip_item) + l_counts << "Data.removed " + Name(ip_item) + l_counts;
            for (const auto& l_partner : l_partners)
            {
                QString l_partnerType = QString::fromStdString(l_partner.first->GetName()).toUpper();
                l_lines << l_type + ".disc " + Name(ip_item) + "," + Name(l_partner.second);
                l_lines << "Data.disc " + Name(ip_item) + "," + Name(l_partner.second);
                // The partner's type reports the pair the other way round, with the partner first.
                l_lines << l_partnerType + ".disc " + Name(l_partner.second) + "," + Name(ip_item);
            }
            return l_lines;
        }

        // Returns 0 for a pair that was never disconnected.
        int Disconnections(Item* ip_x, Item* ip_y) const
        {
            auto l_it = m_disconnections.find(std::minmax(ip_x, ip_y));
            return l_it == m_disconnections.end() ? 0 : l_it->second;
        }

        // Declared first: the subscriber outlives the graph.
        Probe m_probe;
        QStringList m_log;
        std::map<Item*, QString> m_labels;
        std::map<std::pair<Item*, Item*>, int> m_disconnections;
        // Members are destroyed in reverse order, so m_data goes before the log and maps declared
        // above it, which are still alive for anything the graph does in its destructor.
        Data m_data;
        Type* mp_a = nullptr;
        Type* mp_b = nullptr;
        Type* mp_c = nullptr;
        Type* mp_d = nullptr;
        // After an item is removed, the tests use its pointer only by address, as a map key or in
        // a comparison.
        Item *a1 = nullptr, *a2 = nullptr, *n1 = nullptr, *n2 = nullptr, *c1 = nullptr, *d1 = nullptr, *d2 = nullptr;
    };
}

class TestGraphRemoval : public QObject
{
    Q_OBJECT
private slots:
    void removalSequence_data();
    void removalSequence();
    void typeRemovalForgetsTheType();
    void handlersDuringRemoval_data();
    void handlersDuringRemoval();
    void holdsByAddress_data();
    void holdsByAddress();
};

// Each row removes a1, or n1, or both a items, through a different entry point.
void TestGraphRemoval::removalSequence_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("Item::Remove") << "item";
    QTest::newRow("ItemPtr::Remove") << "handle";
    QTest::newRow("item of a null type") << "null";
    QTest::newRow("ItemSet::Remove, set order") << "set";
    QTest::newRow("Type::Remove, value order, then the type") << "type";
}

void TestGraphRemoval::removalSequence()
{
    QFETCH(QString, how);
    RemovalGraph l_g;
    QStringList l_expected;
    if (how == "item")
    {
        // The "item" and "handle" rows expect the same log whether removal goes through the raw
        // item or through an ItemPtr.
        l_expected = l_g.ExpectRemoval(l_g.a1);
        l_g.a1->Remove();
    }
    else if (how == "handle")
    {
        l_expected = l_g.ExpectRemoval(l_g.a1);
        ItemPtr(l_g.a1).Remove();
    }
    else if (how == "null")
    {
        // n1's only partner is a1, so the expected log has 2 removal lines and 3 disconnection
        // lines.
        l_expected = l_g.ExpectRemoval(l_g.n1);
        l_g.n1->Remove();
        // n1 must be gone from its type's set and from a1's partner set for b, with n2 left in
        // both.
        QCOMPARE(l_g.mp_b->GetItems().set, std::set<Item*>({l_g.n2}));
        QCOMPARE(l_g.a1->GetTypeItemsMap().at(l_g.mp_b).set, std::set<Item*>({l_g.n2}));
    }
    else if (how == "set")
    {
        // The row name says the set removes in set order, so the member with the lower address is
        // expected first.
        Item* lp_first = std::min(l_g.a1, l_g.a2, std::less<Item*>());
        Item* lp_second = lp_first == l_g.a1 ? l_g.a2 : l_g.a1;
        // Computing both expectations up front works because a1 and a2 are not linked to each
        // other, so removing one does not change the other's partners.
        l_expected = l_g.ExpectRemoval(lp_first) + l_g.ExpectRemoval(lp_second);
        ItemSet({l_g.a1, l_g.a2}).Remove();
    }
    else
    {
        // Type removal is expected to remove a1 before a2, in value order, and to report the type
        // itself last.
        l_expected = l_g.ExpectRemoval(l_g.a1) + l_g.ExpectRemoval(l_g.a2) + QStringList {"Data.typeRemoved a"};
        l_g.mp_a->Remove();
    }
    QCOMPARE(l_g.m_log, l_expected);
    QCOMPARE(GraphFault(l_g.m_data), QString());
    // In the "type" row mp_a itself has been removed, and in the "null" row a1 is expected to
    // remain.
    if (how != "type" && how != "null")
        QVERIFY(l_g.mp_a->HasItem("a1").IsNull());
    // Partners stay, unlinked; only a sweep would take them.
    QVERIFY(l_g.n2->IsDisconnectedFromAll() == (how != "null"));
    // n2 and d1 were linked only to a1, so they end unlinked in every row except "null", where a1
    // survives.
    QVERIFY(l_g.d1->IsDisconnectedFromAll() == (how != "null"));
    // c1 is never removed; it only loses links.
    QCOMPARE(l_g.mp_c->GetItemCount(), std::size_t(1));
}

// A removed type leaves nothing behind that names it: relation records of other
// types, type-pair handlers and path registrations.
void TestGraphRemoval::typeRemovalForgetsTheType()
{
    RemovalGraph l_g;
    int l_pathHandlerDeletions = 0;
    int l_pairHandlerDeletions = 0;
    int l_keptCalls = 0;
    {
        // Registers a path from c to a and a handler on the pair (b, a). Both mention a, so
        // removing a must drop them.
        PathNode* lp_root = new PathNode(&l_g.m_data, "c");
        new PathNode(lp_root, "a", Connected);
        // The extra argument to On is the counter the test expects to reach 1 once the handler is
        // dropped.
        l_g.m_data.AddPathEventHandler(lp_root, l_g.m_probe.On<Item*>([](Item*) {}, &l_pathHandlerDeletions));
        l_g.m_data.AddConnectionEventHandler(l_g.mp_b, l_g.mp_a, l_g.m_probe.On<ConnectionInfo&>([](ConnectionInfo&) {}, &l_pairHandlerDeletions));
    }
    // The type e and the path c to e never mention a, so this registration must survive a's
    // removal.
    Type* lp_e = l_g.m_data.NewType("e", false, false, true);
    l_g.mp_c->RelateToType(lp_e, Many, Many, false);
    PathNode* lp_kept = new PathNode(&l_g.m_data, "c");
    new PathNode(lp_kept, "e", Connected);
    l_g.m_data.AddPathEventHandler(lp_kept, l_g.m_probe.On<Item*>([&l_keptCalls](Item*) { ++l_keptCalls; }));

    Type* lp_a = l_g.mp_a;
    lp_a->Remove();
    QVERIFY(!l_g.mp_b->IsRelated(lp_a));
    QVERIFY(!l_g.mp_c->IsRelated(lp_a));
    QVERIFY(!l_g.mp_d->IsRelated(lp_a));
    QCOMPARE(l_pathHandlerDeletions, 1);
    QCOMPARE(l_pairHandlerDeletions, 1);
    TypeMap l_types;
    l_g.m_data.GetTypes(l_types);
    QCOMPARE(int(l_types.count("a")), 0);

    // The name is free again, and the other registrations still work.
    Type* lp_newA = l_g.m_data.NewType("a", false, false, true);
    lp_newA->RelateToType(l_g.mp_c, Many, Many, false);
    // Connecting the new a item to c1 must not revive anything registered for the removed type.
    lp_newA->NewItem("again")->Connect(l_g.c1);
    l_g.c1->Connect(lp_e->NewItem("e1"));
    // The kept path handler fires once, for the c1 to e1 connection.
    QCOMPARE(l_keptCalls, 1);
    QCOMPARE(GraphFault(l_g.m_data), QString());
}

void TestGraphRemoval::holdsByAddress_data()
{
    QTest::addColumn<bool>("nullType");
    QTest::newRow("null type") << true;
    QTest::newRow("valued type") << false;
}

// A handle kept past an item's removal is told apart by its address alone: held while
// observers hear of the removal, no longer once the item is gone (and freed, so
// AddressSanitizer reports any read of it).
void TestGraphRemoval::holdsByAddress()
{
    QFETCH(bool, nullType);
    RemovalGraph l_g;
    // The row picks either null type b with n1 and n2, or valued type a with a1 and a2.
    Type* lp_type = nullType ? l_g.mp_b : l_g.mp_a;
    Item* lp_item = nullType ? l_g.n1 : l_g.a1;
    Item* lp_kept = nullType ? l_g.n2 : l_g.a2;
    QVERIFY(lp_type->Holds(lp_item));
    // c1 belongs to another type, and nullptr is never held.
    QVERIFY(!lp_type->Holds(l_g.c1));
    QVERIFY(!lp_type->Holds(nullptr));
    bool l_heldWhileTold = false;
    // Records whether the type still holds the item at the moment its removal is announced.
    lp_type->ItemRemovedEvent.AddHandler(
        l_g.m_probe.On<Item*>([&](Item* ip_removed) { l_heldWhileTold = lp_type->Holds(ip_removed); }));
    lp_item->Remove();
    QVERIFY(l_heldWhileTold);
    QVERIFY(!lp_type->Holds(lp_item));
    // Removing one item must not affect whether the type holds its sibling.
    QVERIFY(lp_type->Holds(lp_kept));
}

void TestGraphRemoval::handlersDuringRemoval_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::newRow("removal handler removes a partner") << "removePartnerOnRemoved";
    QTest::newRow("disconnection handler removes the partners still to come") << "removePartnersOnDisconnect";
    QTest::newRow("disconnection handler disconnects a partner still to come") << "disconnectPartnerOnDisconnect";
    QTest::newRow("handlers remove the item again") << "removeAgain";
    QTest::newRow("handler connects to the item under removal") << "connectDuringRemoval";
    QTest::newRow("partner's removal handler removes the item") << "partnerRemovesItem";
    QTest::newRow("set member removed by an earlier member's handler") << "setMemberRemovedEarly";
    QTest::newRow("replacement handler removes the new partner") << "replacementRemovesNew";
    QTest::newRow("replacement handler removes the item") << "replacementRemovesItem";
    QTest::newRow("type removal handler adds an item of the type") << "typeRemovalAddsItem";
    QTest::newRow("handler removes a type whose item it is told about") << "removeTypeInHandler";
}

void TestGraphRemoval::handlersDuringRemoval()
{
    QFETCH(QString, scenario);
    RemovalGraph l_g;
    Probe l_probe;
    std::map<Item*, int> l_removals;
    // Counts Data removal events per item, so a second removal of the same item shows up as a
    // count of 2.
    l_g.m_data.ItemRemovedEvent.AddHandler(l_probe.On<Item*>([&l_removals](Item* ip_item) { ++l_removals[ip_item]; }));
    auto l_onRemoved = [&](std::function<void(Item*)> i_step) { l_g.m_data.ItemRemovedEvent.AddHandler(l_probe.On<Item*>(i_step)); };
    auto l_onDisconnected = [&](std::function<void(ConnectionInfo)> i_step) {
        l_g.m_data.ItemsDisconnectedEvent.AddHandler(l_probe.On<ConnectionInfo>(i_step));
    };
    Item* a1 = l_g.a1;
    Item* a2 = l_g.a2;
    Item* n1 = l_g.n1;
    Item* n2 = l_g.n2;
    Item* c1 = l_g.c1;
    Item* d1 = l_g.d1;
    Item* d2 = l_g.d2;

    // The handler removes partner n1 partway through a1's removal; the a1 to n1 pair must still be
    // disconnected exactly once, and n2 must stay in b.
    if (scenario == "removePartnerOnRemoved")
    {
        l_onRemoved([=](Item* ip_item) {
            if (ip_item == a1)
                n1->Remove();
        });
        a1->Remove();
        QCOMPARE(l_g.Disconnections(a1, n1), 1);
        QCOMPARE(l_g.Disconnections(a1, n2), 1);
        QCOMPARE(l_g.mp_b->GetItems().set, std::set<Item*>({n2}));
    }
    else if (scenario == "removePartnersOnDisconnect")
    {
        // On a1's first disconnection the handler removes every partner, including ones a1 has not
        // yet reached. Each pair must still be disconnected once, and c1's removal leaves a2 with
        // no partners.
        l_onDisconnected([=](ConnectionInfo i_info) {
            if (i_info.mp_item1 == a1)
                ItemSet({n1, n2, c1, d1}).Remove();
        });
        a1->Remove();
        for (Item* lp_partner : {n1, n2, c1, d1})
            QCOMPARE(l_g.Disconnections(a1, lp_partner), 1);
        QCOMPARE(l_g.mp_c->GetItemCount(), std::size_t(0));
        QVERIFY(a2->IsDisconnectedFromAll());
    }
    else if (scenario == "disconnectPartnerOnDisconnect")
    {
        // The handler disconnects a1's remaining partners itself; each pair must still be reported
        // only once.
        l_onDisconnected([=](ConnectionInfo i_info) {
            if (i_info.mp_item1 == a1)
                for (Item* lp_partner : {n1, n2, c1, d1})
                    if (a1->IsConnected(lp_partner))
                        a1->Disconnect(lp_partner);
        });
        a1->Remove();
        for (Item* lp_partner : {n1, n2, c1, d1})
            QCOMPARE(l_g.Disconnections(a1, lp_partner), 1);
    }
    else if (scenario == "removeAgain")
    {
        // Tries to remove a1 again, through both the item and an ItemPtr, while its removal runs;
        // only one removal event may come out.
        l_onRemoved([=](Item* ip_item) {
            if (ip_item == a1)
                a1->Remove();
        });
        l_onDisconnected([=](ConnectionInfo i_info) {
            if (i_info.mp_item1 == a1)
                ItemPtr(a1).Remove();
        });
        a1->Remove();
        QCOMPARE(l_removals[a1], 1);
        QCOMPARE(l_g.Disconnections(a1, c1), 1);
    }
    else if (scenario == "connectDuringRemoval")
    {
        // Handlers link a1 to a new c2, to d2 and back to each departing partner during the
        // removal. No connection may be reported, and the new partners must end unlinked.
        Item* lp_c2 = nullptr;
        l_onRemoved([&](Item* ip_item) {
            if (ip_item != a1)
                return;
            lp_c2 = l_g.mp_c->NewItem("c2");
            a1->Connect(lp_c2);
            lp_c2->Connect(a1);
            a1->Connect(d2);
        });
        l_onDisconnected([=](ConnectionInfo i_info) {
            if (i_info.mp_item1 == a1)
                a1->Connect(i_info.mp_item2);
        });
        // Clears the log so only connection events raised during the removal are checked.
        l_g.m_log.clear();
        a1->Remove();
        QVERIFY(lp_c2 != nullptr);
        QVERIFY(lp_c2->IsDisconnectedFromAll());
        QVERIFY(d2->IsDisconnectedFromAll());
        QVERIFY(l_g.m_log.filter("Data.conn").isEmpty());
    }
    else if (scenario == "partnerRemovesItem")
    {
        // Removing n1 makes its handler remove partner a1; each must be removed exactly once and
        // a1 must be unfiled.
        l_onRemoved([=](Item* ip_item) {
            if (ip_item == n1)
                a1->Remove();
        });
        n1->Remove();
        QCOMPARE(l_g.Disconnections(a1, n1), 1);
        QCOMPARE(l_removals[a1], 1);
        QCOMPARE(l_removals[n1], 1);
        QVERIFY(l_g.mp_a->HasItem("a1").IsNull());
    }
    else if (scenario == "setMemberRemovedEarly")
    {
        // The first member's handler removes the second member, which the set then reaches; it
        // must not be removed twice.
        Item* lp_first = std::min(a1, a2, std::less<Item*>());
        Item* lp_second = lp_first == a1 ? a2 : a1;
        l_onRemoved([=](Item* ip_item) {
            if (ip_item == lp_first)
                lp_second->Remove();
        });
        ItemSet({a1, a2}).Remove();
        QCOMPARE(l_removals[a1], 1);
        QCOMPARE(l_removals[a2], 1);
        QCOMPARE(l_g.mp_a->GetItemCount(), std::size_t(0));
    }
    else if (scenario == "replacementRemovesNew")
    {
        // Connecting a1 to d2 first disconnects d1, and that disconnection removes d2. a1 must be
        // left with no d partner entry, and d2 must be gone.
        l_onDisconnected([=](ConnectionInfo i_info) {
            if (i_info.mp_item1 == a1 && i_info.mp_item2 == d1)
                d2->Remove();
        });
        a1->Connect(d2);
        QCOMPARE(int(a1->GetTypeItemsMap().count(l_g.mp_d)), 0);
        QVERIFY(l_g.mp_d->HasItem("d2").IsNull());
    }
    else if (scenario == "replacementRemovesItem")
    {
        // The same replacement removes a1 itself; d2 must end unlinked and a1 must be removed
        // once.
        l_onDisconnected([=](ConnectionInfo i_info) {
            if (i_info.mp_item1 == a1 && i_info.mp_item2 == d1)
                a1->Remove();
        });
        a1->Connect(d2);
        QVERIFY(d2->IsDisconnectedFromAll());
        QCOMPARE(l_removals[a1], 1);
    }
    else if (scenario == "typeRemovalAddsItem")
    {
        // The guard adds a9 only once, at a1's removal. c1 ending unlinked shows that a9's link
        // does not outlive the type's removal.
        bool l_added = false;
        l_onRemoved([&](Item* ip_item) {
            if (ip_item == a1 && !l_added)
            {
                l_added = true;
                l_g.mp_a->NewItem("a9")->Connect(c1);
            }
        });
        l_g.mp_a->Remove();
        QVERIFY(l_added);
        QVERIFY(c1->IsDisconnectedFromAll());
    }
    else if (scenario == "removeTypeInHandler")
    {
        // The type's own removal event is running while the type goes.
        l_g.mp_b->ItemRemovedEvent.AddHandler(l_probe.On<Item*>([&](Item*) { l_g.mp_b->Remove(); }));
        // Removing n1 runs b's handler, which removes b and with it n2; each item is counted once,
        // and a stops being related to b.
        n1->Remove();
        QCOMPARE(l_removals[n1], 1);
        QCOMPARE(l_removals[n2], 1);
        QVERIFY(!l_g.mp_a->IsRelated(l_g.mp_b));
        // a1 must still be removable after a related type has vanished.
        a1->Remove();
    }
    else
        QFAIL("unknown scenario");
    // Every scenario must leave an empty fault report from GraphFault.
    QCOMPARE(GraphFault(l_g.m_data), QString());
}

// Runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(TestGraphRemoval)
#include "tst_graph_removal.moc"
