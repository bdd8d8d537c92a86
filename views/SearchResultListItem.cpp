#include "views/SearchResultListItem.h"

#include <QTreeWidget>

SearchResultListItem::SearchResultListItem(QTreeWidget* ip_parent) : QTreeWidgetItem(ip_parent, QTreeWidgetItem::Type) {}

SearchResultListItem::SearchResultListItem(QTreeWidgetItem* ip_parent) : QTreeWidgetItem(ip_parent, QTreeWidgetItem::Type) {}

SearchResultListItem::~SearchResultListItem() = default;

// The tabs sort in descending order, so "less" here means "shown later": a free
// slot beats any queue, a short queue a long one, a fast user a slow one; files
// under one folder end up in increasing name order.
bool SearchResultListItem::operator<(const QTreeWidgetItem& i_other) const
{
    const int l_column = treeWidget() != nullptr ? treeWidget()->sortColumn() : 0;
    if (l_column == 1 || l_column == 2)
    {
        if (l_column == 1)
        {
            const QString l_mine = text(1);
            const QString l_theirs = i_other.text(1);
            if (l_mine != l_theirs)
            {
                if (l_mine == "Y")
                    return false;
                if (l_theirs == "Y")
                    return true;
                return l_mine.toLongLong() > l_theirs.toLongLong();
            }
        }
        // An empty speed cell reads as 0.
        const double l_mySpeed = text(2).toDouble();
        const double l_theirSpeed = i_other.text(2).toDouble();
        if (l_mySpeed != l_theirSpeed)
            return l_theirSpeed > l_mySpeed;
    }
    return i_other.text(4) < text(4);
}
