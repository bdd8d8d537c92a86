#include "social/QRoomUserListItemWidget.h"

namespace
{
    enum Column
    {
        NAME = 2,
        FILES = 3,
        SPEED = 4
    };

    // "1,234" and "0.5" as numbers; an empty cell stands for 0.
    double CellNumber(const QTreeWidgetItem& i_row, int i_column)
    {
        return i_row.text(i_column).remove(',').toDouble();
    }
}

QRoomUserListItemWidget::QRoomUserListItemWidget(QTreeWidget* ip_tree) : QTreeWidgetItem(ip_tree) {}

QRoomUserListItemWidget::~QRoomUserListItemWidget() = default;

bool QRoomUserListItemWidget::operator<(const QTreeWidgetItem& i_other) const
{
    const int l_column = treeWidget() != nullptr ? treeWidget()->sortColumn() : NAME;
    if (l_column == FILES || l_column == SPEED)
        return CellNumber(*this, l_column) < CellNumber(i_other, l_column);
    // The flag column and the blank one have nothing to order by but the name.
    return text(NAME).compare(i_other.text(NAME), Qt::CaseInsensitive) < 0;
}
