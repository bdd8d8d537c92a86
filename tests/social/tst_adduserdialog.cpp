// The add-user dialog in the real window against the server double: the checks
// before asking, the question and its answer, answers about other names, and
// several dialogs at once.

#include "support/Patience.h"
#include "support/ScriptedUser.h"
#include "support/UserListScene.h"

#include "app/DialogSupport.h"
#include "social/AddUserDialog.h"

#include <QLineEdit>
#include <QPushButton>

using namespace UserListScene;

namespace
{
    // Dialogs closed but not yet deleted are still found here, which is why every close below is
    // followed by DeleteLaterNow before counting.
    QList<AddUserDialog*> AddDialogs()
    {
        return mainWindow->findChildren<AddUserDialog*>();
    }

    QLineEdit* NameEdit(QDialog* ip_dialog) { return ip_dialog->findChild<QLineEdit*>("userNameEdit"); }
    // Assumes the dialog has a "statusEdit" child; it reads that field's text and changes nothing.
    QString Status(QDialog* ip_dialog) { return ip_dialog->findChild<QLineEdit*>("statusEdit")->text(); }
    QPushButton* AddButton(QDialog* ip_dialog) { return ip_dialog->findChild<QPushButton*>("addFriendButton"); }

    // "idle" or "waiting", as the name field and the button show it.
    QString State(QDialog* ip_dialog)
    {
        const bool l_waiting = NameEdit(ip_dialog)->isReadOnly();
        // Waiting means a read-only name field and a disabled button, so the two must disagree; if
        // they agree, for example read-only with the button still enabled, the result is "mixed"
        // and matches neither "idle" nor "waiting".
        if (l_waiting == AddButton(ip_dialog)->isEnabled())
            return "mixed";
        return l_waiting ? "waiting" : "idle";
    }

    void Ask(QDialog* ip_dialog, const QString& i_name)
    {
        NameEdit(ip_dialog)->setText(i_name);
        AddButton(ip_dialog)->click();
    }

    QByteArray Exists(const QByteArray& i_user)
    {
        // An AddUser answer for a known name: the name, a 1 byte, then an Int32 and four
        // statistics, all zero.
        return WireWriter().String(i_user).UInt8(1).Int32(0).Stats(0, 0, 0, 0).Bytes();
    }

    QByteArray Unknown(const QByteArray& i_user)
    {
        // The answer for an unknown name is just the name and a 0 byte, with nothing after it.
        return WireWriter().String(i_user).UInt8(0).Bytes();
    }
}

class TestAddUserDialog : public QObject
{
    Q_OBJECT

private:
    Window m_window;
    // kira is online at the server double; the "known" row of sequence and readdedUserHasNoGroups
    // both expect that name to be added.
    ScriptedUser m_kira{"kira"};
    // Goes up with each Sync, so every Sync uses a fresh id.
    quint32 m_syncId = 1;

    int Session() { return m_window.m_server.SessionOfUser(SELF); }

    // Every AddUser question the client has sent, in order; callers take the part past a count
    // taken earlier to see only new questions.
    QStringList AskedNames()
    {
        QStringList l_names;
        for (const WireFrame& l_frame : m_window.m_server.FramesWithCode(ServerCode::AddUser))
            l_names << QString::fromLatin1(l_frame.Reader().String());
        return l_names;
    }

    AddUserDialog* OpenDialog()
    {
        // Counting before and after makes sure the click opened exactly one new dialog; the last
        // child found is taken as that new one.
        const int l_before = AddDialogs().size();
        if (!ClickUserListAction("Add User") || AddDialogs().size() != l_before + 1)
            return nullptr;
        return AddDialogs().last();
    }

    void CloseAll()
    {
        for (AddUserDialog* lp_dialog : AddDialogs())
            lp_dialog->close();
        DeleteLaterNow();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_window.Start());
        QVERIFY(m_kira.ConnectAndLogIn(m_window.m_server.Port()));
        // "lister" is listed directly in the data, not through the dialog, so the "listed" rows
        // have a user who is already in the list.
        User("lister").NewItem("in_user_list");
    }

    void cleanupTestCase() { m_window.Stop(); }

    // Closing every dialog after each test makes the next test's count start from zero.
    void cleanup() { CloseAll(); }

    // Each "Add User" opens one more dialog, which goes when closed.
    void oneDialogPerClick()
    {
        AddUserDialog* lp_first = OpenDialog();
        QVERIFY(lp_first != nullptr);
        QVERIFY(OpenDialog() != nullptr);
        QCOMPARE(AddDialogs().size(), 2);
        QVERIFY(lp_first->isVisible());
        QCOMPARE(lp_first->windowTitle(), QString("Add User"));
        // The status field is disabled: it only displays messages.
        QVERIFY(!lp_first->findChild<QLineEdit*>("statusEdit")->isEnabled());
        QVERIFY(GrabToFile(lp_first, "add_user_dialog"));
        lp_first->close();
        DeleteLaterNow();
        QCOMPARE(AddDialogs().size(), 1);
    }

    void sequence_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("online");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("asked");
        QTest::addColumn<QString>("listed");
        QTest::newRow("blank, offline") << "   " << false << "User name must not be empty." << "" << "";
        // The empty check comes first, so blank input gives the same message whether online or
        // offline.
        QTest::newRow("blank") << " \t " << true << "User name must not be empty." << "" << "";
        QTest::newRow("listed, offline") << "lister" << false << "Must be online to add a user to your list." << "" << "";
        QTest::newRow("listed") << "lister" << true << "User already in list." << "" << "";
        // The name is trimmed before it is checked and asked about, so "  kira " is asked as
        // "kira".
        QTest::newRow("known, spaces around") << "  kira " << true << "User added to list." << "kira" << "kira";
        QTest::newRow("unknown") << "nobody" << true << "User name does not exist." << "nobody" << "";
        // "Kira2" is a different name that the server double does not know.
        QTest::newRow("other case") << "Kira2" << true << "User name does not exist." << "Kira2" << "";
    }

    // The checks run empty, then offline, then already listed; an accepted name is
    // asked about trimmed and listed when the server knows it.
    void sequence()
    {
        QFETCH(QString, typed);
        QFETCH(bool, online);
        QFETCH(QString, status);
        QFETCH(QString, asked);
        QFETCH(QString, listed);
        if (!online)
        {
            // Offline rows disconnect first; the client is connected again at the end of the row.
            qobject_cast<QAction*>(ClientScene::Find("action_Disconnect"))->trigger();
            QTRY_VERIFY(!gp_server->IsConnected());
        }
        AddUserDialog* lp_dialog = OpenDialog();
        QVERIFY(lp_dialog != nullptr);
        // Questions the client sent on its own (watched users at login) are in.
        if (online)
            QVERIFY(m_window.m_server.Sync(Session(), m_syncId++));
        const int l_asked = AskedNames().size();
        Ask(lp_dialog, typed);
        if (!asked.isEmpty())
            QTRY_COMPARE(Status(lp_dialog), status);
        else
            QCOMPARE(Status(lp_dialog), status);
        QCOMPARE(State(lp_dialog), QString("idle"));
        if (asked.isEmpty())
            QCOMPARE(AskedNames().mid(l_asked), QStringList());
        else
            QVERIFY(AskedNames().mid(l_asked).contains(asked));
        if (!listed.isEmpty())
        {
            QVERIFY(User(listed.toLatin1().constData()).IsConnected("in_user_list"));
            QVERIFY(RowOf("userList", listed) != nullptr);
        }
        else if (!typed.trimmed().isEmpty() && typed.trimmed() != "lister")
            QVERIFY(d.GetType("user")->HasItem(typed.trimmed().toStdString()).IsNull()
                    || !User(typed.trimmed().toLatin1().constData()).IsConnected("in_user_list"));
        if (!online)
        {
            qobject_cast<QAction*>(ClientScene::Find("action_Connect"))->trigger();
            // Logging in again can take longer, hence the longer wait; later rows and tests need
            // the client online.
            QTRY_VERIFY_WITH_TIMEOUT(gp_server->IsConnected(), kPatientWaitMs);
        }
    }

    // While waiting: "Adding user...", the name read-only and the button off;
    // answers about other names change nothing, the right one ends the wait, and a
    // second answer for it is ignored.
    void waitingAndAnswers()
    {
        // The server double gets an AddUser handler that does nothing, so the test sends every
        // answer itself; ClearHandler at the end removes it.
        m_window.m_server.SetHandler(ServerCode::AddUser, [](const WireFrame&) {});
        AddUserDialog* lp_dialog = OpenDialog();
        QVERIFY(lp_dialog != nullptr);
        Ask(lp_dialog, "kate");
        QCOMPARE(Status(lp_dialog), QString("Adding user..."));
        QCOMPARE(State(lp_dialog), QString("waiting"));
        QTRY_VERIFY(AskedNames().contains("kate"));

        m_window.m_server.Send(Session(), ServerCode::AddUser, Exists("other"));
        // Matching is case-sensitive: an answer for "Kate" does not end the wait for "kate".
        m_window.m_server.Send(Session(), ServerCode::AddUser, Exists("Kate"));
        // Sync makes sure both answers were handled before checking that nothing changed.
        QVERIFY(m_window.m_server.Sync(Session(), m_syncId++));
        QCOMPARE(Status(lp_dialog), QString("Adding user..."));
        QCOMPARE(State(lp_dialog), QString("waiting"));
        QVERIFY(!User("other").IsConnected("in_user_list"));

        m_window.m_server.Send(Session(), ServerCode::AddUser, Exists("kate"));
        QTRY_COMPARE(Status(lp_dialog), QString("User added to list."));
        QCOMPARE(State(lp_dialog), QString("idle"));
        QCOMPARE(NameEdit(lp_dialog)->text(), QString("kate"));
        QVERIFY(User("kate").IsConnected("in_user_list"));

        // A second answer for the same name, now saying it is unknown, leaves the status and the
        // listing as they are.
        m_window.m_server.Send(Session(), ServerCode::AddUser, Unknown("kate"));
        QVERIFY(m_window.m_server.Sync(Session(), m_syncId++));
        QCOMPARE(Status(lp_dialog), QString("User added to list."));
        QVERIFY(User("kate").IsConnected("in_user_list"));
        m_window.m_server.ClearHandler(ServerCode::AddUser);
    }

    // An idle dialog waits for no name, so no answer is its own, not even one
    // that names the empty user.
    void idleDialogTakesNoAnswer()
    {
        AddUserDialog* lp_dialog = OpenDialog();
        QVERIFY(lp_dialog != nullptr);
        // The idle dialog's name field is empty, yet an answer naming the empty user is still not
        // taken.
        m_window.m_server.Send(Session(), ServerCode::AddUser, Exists(""));
        QVERIFY(m_window.m_server.Sync(Session(), m_syncId++));
        QCOMPARE(Status(lp_dialog), QString());
        QVERIFY(d.GetType("user")->HasItem("").IsNull() || !User("").IsConnected("in_user_list"));
        QCOMPARE(RowOf("userList", ""), nullptr);
    }

    // Two dialogs waiting for one name both take its first answer.
    void twoDialogsOneName()
    {
        m_window.m_server.SetHandler(ServerCode::AddUser, [](const WireFrame&) {});
        AddUserDialog* lp_first = OpenDialog();
        AddUserDialog* lp_second = OpenDialog();
        QVERIFY(lp_first != nullptr && lp_second != nullptr);
        Ask(lp_first, "twin");
        Ask(lp_second, "twin");
        QCOMPARE(State(lp_first), QString("waiting"));
        QCOMPARE(State(lp_second), QString("waiting"));
        // One answer ends the wait in both dialogs, since both asked for the same name.
        m_window.m_server.Send(Session(), ServerCode::AddUser, Unknown("twin"));
        QTRY_COMPARE(Status(lp_first), QString("User name does not exist."));
        QCOMPARE(Status(lp_second), QString("User name does not exist."));
        QCOMPARE(State(lp_second), QString("idle"));
        QVERIFY(d.GetType("user")->HasItem("twin").IsNull() || !User("twin").IsConnected("in_user_list"));
        m_window.m_server.ClearHandler(ServerCode::AddUser);
    }

    // Closing while waiting abandons the request: the late answer adds nobody.
    void closedWhileWaiting()
    {
        m_window.m_server.SetHandler(ServerCode::AddUser, [](const WireFrame&) {});
        AddUserDialog* lp_dialog = OpenDialog();
        QVERIFY(lp_dialog != nullptr);
        Ask(lp_dialog, "late");
        lp_dialog->close();
        // The dialog is deleted before the answer is sent, so no dialog is waiting for "late" when
        // it arrives.
        DeleteLaterNow();
        QCOMPARE(AddDialogs().size(), 0);
        m_window.m_server.Send(Session(), ServerCode::AddUser, Exists("late"));
        // Sync makes sure the late answer was handled before checking that "late" is still not
        // listed.
        QVERIFY(m_window.m_server.Sync(Session(), m_syncId++));
        QVERIFY(!User("late").IsConnected("in_user_list"));
        m_window.m_server.ClearHandler(ServerCode::AddUser);
    }

    // A user taken out of the list and added again starts in no group.
    void readdedUserHasNoGroups()
    {
        // Relies on the "known, spaces around" row of sequence having listed kira earlier.
        ItemPtr l_listed = User("kira").HasItem("in_user_list");
        QVERIFY(!l_listed.IsNull());
        l_listed.Connect(d.GetType("user_list_group")->GetItem("old friends"));
        // Disconnecting drops the old in_user_list item, along with the group connected to it.
        User("kira").Disconnect("in_user_list");
        AddUserDialog* lp_dialog = OpenDialog();
        QVERIFY(lp_dialog != nullptr);
        Ask(lp_dialog, "kira");
        QTRY_COMPARE(Status(lp_dialog), QString("User added to list."));
        // A new list item is made rather than the old one being reused; the empty third column of
        // kira's row shows it belongs to no group.
        QVERIFY(User("kira").HasItem("in_user_list") != l_listed);
        QCOMPARE(RowOf("userList", "kira")->text(2), QString(""));
    }
};

int main(int argc, char** argv)
{
    return UserListScene::Main<TestAddUserDialog>(argc, argv);
}

#include "tst_adduserdialog.moc"
