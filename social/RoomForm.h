#pragma once

#include "data/Data.h"

#include <QHash>
#include <QPoint>
#include <QString>
#include <QWidget>

#include <string>

class QTreeWidgetItem;
class Ui_RoomForm;

// One joined room's tab: the chat log, the input line and the room's users. It lives
// while the room carries `in_room` and deletes itself, which takes its tab away,
// when the room loses it; a lost connection only writes a line, and the next login
// asks to join again.
class RoomForm : public QWidget, public DataHandler
{
    Q_OBJECT

public:
    RoomForm(std::string i_room, QWidget* ip_parent = nullptr);
    ~RoomForm() override;

    // Called once, right after the tab has been added.
    void Init();

    void AddStatusMessage(std::string i_text);

    const std::string& GetRoom() const { return m_room; }

public slots:
    void OnRoomChat(std::string i_room, std::string i_user, std::string i_chat);
    void OnUserItemClicked(QTreeWidgetItem* ip_item, int i_column);
    void OnEnterPressed();
    void OnConnected();
    void OnDisconnected();
    void OnUserListContextMenuRequested(QPoint i_point);

private:
    void OnUserAdded(Item* ip_user);
    void OnUserRemoved(Item* ip_user);
    void OnLeftRoom(Item* ip_room);
    void OnRoomAutojoinOn(Item* ip_room);
    void OnRoomAutojoinOff(Item* ip_room);

    void Watch(PathNode* ip_root, void (RoomForm::*ip_handler)(Item*));
    void ShowAutojoin(bool i_on);

    Ui_RoomForm* ui;
    std::string m_room;
    // The row of each name shown, by exact name: a join answer of thousands would
    // search the list once per user otherwise.
    QHash<QString, QTreeWidgetItem*> m_rows;
};
