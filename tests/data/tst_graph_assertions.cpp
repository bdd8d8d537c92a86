/*
 * Each case drives the global graph `d` into one misuse, and `stops` runs it by name in a child
 * process through RunAssertionCaseInChild. The child must crash, print the assertion text expected
 * for its row as failing in Data, and never print "assertion case returned". Declare builds the
 * shared schema that most cases start from. The control case repeats the same steps within their
 * allowed bounds and must return cleanly. Every row tag in stops_data must match a
 * QF_ASSERTION_CASE name, since the tag is what selects the child's case.
 */
#include <QtTest>

#include "data/Data.h"
#include "support/AssertionProbe.h"

// Each case runs alone in a child process with a fresh global graph and is expected
// to stop the program.

namespace
{
    // Lets a case relate types or make items of a and b without looking them up by name.
    struct Pair
    {
        Type* mp_a;
        Type* mp_b;
    };

    // "a" holds One "b" ("b" may be held by Many "a"); "many" is held Many by "a".
    Pair Declare()
    {
        // Only "flag" gets different flags; the cases treat it as the valueless type, since its
        // items trip `! mp_type->IsNull()` in the As* conversions.
        Pair l_pair = {d.NewType("a", false, false, true), d.NewType("b", false, false, true)};
        l_pair.mp_a->RelateToType(l_pair.mp_b, Many, One, false);
        Type* lp_many = d.NewType("many", false, false, true);
        l_pair.mp_a->RelateToType(lp_many, One, Many, false);
        Type* lp_tag = d.NewType("tag", false, false, true);
        // Many to Many lets one tag item be shared by several a items, which dataGetItemOfTwo and
        // the control depend on.
        l_pair.mp_a->RelateToType(lp_tag, Many, Many, false);
        d.NewType("flag", false, true, false);
        // Has no relation to any type, so connecting or registering pair handlers across it must
        // stop.
        d.NewType("unrelated", false, false, true);
        return l_pair;
    }

    struct Subscriber : DataHandler
    {
        // The body is never relevant here; only the handler registration is checked.
        void On(ConnectionInfo&) {}
    };
}

QF_ASSERTION_CASE(newTypeTwice)
{
    d.NewType("x", false, false, false);
    // Different flags on the repeat; the duplicate name alone must stop it.
    d.NewType("x", true, true, true);
}
QF_ASSERTION_CASE(getTypeUnknown) { d.GetType("never_declared"); }
QF_ASSERTION_CASE(getItemOnNullType) { Declare(); d.GetType("flag")->GetItem("v"); }
QF_ASSERTION_CASE(indexOnNullType) { Declare(); (*d.GetType("flag"))["v"]; }
QF_ASSERTION_CASE(hasItemOnNullType) { Declare(); d.GetType("flag")->HasItem("v"); }
QF_ASSERTION_CASE(newValueOnNullType) { Declare(); d.GetType("flag")->NewItem("v"); }
QF_ASSERTION_CASE(newNullItemOnValuedType) { Declare(); d.GetType("a")->NewItem(); }
QF_ASSERTION_CASE(globalNullItemOnValuedType) { Declare(); d.GetType("a")->GetGlobalNullItem(); }
QF_ASSERTION_CASE(relateTwice) { Pair l_p = Declare(); l_p.mp_a->RelateToType(l_p.mp_b, Many, Many, false); }
// A relation covers both directions, so relating b back to a is also a duplicate.
QF_ASSERTION_CASE(relateTwiceFromOtherSide) { Pair l_p = Declare(); l_p.mp_b->RelateToType(l_p.mp_a, Many, Many, false); }
QF_ASSERTION_CASE(connectUnrelated)
{
    Pair l_p = Declare();
    l_p.mp_a->NewItem("a1")->Connect(d.GetType("unrelated")->NewItem("u1"));
}
QF_ASSERTION_CASE(connectionHandlerUnrelated)
{
    Pair l_p = Declare();
    // Static, because the handler keeps a pointer to the subscriber beyond this body.
    static Subscriber s_subscriber;
    d.AddConnectionEventHandler(l_p.mp_a, d.GetType("unrelated"), new EventHandler<Subscriber, ConnectionInfo&>(&s_subscriber, &Subscriber::On));
}
QF_ASSERTION_CASE(disconnectionHandlerUnrelated)
{
    Pair l_p = Declare();
    static Subscriber s_subscriber;
    d.AddDisconnectionEventHandler(d.GetType("unrelated"), l_p.mp_b, new EventHandler<Subscriber, ConnectionInfo&>(&s_subscriber, &Subscriber::On));
}
QF_ASSERTION_CASE(asIntOfNullItem) { Declare(); ItemPtr(d.GetType("flag")->NewItem()).AsInt(); }
QF_ASSERTION_CASE(asUIntOfNullItem) { Declare(); ItemPtr(d.GetType("flag")->NewItem()).AsUInt(); }
QF_ASSERTION_CASE(asInt64OfNullItem) { Declare(); ItemPtr(d.GetType("flag")->NewItem()).AsInt64(); }
QF_ASSERTION_CASE(asIntOfEmptyText) { Pair l_p = Declare(); ItemPtr(l_p.mp_a->NewItem("")).AsInt(); }
QF_ASSERTION_CASE(asIntOfWord) { Pair l_p = Declare(); ItemPtr(l_p.mp_a->NewItem("abc")).AsInt(); }
// 2147483648 is one past the int maximum; the control converts 2147483647, which must succeed.
QF_ASSERTION_CASE(asIntBeyondRange) { Pair l_p = Declare(); ItemPtr(l_p.mp_a->NewItem("2147483648")).AsInt(); }
// 4294967296 is one past the unsigned maximum; the control's 4294967295 converts.
QF_ASSERTION_CASE(asUIntBeyondRange) { Pair l_p = Declare(); ItemPtr(l_p.mp_a->NewItem("4294967296")).AsUInt(); }
QF_ASSERTION_CASE(asUIntOfWideAddress)
{
    Pair l_p = Declare();
    // 0x7f1234567890 needs more than 32 bits, so AsUInt cannot hold it and the `l_result` check
    // fails.
    ItemPtr(l_p.mp_a->NewItem(reinterpret_cast<Pair*>(quintptr(0x7f1234567890ull)))).AsUInt();
}
// 9223372036854775808 is one past the signed 64-bit maximum.
QF_ASSERTION_CASE(asInt64BeyondRange) { Pair l_p = Declare(); ItemPtr(l_p.mp_a->NewItem("9223372036854775808")).AsInt64(); }
// "many" is held Many by a, so single-item access stops; HasItem and [] report
// `l_relation.m_typeTo == One`, while the plural GetItems in the control is allowed.
QF_ASSERTION_CASE(getItemOfMany) { Pair l_p = Declare(); ItemPtr(l_p.mp_a->NewItem("a1")).GetItem("many"); }
QF_ASSERTION_CASE(hasItemOfMany) { Pair l_p = Declare(); ItemPtr(l_p.mp_a->NewItem("a1")).HasItem("many"); }
QF_ASSERTION_CASE(indexOfMany) { Pair l_p = Declare(); ItemPtr(l_p.mp_a->NewItem("a1"))["many"]; }
QF_ASSERTION_CASE(hasItemUnrelated) { Pair l_p = Declare(); ItemPtr(l_p.mp_a->NewItem("a1")).HasItem("unrelated"); }
QF_ASSERTION_CASE(getItemsUnrelated) { Pair l_p = Declare(); ItemPtr(l_p.mp_a->NewItem("a1")).GetItems("unrelated"); }
QF_ASSERTION_CASE(setGetItemsUnrelated)
{
    Pair l_p = Declare();
    d.GetItems(ItemSet({l_p.mp_a->NewItem("a1")}), "unrelated");
}
QF_ASSERTION_CASE(newItemOfValuedType) { Pair l_p = Declare(); ItemPtr(l_p.mp_a->NewItem("a1")).NewItem("b"); }
QF_ASSERTION_CASE(handleOfTwoItems)
{
    Pair l_p = Declare();
    // A handle over two items trips `size() == 1`; the control builds one from a single-item set.
    ItemPtr l_item = ItemSet({l_p.mp_a->NewItem("a1"), l_p.mp_a->NewItem("a2")});
    Q_UNUSED(l_item);
}
QF_ASSERTION_CASE(dataGetItemOfTwo)
{
    Pair l_p = Declare();
    ItemPtr l_a1 = l_p.mp_a->NewItem("a1");
    ItemPtr l_a2 = l_p.mp_a->NewItem("a2");
    // Both a1 and a2 get m1 and m2, so they share two tags and GetItem, which allows at most one,
    // stops on `l_items.size() <= 1`.
    for (const char* lp_value : {"m1", "m2"})
    {
        ItemPtr l_tag = d.GetType("tag")->NewItem(lp_value);
        l_a1 += l_tag;
        l_a2 += l_tag;
    }
    d.GetItem(l_a1, l_a2, "tag");
}
QF_ASSERTION_CASE(typeNameUnknownInLookUp) { Pair l_p = Declare(); ItemPtr(l_p.mp_a->NewItem("a1")).IsConnected("nope"); }
QF_ASSERTION_CASE(typeNameUnknownInSet) { g("nope"); }

class TestGraphAssertions : public QObject
{
    Q_OBJECT
private slots:
    void stops_data();
    void stops();
    void aControlCaseReturns();
};

// The column holds the assertion expression text expected in the child's message; the three
// recurring texts are named once.
void TestGraphAssertions::stops_data()
{
    QTest::addColumn<QString>("expression");
    const QString l_false = "false";
    const QString l_null = "! mp_type->IsNull()";
    const QString l_result = "l_result";

    QTest::newRow("newTypeTwice") << l_false;
    QTest::newRow("getTypeUnknown") << l_false;
    QTest::newRow("getItemOnNullType") << l_false;
    QTest::newRow("indexOnNullType") << l_false;
    QTest::newRow("hasItemOnNullType") << l_false;
    QTest::newRow("newValueOnNullType") << l_false;
    QTest::newRow("newNullItemOnValuedType") << l_false;
    QTest::newRow("globalNullItemOnValuedType") << l_false;
    QTest::newRow("relateTwice") << l_false;
    QTest::newRow("relateTwiceFromOtherSide") << l_false;
    QTest::newRow("connectUnrelated") << l_false;
    QTest::newRow("connectionHandlerUnrelated") << l_false;
    QTest::newRow("disconnectionHandlerUnrelated") << l_false;
    QTest::newRow("asIntOfNullItem") << l_null;
    QTest::newRow("asUIntOfNullItem") << l_null;
    QTest::newRow("asInt64OfNullItem") << l_null;
    QTest::newRow("asIntOfEmptyText") << l_result;
    QTest::newRow("asIntOfWord") << l_result;
    QTest::newRow("asIntBeyondRange") << l_result;
    QTest::newRow("asUIntBeyondRange") << l_result;
    QTest::newRow("asUIntOfWideAddress") << l_result;
    QTest::newRow("asInt64BeyondRange") << l_result;
    QTest::newRow("getItemOfMany") << l_false;
    QTest::newRow("hasItemOfMany") << "l_relation.m_typeTo == One";
    QTest::newRow("indexOfMany") << "l_relation.m_typeTo == One";
    QTest::newRow("hasItemUnrelated") << l_false;
    QTest::newRow("getItemsUnrelated") << l_false;
    QTest::newRow("setGetItemsUnrelated") << l_false;
    QTest::newRow("newItemOfValuedType") << l_false;
    QTest::newRow("handleOfTwoItems") << "size() == 1";
    QTest::newRow("dataGetItemOfTwo") << "l_items.size() <= 1";
    QTest::newRow("typeNameUnknownInLookUp") << l_false;
    QTest::newRow("typeNameUnknownInSet") << l_false;
}

void TestGraphAssertions::stops()
{
    QFETCH(QString, expression);
    // The row tag is the case name the child runs.
    AssertionResult l_result = RunAssertionCaseInChild(QTest::currentDataTag());
    QVERIFY(l_result.crashed);
    // Matching "file Data, line " ties the crash to an assertion inside Data; on mismatch the
    // child's output is shown.
    QVERIFY2(l_result.standardError.contains(("Assertion failed: " + expression + ", file Data, line ").toUtf8()),
             l_result.standardError.constData());
    // That text would mean the case body finished, so the crash came from somewhere else.
    QVERIFY(!l_result.standardError.contains("assertion case returned"));
}

QF_ASSERTION_CASE(sameOperationsWithoutFault)
{
    // The control: the declarations and operations the cases build on run through.
    Pair l_p = Declare();
    ItemPtr l_a1 = l_p.mp_a->NewItem("a1");
    l_a1 += l_p.mp_b->NewItem("b1");
    l_a1.HasItem("b");
    l_a1.GetItems("many");
    ItemPtr(l_p.mp_a->NewItem("2147483647")).AsInt();
    ItemPtr(l_p.mp_a->NewItem("4294967295")).AsUInt();
    // A set of one item is accepted as a single-item handle.
    ItemPtr l_one = ItemSet({l_a1.mp_item});
    Q_UNUSED(l_one);
    ItemPtr l_a2 = l_p.mp_a->NewItem("a2");
    // NewItem("t1") twice yields the same item, so a1 and a2 share exactly one tag and GetItem is
    // within its limit.
    l_a1 += d.GetType("tag")->NewItem("t1");
    l_a2 += d.GetType("tag")->NewItem("t1");
    d.GetItem(l_a1, l_a2, "tag");
    // Allowed on the valueless type; on a valued type like a it stops.
    d.GetType("flag")->GetGlobalNullItem();
}

void TestGraphAssertions::aControlCaseReturns()
{
    // Returning with no "Assertion failed" shows the setup shared with the failing cases does not
    // stop on its own, so each crash comes from the boundary its case crosses.
    AssertionResult l_result = RunAssertionCaseInChild("sameOperationsWithoutFault");
    QVERIFY2(l_result.standardError.contains("assertion case returned"), l_result.standardError.constData());
    QVERIFY(!l_result.standardError.contains("Assertion failed"));
}

QF_TEST_MAIN_WITH_ASSERTIONS(TestGraphAssertions)
#include "tst_graph_assertions.moc"
