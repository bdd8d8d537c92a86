// The rows of the room list: sorted by name they ignore letter case, sorted by
// count they compare the counts as numbers.

#include "social/QRoomListItemWidget.h"

#include <QTreeWidget>
#include <QtTest>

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
    }

    void order()
    {
        QFETCH(int, column);
        QFETCH(Qt::SortOrder, order);
        QFETCH(QStringList, names);
        QTreeWidget l_tree;
        l_tree.setColumnCount(2);
        const QList<QPair<QString, QString>> l_rooms = {{"gamma", "10"}, {"Zeta", "120"}, {"alpha", "11"}, {"Beta", "9"}};
        for (const auto& l_room : l_rooms)
        {
            auto* lp_row = new QRoomListItemWidget(&l_tree);
            lp_row->setText(0, l_room.first);
            lp_row->setText(1, l_room.second);
        }
        l_tree.setSortingEnabled(true);
        l_tree.sortByColumn(column, order);
        QStringList l_shown;
        for (int l_row = 0; l_row < l_tree.topLevelItemCount(); ++l_row)
            l_shown << l_tree.topLevelItem(l_row)->text(0);
        QCOMPARE(l_shown, names);
    }
};

QTEST_MAIN(TestRoomListItem)
#include "tst_roomlistitem.moc"
