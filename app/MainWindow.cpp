// The main window's construction: the start-up of the whole client. The order of
// the steps is binding: each part declares its types and subscribes to the parts it
// follows when it is made, and every type that the data file keeps must be declared
// before the file is loaded (loading drops what it does not know).

#include "app/MainWindow.h"
#include "app/ActionSetToolBar.h"
#include "app/ChangeUsernamePasswordDialog.h"
#include "app/EventToolBar.h"
#include "app/MainWindowSizeProxy.h"
#include "app/SizeManager.h"

#include "ui_MainWindow.h"

#include "data/DataSaver.h"
#include "data/DelayedInvoker.h"
#include "data/TimerManager.h"
#include "peer/PeerMessenger.h"
#include "platform/Paths.h"
#include "resources/Resources.h"
#include "server/DNetManager.h"
#include "server/PortForwarder.h"
#include "server/Server.h"
#include "server/Settings.h"
#include "server/WishListSearcher.h"
#include "shares/SharedFoldersManager.h"
#include "social/QRoomListItemWidget.h"
#include "transfers/TransferQueueManager.h"

#include <QApplication>
#include <QFile>
#include <QHeaderView>
#include <QMetaType>

MainWindow* mainWindow = nullptr;

std::function<bool()> MainWindow::s_isSystemTrayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };

namespace
{
    // The room list gives the room tabs all the width a resized window gains.
    constexpr int ROOM_LIST_WIDTH = 220;
}

MainWindow::MainWindow(QWidget* ip_parent)
    : QMainWindow(ip_parent),
      ui(nullptr),
      mp_server(nullptr)
{
    // The icons live in a static library: register them before anything shows one.
    InitResources();

    ui = new Ui_MainWindow;
    mp_sizeProxy = std::make_unique<SizeProxy>();
    mainWindow = this;

    // The form builds the views, the diagnostics page and the action toolbar.
    ui->setupUi(this);
    SetApplicationIcon(":/icons/offline_icon");
    SetUpLists();
    FitLoginPage();

    // The timers and the data saver first: the server connection joins both.
    new TimerManager;
    new DataSaver;
    mp_server = new Server;
    mp_server->CreateData();

    qRegisterMetaType<ItemPtr>("ItemPtr");

    connect(mp_server, &Server::Connected, this, &MainWindow::OnConnected);
    connect(mp_server, &Server::Connecting, this, &MainWindow::OnConnecting);
    connect(mp_server, &Server::Disconnected, this, &MainWindow::OnDisconnected);
    connect(ui->action_Connect, &QAction::triggered, this, &MainWindow::OnConnectMenuOptionClicked);
    connect(ui->action_Disconnect, &QAction::triggered, this, &MainWindow::OnDisconnectMenuOptionClicked);
    connect(ui->action_Data, &QAction::triggered, this, &MainWindow::OnShowData);
    connect(ui->roomList, &QTreeWidget::itemDoubleClicked, this, &MainWindow::OnRoomListItemDoubleClicked);

    d.AddConnectionEventHandler(d.GetType("room"), d.GetType("user_count"),
                                AddDataHandler(new EventHandler<MainWindow, ConnectionInfo&>(this, &MainWindow::OnRoomUserCountAdded)));
    ui->roomList->sortByColumn(0, Qt::AscendingOrder);
    d.AddConnectionEventHandler(d.GetType("room"), d.GetType("in_room"),
                                AddDataHandler(new EventHandler<MainWindow, ConnectionInfo&>(this, &MainWindow::OnEnteredRoom)));

    DeclareActionSets();
    ConnectApplicationSignals();

    new PeerMessenger;

    DeclareSettingsTypes();

    new DelayedInvoker;
    // The node finds peer messaging by itself.
    new DNetManager;
    new SharedFoldersManager(this);

    if (s_isSystemTrayAvailable())
        m_trayIcon.setIcon(QIcon(":/icons/offline_icon"));

    DeclareWindowTypes();

    connect(mp_server, &Server::PrivateChat, this, &MainWindow::OnPrivateChat);
    m_refusedChatNoticeTimer.setSingleShot(true);
    m_refusedChatNoticeTimer.setInterval(NOTICE_UPDATE_MS);
    connect(&m_refusedChatNoticeTimer, &QTimer::timeout, this, [this] {
        if (m_refusedChatNoticeStale)
            ShowRefusedChatCount();
    });
    SubscribeToSharedFolders();

    new SizeManager(nullptr);
    diagnosticsForm->Init();
    new TransferQueueManager;
    ui->transfersForm->Init();
    ui->sharesForm->Init();
    ui->searchForm->Init();

    new WishListSearcher(this);
    // A tool-bar row of its own, below the action toolbar; the window becomes its
    // parent.
    new EventToolBar(nullptr);
    addToolBarBreak(Qt::TopToolBarArea);
    addToolBar(Qt::TopToolBarArea, eventToolBar);

    SubscribeToSetting("username", &MainWindow::OnUsernameChanged);
    connect(mp_server, &Server::ConnectionFailed, this, &MainWindow::OnConnectionFailed);

    SetDefaults();
    LoadDataFile();

    // Nobody hears of this rescan: its report is connected only below.
    sharedFoldersManager->Init();

    AskForUsernameOnFirstRun();
    if (!GetSettingValue("username").IsNull())
        mp_server->Connect();

    connect(sharedFoldersManager, &SharedFoldersManager::SharedFilesRescanned, this, &MainWindow::OnSharedFilesRescanned);

    ShowStoredSettings();
    SubscribeToSetting("new_listening_port", &MainWindow::OnNewListeningPortChanged);
    RegisterGeometry();
    ui->userListForm->Init();

    connect(&timerManager->m_everyFiveMinutes, &QTimer::timeout, this, &MainWindow::EveryFiveMinutes);
    connect(&m_trayIcon, &QSystemTrayIcon::activated, this, &MainWindow::OnTrayIconActivated);

    activateWindow();
}

void MainWindow::SetUpLists()
{
    ui->roomList->setColumnWidth(0, 150);
    ui->roomList->setColumnWidth(1, 30);
    ui->roomList->setHeaderLabels({"Room Name", "Users"});
    ui->roomSplitter->setStretchFactor(0, 1);
    ui->roomSplitter->setStretchFactor(1, 0);
    ui->sharedFoldersList->setColumnWidth(0, 400);
    ui->sharedFoldersList->setHeaderLabels({"Shared folder", "Accessible to"});
}

// The Login page places its widgets at fixed positions, measured for narrower
// fonts than most desktops use here: each label and the check box get the width
// their text needs, and the fields move right when a label would reach them.
void MainWindow::FitLoginPage()
{
    QWidget* const lp_labels[] = {ui->label_2, ui->label_4, ui->uPnPCheckBox};
    int l_fieldX = ui->usernameEdit->x();
    for (QWidget* lp_label : lp_labels)
    {
        lp_label->resize(qMax(lp_label->width(), lp_label->sizeHint().width()), lp_label->height());
        if (lp_label != ui->uPnPCheckBox)
            l_fieldX = qMax(l_fieldX, lp_label->geometry().right() + 10);
    }
    ui->usernameEdit->move(l_fieldX, ui->usernameEdit->y());
    ui->listeningPortEdit->move(l_fieldX, ui->listeningPortEdit->y());
}

void MainWindow::DeclareActionSets()
{
    // The order of declaration is the order of the buttons.
    actionBar->AddSetAction("room_list", "enter_room", "Enter Room", ":/icons/room_icon", false);
    actionBar->AddSetAction("room_list", "create_room", "Create Room", ":/icons/room_icon", false);
    actionBar->AddSetAction("room_list", "refresh_room_list", "Refresh Room List", ":/icons/room_icon", false);
    actionBar->RegisterWidget(ui->roomList, "room_list");
    actionBar->AddWidgetColumnKey(ui->roomList, "room", 0);

    actionBar->AddSetAction("room", "leave_room", "Leave Room", ":/icons/room_icon", false);
    actionBar->AddSetAction("room", "toggle_room_autojoin", "Toggle Room Autojoin", ":/icons/room_icon", false);

    actionBar->AddSetAction("shared_folders", "set_download_folder", "Set Download Folder", ":/icons/browse_icon", false);
    actionBar->AddSetAction("shared_folders", "share_folder", "Share Folder", ":/icons/browse_icon", false);
    actionBar->AddSetAction("shared_folders", "unshare_folder", "Unshare Folder", ":/icons/browse_icon", false);
    actionBar->AddSetAction("shared_folders", "rescan_shares", "Rescan Shares", ":/icons/browse_icon", false);
    actionBar->RegisterWidget(ui->fileSharingOptionsTab, "shared_folders");

    actionBar->AddSetAction("login_options", "set_user_pass", "Change Username/Password", ":icons/online_icon", false);
    actionBar->AddSetAction("login_options", "set_listening_port", "Change Listening Port", ":icons/online_icon", false);
    actionBar->RegisterWidget(ui->loginOptionsTab, "login_options");

    // Declared for the views that offer actions on a user; no widget of the window
    // carries it.
    actionBar->AddSetAction("user", "message_user", "Message User", ":/icons/chat_icon", true);
    actionBar->AddSetAction("user", "browse_user", "Browse User's Files", ":/icons/browse_icon", true);
    actionBar->AddSetAction("user", "add_user", "Add User", ":/icons/add_user_icon", true);
}

void MainWindow::ConnectApplicationSignals()
{
    connect(ui->mainToolBar, &ActionSetToolBar::ActionTriggered, this, &MainWindow::OnToolBarActionTriggered);
    connect(qApp, &QApplication::focusChanged, this, &MainWindow::OnFocusChanged);
    connect(ui->roomsTabControl, &QTabWidget::currentChanged, this, &MainWindow::OnRoomTabChanged);
    connect(ui->optionsTabControl, &QTabWidget::currentChanged, this, &MainWindow::OnOptionsTabChanged);
}

void MainWindow::DeclareWindowTypes()
{
    Type* lp_chatWidget = d.NewType("user_chat_widget", true, false, true);
    Type* lp_roomForm = d.NewType("room_form", true, false, true);
    d.GetType("user")->RelateToType(lp_chatWidget, One, One, false);
    d.GetType("room")->RelateToType(lp_roomForm, One, One, false);
}

void MainWindow::SubscribeToSharedFolders()
{
    // The shared-folder list fills while the data file loads, so this comes first.
    Type* lp_folder = d.GetType("shared_folder");
    lp_folder->ItemAddedEvent.AddHandler(AddDataHandler(new EventHandler<MainWindow, Item*>(this, &MainWindow::OnSharedFolderAdded)));
    lp_folder->ItemRemovedEvent.AddHandler(AddDataHandler(new EventHandler<MainWindow, Item*>(this, &MainWindow::OnSharedFolderRemoved)));
    lp_folder->ItemsConnectedEvent.AddHandler(
        AddDataHandler(new EventHandler<MainWindow, ConnectionInfo>(this, &MainWindow::OnSharedFolderChange)));
    lp_folder->ItemsDisconnectedEvent.AddHandler(
        AddDataHandler(new EventHandler<MainWindow, ConnectionInfo>(this, &MainWindow::OnSharedFolderChange)));
}

void MainWindow::SubscribeToSetting(const char* ip_key, void (MainWindow::*ip_handler)(Item*))
{
    PathNode* lp_root = new PathNode(d.GetType("global")->GetItem(ip_key));
    new PathNode(lp_root, "global_value", Connected);
    d.AddPathEventHandler(lp_root, AddDataHandler(new EventHandler<MainWindow, Item*>(this, ip_handler)));
}

void MainWindow::SetDefaults()
{
    SetSetting("minimize_to_tray", "yes");
    SetSetting("expand_new_shares", "yes");
}

QByteArray MainWindow::DataFileName() const
{
    return QFile::encodeName(platform::DataFilePath());
}

void MainWindow::LoadDataFile()
{
    dataSaver->Load(&d, DataFileName().constData());
}

void MainWindow::AskForUsernameOnFirstRun()
{
    if (!GetSettingValue("username").IsNull())
        return;
    // Before the window is shown; whichever way it is closed, start-up goes on.
    ChangeUsernamePasswordDialog l_dialog(true, nullptr);
    l_dialog.exec();
}

void MainWindow::ShowStoredSettings()
{
    const std::string l_folder = GetSetting("download_folder");
    ui->downloadFolderEdit->setText(QString::fromUtf8(l_folder.data(), qsizetype(l_folder.size())));
    // Ticking runs the toggle slots, which are connected already: that stores the
    // value again and starts what the setting asks for.
    if (IsSettingOn("use_upnp"))
        ui->uPnPCheckBox->setChecked(true);
    if (IsSettingOn("expand_new_shares"))
        ui->autoExpandSharesCheckBox->setChecked(true);
    if (IsSettingOn("minimize_to_tray"))
    {
        ui->minimizeToTrayCheckBox->setChecked(true);
        m_trayIcon.setVisible(true);
    }
    ui->listeningPortEdit->setText(QString::fromLatin1(GetSetting("listening_port")));
}

void MainWindow::RegisterGeometry()
{
    // A stored geometry is applied at once.
    sizeManager->RegisterResizableWindow("main_window", mp_sizeProxy.get());
    // These sizes hold unless a stored list replaces them; with none stored they
    // become the stored ones.
    QList<int> l_sizes = ui->roomSplitter->sizes();
    if (l_sizes.size() == 2)
    {
        l_sizes[0] = width() - ROOM_LIST_WIDTH;
        l_sizes[1] = ROOM_LIST_WIDTH;
        ui->roomSplitter->setSizes(l_sizes);
    }
    sizeManager->RegisterSplitter("room_list_splitter", ui->roomSplitter, QList<int>());
    sizeManager->RegisterTreeWidget("room_list", ui->roomList);
}

QString MainWindow::SettingText(Item* ip_item)
{
    ItemPtr l_value = ItemPtr(ip_item).HasItem("global_value");
    const std::string l_text = l_value.AsString();
    return QString::fromLatin1(l_text.data(), qsizetype(l_text.size()));
}
