#include "social/QRoomListItemWidget.h"

namespace
{
    // A sort asks for every row's name many times: compare the names where the rows
    // keep them instead of copying each out.
    int CompareWithoutCase(const QVariant& i_mine, const QVariant& i_theirs)
    {
        if (i_mine.metaType().id() == QMetaType::QString && i_theirs.metaType().id() == QMetaType::QString)
            return static_cast<const QString*>(i_mine.constData())
                ->compare(*static_cast<const QString*>(i_theirs.constData()), Qt::CaseInsensitive);
        return i_mine.toString().compare(i_theirs.toString(), Qt::CaseInsensitive);
    }
}

QRoomListItemWidget::QRoomListItemWidget(QTreeWidget* ip_tree) : QTreeWidgetItem(ip_tree) {}

QRoomListItemWidget::~QRoomListItemWidget() = default;

bool QRoomListItemWidget::operator<(const QTreeWidgetItem& i_other) const
{
    const int l_column = treeWidget() != nullptr ? treeWidget()->sortColumn() : 0;
    if (l_column == 0)
        return CompareWithoutCase(data(0, Qt::DisplayRole), i_other.data(0, Qt::DisplayRole)) < 0;
    return text(1).toInt() < i_other.text(1).toInt();
}
