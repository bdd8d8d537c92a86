#pragma once

#include <QTreeWidgetItem>

// A row of a results tree: a user, one of the user's folders, or a file. The order
// puts free slots and fast users first and files by name; see operator<.
class SearchResultListItem : public QTreeWidgetItem
{
public:
    explicit SearchResultListItem(QTreeWidget* ip_parent);
    explicit SearchResultListItem(QTreeWidgetItem* ip_parent);
    ~SearchResultListItem() override;

    bool operator<(const QTreeWidgetItem& i_other) const override;
};
