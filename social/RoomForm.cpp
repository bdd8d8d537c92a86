#include "social/RoomForm.h"

#include "social/ChatLog.h"
#include "social/Latin1.h"
#include "social/QRoomUserListItemWidget.h"
#include "social/UserMenuOptions.h"

#include "app/ActionSetToolBar.h"
#include "app/SizeManager.h"
#include "data/Utils.h"
#include "server/Server.h"

#include "ui_RoomForm.h"

#include <QHeaderView>
#include <QIcon>

namespace
{
    enum Column
    {
        FLAG = 1,
        NAME = 2,
        FILES = 3,
        SPEED = 4
    };
}

RoomForm::RoomForm(std::string i_room, QWidget* ip_parent) : QWidget(ip_parent), ui(new Ui_RoomForm), m_room(std::move(i_room))
{
    ui->setupUi(this);

    QList<int> l_sizes = ui->splitter->sizes();
    l_sizes[0] = 280;
    l_sizes[1] = 250;
    ui->splitter->setSizes(l_sizes);
    // Only the chat grows with the window.
    ui->splitter->setStretchFactor(0, 1);
    ui->splitter->setStretchFactor(1, 0);

    // The flag and blank columns are narrower than a header section may be by default.
    ui->userList->header()->setMinimumSectionSize(16);
    const int l_widths[] = {20, 25, 90, 50, 40};
    for (int l_column = 0; l_column < 5; ++l_column)
        ui->userList->setColumnWidth(l_column, l_widths[l_column]);
    ui->userList->setHeaderLabels({"", "", "User", "Files", "K/s"});
    ui->userList->sortByColumn(NAME, Qt::AscendingOrder);
    ui->userList->header()->setStretchLastSection(true);

    connect(ui->userList, &QTreeWidget::itemClicked, this, &RoomForm::OnUserItemClicked);
    connect(ui->chatEdit, &QLineEdit::returnPressed, this, &RoomForm::OnEnterPressed);
    connect(ui->userList, &QTreeWidget::customContextMenuRequested, this, &RoomForm::OnUserListContextMenuRequested);

    // Every path is bound to this room's own item: rooted at the type "room" they
    // would bring every room's users into every tab.
    Item* lp_room = d.GetType("room")->GetItem(m_room);

    // A row comes when a user in the room holds all three values; it stays as made.
    PathNode* lp_rows = new PathNode(&d, "user");
    new PathNode(lp_rows, lp_room, Connected);
    new PathNode(lp_rows, "average_download_speed", Connected);
    new PathNode(lp_rows, "shared_files_count", Connected);
    new PathNode(lp_rows, "country_code", Connected);
    Watch(lp_rows, &RoomForm::OnUserAdded);

    PathNode* lp_gone = new PathNode(&d, "user");
    new PathNode(lp_gone, lp_room, NewlyDisconnected);
    Watch(lp_gone, &RoomForm::OnUserRemoved);

    if (gp_server != nullptr)
        connect(gp_server, &Server::RoomChat, this, &RoomForm::OnRoomChat);

    PathNode* lp_left = new PathNode(lp_room);
    new PathNode(lp_left, "in_room", NewlyDisconnected);
    Watch(lp_left, &RoomForm::OnLeftRoom);

    if (actionBar != nullptr)
    {
        actionBar->RegisterWidget(this, "room");
        actionBar->AddWidgetKey(this, "room", Latin1Text(m_room));
    }
    ShowAutojoin(ItemPtr(lp_room).IsConnected("room_autojoin"));

    PathNode* lp_autojoinOn = new PathNode(lp_room);
    new PathNode(lp_autojoinOn, "room_autojoin", NewlyConnected);
    Watch(lp_autojoinOn, &RoomForm::OnRoomAutojoinOn);
    PathNode* lp_autojoinOff = new PathNode(lp_room);
    new PathNode(lp_autojoinOff, "room_autojoin", NewlyDisconnected);
    Watch(lp_autojoinOff, &RoomForm::OnRoomAutojoinOff);

    if (gp_server != nullptr)
    {
        connect(gp_server, &Server::Connected, this, &RoomForm::OnConnected);
        connect(gp_server, &Server::Disconnected, this, &RoomForm::OnDisconnected);
    }
}

RoomForm::~RoomForm()
{
    delete ui;
}

void RoomForm::Watch(PathNode* ip_root, void (RoomForm::*ip_handler)(Item*))
{
    d.AddPathEventHandler(ip_root, AddDataHandler(new EventHandler<RoomForm, Item*>(this, ip_handler)));
}

void RoomForm::Init()
{
    if (sizeManager == nullptr)
        return;
    // No sizes here: the ones the constructor set are the defaults.
    sizeManager->RegisterSplitter("room_splitter", ui->splitter, QList<int>());
    sizeManager->RegisterTreeWidget("room_user_list", ui->userList);
}

void RoomForm::OnUserAdded(Item* ip_user)
{
    const QString l_name = Latin1Text(ip_user->GetValue());
    // A row shows the values of its making: later changes leave it as it is.
    if (m_rows.contains(l_name))
        return;
    ItemPtr l_user(ip_user);
    QRoomUserListItemWidget* lp_row = new QRoomUserListItemWidget(ui->userList);
    m_rows.insert(l_name, lp_row);
    lp_row->setText(NAME, l_name);

    const QString l_country = Latin1Text(l_user["country_code"].AsString());
    if (!l_country.isEmpty())
        lp_row->setIcon(FLAG, QIcon(":/resources/flags/" + l_country.toLower() + ".png"));

    const double l_speed = l_user["average_download_speed"].AsInt() / 1024.0;
    lp_row->setText(FILES, CommafyNumber(l_user["shared_files_count"].AsInt64()));
    if (l_speed != 0)
        lp_row->setText(SPEED, QString("%1").arg(l_speed, 0, 'f', 1));
}

void RoomForm::OnUserRemoved(Item* ip_user)
{
    // Names match exactly, case included: "Ann" leaving leaves "ann".
    delete m_rows.take(Latin1Text(ip_user->GetValue()));
}

void RoomForm::OnLeftRoom(Item*)
{
    // The graph retires the form's other handlers; none of them runs after this.
    delete this;
}

void RoomForm::OnRoomAutojoinOn(Item*)
{
    ShowAutojoin(true);
}

void RoomForm::OnRoomAutojoinOff(Item*)
{
    ShowAutojoin(false);
}

void RoomForm::ShowAutojoin(bool i_on)
{
    if (actionBar != nullptr)
        actionBar->SetWidgetActionText(this, "toggle_room_autojoin", i_on ? "Auto-Join Room [on]" : "Auto-Join Room [off]");
}

void RoomForm::OnRoomChat(std::string i_room, std::string i_user, std::string i_chat)
{
    // Every tab hears every room; names are compared as bytes, case included.
    if (i_room != m_room)
        return;
    AppendChatLine(ui->chatView, ReceivedChatLine(i_user, i_chat));
}

void RoomForm::AddStatusMessage(std::string i_text)
{
    // Status lines are few and never cut the log.
    AppendStatusLine(ui->chatView, StatusChatLine(i_text));
}

void RoomForm::OnUserItemClicked(QTreeWidgetItem*, int) {}

void RoomForm::OnEnterPressed()
{
    const QString l_text = LineToSend(ui->chatEdit);
    if (l_text.isEmpty())
        return;
    // The own line shows when the server echoes it, like everyone else's.
    gp_server->SendRoomChat(m_room, l_text.toUtf8().toStdString());
    ui->chatEdit->clear();
}

void RoomForm::OnConnected()
{
    AddStatusMessage("Reconnected.");
    gp_server->EnterRoom(m_room);
}

void RoomForm::OnDisconnected()
{
    AddStatusMessage("Disconnected.");
}

void RoomForm::OnUserListContextMenuRequested(QPoint i_point)
{
    // Nothing of the form after this: the room may be left while the menu is open.
    PopUpUserMenu(ui->userList, i_point, NAME);
}
