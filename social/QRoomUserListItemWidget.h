#pragma once

#include <QTreeWidgetItem>

// One row of a room tab's user list: column 1 the flag, 2 the name, 3 the file
// count with "," separators, 4 the speed in K/s; empty cells for 0. The rows keep
// only their texts, so the numeric columns compare their texts read back as numbers.
class QRoomUserListItemWidget : public QTreeWidgetItem
{
public:
    explicit QRoomUserListItemWidget(QTreeWidget* ip_tree);
    ~QRoomUserListItemWidget() override;

    bool operator<(const QTreeWidgetItem& i_other) const override;
};
