#pragma once

// The one main window. Its constructor is the start-up of the whole client: it
// builds the form, creates every manager in a fixed order, loads the data file and
// starts the connection; its destructor is the orderly shutdown. The window's work
// is split by concern over MainWindow*.cpp.

#include "data/Data.h"

#include <QMainWindow>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QSystemTrayIcon>
#include <QTimer>

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

class ChatForm;
class DataDialog;
class QTreeWidgetItem;
class Server;
class Ui_MainWindow;

class MainWindow : public QMainWindow, public DataHandler
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget* ip_parent = nullptr);
    ~MainWindow() override;

    // Shows the icon of that resource path as the application's, the window's and,
    // where the system has a tray, the tray icon's.
    void SetApplicationIcon(QString i_path);
    // The state icon: online while logged in, else offline (also once the server
    // connection is gone).
    void ResetApplicationIcon();

    // Finds or creates the private-chat tab of a user; changes no current tab.
    ChatForm* GetChatForm(std::string i_user);
    // The chat tab of a user, brought to the front.
    void OpenChatForm(std::string i_user);

    // Where the system tray is asked whether it exists. Tests replace it: an
    // offscreen run has no tray.
    static std::function<bool()> s_isSystemTrayAvailable;
    // Called during the shutdown with the name of the step about to run: "save"
    // (the data file is written next) and "transfers" (the transfer workers are
    // stopped and waited for next). Empty in the program; tests hold the shutdown
    // there to make something happen in the middle of it.
    static std::function<void(std::string_view i_step)> s_onShutdownStep;

    // At most this many chat tabs opened by incoming messages are open at once; a
    // message from a new sender past it opens none. Strangers can message us by the
    // thousand, and every tab is a form, a tab and a notification. Tabs the user
    // opens, and the tabs of senders whose tab is open, do not count against it.
    static constexpr int MAXIMUM_MESSAGE_OPENED_CHATS = 100;
    // The ceiling in force; tests and benchmarks lower or lift it.
    static int s_maximumMessageOpenedChats;
    // The senders the notice of messages not shown tells apart; past it the notice
    // says "at least". Names are the sender's choice and the notice may stay on
    // the bar for as long as the flood lasts.
    static constexpr std::size_t MAXIMUM_COUNTED_SENDERS = 10000;
    // The log area of the messages not shown, whose tab the notice brings forward.
    static const char* const CHAT_LOG_AREA;

    // The form: reached by every part of the window through the object names.
    Ui_MainWindow* ui;

public slots:
    void OnConnected();
    void OnConnecting();
    void OnDisconnected();
    void OnConnectMenuOptionClicked();
    void OnDisconnectMenuOptionClicked();
    void OnShowData();
    void OnRoomListItemDoubleClicked(QTreeWidgetItem* ip_item, int i_column);
    void OnToolBarActionTriggered(std::string i_action);
    void OnRoomListItemSelectionChanged();
    void OnFocusChanged(QWidget* ip_old, QWidget* ip_new);
    void OnRoomTabChanged(int i_index);
    void OnOptionsTabChanged(int i_index);
    void OnPrivateChat(std::string i_user, std::string i_chat, time_t i_time, bool i_spontaneous);
    void OnChangeUsernamePasswordClicked();
    void OnConnectionFailed(std::string i_reason);
    void OnRoomTabClosed(int i_index);
    void OnChatTabClosed(int i_index);
    void OnSharedFilesRescanned(int i_filesAdded, int i_filesRemoved);
    void OnOptionsTabSelectionChanged(int i_tabIndex);
    void OnUPnPCheckboxToggled(bool i_toggled);
    void OnMinimizeToTrayCheckboxToggled(bool i_toggled);
    void OnExpandNewSharesCheckboxToggled(bool i_toggled);
    void OnMainWindowTabChanged(int i_tab);
    void EveryFiveMinutes();
    void OnTrayIconActivated(QSystemTrayIcon::ActivationReason i_reason);

public:
    // Graph event handlers.
    void OnRoomUserCountAdded(ConnectionInfo& i_info);
    void OnEnteredRoom(ConnectionInfo& i_info);
    void OnUsernameChanged(Item* ip_item);
    void OnNewListeningPortChanged(Item* ip_item);
    void OnSharedFolderAdded(Item* ip_item);
    void OnSharedFolderRemoved(Item* ip_item);
    void OnSharedFolderChange(ConnectionInfo i_info);

    // The tray icon, for tests and the notification toolbar.
    QSystemTrayIcon& GetTrayIcon() { return m_trayIcon; }

protected:
    void moveEvent(QMoveEvent* ip_event) override;
    void resizeEvent(QResizeEvent* ip_event) override;
    // Minimising hides the window into the tray when the user asked for it.
    void changeEvent(QEvent* ip_event) override;
    // The room list, while its sort is held: sorts it before it shows or handles
    // input. The log of messages not shown: takes their notice away as it shows.
    bool eventFilter(QObject* ip_watched, QEvent* ip_event) override;

private:
    // Start-up, in the order the constructor runs them.
    void SetUpLists();
    void FitLoginPage();
    void DeclareActionSets();
    void ConnectApplicationSignals();
    void DeclareWindowTypes();
    void SubscribeToSharedFolders();
    void SubscribeToSetting(const char* ip_key, void (MainWindow::*ip_handler)(Item*));
    void SetDefaults();
    void LoadDataFile();
    void AskForUsernameOnFirstRun();
    void ShowStoredSettings();
    void RegisterGeometry();

    // Actions of the File Sharing page.
    void UnshareSelectedFolders();
    void AskForDownloadFolder();
    // The "Accessible to" text of a shared folder.
    static QString AccessText(ItemPtr i_folder);
    QTreeWidgetItem* FindSharedFolderRow(Item* ip_folder) const;

    // The room list sorts once after each burst of new rows.
    void HoldRoomListSort();
    void ResumeRoomListSort();

    // Minimise to tray: whether the window hides instead of staying minimised.
    bool ShouldHideIntoTray() const;
    void HideIntoTray();

    // The value of a path event's setting item, as window text.
    static QString SettingText(Item* ip_item);

    QByteArray DataFileName() const;

    // Private chat: a tab made for the user, which a message may have asked for.
    ChatForm* MakeChatForm(const std::string& i_user, bool i_byMessage);
    // A message from a new sender past the ceiling: logged, and counted in the
    // notice, which it brings back when the notice has left the bar.
    void RefuseChat(const std::string& i_user, const std::string& i_chat);
    // "Not shown: 3 messages from 2 users (too many chat tabs)", as counted now.
    QString RefusedChatNotice() const;
    // Puts the count of messages not shown on the notice, when it is on the bar.
    void ShowRefusedChatCount();

    class SizeProxy;
    friend class SizeProxy;

    // Null while no inspector is open; the inspector deletes itself when closed.
    QPointer<DataDialog> mp_dataDialog;
    // The room names listed, exactly as shown: rows are never removed.
    QSet<QString> m_listedRooms;
    // Sorting of the room list is off until the current burst of rows has ended.
    bool m_roomListSortHeld = false;
    // A login-failure box is open.
    bool m_loginFailureShown = false;
    // The chat tabs that a message opened and the user has not closed, by the
    // form's address.
    std::unordered_set<const QObject*> m_messageOpenedChats;
    // The messages not shown since their notice last came on the bar, and a digest
    // of each sender's name.
    int m_refusedChatMessages = 0;
    std::unordered_set<std::size_t> m_refusedChatSenders;
    bool m_refusedChatSendersCapped = false;
    // A visible button whose text changes lays the whole bar out again, and a flood
    // would change the notice's text with every message: it changes at once, then
    // at most once in this time, the last count always shown at its end.
    static constexpr int NOTICE_UPDATE_MS = 250;
    QTimer m_refusedChatNoticeTimer;
    bool m_refusedChatNoticeStale = false;
    // The log the notice brings forward; its showing takes the notice away.
    QPointer<QWidget> mp_refusedChatLog;
    Server* mp_server;
    // Destroyed after the tray icon, before the graph handlers are retired.
    std::unique_ptr<SizeProxy> mp_sizeProxy;
    QSystemTrayIcon m_trayIcon;
};

extern MainWindow* mainWindow;
