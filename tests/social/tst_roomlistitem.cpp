// The rows of the room list and of a room's user list. Room rows: by name without
// case, by count as numbers. User rows: by name without case, by file count and
// speed as the numbers their texts show ("," dropped, empty as 0), by name under
// the two unlabelled columns.

#include "social/QRoomListItemWidget.h"
#include "social/QRoomUserListItemWidget.h"

#include <QTreeWidget>
#include <QtTest>

namespace
{
    // Fills a tree with the rows, sorts it, and gives the texts of one column in the
    // order shown.
    template <typename Row>
    QStringList Sorted(const QList<QStringList>& i_rows, int i_column, Qt::SortOrder i_order, int i_shown)
    {
        QTreeWidget l_tree;
        l_tree.setColumnCount(int(i_rows.first().size()));
        for (const QStringList& l_cells : i_rows)
        {
            Row* lp_row = new Row(&l_tree);
            for (int l_column = 0; l_column < l_cells.size(); ++l_column)
                lp_row->setText(l_column, l_cells[l_column]);
        }
        l_tree.setSortingEnabled(true);
        l_tree.sortByColumn(i_column, i_order);
        QStringList l_shown;
        for (int l_row = 0; l_row < l_tree.topLevelItemCount(); ++l_row)
            l_shown << l_tree.topLevelItem(l_row)->text(i_shown);
        return l_shown;
    }
}

class TestRoomListItem : public QObject
{
    Q_OBJECT

private slots:
    void order_data()
    {
        QTest::addColumn<int>("column");
        QTest::addColumn<Qt::SortOrder>("order");
        QTest::addColumn<QStringList>("names");
        QTest::newRow("by name") << 0 << Qt::AscendingOrder << QStringList{"alpha", "Beta", "gamma", "Zeta"};
        QTest::newRow("by name, descending") << 0 << Qt::DescendingOrder << QStringList{"Zeta", "gamma", "Beta", "alpha"};
        // 9 < 10 < 120 as numbers, not as texts.
        QTest::newRow("by count") << 1 << Qt::AscendingOrder << QStringList{"Beta", "gamma", "alpha", "Zeta"};
        QTest::newRow("by count, descending") << 1 << Qt::DescendingOrder << QStringList{"Zeta", "alpha", "gamma", "Beta"};
    }

    void order()
    {
        QFETCH(int, column);
        QFETCH(Qt::SortOrder, order);
        QFETCH(QStringList, names);
        const QList<QStringList> l_rooms = {{"gamma", "10"}, {"Zeta", "120"}, {"alpha", "11"}, {"Beta", "9"}};
        QCOMPARE(Sorted<QRoomListItemWidget>(l_rooms, column, order, 0), names);
    }

    // Names that differ in case only compare equal, either way round.
    void caseOnlyIsEqual()
    {
        QTreeWidget l_tree;
        l_tree.setColumnCount(3);
        l_tree.sortByColumn(0, Qt::AscendingOrder);
        QRoomListItemWidget* lp_upper = new QRoomListItemWidget(&l_tree);
        QRoomListItemWidget* lp_lower = new QRoomListItemWidget(&l_tree);
        lp_upper->setText(0, "ABC");
        lp_lower->setText(0, "abc");
        QVERIFY(!(*lp_upper < *lp_lower) && !(*lp_lower < *lp_upper));
        l_tree.sortByColumn(2, Qt::AscendingOrder);
        QRoomUserListItemWidget* lp_bob = new QRoomUserListItemWidget(&l_tree);
        QRoomUserListItemWidget* lp_Bob = new QRoomUserListItemWidget(&l_tree);
        lp_bob->setText(2, "bob");
        lp_Bob->setText(2, "BOB");
        QVERIFY(!(*lp_bob < *lp_Bob) && !(*lp_Bob < *lp_bob));
    }

    void userOrder_data()
    {
        QTest::addColumn<int>("column");
        QTest::addColumn<Qt::SortOrder>("order");
        QTest::addColumn<QStringList>("names");
        QTest::newRow("by user") << 2 << Qt::AscendingOrder << QStringList{"al", "bob", "Carol", "dan"};
        QTest::newRow("by user, descending") << 2 << Qt::DescendingOrder << QStringList{"dan", "Carol", "bob", "al"};
        // 90 < 1,200 < 12,000; an empty cell is 0.
        QTest::newRow("by files") << 3 << Qt::AscendingOrder << QStringList{"dan", "Carol", "al", "bob"};
        QTest::newRow("by files, descending") << 3 << Qt::DescendingOrder << QStringList{"bob", "al", "Carol", "dan"};
        // 0.5 < 9.5 < 10.0.
        QTest::newRow("by speed") << 4 << Qt::AscendingOrder << QStringList{"al", "bob", "dan", "Carol"};
        QTest::newRow("by speed, descending") << 4 << Qt::DescendingOrder << QStringList{"Carol", "dan", "bob", "al"};
        QTest::newRow("by flag") << 1 << Qt::AscendingOrder << QStringList{"al", "bob", "Carol", "dan"};
        QTest::newRow("by blank, descending") << 0 << Qt::DescendingOrder << QStringList{"dan", "Carol", "bob", "al"};
    }

    void userOrder()
    {
        QFETCH(int, column);
        QFETCH(Qt::SortOrder, order);
        QFETCH(QStringList, names);
        const QList<QStringList> l_users = {
            {"", "", "Carol", "90", "10.0"}, {"", "", "al", "1,200", ""}, {"", "", "dan", "", "9.5"}, {"", "", "bob", "12,000", "0.5"}};
        QCOMPARE(Sorted<QRoomUserListItemWidget>(l_users, column, order, 2), names);
    }
};

QTEST_MAIN(TestRoomListItem)
#include "tst_roomlistitem.moc"
