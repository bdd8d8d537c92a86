#include <QtTest>

#include <functional>
#include <map>
#include <memory>

#include "data/Data.h"

namespace
{
    QString Name(Item* ip_item)
    {
        return ip_item == nullptr ? QString("-") : QString::fromStdString(ip_item->GetValue());
    }

    // Writes one log line per call of the event it is subscribed to.
    class Recorder : public DataHandler
    {
    public:
        Recorder(QStringList& o_log, const QString& i_name) : m_log(o_log), m_name(i_name) {}

        EventHandlerBase<Item*>* ItemHandler() { return AddDataHandler(new EventHandler<Recorder, Item*>(this, &Recorder::OnItem)); }
        EventHandlerBase<ConnectionInfo>* ConnectionHandler()
        {
            return AddDataHandler(new EventHandler<Recorder, ConnectionInfo>(this, &Recorder::OnConnection));
        }
        EventHandlerBase<ConnectionInfo&>* PairHandler()
        {
            return AddDataHandler(new EventHandler<Recorder, ConnectionInfo&>(this, &Recorder::OnPair));
        }

        void OnItem(Item* ip_item) { m_log << m_name + " " + Name(ip_item); }
        void OnConnection(ConnectionInfo i_info) { Write(i_info); }
        void OnPair(ConnectionInfo& i_info) { Write(i_info); }

        std::function<void(const ConnectionInfo&)> m_probe;

    private:
        void Write(const ConnectionInfo& i_info)
        {
            m_log << m_name + " " + Name(i_info.mp_item1) + "," + Name(i_info.mp_item2);
            if (m_probe)
                m_probe(i_info);
        }

        QStringList& m_log;
        QString m_name;
    };

    // A private graph with types A and B, a recorder on every event that a connection
    // or a creation fires, and items a1, a2, b1, b2.
    struct EventLog
    {
        EventLog(OneOrMany i_toType, OneOrMany i_typeTo)
        {
            mp_a = m_data.NewType("a", false, false, true);
            mp_b = m_data.NewType("b", false, false, true);
            mp_a->RelateToType(mp_b, i_toType, i_typeTo, false);
            Subscribe(mp_a->ItemAddedEvent, "A.added");
            Subscribe(m_data.ItemAddedEvent, "Data.added");
            Subscribe(mp_b->ItemAddedEvent, "B.added");
            Subscribe(mp_a->ItemsConnectedEvent, "A.conn");
            Subscribe(m_data.ItemsConnectedEvent, "Data.conn");
            Subscribe(mp_b->ItemsConnectedEvent, "B.conn");
            Subscribe(mp_a->ItemsDisconnectedEvent, "A.disc");
            Subscribe(m_data.ItemsDisconnectedEvent, "Data.disc");
            Subscribe(mp_b->ItemsDisconnectedEvent, "B.disc");
            m_data.AddConnectionEventHandler(mp_a, mp_b, Make("AB.conn")->PairHandler());
            m_data.AddConnectionEventHandler(mp_b, mp_a, Make("BA.conn")->PairHandler());
            m_data.AddDisconnectionEventHandler(mp_a, mp_b, Make("AB.disc")->PairHandler());
            m_data.AddDisconnectionEventHandler(mp_b, mp_a, Make("BA.disc")->PairHandler());
            a1 = mp_a->NewItem("a1");
            a2 = mp_a->NewItem("a2");
            b1 = mp_b->NewItem("b1");
            b2 = mp_b->NewItem("b2");
            m_log.clear();
        }

        Recorder* Make(const QString& i_name)
        {
            m_recorders[i_name] = std::make_unique<Recorder>(m_log, i_name);
            return m_recorders[i_name].get();
        }
        void Subscribe(Event<Item*>& io_event, const QString& i_name) { io_event.AddHandler(Make(i_name)->ItemHandler()); }
        void Subscribe(Event<ConnectionInfo>& io_event, const QString& i_name)
        {
            io_event.AddHandler(Make(i_name)->ConnectionHandler());
        }

        // Declared first: the recorders outlive the graph, as subscribers may outlive
        // the global graph at exit.
        QStringList m_log;
        std::map<QString, std::unique_ptr<Recorder>> m_recorders;
        Data m_data;
        Type* mp_a = nullptr;
        Type* mp_b = nullptr;
        Item* a1 = nullptr;
        Item* a2 = nullptr;
        Item* b1 = nullptr;
        Item* b2 = nullptr;
    };

    QStringList Connection(const QString& i_x, const QString& i_y, const QString& i_kind)
    {
        // i_x started the call; pair handlers always get the A item first.
        bool l_xIsA = i_x.startsWith('a');
        QString l_a = l_xIsA ? i_x : i_y;
        QString l_b = l_xIsA ? i_y : i_x;
        QString l_first = l_xIsA ? "A" : "B";
        QString l_second = l_xIsA ? "B" : "A";
        QStringList l_lines;
        l_lines << l_first + "." + i_kind + " " + i_x + "," + i_y;
        l_lines << "Data." + i_kind + " " + i_x + "," + i_y;
        l_lines << l_second + "." + i_kind + " " + i_y + "," + i_x;
        if (l_xIsA)
            l_lines << "AB." + i_kind + " " + l_a + "," + l_b << "BA." + i_kind + " " + l_b + "," + l_a;
        else
            l_lines << "BA." + i_kind + " " + l_b + "," + l_a << "AB." + i_kind + " " + l_a + "," + l_b;
        return l_lines;
    }
    QStringList ConnectedLines(const QString& i_x, const QString& i_y) { return Connection(i_x, i_y, "conn"); }
    QStringList DisconnectedLines(const QString& i_x, const QString& i_y) { return Connection(i_x, i_y, "disc"); }

    // A subscriber that counts calls and can run a step inside its handler.
    class Counter : public DataHandler
    {
    public:
        EventHandlerBase<Item*>* Handler() { return AddDataHandler(new EventHandler<Counter, Item*>(this, &Counter::OnItem)); }
        EventHandlerBase<ConnectionInfo&>* PairHandler()
        {
            return AddDataHandler(new EventHandler<Counter, ConnectionInfo&>(this, &Counter::OnPair));
        }
        void OnItem(Item*)
        {
            ++m_calls;
            // A copy: the step may destroy this subscriber.
            std::function<void()> l_step = m_step;
            if (l_step)
                l_step();
        }
        void OnPair(ConnectionInfo&) { OnItem(nullptr); }

        int m_calls = 0;
        std::function<void()> m_step;
    };
}

class TestGraphEvents : public QObject
{
    Q_OBJECT
private slots:
    void connectionOrder_data();
    void connectionOrder();
    void replacementSettlesBothEnds();
    void samePairTypesCallTwice();
    void creationOrder();
    void handlerAddedDuringWalk();
    void subscriberDestroyedBeforeOrDuringWalk();
    void nestedWalkRetiresHandlerOuterWalkHolds_data();
    void nestedWalkRetiresHandlerOuterWalkHolds();
    void subscriberOutlivesGraph();
    void graphOwnHandlersAtTearDown();
    void pairHandlerNeedsRelation();
};

void TestGraphEvents::connectionOrder_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<int>("toType");
    QTest::addColumn<int>("typeTo");

    QTest::newRow("plain connect") << "plain" << ConnectedLines("a1", "b1") << int(Many) << int(Many);
    QTest::newRow("connect from the other side") << "reverse" << ConnectedLines("b1", "a1") << int(Many) << int(Many);
    QTest::newRow("plain disconnect") << "disconnect" << DisconnectedLines("a1", "b1") << int(Many) << int(Many);
    // a holds One b: a1 moves from b1 to b2.
    QTest::newRow("replace from the One side") << "replaceFromOne" << DisconnectedLines("a1", "b1") + ConnectedLines("a1", "b2")
                                               << int(Many) << int(One);
    // The call comes from b2, whose end is Many; a1's One end still drops b1 first.
    QTest::newRow("replace from the Many side") << "replaceFromMany" << DisconnectedLines("a1", "b1") + ConnectedLines("b2", "a1")
                                                << int(Many) << int(One);
    // a1-b1 and a2-b2, then a1 to b2: a1's end is done before b2's; while b2 drops a2,
    // a1 already lists b2 and b2 does not list a1.
    QTest::newRow("both ends One") << "bothOne"
                                   << DisconnectedLines("a1", "b1") + QStringList {"B.disc b2,a2", "mid-way a1->b2:1 b2->a1:0"} +
                                          DisconnectedLines("b2", "a2").mid(1) + ConnectedLines("a1", "b2")
                                   << int(One) << int(One);
    QTest::newRow("reconnect fires nothing") << "reconnect" << QStringList() << int(Many) << int(One);
    QTest::newRow("disconnect of an unconnected pair") << "disconnectUnconnected" << DisconnectedLines("a1", "b1") << int(Many)
                                                       << int(One);
}

void TestGraphEvents::connectionOrder()
{
    QFETCH(QString, scenario);
    QFETCH(QStringList, expected);
    QFETCH(int, toType);
    QFETCH(int, typeTo);

    EventLog l_g {static_cast<OneOrMany>(toType), static_cast<OneOrMany>(typeTo)};
    if (scenario == "plain")
        QCOMPARE(l_g.a1->Connect(l_g.b1), l_g.b1);
    else if (scenario == "reverse")
        QCOMPARE(l_g.b1->Connect(l_g.a1), l_g.a1);
    else if (scenario == "disconnect")
    {
        l_g.a1->Connect(l_g.b1);
        l_g.m_log.clear();
        l_g.a1->Disconnect(l_g.b1);
    }
    else if (scenario == "replaceFromOne" || scenario == "replaceFromMany")
    {
        l_g.a1->Connect(l_g.b1);
        l_g.a2->Connect(l_g.b1);
        l_g.m_log.clear();
        if (scenario == "replaceFromOne")
            l_g.a1->Connect(l_g.b2);
        else
            l_g.b2->Connect(l_g.a1);
        QVERIFY(!l_g.a1->IsConnected(l_g.b1));
        // b1 keeps its other partner.
        QVERIFY(l_g.b1->IsConnected(l_g.a2));
    }
    else if (scenario == "bothOne")
    {
        l_g.a1->Connect(l_g.b1);
        l_g.a2->Connect(l_g.b2);
        l_g.m_log.clear();
        EventLog* lp_g = &l_g;
        l_g.m_recorders["B.disc"]->m_probe = [lp_g](const ConnectionInfo& i_info) {
            if (i_info.mp_item1 == lp_g->b2)
                lp_g->m_log << QString("mid-way a1->b2:%1 b2->a1:%2")
                                   .arg(int(lp_g->a1->IsConnected(lp_g->b2)))
                                   .arg(int(lp_g->b2->IsConnected(lp_g->a1)));
        };
        l_g.a1->Connect(l_g.b2);
        QVERIFY(l_g.b1->IsDisconnectedFromAll());
        QVERIFY(l_g.a2->IsDisconnectedFromAll());
    }
    else if (scenario == "reconnect")
    {
        l_g.a1->Connect(l_g.b1);
        l_g.m_log.clear();
        QCOMPARE(l_g.a1->Connect(l_g.b1), l_g.b1);
        QCOMPARE(l_g.b1->Connect(l_g.a1), l_g.a1);
    }
    else if (scenario == "disconnectUnconnected")
    {
        l_g.a1->Disconnect(l_g.b1);
        QVERIFY(l_g.a1->IsDisconnectedFromAll());
        QVERIFY(l_g.b1->IsDisconnectedFromAll());
    }
    else
        QFAIL("unknown scenario");

    QCOMPARE(l_g.m_log, expected);
    // Whatever happened, every connection is present at both ends and no entry is empty.
    for (Item* lp_item : {l_g.a1, l_g.a2, l_g.b1, l_g.b2})
        for (const auto& l_entry : lp_item->GetTypeItemsMap())
        {
            QVERIFY(!l_entry.second.empty());
            for (Item* lp_partner : l_entry.second.set)
                QVERIFY(lp_partner->IsConnected(lp_item));
        }
}

// Handlers that run inside a replacement at a One end may connect that end again; the
// connection still ends with exactly one partner at each One end, at both ends.
void TestGraphEvents::replacementSettlesBothEnds()
{
    {
        // a holds One b. Dropping b1 makes a handler give a1 the fallback b3.
        EventLog l_g(Many, One);
        Item* lp_b3 = l_g.mp_b->NewItem("b3");
        l_g.a1->Connect(l_g.b1);
        Item* lp_a1 = l_g.a1;
        Item* lp_b1 = l_g.b1;
        l_g.m_recorders["AB.disc"]->m_probe = [=](const ConnectionInfo& i_info) {
            if (i_info.mp_item1 == lp_a1 && i_info.mp_item2 == lp_b1)
                lp_a1->Connect(lp_b3);
        };
        l_g.a1->Connect(l_g.b2);
        QCOMPARE(l_g.a1->GetTypeItemsMap().at(l_g.mp_b).size(), std::size_t(1));
        QVERIFY(l_g.a1->IsConnected(l_g.b2));
        QVERIFY(l_g.b2->IsConnected(l_g.a1));
        QVERIFY(lp_b3->IsDisconnectedFromAll());
    }
    {
        // Both ends One. While b2 drops a2, a handler connects a1 to b4; a1 must still
        // end with b2 alone, and b2 with a1.
        EventLog l_g(One, One);
        Item* lp_b4 = l_g.mp_b->NewItem("b4");
        l_g.a2->Connect(l_g.b2);
        Item* lp_a1 = l_g.a1;
        Item* lp_a2 = l_g.a2;
        Item* lp_b2 = l_g.b2;
        bool l_done = false;
        l_g.m_recorders["AB.disc"]->m_probe = [&l_done, lp_a1, lp_a2, lp_b4](const ConnectionInfo& i_info) {
            if (!l_done && i_info.mp_item1 == lp_a2)
            {
                l_done = true;
                lp_a1->Connect(lp_b4);
            }
        };
        l_g.a1->Connect(lp_b2);
        QVERIFY(l_done);
        QCOMPARE(l_g.a1->GetTypeItemsMap().at(l_g.mp_b).set, std::set<Item*>({lp_b2}));
        QCOMPARE(lp_b2->GetTypeItemsMap().at(l_g.mp_a).set, std::set<Item*>({lp_a1}));
        QVERIFY(lp_b4->IsDisconnectedFromAll());
        QVERIFY(lp_a2->IsDisconnectedFromAll());
    }
}

void TestGraphEvents::samePairTypesCallTwice()
{
    QStringList l_log;
    Recorder l_pair(l_log, "AA.conn");
    Recorder l_type(l_log, "A.conn");
    Data l_data;
    Type* lp_a = l_data.NewType("a", false, false, false);
    lp_a->RelateToType(lp_a, Many, Many, false);
    lp_a->ItemsConnectedEvent.AddHandler(l_type.ConnectionHandler());
    l_data.AddConnectionEventHandler(lp_a, lp_a, l_pair.PairHandler());
    Item* lp_a1 = lp_a->NewItem("a1");
    Item* lp_a2 = lp_a->NewItem("a2");
    lp_a1->Connect(lp_a2);
    QCOMPARE(l_log, QStringList({"A.conn a1,a2", "A.conn a2,a1", "AA.conn a1,a2", "AA.conn a2,a1"}));
}

void TestGraphEvents::creationOrder()
{
    EventLog l_g(Many, Many);
    l_g.mp_a->NewItem("a3");
    l_g.mp_a->NewItem("a3");
    l_g.mp_a->GetItem("a4");
    QCOMPARE(l_g.m_log, QStringList({"A.added a3", "Data.added a3", "A.added a4", "Data.added a4"}));
}

void TestGraphEvents::handlerAddedDuringWalk()
{
    Event<Item*> l_event;
    Counter l_first;
    Counter l_late;
    Counter l_lateNested;
    int l_round = 0;
    l_first.m_step = [&]() {
        ++l_round;
        if (l_round == 1)
            l_event.AddHandler(l_late.Handler());
        if (l_round == 2)
        {
            // Added, then a nested notification: the nested walk calls it, this one not.
            l_event.AddHandler(l_lateNested.Handler());
            Item* lp_none = nullptr;
            l_event.Notify(lp_none);
        }
    };
    l_event.AddHandler(l_first.Handler());
    Item* lp_none = nullptr;
    l_event.Notify(lp_none);
    QCOMPARE(l_late.m_calls, 0);
    l_event.Notify(lp_none);
    // Second outer walk: l_late called once here; the nested walk called l_late and
    // l_lateNested once each.
    QCOMPARE(l_late.m_calls, 2);
    QCOMPARE(l_lateNested.m_calls, 1);
    QCOMPARE(l_first.m_calls, 3);
}

void TestGraphEvents::subscriberDestroyedBeforeOrDuringWalk()
{
    Event<Item*> l_event;
    Item* lp_none = nullptr;
    {
        // Destroyed before: the event keeps the handler until it next notifies.
        auto lp_gone = std::make_unique<Counter>();
        Counter l_stays;
        l_event.AddHandler(lp_gone->Handler());
        l_event.AddHandler(l_stays.Handler());
        lp_gone.reset();
        QCOMPARE(l_event.GetHandlerCount(), std::size_t(2));
        l_event.Notify(lp_none);
        QCOMPARE(l_stays.m_calls, 1);
        QCOMPARE(l_event.GetHandlerCount(), std::size_t(1));
    }
    {
        // Destroyed during: whichever runs first destroys the other, which the walk
        // then meets and must not call.
        Event<Item*> l_during;
        auto lp_x = std::make_unique<Counter>();
        auto lp_y = std::make_unique<Counter>();
        int l_calls = 0;
        lp_x->m_step = [&]() {
            ++l_calls;
            lp_y.reset();
        };
        lp_y->m_step = [&]() {
            ++l_calls;
            lp_x.reset();
        };
        l_during.AddHandler(lp_x->Handler());
        l_during.AddHandler(lp_y->Handler());
        l_during.Notify(lp_none);
        QCOMPARE(l_calls, 1);
        QVERIFY(!lp_x || !lp_y);
        QCOMPARE(l_during.GetHandlerCount(), std::size_t(1));
    }
}

// A handler destroys the subscriber of a handler that the running walk has still to
// reach, then notifies the same handler set again: the nested walk meets the marked
// handler first. The outer walk still holds it and must find it alive.
void TestGraphEvents::nestedWalkRetiresHandlerOuterWalkHolds_data()
{
    QTest::addColumn<bool>("pairHandlers");
    QTest::addColumn<bool>("selfDestroy");
    QTest::newRow("event") << false << false;
    QTest::newRow("type pair") << true << false;
    QTest::newRow("event, subscriber dies in its own handler") << false << true;
    QTest::newRow("type pair, subscriber dies in its own handler") << true << true;
}

void TestGraphEvents::nestedWalkRetiresHandlerOuterWalkHolds()
{
    QFETCH(bool, pairHandlers);
    QFETCH(bool, selfDestroy);

    Data l_data;
    Type* lp_a = l_data.NewType("a", false, false, false);
    Type* lp_b = l_data.NewType("b", false, false, false);
    lp_a->RelateToType(lp_b, Many, Many, false);
    Item* lp_a1 = lp_a->NewItem("a1");
    Item* lp_b1 = lp_b->NewItem("b1");

    std::unique_ptr<Counter> lp_subscribers[2] = {std::make_unique<Counter>(), std::make_unique<Counter>()};
    int l_calls = 0;
    bool l_nested = false;
    auto l_notifyAgain = [&]() {
        l_nested = true;
        if (pairHandlers)
            l_data.NotifyDisconnectionEventHandlers(lp_a1, lp_b1);
        else
            l_data.ItemAddedEvent.Notify(lp_a1);
    };
    for (int l_index = 0; l_index < 2; ++l_index)
    {
        lp_subscribers[l_index]->m_step = [&, l_index]() {
            ++l_calls;
            if (l_nested)
                return;
            // The first handler to run destroys the other one (or itself).
            lp_subscribers[selfDestroy ? l_index : 1 - l_index].reset();
            l_notifyAgain();
        };
        if (pairHandlers)
            l_data.AddDisconnectionEventHandler(lp_a, lp_b, lp_subscribers[l_index]->PairHandler());
        else
            l_data.ItemAddedEvent.AddHandler(lp_subscribers[l_index]->Handler());
    }
    if (pairHandlers)
        lp_a1->Disconnect(lp_b1);
    else
        l_data.ItemAddedEvent.Notify(lp_a1);
    QVERIFY(l_nested);
    // The first handler runs, and again in the nested walk; the destroyed one never.
    // A handler that destroyed itself is skipped by the nested walk, and the other one
    // runs there and, when the outer walk has still to reach it, once more.
    if (selfDestroy)
        QVERIFY(l_calls == 2 || l_calls == 3);
    else
        QCOMPARE(l_calls, 2);
    if (pairHandlers)
        lp_a1->Disconnect(lp_b1);
    else
        l_data.ItemAddedEvent.Notify(lp_a1);
    QCOMPARE(l_data.ItemAddedEvent.GetHandlerCount(), std::size_t(pairHandlers ? 0 : 1));
}

// At tear-down the graph deletes the handlers it holds; a subscriber destroyed later
// must not write to them.
void TestGraphEvents::subscriberOutlivesGraph()
{
    Counter l_subscriber;
    {
        Data l_data;
        Type* lp_a = l_data.NewType("a", false, false, false);
        lp_a->RelateToType(lp_a, Many, Many, false);
        lp_a->ItemAddedEvent.AddHandler(l_subscriber.Handler());
        l_data.ItemAddedEvent.AddHandler(l_subscriber.Handler());
        l_data.AddConnectionEventHandler(lp_a, lp_a, l_subscriber.PairHandler());
        lp_a->NewItem("a1");
        QCOMPARE(l_subscriber.m_calls, 2);
    }
    l_subscriber.RemoveDataHandlers();
}

namespace
{
    // A graph that subscribes to itself, as path registrations do.
    class SelfObservingData : public Data
    {
    public:
        void OnPair(ConnectionInfo&) { ++m_calls; }
        int m_calls = 0;
    };
}

void TestGraphEvents::graphOwnHandlersAtTearDown()
{
    auto lp_data = std::make_unique<SelfObservingData>();
    Type* lp_a = lp_data->NewType("a", false, false, false);
    Type* lp_b = lp_data->NewType("b", false, false, false);
    lp_a->RelateToType(lp_b, One, Many, true);
    lp_data->AddConnectionEventHandler(
        lp_a, lp_b,
        lp_data->AddDataHandler(new EventHandler<SelfObservingData, ConnectionInfo&>(lp_data.get(), &SelfObservingData::OnPair)));
    lp_a->NewItem("a1")->Connect(lp_b->NewItem("b1"));
    QCOMPARE(lp_data->m_calls, 1);
    lp_data.reset();
}

void TestGraphEvents::pairHandlerNeedsRelation()
{
    // The stop itself is checked in the assertion tests; here: related in either
    // direction is enough.
    Data l_data;
    Type* lp_a = l_data.NewType("a", false, false, false);
    Type* lp_b = l_data.NewType("b", false, false, false);
    lp_b->RelateToType(lp_a, Many, Many, false);
    Counter l_counter;
    l_data.AddConnectionEventHandler(lp_a, lp_b, l_counter.PairHandler());
    lp_b->NewItem("b1")->Connect(lp_a->NewItem("a1"));
    QCOMPARE(l_counter.m_calls, 1);
}

QTEST_GUILESS_MAIN(TestGraphEvents)
#include "tst_graph_events.moc"
