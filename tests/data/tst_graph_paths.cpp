/*
 * Tests path event handlers: a tree of PathNode objects, rooted at a type or a bound item, whose
 * sub-nodes name a related type or a bound item with a relation such as Connected, NewlyConnected
 * or AlreadyDisconnected, is registered on a Data with a callback that receives a root item when a
 * connection or disconnection satisfies the tree. PathGraph sets up one schema of types and
 * relations, and its Register logs each call as tag and item name, so each case drives connections
 * and compares the log. Misbuilt trees run in a child process and are checked by the assertion
 * text they print. The last case covers the unique-item traversals.
 */
#include <QtTest>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>

#include "data/Data.h"
#include "support/AssertionProbe.h"
#include "support/GraphProbe.h"

// Each case builds a graph of its own; the assertion cases run in a child process.

namespace
{
    // user holds One address, One port, One is_online and One in_list flag, and
    // Many rooms; a request (null type) holds One id, One kind and One user.
    struct PathGraph
    {
        // request is primary and null, so requests carry no value and are told apart by labels;
        // is_online and in_list are null flags that are not spontaneous, reached through their
        // shared item.
        PathGraph()
        {
            mp_user = m_data.NewType("user", true, false, true);
            mp_address = m_data.NewType("address", false, false, true);
            mp_port = m_data.NewType("port", false, false, true);
            mp_online = m_data.NewType("is_online", false, true, false);
            mp_inList = m_data.NewType("in_list", false, true, false);
            mp_room = m_data.NewType("room", true, false, true);
            mp_request = m_data.NewType("request", true, true, false);
            mp_id = m_data.NewType("request_id", false, false, true);
            mp_kind = m_data.NewType("kind", false, false, true);
            m_data.NewType("unrelated", false, false, true);
            mp_user->RelateToType(mp_address, Many, One, false);
            mp_user->RelateToType(mp_port, Many, One, false);
            mp_user->RelateToType(mp_online, Many, One, false);
            mp_user->RelateToType(mp_inList, Many, One, false);
            mp_user->RelateToType(mp_room, Many, Many, false);
            mp_request->RelateToType(mp_id, Many, One, false);
            mp_request->RelateToType(mp_kind, Many, One, false);
            mp_request->RelateToType(mp_user, Many, One, false);
        }

        // NewItem hands back the existing item for a known value, so U("u1") called twice gives
        // the same user, which the scenarios rely on.
        Item* U(const char* ip_name) { return mp_user->NewItem(ip_name); }
        Item* A(const char* ip_name) { return mp_address->NewItem(ip_name); }
        Item* P(const char* ip_name) { return mp_port->NewItem(ip_name); }
        Item* R(const char* ip_name) { return mp_room->NewItem(ip_name); }
        // Every call makes a new request, since a null type gives a fresh item per NewItem; the
        // label names it in the log, as its value is empty.
        Item* Request(const QString& i_label)
        {
            Item* lp_item = mp_request->NewItem();
            m_labels[lp_item] = i_label;
            return lp_item;
        }
        Item* Flag(Type* ip_type, const QString& i_label)
        {
            // The type's one shared item, made on first use.
            Item* lp_item = ip_type->GetGlobalNullItem();
            m_labels[lp_item] = i_label;
            return lp_item;
        }

        // Label first, then value; a null pointer logs as "null", which paths checks never appears
        // for a call.
        QString Name(Item* ip_item) const
        {
            if (ip_item == nullptr)
                return "null";
            std::map<Item*, QString>::const_iterator l_label = m_labels.find(ip_item);
            return l_label != m_labels.end() ? l_label->second : QString::fromStdString(ip_item->GetValue());
        }

        // Sub-nodes are hung under a node by passing it to the PathNode constructor; only the root
        // goes to Register.
        PathNode* Root(const char* ip_type) { return new PathNode(&m_data, ip_type); }

        // Registers the tree; every call writes "<tag>:<root item>".
        void Register(PathNode* ip_root, const QString& i_tag, Probe* ip_subscriber = nullptr, int* op_deletions = nullptr,
                      std::function<void(Item*)> i_step = nullptr)
        {
            // Without a subscriber of its own, the call is tied to the graph's m_probe.
            Probe* lp_subscriber = ip_subscriber != nullptr ? ip_subscriber : &m_probe;
            m_data.AddPathEventHandler(ip_root, lp_subscriber->On<Item*>(
                                                    [this, i_tag, i_step](Item* ip_item) {
                                                        m_log << i_tag + ":" + Name(ip_item);
                                                        if (i_step)
                                                            i_step(ip_item);
                                                    },
                                                    op_deletions));
        }

        // Declared first: the subscriber outlives the graph.
        Probe m_probe;
        // Calls in the order they were made, each as tag, colon and item name.
        QStringList m_log;
        std::map<Item*, QString> m_labels;
        Data m_data;
        Type *mp_user, *mp_address, *mp_port, *mp_online, *mp_inList, *mp_room, *mp_request, *mp_id, *mp_kind;
    };

    // Takes a copy, for rows whose calls may come in any order.
    QStringList Sorted(QStringList i_list)
    {
        i_list.sort();
        return i_list;
    }
}

class TestGraphPaths : public QObject
{
    Q_OBJECT
private slots:
    void paths_data();
    void paths();
    void workedExample_data();
    void workedExample();
    void registrationGoesWithItsSubscriber();
    void nestedWalkDropsARegistration();
    void assertions_data();
    void assertions();
    void assertionControlCaseReturns();
    void uniqueItems();
};

void TestGraphPaths::paths_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QStringList>("calls");
    // anyOrder rows compare sorted logs, so their expected lists are written sorted.
    QTest::addColumn<bool>("anyOrder");

    QTest::newRow("Connected triggers") << "connected" << QStringList {"t:u1"} << false;
    QTest::newRow("NewlyConnected with an AlreadyConnected condition") << "newly" << QStringList {"t:u2"} << false;
    QTest::newRow("NewlyDisconnected from a bound room, also inside removals")
        << "newlyDisconnected" << QStringList {"t:u1", "t:u2", "t:u3"} << false;
    QTest::newRow("Disconnected, also of a pair never connected") << "disconnected" << QStringList {"t:u1", "t:u2"} << false;
    QTest::newRow("AlreadyDisconnected condition") << "alreadyDisconnected" << QStringList {"t:u1"} << false;
    QTest::newRow("bound root") << "boundRoot" << QStringList {"t:u1"} << false;
    QTest::newRow("bound sub-node") << "boundSub" << QStringList {"t:u2"} << false;
    QTest::newRow("several qualifying roots: one call, the first") << "severalRoots" << QStringList {"t:q1"} << false;
    QTest::newRow("already connected: no call; a replacement calls again")
        << "alreadyConnected" << QStringList {"t:u1", "t:u1"} << false;
    QTest::newRow("two registrations share a pair") << "shared" << QStringList {"s:u1", "t:u1"} << true;
    QTest::newRow("the same pair from both ends") << "bothEnds" << QStringList {"t:q1", "v:u1"} << true;
    QTest::newRow("trees without a triggering edge") << "noTrigger" << QStringList() << false;
    QTest::newRow("Disconnected node below the root reaches no root") << "disconnectedBelowRoot" << QStringList() << false;
}

void TestGraphPaths::paths()
{
    QFETCH(QString, scenario);
    QFETCH(QStringList, calls);
    QFETCH(bool, anyOrder);
    PathGraph l_g;
    if (scenario == "connected")
    {
        PathNode* lp_root = l_g.Root("user");
        new PathNode(lp_root, "address", Connected);
        l_g.Register(lp_root, "t");
        // The address connection completes the tree; the port connection is outside it and calls
        // nothing.
        l_g.U("u1")->Connect(l_g.A("a1"));
        l_g.U("u1")->Connect(l_g.P("p1"));
    }
    else if (scenario == "newly")
    {
        PathNode* lp_root = l_g.Root("user");
        new PathNode(lp_root, "is_online", NewlyConnected);
        new PathNode(lp_root, "in_list", AlreadyConnected);
        l_g.Register(lp_root, "t");
        Item* lp_online = l_g.Flag(l_g.mp_online, "online");
        Item* lp_inList = l_g.Flag(l_g.mp_inList, "listed");
        // u1 comes online before it is listed; listing it calls nothing.
        l_g.U("u1")->Connect(lp_online);
        l_g.U("u1")->Connect(lp_inList);
        // u2 is listed first, so coming online meets the condition: the only call.
        l_g.U("u2")->Connect(lp_inList);
        l_g.U("u2")->Connect(lp_online);
    }
    else if (scenario == "newlyDisconnected")
    {
        Item* lp_r1 = l_g.R("r1");
        Item* lp_r2 = l_g.R("r2");
        PathNode* lp_root = l_g.Root("user");
        // A bound sub-node: only a user leaving r1 itself triggers.
        new PathNode(lp_root, lp_r1, NewlyDisconnected);
        l_g.Register(lp_root, "t");
        Item* lp_u1 = l_g.U("u1");
        lp_u1->Connect(lp_r1);
        lp_u1->Connect(lp_r2);
        // Leaving r2 calls nothing; leaving r1 gives t:u1.
        lp_u1->Disconnect(lp_r2);
        lp_u1->Disconnect(lp_r1);
        // Removing the user, then the room itself.
        l_g.U("u2")->Connect(lp_r1);
        // Removing u2 breaks its connection to r1 and gives t:u2.
        l_g.U("u2")->Remove();
        l_g.U("u3")->Connect(lp_r1);
        l_g.U("u3")->Connect(lp_r2);
        // Removing r2 calls nothing; removing r1 breaks u3's link to it and gives t:u3.
        lp_r2->Remove();
        lp_r1->Remove();
    }
    else if (scenario == "disconnected")
    {
        PathNode* lp_root = l_g.Root("user");
        new PathNode(lp_root, "address", Disconnected);
        l_g.Register(lp_root, "t");
        Item* lp_u1 = l_g.U("u1");
        lp_u1->Connect(l_g.A("a1"));
        lp_u1->Disconnect(l_g.A("a1"));
        // u2 was never connected to a1, yet the disconnect still calls.
        l_g.U("u2")->Disconnect(l_g.A("a1"));
    }
    else if (scenario == "alreadyDisconnected")
    {
        PathNode* lp_root = l_g.Root("user");
        new PathNode(lp_root, "address", Connected);
        // u1 has no port, so its address gives t:u1; u2 already holds a port when its address
        // comes and is not called.
        new PathNode(lp_root, "port", AlreadyDisconnected);
        l_g.Register(lp_root, "t");
        l_g.U("u1")->Connect(l_g.A("a1"));
        l_g.U("u2")->Connect(l_g.P("p1"));
        l_g.U("u2")->Connect(l_g.A("a1"));
    }
    else if (scenario == "boundRoot")
    {
        // Root bound to u1: only u1's connections can call.
        PathNode* lp_root = new PathNode(l_g.U("u1"));
        new PathNode(lp_root, "address", Connected);
        l_g.Register(lp_root, "t");
        // u2 connecting calls nothing; u1's connection to the same address does.
        l_g.U("u2")->Connect(l_g.A("a1"));
        l_g.U("u1")->Connect(l_g.A("a1"));
    }
    else if (scenario == "boundSub")
    {
        PathNode* lp_root = l_g.Root("user");
        // Only a1 triggers; u1's connection to a2 calls nothing.
        new PathNode(lp_root, l_g.A("a1"), Connected);
        l_g.Register(lp_root, "t");
        l_g.U("u1")->Connect(l_g.A("a2"));
        l_g.U("u2")->Connect(l_g.A("a1"));
    }
    else if (scenario == "severalRoots")
    {
        // The request tree of peer messaging, one level shorter.
        PathNode* lp_root = l_g.Root("request");
        PathNode* lp_user = new PathNode(lp_root, "user", Connected);
        new PathNode(lp_user, "address", Connected);
        l_g.Register(lp_root, "t");
        Item* lp_first = l_g.Request("first");
        Item* lp_second = l_g.Request("second");
        // The expected call names the request at the lower address, so the two are ordered by
        // address before being labelled q1 and q2.
        if (std::less<Item*>()(lp_second, lp_first))
            std::swap(lp_first, lp_second);
        l_g.m_labels[lp_first] = "q1";
        l_g.m_labels[lp_second] = "q2";
        // While u1 has no address nothing is called; its address then satisfies the tree for both
        // requests, and a single call follows.
        lp_first->Connect(l_g.U("u1"));
        lp_second->Connect(l_g.U("u1"));
        l_g.U("u1")->Connect(l_g.A("a1"));
    }
    else if (scenario == "alreadyConnected")
    {
        PathNode* lp_root = l_g.Root("user");
        new PathNode(lp_root, "address", Connected);
        l_g.Register(lp_root, "t");
        l_g.U("u1")->Connect(l_g.A("a1"));
        // Repeating the connection, from either end, calls nothing; a2 takes the place of a1 as
        // u1's one address and calls again.
        l_g.U("u1")->Connect(l_g.A("a1"));
        l_g.A("a1")->Connect(l_g.U("u1"));
        l_g.U("u1")->Connect(l_g.A("a2"));
    }
    else if (scenario == "shared")
    {
        for (const char* lp_tag : {"s", "t"})
        {
            PathNode* lp_root = l_g.Root("user");
            new PathNode(lp_root, "address", Connected);
            // Two registrations of the same shape share the user–address pair; each gets its own
            // call.
            l_g.Register(lp_root, lp_tag);
        }
        l_g.U("u1")->Connect(l_g.A("a1"));
    }
    else if (scenario == "bothEnds")
    {
        // Watched as (request, user) by one tree and as (user, request) by another.
        PathNode* lp_root = l_g.Root("request");
        new PathNode(lp_root, "user", Connected);
        l_g.Register(lp_root, "t");
        PathNode* lp_userRoot = l_g.Root("user");
        new PathNode(lp_userRoot, "request", Connected);
        l_g.Register(lp_userRoot, "v");
        // One connection satisfies both trees, each from its own end.
        l_g.Request("q1")->Connect(l_g.U("u1"));
    }
    else if (scenario == "noTrigger")
    {
        // Neither tree can be triggered: one is a root with no sub-node, the other holds only
        // conditions; both are dropped, counted in l_deletions.
        int l_deletions = 0;
        l_g.Register(l_g.Root("user"), "lone", nullptr, &l_deletions);
        PathNode* lp_root = l_g.Root("user");
        new PathNode(lp_root, "address", AlreadyConnected);
        new PathNode(lp_root, "port", AlreadyDisconnected);
        l_g.Register(lp_root, "conditions", nullptr, &l_deletions);
        l_g.U("u1")->Connect(l_g.A("a1"));
        l_g.U("u1")->Disconnect(l_g.A("a1"));
        l_g.U("u1")->Connect(l_g.P("p1"));
        // Nothing can ever call them: they are not kept.
        QCOMPARE(l_deletions, 2);
    }
    else if (scenario == "disconnectedBelowRoot")
    {
        // request - user (Disconnected) - address (Connected): a user without a
        // request satisfies the tree up to the root without naming a root item.
        PathNode* lp_root = l_g.Root("request");
        PathNode* lp_user = new PathNode(lp_root, "user", Disconnected);
        new PathNode(lp_user, "address", Connected);
        l_g.Register(lp_root, "t");
        l_g.U("u1")->Connect(l_g.A("a1"));
        // u2 is connected to its request, so the Disconnected edge fails; u1 has no request, and
        // the tree reaches no root item: no call either way.
        l_g.Request("q1")->Connect(l_g.U("u2"));
        l_g.U("u2")->Connect(l_g.A("a1"));
    }
    else
        QFAIL("unknown scenario");
    // No case may ever call with a null root item.
    QCOMPARE(anyOrder ? Sorted(l_g.m_log) : l_g.m_log, calls);
    QVERIFY(!l_g.m_log.contains("t:null"));
}

void TestGraphPaths::workedExample_data()
{
    // With no address or port before, only the port, connected last, completes both trees: one
    // call each. With the same ones before, R is called on getting its user and the repeats call
    // nothing. With another address before, R is called on getting its user, and again together
    // with U's tree when the new address replaces the old; the same port calls nothing.
    QTest::addColumn<QString>("before");
    QTest::addColumn<QStringList>("calls");
    QTest::newRow("no address or port before") << "none" << QStringList {"address:U", "request:R"};
    QTest::newRow("the same address and port before") << "same" << QStringList {"request:R"};
    QTest::newRow("another address before") << "other" << QStringList {"address:U", "request:R", "request:R"};
}

// A relayed connection request: R gets its id, kind and user, then the user gets the
// address and port of the message.
void TestGraphPaths::workedExample()
{
    QFETCH(QString, before);
    QFETCH(QStringList, calls);
    PathGraph l_g;
    PathNode* lp_request = l_g.Root("request");
    // The request tree needs id, kind and a user with address and port; the user tree needs only
    // address and port.
    new PathNode(lp_request, "request_id", Connected);
    new PathNode(lp_request, "kind", Connected);
    PathNode* lp_user = new PathNode(lp_request, "user", Connected);
    new PathNode(lp_user, "address", Connected);
    new PathNode(lp_user, "port", Connected);
    l_g.Register(lp_request, "request");
    PathNode* lp_userRoot = l_g.Root("user");
    new PathNode(lp_userRoot, "address", Connected);
    new PathNode(lp_userRoot, "port", Connected);
    l_g.Register(lp_userRoot, "address");

    Item* lp_u = l_g.U("U");
    if (before == "same")
        lp_u->Connect(l_g.A("1.2.3.4"));
    else if (before == "other")
        lp_u->Connect(l_g.A("9.9.9.9"));
    if (before != "none")
        lp_u->Connect(l_g.P("2234"));
    // Cleared so that only calls caused by R's sequence are compared.
    l_g.m_log.clear();

    Item* lp_r = l_g.Request("R");
    lp_r->Connect(l_g.mp_id->NewItem("77"));
    lp_r->Connect(l_g.mp_kind->NewItem("P"));
    lp_r->Connect(lp_u);
    lp_u->Connect(l_g.A("1.2.3.4"));
    lp_u->Connect(l_g.P("2234"));
    QCOMPARE(Sorted(l_g.m_log), calls);
}

// A registration goes at the next trigger of one of its pairs after its subscriber
// died; the pair's internal handler goes with the last registration, and a later
// registration on the pair gets a handler of its own (one call per connection).
void TestGraphPaths::registrationGoesWithItsSubscriber()
{
    PathGraph l_g;
    int l_deletions = 0;
    auto lp_subscriber = std::make_unique<Probe>();
    PathNode* lp_root = l_g.Root("user");
    new PathNode(lp_root, "address", Connected);
    new PathNode(lp_root, "port", Connected);
    l_g.Register(lp_root, "old", lp_subscriber.get(), &l_deletions);
    l_g.U("u1")->Connect(l_g.A("a1"));
    l_g.U("u1")->Connect(l_g.P("p1"));
    QCOMPARE(l_g.m_log, QStringList {"old:u1"});

    // The registration is not dropped when its subscriber dies, only at the next trigger.
    lp_subscriber.reset();
    QCOMPARE(l_deletions, 0);
    // Triggers the user–port pair: the dead registration is dropped, and nothing is logged.
    l_g.U("u2")->Connect(l_g.P("p1"));
    QCOMPARE(l_deletions, 1);
    // Dropped from the other pair as well.
    l_g.U("u2")->Connect(l_g.A("a1"));
    QCOMPARE(l_g.m_log, QStringList {"old:u1"});

    auto lp_newSubscriber = std::make_unique<Probe>();
    PathNode* lp_newRoot = l_g.Root("user");
    new PathNode(lp_newRoot, "port", Connected);
    // The new registration on the same pair is called once, not twice, per connection.
    l_g.Register(lp_newRoot, "new", lp_newSubscriber.get());
    l_g.U("u3")->Connect(l_g.P("p1"));
    QCOMPARE(l_g.m_log, QStringList({"old:u1", "new:u3"}));
}

// Two registrations on one pair; the first one called kills the other's subscriber
// and makes a nested connection of the same pair, whose walk drops the other. The
// outer walk, which still holds it in its copy, must skip it.
void TestGraphPaths::nestedWalkDropsARegistration()
{
    PathGraph l_g;
    int l_deletions = 0;
    // Two subscribers, one per registration; the step resets the other one's.
    std::unique_ptr<Probe> lp_subscribers[2] = {std::make_unique<Probe>(), std::make_unique<Probe>()};
    bool l_done = false;
    for (int l_n = 0; l_n < 2; ++l_n)
    {
        PathNode* lp_root = l_g.Root("user");
        new PathNode(lp_root, "address", Connected);
        // Only the first handler called acts: it kills the other's subscriber and connects u2 to
        // a2 inside the call; no deletion is counted yet at that point.
        l_g.Register(lp_root, "h" + QString::number(l_n), lp_subscribers[l_n].get(), &l_deletions, [&, l_n](Item*) {
            if (l_done)
                return;
            l_done = true;
            lp_subscribers[1 - l_n].reset();
            l_g.U("u2")->Connect(l_g.A("a2"));
            QCOMPARE(l_deletions, 0);
        });
    }
    l_g.U("u1")->Connect(l_g.A("a1"));
    // After the outer walk exactly one registration is gone.
    QCOMPARE(l_deletions, 1);
    QCOMPARE(l_g.m_log.size(), 2);
    // Which registration is called first is not fixed, so its tag is read from the log; both calls
    // belong to it.
    QString l_first = l_g.m_log.at(0).section(':', 0, 0);
    QCOMPARE(l_g.m_log, QStringList({l_first + ":u1", l_first + ":u2"}));
}

// ---------------------------------------------------------------------------
// Assertions

namespace
{
    struct AssertionGraph
    {
        // Never freed: the child stops at the assertion, and the control case ends with the
        // process.
        PathGraph* mp_g = new PathGraph; // left to the stopping process
        Probe* mp_subscriber = new Probe;
        // A callback that does nothing; only registration and the walk are under test.
        void Register(PathNode* ip_root) { mp_g->m_data.AddPathEventHandler(ip_root, mp_subscriber->On<Item*>([](Item*) {})); }
    };
}

// Registers a sub-node instead of its root.
QF_ASSERTION_CASE(pathRegisteredBelowRoot)
{
    AssertionGraph l_a;
    PathNode* lp_root = l_a.mp_g->Root("user");
    l_a.Register(new PathNode(lp_root, "address", Connected));
}
// The same type pair twice under one parent.
QF_ASSERTION_CASE(pathPairTwice)
{
    AssertionGraph l_a;
    PathNode* lp_root = l_a.mp_g->Root("user");
    new PathNode(lp_root, "address", Connected);
    new PathNode(lp_root, "address", AlreadyConnected);
    l_a.Register(lp_root);
}
// An edge to a type the user has no relation with.
QF_ASSERTION_CASE(pathConnectionEdgeUnrelated)
{
    AssertionGraph l_a;
    PathNode* lp_root = l_a.mp_g->Root("user");
    new PathNode(lp_root, "unrelated", Connected);
    l_a.Register(lp_root);
}
// The same with a disconnection edge.
QF_ASSERTION_CASE(pathDisconnectionEdgeUnrelated)
{
    AssertionGraph l_a;
    PathNode* lp_root = l_a.mp_g->Root("user");
    new PathNode(lp_root, "unrelated", NewlyDisconnected);
    l_a.Register(lp_root);
}
// Puts the given relation on is_online beside the triggering address edge, then triggers that edge
// so the tree is walked.
static void CheckedSubNode(PathNodeRelation i_relation)
{
    AssertionGraph l_a;
    PathNode* lp_root = l_a.mp_g->Root("user");
    new PathNode(lp_root, "is_online", i_relation);
    new PathNode(lp_root, "address", Connected);
    l_a.Register(lp_root);
    l_a.mp_g->U("u1")->Connect(l_a.mp_g->A("a1"));
}
QF_ASSERTION_CASE(pathCheckNewlyConnected) { CheckedSubNode(NewlyConnected); }
QF_ASSERTION_CASE(pathCheckNewlyDisconnected) { CheckedSubNode(NewlyDisconnected); }
// A value outside the enumeration.
QF_ASSERTION_CASE(pathRelationOutOfRange) { CheckedSubNode(static_cast<PathNodeRelation>(9)); }
// Puts the given relation on user, which has a child of its own, then triggers the child's edge.
static void CheckedParent(PathNodeRelation i_relation)
{
    AssertionGraph l_a;
    PathNode* lp_root = l_a.mp_g->Root("request");
    PathNode* lp_user = new PathNode(lp_root, "user", i_relation);
    new PathNode(lp_user, "address", Connected);
    l_a.Register(lp_root);
    l_a.mp_g->U("u1")->Connect(l_a.mp_g->A("a1"));
}
QF_ASSERTION_CASE(pathParentNewlyConnected) { CheckedParent(NewlyConnected); }
QF_ASSERTION_CASE(pathParentNewlyDisconnected) { CheckedParent(NewlyDisconnected); }
QF_ASSERTION_CASE(pathControl)
{
    // The same shapes without the fault run through.
    CheckedSubNode(AlreadyConnected);
    CheckedSubNode(AlreadyDisconnected);
    CheckedParent(Connected);
    AssertionGraph l_a;
    PathNode* lp_root = l_a.mp_g->Root("user");
    new PathNode(lp_root, "address", Connected);
    // A NewlyDisconnected edge beside a Connected one is accepted at registration.
    new PathNode(lp_root, "port", NewlyDisconnected);
    l_a.Register(lp_root);
}

void TestGraphPaths::assertions_data()
{
    // The asserted expression for each case, as text; the test looks for it inside the standard
    // assertion message.
    QTest::addColumn<QString>("expression");
    QTest::newRow("pathRegisteredBelowRoot") << "ip_node->m_parentInfo.first == 0";
    QTest::newRow("pathPairTwice") << "o_pairMap.find (l_typePair) == o_pairMap.end ()";
    QTest::newRow("pathConnectionEdgeUnrelated") << "false";
    QTest::newRow("pathDisconnectionEdgeUnrelated") << "false";
    QTest::newRow("pathCheckNewlyConnected") << "l_nodeInfo.second != NewlyConnected";
    QTest::newRow("pathCheckNewlyDisconnected") << "l_nodeInfo.second != NewlyDisconnected";
    QTest::newRow("pathRelationOutOfRange") << "false";
    QTest::newRow("pathParentNewlyConnected") << "l_parentRelation != NewlyConnected";
    QTest::newRow("pathParentNewlyDisconnected") << "l_parentRelation != NewlyDisconnected";
}

void TestGraphPaths::assertions()
{
    QFETCH(QString, expression);
    // The data tag names the case run in the child, so each row must be named after its
    // QF_ASSERTION_CASE.
    AssertionResult l_result = RunAssertionCaseInChild(QTest::currentDataTag());
    // The child must stop abnormally, and its standard error must name the expression and the Data
    // file.
    QVERIFY(l_result.crashed);
    QVERIFY2(l_result.standardError.contains(("Assertion failed: " + expression + ", file Data, line ").toUtf8()),
             l_result.standardError.constData());
}

void TestGraphPaths::assertionControlCaseReturns()
{
    // The control case must run to its end, which the child reports with "assertion case
    // returned".
    AssertionResult l_result = RunAssertionCaseInChild("pathControl");
    QVERIFY2(l_result.standardError.contains("assertion case returned"), l_result.standardError.constData());
}

// ---------------------------------------------------------------------------
// Traversals over single-valued links

namespace
{
    // Maps each item's value to its path's type names joined by '/'; an empty path gives the empty
    // text.
    QMap<QString, QString> Paths(const ItemPathMap& i_map)
    {
        QMap<QString, QString> l_result;
        for (const auto& l_entry : i_map)
        {
            QStringList l_types;
            for (Type* lp_type : l_entry.second.m_typeList)
                l_types << QString::fromStdString(lp_type->GetName());
            l_result.insert(QString::fromStdString(l_entry.first->GetValue()), l_types.join('/'));
        }
        return l_result;
    }
}

void TestGraphPaths::uniqueItems()
{
    PathGraph l_g;
    Type* lp_country = l_g.m_data.NewType("country", false, false, true);
    Type* lp_download = l_g.m_data.NewType("download", false, false, true);
    Type* lp_status = l_g.m_data.NewType("status", false, false, true);
    // Address holds One country; user holds Many downloads, each held by One user; download and
    // status are One to One.
    l_g.mp_address->RelateToType(lp_country, Many, One, false);
    l_g.mp_user->RelateToType(lp_download, One, Many, false);
    lp_download->RelateToType(lp_status, One, One, false);

    Item* lp_u1 = l_g.U("u1");
    // Connect returns its argument, so the chain connects a1 to c1.
    lp_u1->Connect(l_g.A("a1"))->Connect(lp_country->NewItem("c1"));
    lp_u1->Connect(l_g.P("p1"));
    lp_u1->Connect(l_g.R("r1"));
    // a1 is shared with u2, yet u1 holds only one address, so a1 still counts from u1's end.
    l_g.U("u2")->Connect(l_g.A("a1"));
    lp_u1->Connect(lp_download->NewItem("d1"))->Connect(lp_status->NewItem("s1"));
    lp_u1->Connect(lp_download->NewItem("d2"));

    // Towards the partners this item holds alone at its end.
    ItemPathMap l_from;
    // An entry put in beforehand stays, with its empty path: the map is added to, not cleared.
    l_from[l_g.R("kept")] = Path();
    // Expected: a1, p1 and c1 through a1; r1 is left out, being Many both ways, and so are the
    // downloads, which u1 holds many of.
    lp_u1->GetUniqueItems(l_from);
    QMap<QString, QString> l_expectedFrom {
        {"a1", "user/address"}, {"p1", "user/port"}, {"c1", "user/address/country"}, {"kept", ""}};
    QCOMPARE(Paths(l_from), l_expectedFrom);

    // Towards the partners that belong to this item alone.
    ItemPathMap l_to;
    // Expected: d1 and d2, each held by u1 alone, and s1 through d1; addresses and ports, which
    // many users may hold, are left out.
    lp_u1->GetUniqueToItems(l_to);
    QMap<QString, QString> l_expectedTo {{"d1", "user/download"}, {"d2", "user/download"}, {"s1", "user/download/status"}};
    QCOMPARE(Paths(l_to), l_expectedTo);
}

QF_TEST_MAIN_WITH_ASSERTIONS(TestGraphPaths)
#include "tst_graph_paths.moc"
