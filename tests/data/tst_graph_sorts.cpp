/*
 * Checks the four ItemSet sorts, plain and keyed, ascending and descending, from one data-driven
 * slot. Each row gives a sort, its members and the expected ascending groups. The slot makes two
 * fresh types related Many-One, creates the members and, for keyed sorts, links each one to a key
 * item. It then compares the sorted list with the expected one and with its reverse.
 */
#include <QtTest>

#include <algorithm>
#include <list>
#include <map>

#include "data/Data.h"
#include "support/GraphProbe.h"

// The By sorts find the key item by type name in the global graph; each row declares
// types of its own names there.

class TestGraphSorts : public QObject
{
    Q_OBJECT
private slots:
    void sorts_data();
    void sorts();
};

// "members": name=key (own value when the key is the member's value; "-" for no key
// item). "order": the ascending order by name, groups of equal keys joined by ",".
void TestGraphSorts::sorts_data()
{
    QTest::addColumn<QString>("sort");
    QTest::addColumn<QStringList>("members");
    QTest::addColumn<QStringList>("order");

    // 05 and 5 are equal as numbers, so they form one tied group.
    QTest::newRow("numeric: 9 before 10, negatives first, 05 ties with 5")
        << "numeric" << QStringList {"10", "9", "-5", "3", "05", "5"} << QStringList {"-5", "3", "05,5", "9", "10"};
    // Byte order puts digits before upper case and upper case before lower case, a prefix before
    // its extensions, and the entry starting with byte 0x80 last, so bytes must compare as
    // unsigned.
    QTest::newRow("alphabetic: bytes, prefixes first, high bytes last")
        << "alphabetic" << QStringList {"a", "B", "abc", "ab", "\x80x", "10", "9", "~"}
        << QStringList {"10", "9", "B", "a", "ab", "abc", "~", "\x80x"};
    // i3 has no key item and is left out of the sorted list, though the set still holds all six
    // members.
    QTest::newRow("numeric by key: ties, members without a key left out")
        << "numericBy" << QStringList {"i1=10", "i2=9", "i3=-", "i4=9", "i5=-5", "i6=9"} << QStringList {"i5", "i2,i4,i6", "i1"};
    QTest::newRow("alphabetic by key: ties, members without a key left out")
        << "alphabeticBy" << QStringList {"i1=b", "i2=-", "i3=B", "i4=b", "i5=10", "i6=9"} << QStringList {"i5", "i6", "i3", "i1,i4"};
    QTest::newRow("empty set") << "numeric" << QStringList() << QStringList();
    QTest::newRow("no member has a key") << "alphabeticBy" << QStringList {"i1=-", "i2=-"} << QStringList();
}

void TestGraphSorts::sorts()
{
    QFETCH(QString, sort);
    QFETCH(QStringList, members);
    QFETCH(QStringList, order);
    // Only sorts named with By link key items; a plain sort orders members by their own values.
    const bool l_by = sort.endsWith("By");
    std::string l_memberName = UniqueTypeName("sort_member");
    std::string l_keyName = UniqueTypeName("sort_key");
    Type* lp_member = d.NewType(l_memberName, false, false, true);
    Type* lp_key = d.NewType(l_keyName, false, false, true);
    lp_member->RelateToType(lp_key, Many, One, false);

    std::map<QString, Item*> l_items;
    ItemSet l_set;
    for (const QString& l_entry : members)
    {
        QString l_name = l_entry.section('=', 0, 0);
        Item* lp_item = lp_member->NewItem(l_name.toStdString());
        // A "-" means no key item, so the member stays unlinked.
        if (l_by && l_entry.section('=', 1) != "-")
            lp_item->Connect(lp_key->NewItem(l_entry.section('=', 1).toStdString()));
        l_items[l_name] = lp_item;
        l_set.set.insert(lp_item);
    }

    std::list<Item*> l_expected;
    for (const QString& l_group : order)
    {
        std::vector<Item*> l_tied;
        for (const QString& l_name : l_group.split(','))
            l_tied.push_back(l_items.at(l_name));
        // Within a tied group the expected order is ascending pointer order, so the sort must
        // break ties the same way for the comparison to pass.
        std::sort(l_tied.begin(), l_tied.end(), std::less<Item*>());
        l_expected.insert(l_expected.end(), l_tied.begin(), l_tied.end());
    }

    auto l_sort = [&](bool i_ascending) {
        if (sort == "numeric")
            return l_set.SortNumeric(i_ascending);
        if (sort == "alphabetic")
            return l_set.SortAlphabetic(i_ascending);
        if (sort == "numericBy")
            return l_set.SortNumericBy(l_keyName.c_str(), i_ascending);
        // Any sort string not matched above falls through to SortAlphabeticBy.
        return l_set.SortAlphabeticBy(l_keyName.c_str(), i_ascending);
    };
    QCOMPARE(l_sort(true), l_expected);
    // Descending is the exact reverse, ties included.
    l_expected.reverse();
    QCOMPARE(l_sort(false), l_expected);
    // Sorting leaves the set's membership unchanged, members without a key included.
    QCOMPARE(l_set.size(), std::size_t(members.size()));
}

QTEST_GUILESS_MAIN(TestGraphSorts)
#include "tst_graph_sorts.moc"
