// The Users tab in the real window, logged in to the server double: its rows follow
// the list marks, the online flags, the groups and the unshared marks of the graph,
// starting from a data file that lists users already.

#include "support/ScriptedUser.h"
#include "support/UserListScene.h"

#include "app/ActionSetToolBar.h"
#include "social/Latin1.h"
#include "transfers/TransferQueueManager.h"

#include <QTabWidget>

using namespace UserListScene;

class TestUserListForm : public QObject
{
    Q_OBJECT

private:
    Window m_window;
    // Logged in before the window, and listed in the data file.
    ScriptedUser m_ed{"ed"};

    static QString GroupsCell(const char* ip_user)
    {
        QTreeWidgetItem* lp_row = RowOf("userList", ip_user);
        return lp_row == nullptr ? QString("-no row-") : lp_row->text(2);
    }

    static QString StatusCell(const char* ip_user)
    {
        QTreeWidgetItem* lp_row = RowOf("userList", ip_user);
        return lp_row == nullptr ? QString("-no row-") : lp_row->text(1);
    }

    static QStringList BarTexts()
    {
        QStringList l_texts;
        for (QAction* lp_action : actionBar->actions())
            // An emptied bar keeps one blank placeholder.
            if (lp_action->isVisible() && !lp_action->text().isEmpty())
                l_texts << lp_action->text();
        return l_texts;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_ed.ConnectAndLogIn(m_window.m_server.Port()));
        QVERIFY(m_window.Start());
    }

    void cleanupTestCase() { m_window.Stop(); }

    // Rows for the listed users of the data file, each watched, with the status the
    // server reports once logged in.
    void startsFromDataFile()
    {
        QCOMPARE(ClientScene::Rows(Tree("userList")).first(), QString("header: User|Online Status|Groups"));
        QCOMPARE(ClientScene::Rows(Tree("unsharedList")).first(), QString("header: User"));
        QTRY_COMPARE(Rows("userList"), (QStringList{"dora||A, a, b", "ed|Online|"}));
        QVERIFY(User("dora").IsConnected("is_tracked"));
        QVERIFY(User("ed").IsConnected("is_tracked"));
        QStringList l_asked;
        for (const WireFrame& l_frame : m_window.m_server.FramesWithCode(ServerCode::AddUser))
            l_asked << QString::fromLatin1(l_frame.Reader().String());
        QVERIFY(l_asked.contains("dora") && l_asked.contains("ed"));
        QVERIFY(Tree("userList")->isSortingEnabled());
        QVERIFY(Tree("unsharedList")->isSortingEnabled());
        QCOMPARE(Tree("userList")->columnWidth(0), 200);
        QCOMPARE(Tree("userList")->columnWidth(1), 100);
        // The widths are kept under "user_list"; those of the other tree are not.
        QVERIFY(!d.GetType("sizer_tree")->HasItem("user_list").IsNull());
    }

    // The "Unshared" tab starts with a row for every user the data file marks,
    // listed or not, each tied to its row.
    void unsharedFromDataFile()
    {
        const QStringList l_unshared{"dora", "ulla", "zed & co"};
        QCOMPARE(Rows("unsharedList"), l_unshared);
        for (const QString& l_user : l_unshared)
        {
            QTreeWidgetItem* lp_row = RowOf("unsharedList", l_user);
            QVERIFY(lp_row != nullptr);
            QCOMPARE(User(l_user.toLatin1().constData()).HasItem("unshared_list_node").AsPointer<QTreeWidgetItem>(), lp_row);
        }
        // Marked, not listed: no row in the other tab.
        QCOMPARE(RowOf("userList", "ulla"), nullptr);
    }

    // Online at the time of listing: "Online" at once. Offline: empty until the
    // server reports the user, and empty again when the user leaves.
    void addedOnlineAndOffline()
    {
        ScriptedUser l_olive("olive");
        QVERIFY(l_olive.ConnectAndLogIn(m_window.m_server.Port()));
        gp_server->TrackUser("olive");
        QTRY_VERIFY(User("olive").IsConnected("is_online"));
        User("olive").NewItem("in_user_list");
        QCOMPARE(StatusCell("olive"), QString("Online"));

        User("otto").NewItem("in_user_list");
        QCOMPARE(StatusCell("otto"), QString(""));
        QVERIFY(User("otto").IsConnected("is_tracked"));
        QVERIFY(m_window.m_server.WaitForFrameCount(ServerCode::AddUser, 1));
        ScriptedUser l_otto("otto");
        QVERIFY(l_otto.ConnectAndLogIn(m_window.m_server.Port()));
        QTRY_COMPARE(StatusCell("otto"), QString("Online"));
        l_otto.Disconnect();
        QTRY_COMPARE(StatusCell("otto"), QString(""));
    }

    void groupsCell_data()
    {
        QTest::addColumn<QStringList>("groups");
        QTest::addColumn<QString>("cell");
        QTest::newRow("byte order") << QStringList{"b", "A", "a"} << "A, a, b";
        QTest::newRow("none") << QStringList{} << "";
        QTest::newRow("one") << QStringList{"friends"} << "friends";
        const QString l_accented = QString::fromLatin1("\xe9t\xe9");
        QTest::newRow("latin-1 after ascii") << QStringList{l_accented, "zoo", "Ab"} << "Ab, zoo, " + l_accented;
    }

    // Joined in byte order; every tick and untick rewrites the cell at once.
    void groupsCell()
    {
        QFETCH(QStringList, groups);
        QFETCH(QString, cell);
        ItemPtr l_listed = User("gina").NewItem("in_user_list");
        for (const QString& l_group : groups)
            l_listed.Connect(d.GetType("user_list_group")->GetItem(Latin1Bytes(l_group)));
        QCOMPARE(GroupsCell("gina"), cell);
        for (const QString& l_group : groups)
            l_listed.Disconnect(d.GetType("user_list_group")->GetItem(Latin1Bytes(l_group)));
        QCOMPARE(GroupsCell("gina"), QString(""));
        User("gina").Disconnect("in_user_list");
    }

    // Leaving the list deletes the row and its node; listed again, the user has a
    // new list item and so no groups.
    void removeAndReAdd()
    {
        ItemPtr l_listed = User("rita").NewItem("in_user_list");
        l_listed.Connect(d.GetType("user_list_group")->GetItem("climbers"));
        QCOMPARE(GroupsCell("rita"), QString("climbers"));
        QVERIFY(!User("rita").HasItem("user_list_node").IsNull());
        User("rita").Disconnect("in_user_list");
        QCOMPARE(RowOf("userList", "rita"), nullptr);
        QVERIFY(User("rita").HasItem("user_list_node").IsNull());
        QVERIFY(l_listed.IsConnected(d.GetType("user_list_group")->GetItem("climbers")));
        User("rita").NewItem("in_user_list");
        QCOMPARE(GroupsCell("rita"), QString(""));
        QCOMPARE(Tree("userList")->findItems("rita", Qt::MatchExactly).size(), 1);
    }

    // Listed and unshared: a row in each tab; sharing again takes only the
    // "Unshared" row away.
    void listedAndUnshared()
    {
        User("uma").NewItem("in_user_list");
        transferQueueManager->UnshareUser("uma");
        QVERIFY(RowOf("userList", "uma") != nullptr);
        QVERIFY(RowOf("unsharedList", "uma") != nullptr);
        transferQueueManager->ReshareUser("uma");
        QVERIFY(RowOf("userList", "uma") != nullptr);
        QCOMPARE(RowOf("unsharedList", "uma"), nullptr);
        QVERIFY(User("uma").HasItem("unshared_list_node").IsNull());
    }

    // The set is on the "User List" page only.
    void toolbarFollowsThePage()
    {
        auto* lp_tabs = qobject_cast<QTabWidget*>(ClientScene::Find("tabControl"));
        lp_tabs->setCurrentWidget(ClientScene::FindWidget("tab_2"));
        auto* lp_userTabs = qobject_cast<QTabWidget*>(ClientScene::Find("userListForm")->findChild<QTabWidget*>("tabWidget"));
        lp_userTabs->setCurrentIndex(0);
        Tree("userList")->setFocus(Qt::OtherFocusReason);
        QTRY_COMPARE(BarTexts(), (QStringList{"Add User", "Configure User Groups"}));
        lp_userTabs->setCurrentIndex(1);
        QTRY_COMPARE(BarTexts(), QStringList());
        lp_userTabs->setCurrentIndex(0);
        QTRY_COMPARE(BarTexts(), (QStringList{"Add User", "Configure User Groups"}));
    }

    void rightClickOnEmptySpace()
    {
        QTreeWidget* lp_tree = Tree("userList");
        const QPoint l_below(5, lp_tree->viewport()->height() - 2);
        QCOMPARE(lp_tree->itemAt(l_below), nullptr);
        bool l_popup = false;
        QTimer::singleShot(0, [&] {
            if (QWidget* lp_menu = QApplication::activePopupWidget())
            {
                l_popup = true;
                lp_menu->close();
            }
        });
        emit lp_tree->customContextMenuRequested(l_below);
        QTest::qWait(0);
        QVERIFY(!l_popup);
    }

    void grabUsersPage()
    {
        auto* lp_tabs = qobject_cast<QTabWidget*>(ClientScene::Find("tabControl"));
        lp_tabs->setCurrentWidget(ClientScene::FindWidget("tab_2"));
        QWidget* lp_form = ClientScene::FindWidget("userListForm");
        QTRY_VERIFY(lp_form->isVisible());
        const QImage l_image = lp_form->grab().toImage();
        QVERIFY(ClientScene::HasContent(l_image));
        l_image.save(qEnvironmentVariable("QUILLFEN_TEST_BINARY_DIR", QDir::currentPath()) + "/user_list_form.png");
        const QImage l_window = m_window.mp_window->grab().toImage();
        l_window.save(qEnvironmentVariable("QUILLFEN_TEST_BINARY_DIR", QDir::currentPath()) + "/user_list_window.png");
    }

    // Last: the server goes away and every status empties.
    void connectionLossEmptiesEveryStatus()
    {
        QTRY_COMPARE(StatusCell("ed"), QString("Online"));
        m_window.m_server.KickAll();
        QTRY_VERIFY(!gp_server->IsConnected());
        for (int l_row = 0; l_row < Tree("userList")->topLevelItemCount(); ++l_row)
            QCOMPARE(Tree("userList")->topLevelItem(l_row)->text(1), QString(""));
    }
};

int main(int argc, char** argv)
{
    return UserListScene::Main<TestUserListForm>(argc, argv, {"dora:b,A,a", "ed:"}, {"!dora", "!ulla", "!zed & co"});
}

#include "tst_userlistform.moc"
