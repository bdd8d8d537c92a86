#include "social/QRoomListItemWidget.h"

QRoomListItemWidget::QRoomListItemWidget(QTreeWidget* ip_tree) : QTreeWidgetItem(ip_tree) {}

QRoomListItemWidget::~QRoomListItemWidget() = default;

bool QRoomListItemWidget::operator<(const QTreeWidgetItem& i_other) const
{
    const int l_column = treeWidget() != nullptr ? treeWidget()->sortColumn() : 0;
    if (l_column == 0)
        return text(0).compare(i_other.text(0), Qt::CaseInsensitive) < 0;
    return text(1).toInt() < i_other.text(1).toInt();
}
