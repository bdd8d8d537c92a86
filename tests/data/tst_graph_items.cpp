/*
 * Tests the graph's items and the handles over them: making and finding items by value, the shared
 * item of null types, the type registry and mirrored relations, how values are written as text and
 * read back as numbers or addresses, connecting and disconnecting through ItemPtr, and look-ups
 * that hold up through many removals. Most cases add types to the process-wide graph d under names
 * from UniqueTypeName, so no case sees another's types; the last builds a Data of its own.
 * AddedCounter listens on a type's and the graph's ItemAddedEvent to check that each new item is
 * announced once on each, the type's event first.
 */
#include <QtTest>

#include <climits>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "data/Data.h"
#include "support/GraphProbe.h"

// Type names resolve through the global graph, which lives as long as the process:
// every test declares its own names.

namespace
{
    // Counts a type's ItemAddedEvent and the graph's, and checks that the type's comes
    // first for each item.
    class AddedCounter : public DataHandler
    {
    public:
        // Hooks both events, each member function wrapped in an EventHandler that is passed
        // through the base class's AddDataHandler before being added.
        explicit AddedCounter(Type* ip_type) : mp_type(ip_type)
        {
            ip_type->ItemAddedEvent.AddHandler(AddDataHandler(new EventHandler<AddedCounter, Item*>(this, &AddedCounter::OnTypeAdded)));
            d.ItemAddedEvent.AddHandler(AddDataHandler(new EventHandler<AddedCounter, Item*>(this, &AddedCounter::OnDataAdded)));
        }
        // Runs on the type's event: checks that the item can already be found by its value, then
        // leaves it in mp_pending for the graph event to match.
        void OnTypeAdded(Item* ip_item)
        {
            // Filed before anyone hears of it.
            if (!mp_type->IsNull() && mp_type->HasItem(ip_item->GetValue()) != ip_item)
                m_misfiled = true;
            mp_pending = ip_item;
            ++m_typeCount;
        }
        // Runs on the graph's event, which fires for items of every type. A match with mp_pending
        // means the type's event came just before for the same item; if the graph announced first,
        // mp_pending is still null or a previous item, and the order is flagged.
        void OnDataAdded(Item* ip_item)
        {
            if (ip_item->GetType() != mp_type)
                return;
            if (mp_pending != ip_item)
                m_outOfOrder = true;
            // Cleared so that a second graph event for an item without a fresh type event is
            // flagged too.
            mp_pending = nullptr;
            ++m_dataCount;
        }

        Type* mp_type;
        // Item announced by the type and not yet by the graph; null between complete pairs.
        Item* mp_pending = nullptr;
        // The two counts end equal when every item of the type is announced on both events.
        int m_typeCount = 0;
        int m_dataCount = 0;
        bool m_outOfOrder = false;
        bool m_misfiled = false;
    };

    // Empty type used only for its address: the pointers made from it are stored and compared,
    // never dereferenced.
    struct FakeObject
    {
    };
}

class TestGraphItems : public QObject
{
    Q_OBJECT
private slots:
    void creation_data();
    void creation();
    void nullTypes();
    void valuesAreBytes();
    void lookUpArgumentForms();
    void registry();
    void valueText_data();
    void valueText();
    void numberReaders_data();
    void numberReaders();
    void addressRoundTrip();
    void nullHandle();
    void lookUpsLeaveTheItemAlone();
    void flags_data();
    void flags();
    void disconnectAndTestByType();
    void handleOperatorsReturnTheArgument();
    void valuesStayFoundThroughRemovals();
};

// Crosses the four look-ups with spontaneous creation and with a value already present, 16 rows in
// all, and derives what each row should yield.
void TestGraphItems::creation_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<bool>("spontaneous");
    QTest::addColumn<bool>("existing");
    QTest::addColumn<bool>("expectItem");
    QTest::addColumn<bool>("expectCreated");

    for (const char* lp_op : {"NewItem", "GetItem", "operator[]", "HasItem"})
        for (bool l_spontaneous : {false, true})
            for (bool l_existing : {false, true})
            {
                QString l_op = lp_op;
                // Only a missing value can be created: NewItem creates it, GetItem and operator[]
                // only on a spontaneous type, HasItem never. For example "GetItem, not
                // spontaneous, missing" gives l_creates false and so expectItem false, while
                // "operator[], spontaneous, missing" gives both true.
                bool l_creates = !l_existing && (l_op == "NewItem" || (l_op != "HasItem" && l_spontaneous));
                QTest::addRow("%s, %s, %s", lp_op, l_spontaneous ? "spontaneous" : "not spontaneous",
                              l_existing ? "existing" : "missing")
                    << l_op << l_spontaneous << l_existing << (l_existing || l_creates) << l_creates;
            }
}

void TestGraphItems::creation()
{
    QFETCH(QString, operation);
    QFETCH(bool, spontaneous);
    QFETCH(bool, existing);
    QFETCH(bool, expectItem);
    QFETCH(bool, expectCreated);

    // After the name come the primary, null and spontaneous-creation flags, as registry checks;
    // only the last varies here.
    Type* lp_type = d.NewType(UniqueTypeName("creation"), false, false, spontaneous);
    Item* lp_before = existing ? lp_type->NewItem("v") : nullptr;
    // Attached after the item made in advance, so only what the operation itself creates is
    // counted.
    AddedCounter l_counter(lp_type);

    Item* lp_result = nullptr;
    if (operation == "NewItem")
        lp_result = lp_type->NewItem("v");
    else if (operation == "GetItem")
        lp_result = lp_type->GetItem("v");
    else if (operation == "operator[]")
        lp_result = (*lp_type)["v"];
    else
        lp_result = lp_type->HasItem("v");

    QCOMPARE(lp_result != nullptr, expectItem);
    // Whatever the operation, even NewItem, a value already present yields the item that holds it.
    if (existing)
        QCOMPARE(lp_result, lp_before);
    if (lp_result != nullptr)
        QCOMPARE(lp_result->GetValue(), std::string("v"));
    // One item at most: NewItem on a present value must not add a second.
    QCOMPARE(lp_type->GetItemCount(), std::size_t(expectItem ? 1 : 0));
    // Both events fire once for a created item and not at all for a found one.
    QCOMPARE(l_counter.m_typeCount, expectCreated ? 1 : 0);
    QCOMPARE(l_counter.m_dataCount, expectCreated ? 1 : 0);
    QVERIFY(!l_counter.m_outOfOrder);
    QVERIFY(!l_counter.m_misfiled);
}

void TestGraphItems::nullTypes()
{
    // A null type that is not spontaneous; the counter shows that GetGlobalNullItem announces the
    // item it creates like any other.
    Type* lp_flag = d.NewType(UniqueTypeName("flag"), false, true, false);
    AddedCounter l_counter(lp_flag);
    // None yet: the shared item is made, and is the same on the next call.
    Item* lp_shared = lp_flag->GetGlobalNullItem();
    QVERIFY(lp_shared != nullptr);
    QCOMPARE(lp_shared->GetValue(), std::string());
    QCOMPARE(l_counter.m_typeCount, 1);
    QCOMPARE(l_counter.m_dataCount, 1);
    QCOMPARE(lp_flag->GetGlobalNullItem(), lp_shared);

    Type* lp_other = d.NewType(UniqueTypeName("flag"), false, true, false);
    // On a null type NewItem with no value makes a fresh item every call, though both hold the
    // empty value.
    Item* lp_first = lp_other->NewItem();
    Item* lp_second = lp_other->NewItem();
    QVERIFY(lp_first != lp_second);
    QCOMPARE(lp_other->GetItemCount(), std::size_t(2));
    // The lowest address, whichever was made first.
    QCOMPARE(lp_other->GetGlobalNullItem(), std::min(lp_first, lp_second));
    // GetItems exposes the type's items as a set of raw pointers in its set member.
    QCOMPARE(lp_other->GetItems().set, std::set<Item*>({lp_first, lp_second}));
}

// Every form a caller may pass finds the same item; a literal 0 is the number, never
// a null text.
void TestGraphItems::lookUpArgumentForms()
{
    Type* lp_type = d.NewType(UniqueTypeName("forms"), false, false, false);
    // The integer is stored as its decimal text, so the text "0" finds the same item below.
    Item* lp_zero = lp_type->NewItem(0);
    Item* lp_text = lp_type->NewItem("text");
    const std::string l_text("text");
    char l_buffer[] = "text";
    QCOMPARE(static_cast<Item*>(lp_type->HasItem(0)), lp_zero);
    QCOMPARE(static_cast<Item*>(lp_type->HasItem("0")), lp_zero);
    QCOMPARE(static_cast<Item*>(lp_type->HasItem("text")), lp_text);
    QCOMPARE(static_cast<Item*>(lp_type->HasItem(l_text)), lp_text);
    QCOMPARE(static_cast<Item*>(lp_type->HasItem(l_buffer)), lp_text);
    QCOMPARE(static_cast<Item*>(lp_type->HasItem(Value(l_text))), lp_text);
    // Values match as whole byte strings: a prefix is not the value, and neither is the value with
    // a trailing NUL byte, which the length-5 string keeps.
    QVERIFY(lp_type->HasItem(std::string("tex")).IsNull());
    QVERIFY(lp_type->HasItem(std::string("text\0", 5)).IsNull());
}

void TestGraphItems::valuesAreBytes()
{
    Type* lp_type = d.NewType(UniqueTypeName("bytes"), false, false, false);
    // The empty string is an ordinary value with an item of its own.
    Item* lp_empty = lp_type->NewItem("");
    QVERIFY(lp_empty != nullptr);
    QCOMPARE(lp_type->HasItem(""), ItemPtr(lp_empty));
    std::set<Item*> l_items;
    // Case, leading zeros, bytes after an embedded NUL and multi-byte UTF-8 all make distinct
    // values, so seven items come out; std::string with a length carries the NUL that a plain
    // literal would end at.
    for (const std::string& l_value : std::initializer_list<std::string>{"Abc", "abc", "7", "007", std::string("a\0b", 3), std::string("a\0c", 3), std::string("\xc3\xa9")})
        l_items.insert(lp_type->NewItem(l_value));
    QCOMPARE(l_items.size(), std::size_t(7));
    // Eight, counting the empty value made first.
    QCOMPARE(lp_type->GetItemCount(), std::size_t(8));
    QCOMPARE(lp_type->HasItem(std::string("a\0c", 3)).AsString(), std::string("a\0c", 3));
    QVERIFY(lp_type->HasItem("ABC").IsNull());
    // Neither look-up folds case; GetItem does not create here because the type is not
    // spontaneous.
    QVERIFY(lp_type->GetItem("ABC") == nullptr);
}

void TestGraphItems::registry()
{
    std::string l_name = UniqueTypeName("registry");
    Type* lp_type = d.NewType(l_name, true, false, true);
    QCOMPARE(d.GetType(l_name), lp_type);
    QCOMPARE(lp_type->GetName(), l_name);
    QVERIFY(lp_type->IsPrimary());
    QVERIFY(!lp_type->IsNull());
    QVERIFY(lp_type->HasSpontaneousCreation());
    QCOMPARE(lp_type->GetData(), &d);

    // GetTypes fills the map afresh: an entry put in beforehand is gone afterwards.
    TypeMap l_types;
    l_types["stale"] = nullptr;
    d.GetTypes(l_types);
    QVERIFY(l_types.find("stale") == l_types.end());
    QCOMPARE(l_types.at(l_name), lp_type);

    // Relations are written at both ends, mirrored.
    Type* lp_other = d.NewType(UniqueTypeName("registry"), false, false, false);
    // From the calling type's side the relation reads One to the type and Many from it, and the
    // caller owns; the other end records the same relation with the sides swapped and marked
    // owned.
    lp_type->RelateToType(lp_other, One, Many, true);
    RelationInfo l_here = lp_type->GetRelation(lp_other);
    RelationInfo l_there = lp_other->GetRelation(lp_type);
    QVERIFY(l_here.m_toType == One && l_here.m_typeTo == Many && l_here.m_owner && !l_here.m_owned);
    QVERIFY(l_there.m_toType == Many && l_there.m_typeTo == One && !l_there.m_owner && l_there.m_owned);
    QVERIFY(lp_other->IsRelated(lp_type));
    RelationMap l_relations;
    lp_other->GetRelatedTypes(l_relations);
    // The relation shows up once at the other end as well.
    QCOMPARE(l_relations.size(), std::size_t(1));
}

void TestGraphItems::valueText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("toString");

    // Each row holds the text Value stored, the literal expected and what ToString gives for the
    // same argument, so Value and ToString must agree.
    auto l_row = [](const char* ip_name, const Value& i_value, const char* ip_expected, const std::string& i_toString) {
        QTest::newRow(ip_name) << QString::fromStdString(i_value.m_value) << QString(ip_expected) << QString::fromStdString(i_toString);
    };
    l_row("negative int", Value(-42), "-42", ToString(-42));
    l_row("smallest int", Value(INT_MIN), "-2147483648", ToString(INT_MIN));
    l_row("unsigned above INT_MAX", Value(3000000000u), "3000000000", ToString(3000000000u));
    l_row("largest unsigned", Value(UINT_MAX), "4294967295", ToString(UINT_MAX));
    l_row("smallest int64", Value(LLONG_MIN), "-9223372036854775808", ToString(LLONG_MIN));
    l_row("largest int64", Value(LLONG_MAX), "9223372036854775807", ToString(LLONG_MAX));
    l_row("zero", Value(0), "0", ToString(0));
    l_row("size_t", Value(std::size_t(18446744073709551615ull)), "18446744073709551615", ToString(std::size_t(18446744073709551615ull)));
    char l_buffer[] = "buffer";
    // A writable char array is taken as text, not as a pointer whose address would be written.
    l_row("writable char buffer is text", Value(l_buffer), "buffer", "buffer");
    l_row("const char*", Value("text"), "text", "text");
    FakeObject* lp_high = reinterpret_cast<FakeObject*>(quintptr(0x7f1234567890ull));
    // Pointers are written as the decimal address: 0x7f1234567890 is 139716164221072, above 2^32,
    // so no upper bits may be lost; a pointer to const gives the same text.
    l_row("address above 2^32", Value(lp_high), "139716164221072", ToString(quintptr(0x7f1234567890ull)));
    const FakeObject* lp_const = lp_high;
    l_row("const object address", Value(lp_const), "139716164221072", ToString(quintptr(0x7f1234567890ull)));
}

void TestGraphItems::valueText()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QFETCH(QString, toString);
    QCOMPARE(text, expected);
    QCOMPARE(text, toString);
}

void TestGraphItems::numberReaders_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("reader");
    QTest::addColumn<QString>("expected");

    // The rows pin the readers' parsing: leading space and a plus sign are accepted, reading stops
    // at the first non-digit, so "12abc" gives 12 and "0x10" gives 0, and leading zeros do not
    // make the text octal.
    QTest::newRow("trailing text") << "12abc" << "AsInt" << "12";
    QTest::newRow("leading space") << " 7" << "AsInt" << "7";
    QTest::newRow("plus sign") << "+5" << "AsInt" << "5";
    QTest::newRow("hex is not read") << "0x10" << "AsInt" << "0";
    QTest::newRow("smallest int") << "-2147483648" << "AsInt" << "-2147483648";
    QTest::newRow("unsigned above INT_MAX") << "4294967295" << "AsUInt" << "4294967295";
    QTest::newRow("beyond int as int64") << "2147483648" << "AsInt64" << "2147483648";
    QTest::newRow("smallest int64") << "-9223372036854775808" << "AsInt64" << "-9223372036854775808";
    QTest::newRow("full-width unsigned") << "18446744073709551615" << "AsUInt64" << "18446744073709551615";
    QTest::newRow("leading zeros") << "007" << "AsInt64" << "7";
}

void TestGraphItems::numberReaders()
{
    QFETCH(QString, text);
    QFETCH(QString, reader);
    QFETCH(QString, expected);

    // Static, so all rows share one type; a row repeating a text would get the existing item back.
    static Type* sp_type = d.NewType(UniqueTypeName("numbers"), false, false, false);
    ItemPtr l_item = sp_type->NewItem(text.toStdString());
    QString l_actual;
    if (reader == "AsInt")
        l_actual = QString::number(l_item.AsInt());
    else if (reader == "AsUInt")
        l_actual = QString::number(l_item.AsUInt());
    else if (reader == "AsInt64")
        l_actual = QString::number(l_item.AsInt64());
    else
        l_actual = QString::number(l_item.AsUInt64());
    QCOMPARE(l_actual, expected);
}

// Live objects are tied in by address; the address must come back whole.
void TestGraphItems::addressRoundTrip()
{
    Type* lp_type = d.NewType(UniqueTypeName("socket"), false, false, false);
    FakeObject* lp_high = reinterpret_cast<FakeObject*>(quintptr(0x7f1234567890ull));
    // An address beyond 32 bits must come back whole, both as a typed pointer and as the raw
    // number.
    ItemPtr l_high = lp_type->NewItem(lp_high);
    QCOMPARE(l_high.AsPointer<FakeObject>(), lp_high);
    QCOMPARE(l_high.AsUInt64(), 0x7f1234567890ull);

    auto lp_object = std::make_unique<FakeObject>();
    ItemPtr l_real = lp_type->NewItem(lp_object.get());
    QCOMPARE(l_real.AsPointer<FakeObject>(), lp_object.get());
    // Looking up by the same pointer finds the item, since its text is the same.
    QCOMPARE(lp_type->HasItem(lp_object.get()), l_real);
}

void TestGraphItems::nullHandle()
{
    std::string l_name = UniqueTypeName("nullhandle");
    Type* lp_type = d.NewType(l_name, false, false, false);
    // The look-ups below name a type that has a relation, here to itself; on the null handle they
    // still give null or nothing.
    lp_type->RelateToType(lp_type, Many, One, false);
    ItemPtr l_null;
    QVERIFY(l_null.IsNull());
    QCOMPARE(l_null.AsInt(), 0);
    QCOMPARE(l_null.AsUInt(), 0u);
    QCOMPARE(l_null.AsInt64(), 0ll);
    QCOMPARE(l_null.AsUInt64(), 0ull);
    QCOMPARE(l_null.AsString(), std::string());
    // The null handle gives a pointer to an empty string rather than a null pointer.
    QVERIFY(l_null.AsCStr() != nullptr);
    QCOMPARE(l_null.AsCStr()[0], '\0');
    QCOMPARE(l_null.AsPointer<FakeObject>(), static_cast<FakeObject*>(nullptr));
    QVERIFY(l_null.HasItem(l_name.c_str()).IsNull());
    QVERIFY(l_null[l_name.c_str()].IsNull());
    QVERIFY(l_null.GetItems(l_name.c_str()).empty());
    // The set is filled beforehand to show that GetItems empties the output even on a null handle.
    ItemSet l_items;
    l_items.set.insert(lp_type->NewItem("x"));
    l_null.GetItems(l_name.c_str(), l_items);
    QVERIFY(l_items.empty());
}

void TestGraphItems::lookUpsLeaveTheItemAlone()
{
    std::string l_user = UniqueTypeName("user");
    std::string l_address = UniqueTypeName("address");
    std::string l_port = UniqueTypeName("port");
    // All three types are spontaneous, so a look-up that created on a miss would show up here;
    // none does.
    Type* lp_user = d.NewType(l_user, true, false, true);
    Type* lp_address = d.NewType(l_address, false, false, true);
    Type* lp_port = d.NewType(l_port, false, false, true);
    lp_user->RelateToType(lp_address, Many, One, false);
    lp_user->RelateToType(lp_port, Many, One, false);
    ItemPtr l_alice = lp_user->NewItem("alice");

    QVERIFY(l_alice.HasItem(l_address.c_str()).IsNull());
    QVERIFY(l_alice[l_address.c_str()].IsNull());
    QVERIFY(l_alice.GetItem(l_address.c_str()).IsNull());
    QVERIFY(!l_alice.IsConnected(l_address.c_str()));
    QVERIFY(l_alice.IsDisconnectedFromAll());
    // No per-type entry appears in the item's map after the look-ups.
    QVERIFY(l_alice->GetTypeItemsMap().empty());

    // += returns its argument, so l_port1 is the port item itself.
    ItemPtr l_port1 = l_alice += lp_port->NewItem("2234");
    QCOMPARE(l_alice[l_port.c_str()], l_port1);
    QCOMPARE(l_alice.GetItem(l_port.c_str()), l_port1);
    // The value "2234" is read back as a number through the handle.
    QCOMPARE(l_alice[l_port.c_str()].AsInt(), 2234);
    QVERIFY(l_alice.HasItem(l_address.c_str()).IsNull());
    QCOMPARE(l_alice->GetTypeItemsMap().size(), std::size_t(1));

    // GetConnectedItems groups the item's partners by their type.
    TypeItemsMap l_connections;
    l_alice->GetConnectedItems(l_connections);
    QCOMPARE(l_connections.size(), std::size_t(1));
    QCOMPARE(l_connections.at(lp_port).set, std::set<Item*>({l_port1}));
}

void TestGraphItems::flags_data()
{
    // The OneOrMany values travel as int columns and are cast back in flags.
    QTest::addColumn<int>("toType");
    QTest::addColumn<int>("typeTo");
    QTest::addColumn<bool>("shared");
    QTest::addColumn<bool>("newEachCall");

    // One flag item held by many items: all share the type's one item.
    QTest::newRow("shared flag") << int(Many) << int(One) << true << false;
    // An item may hold many: every call adds one.
    QTest::newRow("item holds many") << int(One) << int(Many) << false << true;
    // Many both ways behaves like an item holding many: one new flag item per call.
    QTest::newRow("many both ways") << int(Many) << int(Many) << false << true;
    // One both ways: each item gets its own, once.
    QTest::newRow("one both ways") << int(One) << int(One) << false << false;
}

void TestGraphItems::flags()
{
    QFETCH(int, toType);
    QFETCH(int, typeTo);
    QFETCH(bool, shared);
    QFETCH(bool, newEachCall);

    std::string l_flag = UniqueTypeName("flag");
    Type* lp_user = d.NewType(UniqueTypeName("user"), true, false, true);
    // The flag type is null and spontaneous, so its items carry no value.
    Type* lp_flag = d.NewType(l_flag, false, true, true);
    lp_user->RelateToType(lp_flag, static_cast<OneOrMany>(toType), static_cast<OneOrMany>(typeTo), false);
    ItemPtr l_alice = lp_user->NewItem("alice");
    ItemPtr l_bob = lp_user->NewItem("bob");

    // A handle's NewItem with the name of a related null type makes or reuses a flag item and
    // connects it, as the row's relation allows.
    ItemPtr l_first = l_alice.NewItem(l_flag.c_str());
    ItemPtr l_again = l_alice.NewItem(l_flag.c_str());
    ItemPtr l_bobs = l_bob.NewItem(l_flag.c_str());
    QVERIFY(l_alice.IsConnected(l_first));
    QVERIFY(l_alice.IsConnected(l_again));
    QVERIFY(l_bob.IsConnected(l_bobs));
    // Alice's two calls share one item unless every call adds one.
    QCOMPARE(l_first == l_again, !newEachCall);
    QCOMPARE(l_first == l_bobs, shared);
    if (shared)
        QCOMPARE(l_first, ItemPtr(lp_flag->GetGlobalNullItem()));
    // Shared rows keep the type's one item; one new item per call gives three, for alice's two
    // calls and bob's one; otherwise alice and bob hold one each, two in all.
    QCOMPARE(lp_flag->GetItemCount(), std::size_t(shared ? 1 : (newEachCall ? 3 : 2)));
    QVERIFY(l_alice.IsConnected(l_flag.c_str()));

    // Removes only alice's connections to the flag type; bob keeps his.
    l_alice.Disconnect(l_flag.c_str());
    QVERIFY(!l_alice.IsConnected(l_flag.c_str()));
    QVERIFY(l_bob.IsConnected(l_flag.c_str()));

    if (typeTo == One && toType == Many)
    {
        // Setting a flag directly with another item of the flag type is kept.
        ItemPtr l_own = lp_flag->NewItem();
        l_alice += l_own;
        // With a flag item already connected, NewItem returns it instead of the type's shared
        // item.
        QCOMPARE(l_alice.NewItem(l_flag.c_str()), l_own);
    }
}

void TestGraphItems::disconnectAndTestByType()
{
    std::string l_room = UniqueTypeName("room");
    std::string l_unrelated = UniqueTypeName("unrelated");
    Type* lp_user = d.NewType(UniqueTypeName("user"), true, false, true);
    Type* lp_room = d.NewType(l_room, false, false, true);
    d.NewType(l_unrelated, false, false, true);
    lp_user->RelateToType(lp_room, Many, Many, false);
    ItemPtr l_alice = lp_user->NewItem("alice");
    ItemPtr l_bob = lp_user->NewItem("bob");
    ItemSet l_rooms;
    for (const char* lp_name : {"r1", "r2", "r3"})
    {
        ItemPtr l_r = lp_room->NewItem(lp_name);
        l_alice += l_r;
        l_rooms.set.insert(l_r);
    }
    // Bob shares r1, so removing alice's rooms must leave his link to it.
    l_bob += lp_room->HasItem("r1");

    // Unrelated types simply are not connected.
    QVERIFY(!l_alice.IsConnected(l_unrelated.c_str()));

    // Counts ItemsDisconnectedEvent on the user type, one call per broken connection.
    struct DisconnectCounter : DataHandler
    {
        void On(ConnectionInfo) { ++m_count; }
        int m_count = 0;
    } l_counter;
    lp_user->ItemsDisconnectedEvent.AddHandler(
        l_counter.AddDataHandler(new EventHandler<DisconnectCounter, ConnectionInfo>(&l_counter, &DisconnectCounter::On)));
    l_alice.Disconnect(l_room.c_str());
    // One event for each of alice's three rooms.
    QCOMPARE(l_counter.m_count, 3);
    QVERIFY(!l_alice.IsConnected(l_room.c_str()));
    QVERIFY(l_alice.IsDisconnectedFromAll());
    QVERIFY(l_bob.IsConnected(lp_room->HasItem("r1")));
    // r2 was held by alice alone, so it has no connection left.
    QVERIFY(lp_room->HasItem("r2").IsDisconnectedFromAll());
    // Nothing left to disconnect: nothing fires.
    l_alice.Disconnect(l_room.c_str());
    QCOMPARE(l_counter.m_count, 3);
}

void TestGraphItems::handleOperatorsReturnTheArgument()
{
    Type* lp_a = d.NewType(UniqueTypeName("a"), false, false, true);
    Type* lp_b = d.NewType(UniqueTypeName("b"), false, false, true);
    lp_a->RelateToType(lp_b, Many, Many, false);
    ItemPtr l_a = lp_a->NewItem("a");
    ItemPtr l_b1 = lp_b->NewItem("b1");
    ItemPtr l_b2 = lp_b->NewItem("b2");
    // Connect, += and -= on a handle all return their argument, not the handle they act on.
    QCOMPARE(l_a.Connect(l_b1), l_b1);
    QCOMPARE(l_a += l_b2, l_b2);
    // Connecting an already connected pair again still returns the argument.
    QCOMPARE(l_a += l_b2, l_b2);
    QVERIFY(l_a.IsConnected(l_b1) && l_b2.IsConnected(l_a));
    QCOMPARE(l_a -= l_b1, l_b1);
    QVERIFY(!l_a.IsConnected(l_b1));
    l_a.Disconnect(l_b2);
    QVERIFY(l_a.IsDisconnectedFromAll());
    // Item::Connect likewise returns the argument item.
    QCOMPARE(l_a->Connect(l_b1), static_cast<Item*>(l_b1));
}

// Thousands of values made, removed in a scattered order and made again: every item
// still there is found by its value, none that went is, and the type's count and
// item set agree.
void TestGraphItems::valuesStayFoundThroughRemovals()
{
    // A Data of its own, so thousands of items are not added to the process-wide graph.
    Data l_data;
    Type* lp_type = l_data.NewType("word", false, false, true);
    std::map<std::string, Item*> l_expected;
    // 5003 is prime and 7919 is not a multiple of it, so numbers 0 to 5002 map to distinct words
    // in a scattered order: 1 gives w2916, 2 gives w829. The largest product, 5002 times 7919,
    // fits in an int.
    auto l_value = [](int i_number) { return "w" + std::to_string(i_number * 7919 % 5003); };
    for (int l_number = 0; l_number < 5003; ++l_number)
        l_expected[l_value(l_number)] = lp_type->NewItem(l_value(l_number));
    for (int l_round = 0; l_round < 3; ++l_round)
    {
        // Round r removes every (2 + r)-th number from r on: round 0 takes the even numbers, round
        // 1 takes 1, 4, 7 and so on; those already gone are skipped.
        for (int l_number = l_round; l_number < 5003; l_number += 2 + l_round)
        {
            auto l_entry = l_expected.find(l_value(l_number));
            if (l_entry == l_expected.end())
                continue;
            l_entry->second->Remove();
            l_expected.erase(l_entry);
        }
        // Every fifth number is made again if it is missing, so values come back after removals.
        for (int l_number = 0; l_number < 5003; l_number += 5)
            if (l_expected.count(l_value(l_number)) == 0)
                l_expected[l_value(l_number)] = lp_type->NewItem(l_value(l_number));
        QCOMPARE(lp_type->GetItemCount(), l_expected.size());
        std::set<Item*> l_all;
        for (int l_number = 0; l_number < 5003; ++l_number)
        {
            auto l_entry = l_expected.find(l_value(l_number));
            Item* lp_found = lp_type->HasItem(l_value(l_number));
            // Every number is checked both ways: a surviving value finds its item, a removed one
            // finds nothing.
            QCOMPARE(lp_found, l_entry == l_expected.end() ? nullptr : l_entry->second);
            if (lp_found != nullptr)
                l_all.insert(lp_found);
        }
        // The item set holds exactly the items found by value.
        QCOMPARE(lp_type->GetItems().set, l_all);
    }
}

// Runs the tests with a core application and no GUI.
QTEST_GUILESS_MAIN(TestGraphItems)
#include "tst_graph_items.moc"
