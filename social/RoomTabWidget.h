#pragma once

#include <QTabWidget>

// The tab control that holds the private-chat tabs; it adds nothing of its own to
// QTabWidget, but gives the form a class of its own to name.
class RoomTabWidget : public QTabWidget
{
    Q_OBJECT

public:
    explicit RoomTabWidget(QWidget* ip_parent = nullptr);
    ~RoomTabWidget() override;
};
