/*
 * Checks RemoveDisconnectedItems, the sweep that removes items a graph no longer holds on to. Each
 * case builds its own Data inside a SweepGraph, makes types with T and items with I, sweeps, and
 * compares the returned count and the sorted surviving values with the expected ones; most cases
 * then sweep again and expect nothing more to go. The rule under test, written out in
 * matchesEveryChain, has two passes. First, an owned item without a partner of each owning type
 * goes. Of the rest, only primary items and items reached from them along chains whose types never
 * repeat stay. Further cases vary the address order of types, run ItemRemovedEvent handlers that
 * change the graph mid-sweep, and compare random graphs against a direct walk of every chain.
 */
#include <QtTest>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <vector>

#include "data/Data.h"
#include "support/GraphProbe.h"

// Each case sweeps a graph of its own; the global graph is not used.

namespace
{
    struct SweepGraph
    {
        // The second argument marks a primary type; a null type gets the third argument set and
        // the fourth cleared, and every other type gets the reverse.
        Type* T(const char* ip_name, bool i_primary = false, bool i_null = false)
        {
            return m_data.NewType(ip_name, i_primary, i_null, !i_null);
        }
        Item* I(Type* ip_type, const char* ip_value) { return ip_type->NewItem(ip_value); }

        // Every item left, as its value (a null item as "<type>()"), sorted.
        QStringList Survivors()
        {
            TypeMap l_types;
            m_data.GetTypes(l_types);
            QStringList l_names;
            // An item of a null type has no value to show, so it is listed as its type name plus
            // "()"; the final sort makes the list independent of map and set order.
            for (const auto& l_entry : l_types)
                for (Item* lp_item : l_entry.second->GetItems().set)
                    l_names << (l_entry.second->IsNull() ? QString::fromStdString(l_entry.first) + "()"
                                                         : QString::fromStdString(lp_item->GetValue()));
            l_names.sort();
            return l_names;
        }

        // Declared first: the subscriber outlives the graph.
        Probe m_probe;
        Data m_data;
    };

    QStringList Sorted(QStringList i_names)
    {
        i_names.sort();
        return i_names;
    }

    // req (primary) owns res, res owns hit; junk stands alone.
    //   r1 - s1 - h1        s2 (no request) - h2        j1   j2
    struct SearchGraph : SweepGraph
    {
        SearchGraph()
        {
            mp_req = T("req", true);
            mp_res = T("res");
            mp_hit = T("hit");
            mp_junk = T("junk");
            // The last argument makes the calling type the owner: each res needs a req partner and
            // each hit a res partner, or the owner pass removes it.
            mp_req->RelateToType(mp_res, One, Many, true);
            mp_res->RelateToType(mp_hit, One, Many, true);
            r1 = I(mp_req, "r1");
            s1 = I(mp_res, "s1");
            s2 = I(mp_res, "s2");
            h1 = I(mp_hit, "h1");
            h2 = I(mp_hit, "h2");
            j1 = I(mp_junk, "j1");
            j2 = I(mp_junk, "j2");
            // s2 has no request and fails the owner pass, and h2 survives that pass only to be
            // unreachable afterwards; j1 and j2 are unreached, so four items go when no handler
            // runs.
            r1->Connect(s1);
            s1->Connect(h1);
            s2->Connect(h2);
        }
        Type *mp_req, *mp_res, *mp_hit, *mp_junk;
        Item *r1, *s1, *s2, *h1, *h2, *j1, *j2;
    };
}

class TestGraphSweep : public QObject
{
    Q_OBJECT
private slots:
    void sweep_data();
    void sweep();
    void reachabilityDoesNotDependOnTypeOrder_data();
    void reachabilityDoesNotDependOnTypeOrder();
    void handlersDuringSweep_data();
    void handlersDuringSweep();
    void matchesEveryChain_data();
    void matchesEveryChain();
};

void TestGraphSweep::sweep_data()
{
    QTest::addColumn<QString>("graph");
    QTest::addColumn<QStringList>("survivors");
    QTest::addColumn<int>("removed");

    // The owner pass is decided before anything goes: h2 keeps its owner s2 there and
    // goes in the reachability pass with f2, which only s2's subtree reached.
    QTest::newRow("chain of owners") << "owners" << QStringList {"f1", "r1", "s1", "x1"} << 4;
    // i1 has partners of both owning types and stays; i2 has only a1 and goes, one removal in all.
    QTest::newRow("two owning types: one owner is not enough") << "twoOwners" << QStringList {"a1", "b1", "i1"} << 1;
    // f2 is reached only by R - f1 - t1 - f2, which repeats type file, so f2 alone goes.
    QTest::newRow("type repeated through a shared attribute") << "repeat" << QStringList {"R", "f1", "t1"} << 1;
    QTest::newRow("only the longer chain reaches") << "longerChain" << QStringList {"R", "a1", "m1", "t1", "x1", "y1"} << 0;
    // u2, o1 and o1's own flag item go; the shared flag item stays through u1.
    QTest::newRow("flag item") << "flag" << QStringList {"R", "flag()", "u1"} << 3;
    QTest::newRow("unconnected items") << "unconnected" << QStringList {"R"} << 3;
    // A primary item stays even with no partners at all.
    QTest::newRow("lone primary item") << "lonePrimary" << QStringList {"R"} << 0;
    // With no primary type no chain starts anywhere, so all four items go whatever the owner pass
    // decides.
    QTest::newRow("no primary type") << "noPrimary" << QStringList() << 4;
}

void TestGraphSweep::sweep()
{
    QFETCH(QString, graph);
    QFETCH(QStringList, survivors);
    QFETCH(int, removed);
    SweepGraph l_g;
    if (graph == "owners")
    {
        Type* lp_req = l_g.T("req", true);
        Type* lp_res = l_g.T("res");
        Type* lp_hit = l_g.T("hit");
        Type* lp_name = l_g.T("name");
        lp_req->RelateToType(lp_res, One, Many, true);
        lp_res->RelateToType(lp_hit, One, Many, true);
        lp_hit->RelateToType(lp_name, Many, One, false);
        // Connect returns its argument, so each call in the chain links the item just made to the
        // next new one.
        l_g.I(lp_req, "r1")->Connect(l_g.I(lp_res, "s1"))->Connect(l_g.I(lp_hit, "x1"))->Connect(l_g.I(lp_name, "f1"));
        // s2 lacks a req partner and goes in the owner pass; x2 still had s2 when that pass was
        // decided, but once s2 is removed, x2 and f2 are left unreached.
        l_g.I(lp_res, "s2")->Connect(l_g.I(lp_hit, "x2"))->Connect(l_g.I(lp_name, "f2"));
        // x3 has no res partner at all, which makes the fourth removal.
        l_g.I(lp_hit, "x3");
    }
    else if (graph == "twoOwners")
    {
        Type* lp_a = l_g.T("a", true);
        Type* lp_b = l_g.T("b", true);
        Type* lp_item = l_g.T("item");
        lp_a->RelateToType(lp_item, Many, Many, true);
        lp_b->RelateToType(lp_item, Many, Many, true);
        Item* lp_a1 = l_g.I(lp_a, "a1");
        lp_a1->Connect(l_g.I(lp_item, "i1"))->Connect(l_g.I(lp_b, "b1"));
        lp_a1->Connect(l_g.I(lp_item, "i2"));
    }
    else if (graph == "repeat")
    {
        Type* lp_root = l_g.T("root", true);
        Type* lp_file = l_g.T("file");
        Type* lp_tag = l_g.T("tag");
        lp_root->RelateToType(lp_file, Many, Many, false);
        lp_file->RelateToType(lp_tag, Many, Many, false);
        Item* lp_tag1 = l_g.I(lp_root, "R")->Connect(l_g.I(lp_file, "f1"))->Connect(l_g.I(lp_tag, "t1"));
        lp_tag1->Connect(l_g.I(lp_file, "f2"));
    }
    else if (graph == "longerChain")
    {
        // x1 is met first through t1 (R - t1 - x1), and that chain blocks y1 (type T
        // again); only the longer chain R - a1 - m1 - x1 - y1 reaches it.
        Type* lp_root = l_g.T("root", true);
        Type* lp_t = l_g.T("t");
        Type* lp_x = l_g.T("x");
        Type* lp_a = l_g.T("a");
        Type* lp_m = l_g.T("m");
        lp_root->RelateToType(lp_t, Many, Many, false);
        lp_root->RelateToType(lp_a, Many, Many, false);
        lp_t->RelateToType(lp_x, Many, Many, false);
        lp_a->RelateToType(lp_m, Many, Many, false);
        lp_m->RelateToType(lp_x, Many, Many, false);
        Item* lp_r = l_g.I(lp_root, "R");
        Item* lp_x1 = lp_r->Connect(l_g.I(lp_t, "t1"))->Connect(l_g.I(lp_x, "x1"));
        lp_r->Connect(l_g.I(lp_a, "a1"))->Connect(l_g.I(lp_m, "m1"))->Connect(lp_x1);
        // y1 is of type t, which the chain R - t1 - x1 already holds.
        lp_x1->Connect(l_g.I(lp_t, "y1"));
    }
    else if (graph == "flag")
    {
        Type* lp_root = l_g.T("root", true);
        Type* lp_user = l_g.T("user");
        Type* lp_flag = l_g.T("flag", false, true);
        lp_root->RelateToType(lp_user, Many, Many, false);
        lp_user->RelateToType(lp_flag, Many, One, false);
        // u1 and u2 share the flag item; u2 is reached only through it, which
        // repeats type user. o1 and the flag item that only it holds are unreachable.
        l_g.I(lp_root, "R")->Connect(l_g.I(lp_user, "u1"))->Connect(lp_flag->GetGlobalNullItem());
        l_g.I(lp_user, "u2")->Connect(lp_flag->GetGlobalNullItem());
        Type* lp_other = l_g.T("other");
        lp_other->RelateToType(lp_flag, Many, One, false);
        // NewItem on a null type makes an item apart from the one GetGlobalNullItem returns, so o1
        // holds a second flag item that only o1 reaches.
        l_g.I(lp_other, "o1")->Connect(lp_flag->NewItem());
    }
    else if (graph == "unconnected")
    {
        Type* lp_root = l_g.T("root", true);
        Type* lp_a = l_g.T("a");
        Type* lp_flag = l_g.T("flag", false, true);
        lp_root->RelateToType(lp_a, Many, Many, false);
        l_g.I(lp_root, "R");
        l_g.I(lp_a, "a1");
        l_g.I(lp_a, "a2");
        // A null-type item with no partners goes like any other unreached item.
        lp_flag->NewItem();
    }
    else if (graph == "lonePrimary")
        l_g.I(l_g.T("root", true), "R");
    else if (graph == "noPrimary")
    {
        Type* lp_a = l_g.T("a");
        Type* lp_b = l_g.T("b");
        lp_a->RelateToType(lp_b, Many, Many, true);
        l_g.I(lp_a, "a1")->Connect(l_g.I(lp_b, "b1"));
        l_g.I(lp_a, "a2");
        l_g.I(lp_b, "b2");
    }
    else
        QFAIL("unknown graph");

    QCOMPARE(l_g.m_data.RemoveDisconnectedItems(), removed);
    QCOMPARE(l_g.Survivors(), Sorted(survivors));
    QCOMPARE(GraphFault(l_g.m_data), QString());
    // What is left is all reachable and owned.
    QCOMPARE(l_g.m_data.RemoveDisconnectedItems(), 0);
    QCOMPARE(l_g.Survivors(), Sorted(survivors));
}

// R - a (type A), R - b (type B), a - b, b - c (type A). c is reached by R - b - c;
// a walk that expands each item only once, by the first chain that meets it, loses c
// when it happens to meet b through a first (the chain R - a - b blocks c's type).
void TestGraphSweep::reachabilityDoesNotDependOnTypeOrder_data()
{
    QTest::addColumn<bool>("lowerTypeFirst");
    QTest::newRow("A's address below B's") << true;
    QTest::newRow("B's address below A's") << false;
}

void TestGraphSweep::reachabilityDoesNotDependOnTypeOrder()
{
    QFETCH(bool, lowerTypeFirst);
    SweepGraph l_g;
    Type* lp_root = l_g.T("root", true);
    Type* lp_x = l_g.T("x");
    Type* lp_y = l_g.T("y");
    // std::less gives a total order on pointers, so across the two rows A sits once at the lower
    // and once at the higher address, whatever the allocator returns.
    Type* lp_low = std::min(lp_x, lp_y, std::less<Type*>());
    Type* lp_high = lp_low == lp_x ? lp_y : lp_x;
    Type* lp_a = lowerTypeFirst ? lp_low : lp_high;
    Type* lp_b = lowerTypeFirst ? lp_high : lp_low;
    QCOMPARE(std::less<Type*>()(lp_a, lp_b), lowerTypeFirst);
    lp_root->RelateToType(lp_a, Many, Many, false);
    lp_root->RelateToType(lp_b, Many, Many, false);
    lp_a->RelateToType(lp_b, Many, Many, false);
    Item* lp_r = l_g.I(lp_root, "R");
    Item* lp_ia = l_g.I(lp_a, "a");
    Item* lp_ib = l_g.I(lp_b, "b");
    lp_r->Connect(lp_ia);
    lp_r->Connect(lp_ib);
    lp_ia->Connect(lp_ib);
    lp_ib->Connect(l_g.I(lp_a, "c"));
    // d hangs below c and repeats type B on every chain (R - b - c - d): it goes.
    l_g.I(lp_a, "c")->Connect(l_g.I(lp_b, "d"));
    // Only d may go; a count of 2 would mean c was lost to the chain R - a - b.
    QCOMPARE(l_g.m_data.RemoveDisconnectedItems(), 1);
    QCOMPARE(l_g.Survivors(), Sorted({"R", "a", "b", "c"}));
}

void TestGraphSweep::handlersDuringSweep_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QStringList>("survivors");
    QTest::addColumn<int>("removed");
    QTest::addColumn<int>("removedNext");

    QTest::newRow("no handler") << "none" << QStringList {"h1", "r1", "s1"} << 4 << 0;
    // j1 is removed by the handler rather than by the sweep, so it drops out of the count, which
    // falls to 3.
    QTest::newRow("handler removes an item the sweep has still to remove") << "removeCandidate" << QStringList {"h1", "r1", "s1"} << 3 << 0;
    // h1 leaves through the handler, so the count stays 4 while h1 disappears from the survivors.
    QTest::newRow("handler removes a reachable item") << "removeReachable" << QStringList {"r1", "s1"} << 4 << 0;
    // Without r1, s1 and h1 lose their only root and go as well: six are counted in all, and r1 is
    // not among them.
    QTest::newRow("handler removes a root") << "removeRoot" << QStringList() << 6 << 0;
    // j9 is made too late for this sweep, so it survives it and is the one item the next sweep
    // removes.
    QTest::newRow("handler creates an unreachable item") << "create" << QStringList {"h1", "j9", "r1", "s1"} << 4 << 1;
    QTest::newRow("handler sweeps again") << "nestedSweep" << QStringList {"h1", "r1", "s1"} << 4 << 0;
    // Removing type junk takes j1 and j2 out of the graph outside the sweep, leaving only s2 and
    // h2 to count.
    QTest::newRow("handler removes a whole type") << "removeType" << QStringList {"h1", "r1", "s1"} << 2 << 0;
    // The first junk item the sweep removes makes the handler remove the other one, which the
    // sweep then does not count.
    QTest::newRow("removal of an unreached item removes the others") << "removeUnreached" << QStringList {"h1", "r1", "s1"} << 3 << 0;
}

void TestGraphSweep::handlersDuringSweep()
{
    QFETCH(QString, scenario);
    QFETCH(QStringList, survivors);
    QFETCH(int, removed);
    QFETCH(int, removedNext);
    SearchGraph l_g;
    int l_nestedResult = -1;
    std::function<void(Item*)> l_step;
    // Most handlers act when s2 is removed; removeUnreached acts on the removal of any junk item.
    if (scenario == "removeCandidate")
        l_step = [&](Item* ip_item) {
            if (ip_item == l_g.s2)
                l_g.j1->Remove();
        };
    else if (scenario == "removeReachable")
        l_step = [&](Item* ip_item) {
            if (ip_item == l_g.s2)
                l_g.h1->Remove();
        };
    else if (scenario == "removeRoot")
        l_step = [&](Item* ip_item) {
            if (ip_item == l_g.s2)
                l_g.r1->Remove();
        };
    else if (scenario == "create")
        l_step = [&](Item* ip_item) {
            if (ip_item == l_g.s2)
                l_g.mp_junk->NewItem("j9");
        };
    else if (scenario == "nestedSweep")
        l_step = [&](Item* ip_item) {
            if (ip_item == l_g.s2)
                l_nestedResult = l_g.m_data.RemoveDisconnectedItems();
        };
    else if (scenario == "removeType")
        l_step = [&](Item* ip_item) {
            if (ip_item == l_g.s2)
                l_g.mp_junk->Remove();
        };
    else if (scenario == "removeUnreached")
        l_step = [&](Item* ip_item) {
            if (ip_item->GetType() == l_g.mp_junk)
                l_g.mp_junk->GetItems().Remove();
        };
    if (l_step)
        l_g.m_data.ItemRemovedEvent.AddHandler(l_g.m_probe.On<Item*>(l_step));

    QCOMPARE(l_g.m_data.RemoveDisconnectedItems(), removed);
    QCOMPARE(l_g.Survivors(), Sorted(survivors));
    QCOMPARE(GraphFault(l_g.m_data), QString());
    // The nested sweep, started while the outer one removes s2, must report 0 and leave the outer
    // count unchanged.
    if (scenario == "nestedSweep")
        QCOMPARE(l_nestedResult, 0);
    // Only the create row leaves anything, j9, for a second sweep.
    QCOMPARE(l_g.m_data.RemoveDisconnectedItems(), removedNext);
}

void TestGraphSweep::matchesEveryChain_data()
{
    QTest::addColumn<unsigned>("seed");
    for (unsigned l_seed = 1; l_seed <= 60; ++l_seed)
        QTest::addRow("seed %u", l_seed) << l_seed;
}

// Random small graphs against the rule itself, walked out chain by chain: an owned
// item without a partner of each owning type goes; of the rest, an item stays when
// it is primary, or a chain from a primary item through non-primary items of types
// that never repeat reaches it. The shortcuts of the sweep must never change that.
void TestGraphSweep::matchesEveryChain()
{
    QFETCH(unsigned, seed);
    std::mt19937 l_random(seed);
    auto l_chance = [&l_random](int i_percent) { return int(l_random() % 100) < i_percent; };

    SweepGraph l_g;
    // One or two primary types, then three to five others: at most seven types, each with a bit in
    // the chain mask.
    const int l_primaryCount = 1 + int(l_random() % 2);
    const int l_typeCount = l_primaryCount + 3 + int(l_random() % 3);
    std::vector<Type*> l_types;
    std::vector<std::string> l_names;
    for (int l_index = 0; l_index < l_typeCount; ++l_index)
    {
        l_names.push_back("t" + std::to_string(l_index));
        l_types.push_back(l_g.T(l_names.back().c_str(), l_index < l_primaryCount));
    }
    // owners[k]: the types that own type k.
    std::vector<std::vector<int>> l_owners(l_types.size());
    std::vector<std::vector<char>> l_related(l_types.size(), std::vector<char>(l_types.size(), 0));
    for (int l_a = 0; l_a < l_typeCount; ++l_a)
        for (int l_b = l_a + 1; l_b < l_typeCount; ++l_b)
        {
            // Each pair of types is related with a 55% chance, always from the lower index to the
            // higher.
            if (!l_chance(55))
                continue;
            // Only a non-primary type can be owned, with a 20% chance, and its owner always has a
            // lower index.
            const bool l_owns = l_b >= l_primaryCount && l_chance(20);
            l_types[std::size_t(l_a)]->RelateToType(l_types[std::size_t(l_b)], Many, Many, l_owns);
            // The matrix is kept symmetric, so the item loop below can test each pair in one
            // direction.
            l_related[std::size_t(l_a)][std::size_t(l_b)] = l_related[std::size_t(l_b)][std::size_t(l_a)] = 1;
            if (l_owns)
                l_owners[std::size_t(l_b)].push_back(l_a);
        }

    struct Node
    {
        int m_type;
        QString m_name;
        Item* mp_item;
        std::set<int> m_partners;
    };
    std::vector<Node> l_nodes;
    for (int l_type = 0; l_type < l_typeCount; ++l_type)
        for (int l_k = 0, l_count = 1 + int(l_random() % 4); l_k < l_count; ++l_k)
        {
            const std::string l_value = l_names[std::size_t(l_type)] + "_" + std::to_string(l_k);
            l_nodes.push_back({l_type, QString::fromStdString(l_value), l_g.I(l_types[std::size_t(l_type)], l_value.c_str()), {}});
        }
    for (std::size_t l_x = 0; l_x < l_nodes.size(); ++l_x)
        for (std::size_t l_y = l_x + 1; l_y < l_nodes.size(); ++l_y)
            if (l_related[std::size_t(l_nodes[l_x].m_type)][std::size_t(l_nodes[l_y].m_type)] && l_chance(35))
            {
                l_nodes[l_x].mp_item->Connect(l_nodes[l_y].mp_item);
                l_nodes[l_x].m_partners.insert(int(l_y));
                l_nodes[l_y].m_partners.insert(int(l_x));
            }

    // The owner pass, decided on the graph as it was.
    std::vector<char> l_gone(l_nodes.size(), 0);
    for (std::size_t l_x = 0; l_x < l_nodes.size(); ++l_x)
        for (int l_owner : l_owners[std::size_t(l_nodes[l_x].m_type)])
        {
            // An item needs at least one partner of each owning type; lacking any one of them
            // marks it gone.
            bool l_has = false;
            for (int l_partner : l_nodes[l_x].m_partners)
                l_has = l_has || l_nodes[std::size_t(l_partner)].m_type == l_owner;
            if (!l_has)
                l_gone[l_x] = 1;
        }
    // Every chain, walked out.
    std::vector<char> l_reached(l_nodes.size(), 0);
    // i_chainTypes holds one bit for each type already on the chain; no visited set is kept, so
    // every chain is walked, which the small graphs keep affordable.
    std::function<void(int, unsigned)> l_walk = [&](int i_node, unsigned i_chainTypes) {
        for (int l_partner : l_nodes[std::size_t(i_node)].m_partners)
        {
            const int l_type = l_nodes[std::size_t(l_partner)].m_type;
            // Removed items, primary items and types already on the chain end the chain here;
            // primary items start chains but never lie inside one.
            if (l_gone[std::size_t(l_partner)] || l_type < l_primaryCount || (i_chainTypes >> l_type) & 1u)
                continue;
            l_reached[std::size_t(l_partner)] = 1;
            l_walk(l_partner, i_chainTypes | (1u << l_type));
        }
    };
    // Chains start from each primary item that survived the owner pass, with an empty mask.
    for (std::size_t l_x = 0; l_x < l_nodes.size(); ++l_x)
        if (l_nodes[l_x].m_type < l_primaryCount && !l_gone[l_x])
        {
            l_reached[l_x] = 1;
            l_walk(int(l_x), 0);
        }
    QStringList l_expected;
    for (std::size_t l_x = 0; l_x < l_nodes.size(); ++l_x)
        if (l_reached[l_x])
            l_expected << l_nodes[l_x].m_name;

    // Everything not reached must be removed, so the expected count is the node count minus the
    // number of survivors.
    QCOMPARE(l_g.m_data.RemoveDisconnectedItems(), int(l_nodes.size()) - int(l_expected.size()));
    QCOMPARE(l_g.Survivors(), Sorted(l_expected));
}

QTEST_GUILESS_MAIN(TestGraphSweep)
#include "tst_graph_sweep.moc"
