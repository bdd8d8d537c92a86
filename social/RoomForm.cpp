#include "social/RoomForm.h"

#include "app/ActionSetToolBar.h"

#include <QHBoxLayout>
#include <QListWidget>
#include <QSplitter>
#include <QTreeWidget>

RoomForm::RoomForm(std::string i_room, QWidget* ip_parent)
    : QWidget(ip_parent),
      m_room(std::move(i_room)),
      mp_splitter(new QSplitter(Qt::Horizontal, this)),
      mp_chat(new QListWidget(mp_splitter)),
      mp_users(new QTreeWidget(mp_splitter))
{
    mp_splitter->setObjectName("roomSplitter");
    mp_chat->setObjectName("roomChat");
    mp_users->setObjectName("roomUserList");
    mp_users->setHeaderLabels({tr("User")});
    QHBoxLayout* lp_layout = new QHBoxLayout(this);
    lp_layout->setContentsMargins(0, 0, 0, 0);
    lp_layout->addWidget(mp_splitter);

    // The room's actions, with the room as their key, while the tab has the focus.
    if (actionBar != nullptr)
    {
        actionBar->RegisterWidget(this, "room");
        actionBar->AddWidgetKey(this, "room", QString::fromLatin1(m_room.data(), qsizetype(m_room.size())));
    }

    Type* lp_room = d.GetType("room");
    Type* lp_inRoom = d.GetType("in_room");
    if (lp_room != nullptr && lp_inRoom != nullptr)
        d.AddDisconnectionEventHandler(lp_room, lp_inRoom,
                                       AddDataHandler(new EventHandler<RoomForm, ConnectionInfo&>(this, &RoomForm::OnLeftRoom)));
}

RoomForm::~RoomForm() = default;

void RoomForm::Init() {}

void RoomForm::OnLeftRoom(ConnectionInfo& i_info)
{
    if (i_info.mp_item1 != nullptr && i_info.mp_item1->GetValue() == m_room)
        deleteLater();
}
