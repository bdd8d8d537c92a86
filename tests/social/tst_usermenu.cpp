// The per-user context menu in the real window: which entries it offers for the
// marks of a user, and what each entry does to the graph, the window and the
// network, opened from the rows of the Users tab as a right-click would.

#include "support/RawPeer.h"
#include "support/TransferScene.h"
#include "support/UserListScene.h"

#include "social/Latin1.h"
#include "social/UserGroupsDialog.h"
#include "social/UserMenuOptions.h"
#include "server/Settings.h"
#include "transfers/TransferQueueManager.h"

#include <QListWidget>
#include <QTabWidget>

using namespace UserListScene;

namespace
{
    const QString MESSAGE = "Message user";
    const QString GROUPS = "Set user's groups";
    const QString REMOVE = "Remove user from list";
    const QString ADD = "Add user to list";
    const QString BROWSE = "Browse user's files";
    const QString UNSHARE = "Unshare files from user";
    const QString RESHARE = "Re-share files with user";

    QList<UserGroupsDialog*> GroupsDialogs(const QString& i_user)
    {
        QList<UserGroupsDialog*> l_dialogs;
        for (UserGroupsDialog* lp_dialog : mainWindow->findChildren<UserGroupsDialog*>())
            if (lp_dialog->windowTitle() == "User Groups for [" + i_user + "]")
                l_dialogs << lp_dialog;
        return l_dialogs;
    }
}

class TestUserMenu : public QObject
{
    Q_OBJECT

private:
    Window m_window;

private slots:
    void initTestCase() { QVERIFY(m_window.Start()); }

    void cleanupTestCase() { m_window.Stop(); }

    void entries_data()
    {
        QTest::addColumn<bool>("listed");
        QTest::addColumn<bool>("unshared");
        QTest::addColumn<bool>("prefilled");
        QTest::addColumn<QStringList>("texts");
        QTest::newRow("neither") << false << false << false << QStringList{MESSAGE, ADD, BROWSE, "-", UNSHARE};
        QTest::newRow("listed") << true << false << false << QStringList{MESSAGE, GROUPS, REMOVE, BROWSE, "-", UNSHARE};
        QTest::newRow("unshared") << false << true << false << QStringList{MESSAGE, ADD, BROWSE, "-", RESHARE};
        QTest::newRow("both") << true << true << false << QStringList{MESSAGE, GROUPS, REMOVE, BROWSE, "-", RESHARE};
        QTest::newRow("after other entries")
            << false << false << true << QStringList{"Retry download", "-", MESSAGE, ADD, BROWSE, "-", UNSHARE};
    }

    // The entries for the marks of the moment, each carrying the name; a menu that
    // holds entries already gets a separator first.
    void entries()
    {
        QFETCH(bool, listed);
        QFETCH(bool, unshared);
        QFETCH(bool, prefilled);
        QFETCH(QStringList, texts);
        const std::string l_name = std::string("j\xf6rg-") + QTest::currentDataTag();
        ItemPtr l_user = d.GetType("user")->GetItem(l_name);
        if (listed)
            l_user.NewItem("in_user_list");
        if (unshared)
            l_user.Connect(d.GetType("unshared")->GetGlobalNullItem());

        QMenu l_menu;
        if (prefilled)
            l_menu.addAction("Retry download");
        UserMenuOptions l_options(&l_menu, l_name);
        QCOMPARE(MenuTexts(&l_menu), texts);
        for (QAction* lp_action : l_menu.actions())
        {
            QVERIFY(lp_action->shortcut().isEmpty());
            if (!lp_action->isSeparator() && lp_action->text() != "Retry download")
            {
                QCOMPARE(lp_action->data().toString(), Latin1Text(l_name));
                QVERIFY(!lp_action->icon().isNull());
            }
        }
        l_user.Disconnect("in_user_list");
        l_user.Disconnect("unshared");
    }

    // A name never seen before gets its user item, which stays.
    void unknownNameCreatesTheUser()
    {
        QVERIFY(d.GetType("user")->HasItem("stranger").IsNull());
        {
            QMenu l_menu;
            UserMenuOptions l_options(&l_menu, "stranger");
        }
        d.RemoveDisconnectedItems();
        QVERIFY(!d.GetType("user")->HasItem("stranger").IsNull());
    }

    // A slot called other than by its entry does nothing.
    void slotsNeedTheirEntry()
    {
        UserMenuOptions l_options(new QMenu(mainWindow), "nobody");
        l_options.OnAddUser();
        l_options.OnUnshareFilesFromUser();
        QVERIFY(!User("nobody").IsConnected("in_user_list"));
        QVERIFY(!User("nobody").IsConnected("unshared"));
    }

    // Added from the menu: listed without asking the server, and a groups dialog
    // with nothing ticked; "Set user's groups" opens one more dialog each time;
    // removing keeps the list item with its groups.
    void addSetGroupsAndRemove()
    {
        d.GetType("user_list_group")->GetItem("crew");
        User("lena").NewItem("in_user_list");
        User("lena").Disconnect("in_user_list");
        transferQueueManager->UnshareUser("lena");
        QVERIFY(ChooseFromRowMenu("unsharedList", "lena", ADD));
        QVERIFY(User("lena").IsConnected("in_user_list"));
        QVERIFY(RowOf("userList", "lena") != nullptr);
        QCOMPARE(GroupsDialogs("lena").size(), 1);
        UserGroupsDialog* lp_dialog = GroupsDialogs("lena").first();
        QVERIFY(lp_dialog->isVisible());
        QVERIFY(Ticks(lp_dialog).contains("crew:0"));
        QVERIFY(!Ticks(lp_dialog).join(' ').contains(":2"));

        User("lena").HasItem("in_user_list").Connect(d.GetType("user_list_group")->GetItem("crew"));
        QVERIFY(ChooseFromRowMenu("userList", "lena", GROUPS));
        QVERIFY(ChooseFromRowMenu("userList", "lena", GROUPS));
        QCOMPARE(GroupsDialogs("lena").size(), 3);
        QVERIFY(Ticks(GroupsDialogs("lena").last()).contains("crew:2"));

        ItemPtr l_listed = User("lena").HasItem("in_user_list");
        QVERIFY(ChooseFromRowMenu("userList", "lena", REMOVE));
        QVERIFY(!User("lena").IsConnected("in_user_list"));
        QCOMPARE(RowOf("userList", "lena"), nullptr);
        QVERIFY(l_listed.IsConnected(d.GetType("user_list_group")->GetItem("crew")));

        QVERIFY(ChooseFromRowMenu("unsharedList", "lena", RESHARE));
        QVERIFY(!User("lena").IsConnected("unshared"));
        QCOMPARE(RowOf("unsharedList", "lena"), nullptr);
        for (UserGroupsDialog* lp_open : GroupsDialogs("lena"))
            delete lp_open;
    }

    // Unshare from the user list, then the "Unshared" tab offers to share again.
    void unshareAndReshare()
    {
        User("ulf").NewItem("in_user_list");
        QVERIFY(ChooseFromRowMenu("userList", "ulf", UNSHARE));
        QVERIFY(User("ulf").IsConnected("unshared"));
        QVERIFY(RowOf("unsharedList", "ulf") != nullptr);
        QStringList l_texts;
        QVERIFY(WithRowMenu("unsharedList", "ulf", [&](QMenu* ip_menu) { l_texts = MenuTexts(ip_menu); }));
        QCOMPARE(l_texts, (QStringList{MESSAGE, GROUPS, REMOVE, BROWSE, "-", RESHARE}));
        QVERIFY(ChooseFromRowMenu("unsharedList", "ulf", RESHARE));
        QVERIFY(!User("ulf").IsConnected("unshared"));
        QCOMPARE(RowOf("unsharedList", "ulf"), nullptr);
        QVERIFY(RowOf("userList", "ulf") != nullptr);
    }

    // The chat tab of the user comes to the front.
    void messageUser()
    {
        User("mia").NewItem("in_user_list");
        QVERIFY(ChooseFromRowMenu("userList", "mia", MESSAGE));
        auto* lp_chats = qobject_cast<QTabWidget*>(ClientScene::Find("chatTabControl"));
        QVERIFY(lp_chats->currentIndex() >= 0);
        QCOMPARE(lp_chats->tabText(lp_chats->currentIndex()), QString("mia"));
        QVERIFY(!User("mia").HasItem("user_chat_widget").IsNull());
    }

    // The row may go while the menu is open: the entry still acts on the name.
    void rowGoneWhileTheMenuIsOpen()
    {
        User("vera").NewItem("in_user_list");
        bool l_triggered = false;
        QVERIFY(WithRowMenu("userList", "vera", [&](QMenu* ip_menu) {
            User("vera").Disconnect("in_user_list");
            QCOMPARE(RowOf("userList", "vera"), nullptr);
            for (QAction* lp_action : ip_menu->actions())
                if (lp_action->text() == GROUPS)
                {
                    ip_menu->close();
                    lp_action->trigger();
                    l_triggered = true;
                }
        }));
        QVERIFY(l_triggered);
        QCOMPARE(GroupsDialogs("vera").size(), 1);
        delete GroupsDialogs("vera").first();
    }

    // The first browse asks the user's client for its share list; once a browse
    // tab is tied to the share list, the next one only brings that tab forward.
    void browseTwice()
    {
        RawPeer l_peer;
        const quint16 l_port = l_peer.Listen();
        QVERIFY(l_port != 0);
        m_window.m_server.SetUserAddress("bea", 0x7F000001u, l_port);
        User("bea").NewItem("in_user_list");
        QVERIFY(ChooseFromRowMenu("userList", "bea", BROWSE));
        QVERIFY(l_peer.WaitForAccepted());
        const QByteArray l_request = RawPeer::Frame(RawPeer::UInt32(4));
        QTRY_VERIFY(l_peer.Received().contains(l_request));

        // The browse tab, as the shares view ties it when the list has come.
        TypeMap l_types;
        d.GetTypes(l_types);
        if (l_types.count("user_share_tab") == 0)
        {
            Type* lp_tab = d.NewType("user_share_tab", true, false, true);
            d.GetType("user_share")->RelateToType(lp_tab, One, One, false);
        }
        QTabWidget l_tabs;
        l_tabs.addTab(new QWidget, "other");
        auto* lp_browseTab = new QWidget;
        l_tabs.addTab(lp_browseTab, "bea");
        l_tabs.show();
        User("bea").NewItem("user_share").Connect(d.GetType("user_share_tab")->GetItem(Value(lp_browseTab)));
        QCOMPARE(l_tabs.currentIndex(), 0);

        const qsizetype l_before = l_peer.Received().size();
        const int l_lookups = m_window.m_server.FramesWithCode(ServerCode::GetUserAddress).size();
        QVERIFY(ChooseFromRowMenu("userList", "bea", BROWSE));
        QCOMPARE(l_tabs.currentIndex(), 1);
        // Nothing goes out for the second one: give a wrong request the time to arrive.
        QTest::qWait(200);
        QCOMPARE(l_peer.Received().size(), l_before);
        QCOMPARE(m_window.m_server.FramesWithCode(ServerCode::GetUserAddress).size(), l_lookups);
        User("bea").HasItem("user_share").Disconnect("user_share_tab");
    }

    // Unsharing from the menu while an upload to the user runs: the upload stops
    // and goes, and the user's client is told "File not shared.".
    void unshareDuringARunningUpload()
    {
        using namespace TransferScene;
        QTemporaryDir l_folder;
        TransferQueueManager::SetSocketWaitMs(60000);
        const QString l_share = l_folder.path() + "/unshare";
        ShareFile(l_share, "big.bin", Content(32 * 1024 * 1024, 22));
        const QByteArray l_path = PeerName(l_share, "big.bin");
        Uploader l_carol(quint16(std::stoi(GetSetting("listening_port"))), "carol");
        QVERIFY(l_carol.IsLinked());
        RawPeer l_fileLink;
        PeerScene::SetAddress("carol", l_fileLink.Listen());
        User("carol").NewItem("is_online");
        User("carol").NewItem("in_user_list");

        l_carol.Link().Write(MakeFrame(QueueUpload, WireWriter().String(l_path).Bytes()));
        QTRY_VERIFY(!d.GetType("filename_as_requested")->HasItem(l_path.toStdString()).IsNull());
        ItemPtr l_upload = d.GetItem(User("carol"), d.GetType("filename_as_requested")->HasItem(l_path.toStdString()), "upload_entry");
        QVERIFY(!l_upload.IsNull());
        QTRY_COMPARE(Status(l_upload), QString("requesting"));
        QTRY_VERIFY(!l_upload.HasItem("transfer_req").IsNull());
        l_carol.Link().Write(MakeFrame(TransferResponse, WireWriter().UInt32(l_upload.HasItem("transfer_req").AsUInt()).UInt8(1).Bytes()));
        QVERIFY(l_fileLink.WaitForAccepted());
        QTRY_COMPARE(Status(l_upload), QString("uploading"));
        l_fileLink.Socket()->setReadBufferSize(64 * 1024);
        l_fileLink.Write(WireWriter().Int64(0).Bytes());
        QTRY_VERIFY(transferQueueManager->GetWritePosition(l_upload) > 0);

        const qsizetype l_before = Describe(l_carol.Link().Received()).size();
        QVERIFY(ChooseFromRowMenu("userList", "carol", UNSHARE));
        QCOMPARE(d.GetType("upload_entry")->GetItemCount(), std::size_t(0));
        QTRY_COMPARE(Describe(l_carol.Link().Received()).mid(l_before), QStringList{"50 " + QString::fromUtf8(l_path)});
        QVERIFY(l_carol.Link().Received().contains(WireWriter().String(l_path).String("File not shared.").Bytes()));
        QVERIFY(RowOf("unsharedList", "carol") != nullptr);
        transferQueueManager->ReshareUser("carol");
        TransferQueueManager::SetSocketWaitMs(TransferQueueManager::DEFAULT_SOCKET_WAIT_MS);
    }
};

int main(int argc, char** argv)
{
    return UserListScene::Main<TestUserMenu>(argc, argv);
}

#include "tst_usermenu.moc"
