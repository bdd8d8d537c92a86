// The user groups dialog and the group priority dialog in the real window: ticks
// and new groups, several dialogs at once, the single priority dialog and the
// priorities it writes, which the upload order reads.

#include "app/DialogSupport.h"
#include "support/TransferScene.h"
#include "support/UserListScene.h"

#include "social/Latin1.h"
#include "social/UserGroupConfigDialog.h"
#include "social/UserGroupsDialog.h"
#include "transfers/TransferQueueManager.h"

#include <QGroupBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>

using namespace UserListScene;

namespace
{
    // Finds the row whose text equals the group exactly and ticks or unticks it; no button is
    // pressed, so the tests rely on the dialog acting on the check state change itself. A failed
    // QVERIFY2 here marks the test failed but returns only from this helper.
    void SetTick(QDialog* ip_dialog, const QString& i_group, bool i_ticked)
    {
        auto* lp_list = ip_dialog->findChild<QListWidget*>("groupListWidget");
        const QList<QListWidgetItem*> l_rows = lp_list->findItems(i_group, Qt::MatchExactly);
        QVERIFY2(l_rows.size() == 1, qPrintable(i_group));
        l_rows.first()->setCheckState(i_ticked ? Qt::Checked : Qt::Unchecked);
    }

    // The button reads what the edit holds, so the text must be set before the click; createGroup
    // checks that the edit is empty afterwards in every case.
    void CreateGroup(QDialog* ip_dialog, const QString& i_text)
    {
        auto* lp_edit = ip_dialog->findChild<QLineEdit*>("newGroupEdit");
        lp_edit->setText(i_text);
        ip_dialog->findChild<QPushButton*>("newGroupButton")->click();
    }

    // GetItem is also how the tests make a group exist: ticks calls it only for that effect and
    // then finds "divers" among the ticks, unticked.
    ItemPtr Group(const char* ip_name)
    {
        return d.GetType("user_list_group")->GetItem(ip_name);
    }

    // False when the user has no list item at all; otherwise whether that list item is connected
    // to the group, so a membership lives on the list item and not on the user.
    bool Member(const char* ip_user, const char* ip_group)
    {
        ItemPtr l_listed = User(ip_user).HasItem("in_user_list");
        return !l_listed.IsNull() && l_listed.IsConnected(Group(ip_group));
    }

    // "none" stands for a group with no priority item, which is also what setting the box to 0
    // leaves behind.
    QString Priority(const char* ip_group)
    {
        ItemPtr l_priority = Group(ip_group).HasItem("group_download_priority");
        return l_priority.IsNull() ? QString("none") : QString::fromStdString(l_priority.AsString());
    }

    // onlyOneInstance counts these children of the main window to prove there is never more than
    // one priority dialog.
    QList<UserGroupConfigDialog*> PriorityDialogs()
    {
        return mainWindow->findChildren<UserGroupConfigDialog*>();
    }

    // These three read through userGroupConfigDialog, so they may only be called after
    // ClickUserListAction has opened the priority dialog.
    QListWidget* PriorityList() { return userGroupConfigDialog->findChild<QListWidget*>("groupList"); }
    QSpinBox* Spin() { return userGroupConfigDialog->findChild<QSpinBox*>("prioritySpinBox"); }
    QString BoxTitle() { return userGroupConfigDialog->findChild<QGroupBox*>("groupBox")->title(); }

    // Making the row current is what enables the box, sets the box title to the group and loads
    // that group's value into the spin box.
    void Select(const QString& i_group)
    {
        const QList<QListWidgetItem*> l_rows = PriorityList()->findItems(i_group, Qt::MatchExactly);
        QVERIFY2(l_rows.size() == 1, qPrintable(i_group));
        PriorityList()->setCurrentItem(l_rows.first());
    }

    // After this the tests expect userGroupConfigDialog to be null and no such child to be left,
    // so the close must have led to the dialog being deleted before they check.
    void ClosePriorityDialog()
    {
        userGroupConfigDialog->close();
        DeleteLaterNow();
    }
}

class TestUserGroupDialogs : public QObject
{
    Q_OBJECT

private:
    // One window serves every slot, and QtTest runs slots in the order declared, so users, groups
    // and priorities carry over: createGroup's "existing" row and its hidden dialog for "gus"
    // depend on what ticks made.
    Window m_window;

private slots:
    void initTestCase() { QVERIFY(m_window.Start()); }

    void cleanupTestCase() { m_window.Stop(); }

    // Before any group exists: both lists are empty, and the priority box is off.
    void noGroupsYet()
    {
        // Holds only while no earlier slot has made a group, which is why this slot comes first.
        QCOMPARE(d.GetType("user_list_group")->GetItemCount(), std::size_t(0));
        User("nils").NewItem("in_user_list");
        UserGroupsDialog l_groups("nils", mainWindow);
        QCOMPARE(Ticks(&l_groups), QStringList());
        QCOMPARE(l_groups.windowTitle(), QString("User Groups for [nils]"));

        // The action opens the priority dialog and sets userGroupConfigDialog to it.
        QVERIFY(ClickUserListAction("Configure User Groups"));
        QVERIFY(userGroupConfigDialog != nullptr);
        QVERIFY(userGroupConfigDialog->isVisible());
        QCOMPARE(userGroupConfigDialog->windowTitle(), QString("Configure User Groups"));
        // With no rows nothing is current, so the box stays disabled and its title empty.
        QCOMPARE(PriorityList()->count(), 0);
        QVERIFY(!Spin()->isEnabled());
        QCOMPARE(BoxTitle(), QString());
        QVERIFY(Spin()->whatsThis().startsWith("Defines the download priority of users belonging to this group."));
        QVERIFY(Spin()->whatsThis().contains("highest-ranked group.\n\nA priority of 0"));
        // The priority range is 0 to 99; 0 counts as no priority, as the priorities slot shows.
        QCOMPARE(Spin()->minimum(), 0);
        QCOMPARE(Spin()->maximum(), 99);
        ClosePriorityDialog();
        QCOMPARE(userGroupConfigDialog, nullptr);
    }

    // Ticks show the memberships at opening; ticking connects, unticking
    // disconnects, and nothing else of the user changes.
    void ticks()
    {
        ItemPtr l_listed = User("gus").NewItem("in_user_list");
        l_listed.Connect(Group("hikers"));
        Group("divers");
        UserGroupsDialog l_dialog("gus", mainWindow);
        l_dialog.show();
        // Each entry is the name and the check state as a number, so "hikers:2" is Qt::Checked and
        // "divers:0" Qt::Unchecked.
        QCOMPARE(Ticks(&l_dialog), (QStringList{"divers:0", "hikers:2"}));
        SetTick(&l_dialog, "divers", true);
        QVERIFY(Member("gus", "divers"));
        // The user's row in the Users tab updates at once, listing the groups joined by ", ".
        QCOMPARE(RowOf("userList", "gus")->text(2), QString("divers, hikers"));
        SetTick(&l_dialog, "hikers", false);
        QVERIFY(!Member("gus", "hikers"));
        QCOMPARE(RowOf("userList", "gus")->text(2), QString("divers"));
        QVERIFY(GrabToFile(&l_dialog, "user_groups_dialog"));
    }

    void createGroup_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("created");
        // Leading and trailing spaces and tabs are trimmed; the inner space stays.
        QTest::newRow("spaces around") << "  night owls \t" << "night owls";
        // A non-ASCII name must survive the Latin-1 key of the group unchanged.
        QTest::newRow("latin-1") << QString::fromLatin1("caf\xe9") << QString::fromLatin1("caf\xe9");
        // An empty "created" means no new group is expected; "hikers" already exists from ticks.
        QTest::newRow("existing") << "hikers" << "";
        QTest::newRow("blank") << "   " << "";
        QTest::newRow("empty") << "" << "";
    }

    // A new group gets an unticked row, in sorted place, in every groups dialog,
    // the hidden ones too; the edit is cleared whatever happened.
    void createGroup()
    {
        QFETCH(QString, typed);
        QFETCH(QString, created);
        User("cara").NewItem("in_user_list");
        UserGroupsDialog l_dialog("cara", mainWindow);
        l_dialog.show();
        // Shown then closed, so the dialog is hidden but alive; it must still gain the new row.
        UserGroupsDialog l_hidden("gus", mainWindow);
        l_hidden.show();
        l_hidden.close();
        QVERIFY(!l_hidden.isVisible());
        // Counts taken before the click, so the no-op cases can prove nothing was added.
        const std::size_t l_groups = d.GetType("user_list_group")->GetItemCount();
        const int l_rows = Ticks(&l_hidden).size();

        CreateGroup(&l_dialog, typed);
        QCOMPARE(l_dialog.findChild<QLineEdit*>("newGroupEdit")->text(), QString());
        if (created.isEmpty())
        {
            QCOMPARE(d.GetType("user_list_group")->GetItemCount(), l_groups);
            QCOMPARE(Ticks(&l_hidden).size(), l_rows);
            return;
        }
        // The group is looked up by the Latin-1 bytes of the trimmed name.
        QVERIFY(!d.GetType("user_list_group")->HasItem(Latin1Bytes(created)).IsNull());
        QCOMPARE(d.GetType("user_list_group")->GetItemCount(), l_groups + 1);
        // The same checks run on the visible and the hidden dialog.
        for (QDialog* lp_dialog : {static_cast<QDialog*>(&l_dialog), static_cast<QDialog*>(&l_hidden)})
        {
            QVERIFY(Ticks(lp_dialog).contains(created + ":0"));
            QStringList l_sorted = Ticks(lp_dialog);
            // The order is compared with QString's own <, code unit by code unit, so case matters.
            std::sort(l_sorted.begin(), l_sorted.end());
            QCOMPARE(Ticks(lp_dialog), l_sorted);
        }
        // Making a group does not tick it for the dialog's user.
        QVERIFY(!Member("cara", Latin1Bytes(created).c_str()));
    }

    // Two dialogs for one user do not follow each other's ticks; ticking what the
    // other one connected changes nothing.
    void twoDialogsForOneUser()
    {
        User("tom").NewItem("in_user_list");
        Group("skaters");
        UserGroupsDialog l_first("tom", mainWindow);
        UserGroupsDialog l_second("tom", mainWindow);
        SetTick(&l_first, "skaters", true);
        QVERIFY(Member("tom", "skaters"));
        // The second dialog still shows the tick state it had when it opened.
        QVERIFY(Ticks(&l_second).contains("skaters:0"));
        // Ticking an existing membership again leaves it in place.
        SetTick(&l_second, "skaters", true);
        QVERIFY(Member("tom", "skaters"));
        SetTick(&l_second, "skaters", false);
        QVERIFY(!Member("tom", "skaters"));
        // The first dialog never learns of the second one's untick and still shows it ticked.
        QVERIFY(Ticks(&l_first).contains("skaters:2"));
    }

    // Once the user has left the list, ticks change nothing, not even the old list
    // item.
    void userNoLongerListed()
    {
        ItemPtr l_listed = User("lou").NewItem("in_user_list");
        Group("runners");
        UserGroupsDialog l_dialog("lou", mainWindow);
        // The dialog keeps its handle on the old list item, which is now off the user.
        User("lou").Disconnect("in_user_list");
        SetTick(&l_dialog, "runners", true);
        // Neither the old list item nor the user gains anything from the tick.
        QVERIFY(!l_listed.IsConnected(Group("runners")));
        QVERIFY(!User("lou").IsConnected("in_user_list"));
    }

    // 7 for two groups is one shared item; 7 to 3 and back to 0 touch one group only.
    void priorities()
    {
        Group("p-one");
        Group("p-two");
        QVERIFY(ClickUserListAction("Configure User Groups"));
        QVERIFY(userGroupConfigDialog != nullptr);
        // Sorting is on, so rows appear by name however the groups were made.
        QVERIFY(PriorityList()->isSortingEnabled());
        Select("p-one");
        QVERIFY(Spin()->isEnabled());
        QCOMPARE(BoxTitle(), QString("p-one"));
        QCOMPARE(Spin()->value(), 0);
        Spin()->setValue(7);
        QCOMPARE(Priority("p-one"), QString("7"));
        Select("p-two");
        QCOMPARE(Spin()->value(), 0);
        QCOMPARE(Priority("p-two"), QString("none"));
        Spin()->setValue(7);
        // Giving p-two the same value reuses p-one's priority item, so both groups point at one
        // item.
        QCOMPARE(Group("p-one").HasItem("group_download_priority"), Group("p-two").HasItem("group_download_priority"));

        Select("p-one");
        QCOMPARE(Spin()->value(), 7);
        Spin()->setValue(3);
        QCOMPARE(Priority("p-one"), QString("3"));
        // Changing p-one to 3 gives it a single item of its own, while p-two keeps the shared 7.
        QCOMPARE(Group("p-one").GetItems("group_download_priority").size(), std::size_t(1));
        Spin()->setValue(0);
        // 0 removes the priority item rather than storing 0.
        QCOMPARE(Priority("p-one"), QString("none"));
        QCOMPARE(Priority("p-two"), QString("7"));

        // Moving between groups leaves both as they were.
        Select("p-two");
        QCOMPARE(Spin()->value(), 7);
        Select("p-one");
        QCOMPARE(Spin()->value(), 0);
        QCOMPARE(Priority("p-one"), QString("none"));
        QCOMPARE(Priority("p-two"), QString("7"));
        QVERIFY(GrabToFile(userGroupConfigDialog, "user_group_config_dialog"));
    }

    // Every value the box passes through is written: typing 1 then 5 writes 1, then 15.
    void typedDigitsWriteAtOnce()
    {
        Group("typists");
        QVERIFY(ClickUserListAction("Configure User Groups"));
        Select("typists");
        Spin()->setFocus(Qt::OtherFocusReason);
        // Selecting all first makes the first key replace the old 0 instead of appending to it.
        Spin()->selectAll();
        QTest::keyClick(Spin(), Qt::Key_1);
        QCOMPARE(Priority("typists"), QString("1"));
        // The box now reads 15, and the value is written again on this second key.
        QTest::keyClick(Spin(), Qt::Key_5);
        QCOMPARE(Priority("typists"), QString("15"));
    }

    // One dialog at most: the action focuses the open one; after closing, a new one.
    void onlyOneInstance()
    {
        QVERIFY(ClickUserListAction("Configure User Groups"));
        UserGroupConfigDialog* lp_first = userGroupConfigDialog;
        QVERIFY(lp_first != nullptr);
        // A second click reuses the open dialog instead of making another.
        QVERIFY(ClickUserListAction("Configure User Groups"));
        QCOMPARE(PriorityDialogs().size(), 1);
        QCOMPARE(userGroupConfigDialog, lp_first);
        ClosePriorityDialog();
        QCOMPARE(PriorityDialogs().size(), 0);
        QCOMPARE(userGroupConfigDialog, nullptr);
        // After the close a fresh dialog is made.
        QVERIFY(ClickUserListAction("Configure User Groups"));
        QCOMPARE(PriorityDialogs().size(), 1);
        QVERIFY(userGroupConfigDialog != nullptr);
    }

    // A group made in a groups dialog appears at once in the open priority dialog.
    void newGroupReachesThePriorityDialog()
    {
        QVERIFY(ClickUserListAction("Configure User Groups"));
        User("nell").NewItem("in_user_list");
        UserGroupsDialog l_groups("nell", mainWindow);
        CreateGroup(&l_groups, "latecomers");
        // The open priority dialog gains the new row without being reopened.
        QCOMPARE(PriorityList()->findItems("latecomers", Qt::MatchExactly).size(), 1);
    }

    // The upload order ranks a listed user by the highest priority of the user's groups.
    void uploadOrderReadsIt()
    {
        ItemPtr l_listed = User("quinn").NewItem("in_user_list");
        l_listed.Connect(Group("q-low"));
        l_listed.Connect(Group("q-high"));
        QVERIFY(ClickUserListAction("Configure User Groups"));
        Select("q-low");
        Spin()->setValue(2);
        Select("q-high");
        Spin()->setValue(9);
        // quinn is in groups of priority 2 and 9; the higher, 9, is what counts.
        QCOMPARE(TransferQueueManager::GetUserGroupDownloadPriority("quinn"), 9);

        // Both offline, so nothing starts: a request of quinn's, made after rob's,
        // goes ahead of it.
        QTemporaryDir l_folder;
        const QString l_share = l_folder.path() + "/ordered";
        TransferScene::ShareFile(l_share, "a.bin", TransferScene::Content(10, 1));
        const std::string l_path = TransferScene::PeerName(l_share, "a.bin").toStdString();
        // rob asks first, so without priorities his entry would come first.
        transferQueueManager->OnQueueUploadRequested("rob", l_path);
        transferQueueManager->OnQueueUploadRequested("quinn", l_path);
        ItemPtr l_name = d.GetType("filename_as_requested")->HasItem(l_path);
        QVERIFY(!l_name.IsNull());
        ItemPtr l_robs = d.GetItem(User("rob"), l_name, "upload_entry");
        ItemPtr l_quinns = d.GetItem(User("quinn"), l_name, "upload_entry");
        QVERIFY(!l_robs.IsNull() && !l_quinns.IsNull());
        // A smaller effective order is served earlier, so quinn's group priority puts his later
        // request ahead of rob's.
        QVERIFY(l_quinns.HasItem("effective_upload_order").AsInt() < l_robs.HasItem("effective_upload_order").AsInt());

        // q-high is still current, so this clears its priority and leaves q-low's 2 as the
        // highest.
        Spin()->setValue(0);
        QCOMPARE(TransferQueueManager::GetUserGroupDownloadPriority("quinn"), 2);
    }
};

int main(int argc, char** argv)
{
    // UserListScene::Main sets up and runs this test class.
    return UserListScene::Main<TestUserGroupDialogs>(argc, argv);
}

#include "tst_usergroupdialogs.moc"
