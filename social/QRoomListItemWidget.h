#pragma once

#include <QTreeWidgetItem>

// One row of the main window's room list: column 0 the room's name, column 1 its
// user count. Sorted by name the rows ignore case; sorted by count they compare the
// counts as numbers, so "10" comes after "9".
class QRoomListItemWidget : public QTreeWidgetItem
{
public:
    explicit QRoomListItemWidget(QTreeWidget* ip_tree);
    ~QRoomListItemWidget() override;

    bool operator<(const QTreeWidgetItem& i_other) const override;
};
