#pragma once

#include "data/Data.h"

#include <QWidget>

#include <string>

class QListWidget;
class QSplitter;
class QTreeWidget;

// One joined room's tab. It lives while the room carries `in_room` and deletes
// itself, which takes its tab away, when the room loses it.
class RoomForm : public QWidget, public DataHandler
{
    Q_OBJECT

public:
    RoomForm(std::string i_room, QWidget* ip_parent = nullptr);
    ~RoomForm() override;

    // Called once, right after the tab has been added.
    void Init();

    const std::string& GetRoom() const { return m_room; }

private:
    void OnLeftRoom(ConnectionInfo& i_info);
    void OnAutojoinSet(ConnectionInfo& i_info);
    void OnAutojoinCleared(ConnectionInfo& i_info);
    void ShowAutojoin(bool i_on);

    std::string m_room;
    QSplitter* mp_splitter;
    QListWidget* mp_chat;
    QTreeWidget* mp_users;
};
