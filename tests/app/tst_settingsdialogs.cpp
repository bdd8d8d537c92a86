/*
 * Tests the three settings dialogs on their own, each parented to a plain widget rather than the
 * main window: username and password, listening port, and the rescan report. initTestCase takes
 * the stopped timers, declares the graph types and shows that parent widget. Each test fills line
 * edits through TypeInto, presses the button box's standard buttons through Press, and reads the
 * stored values back through Setting or GetSetting. BoxAnswerer's m_seen lists the message boxes a
 * press raised. After DeleteLaterNow, a null QPointer shows that a dialog deleted itself. Settings
 * persist from test to test, so each test first sets or clears the keys it checks.
 */
#include <QtTest>

#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>

#include "DialogSupport.h"
#include "app/ChangeListeningPortDialog.h"
#include "app/ChangeUsernamePasswordDialog.h"
#include "app/SharedFilesRescannedDialog.h"
#include "server/Settings.h"
#include "support/ServerScene.h"

namespace
{
    void TypeInto(QWidget* ip_dialog, const char* ip_edit, const QString& i_text)
    {
        auto* lp_edit = ip_dialog->findChild<QLineEdit*>(ip_edit);
        QVERIFY(lp_edit != nullptr);
        // The field is emptied first so that the typed text replaces the stored value the dialog
        // opened with, rather than adding to it.
        lp_edit->selectAll();
        lp_edit->del();
        // QtTest types ASCII keys only; other letters arrive as a paste would.
        bool l_ascii = std::all_of(i_text.begin(), i_text.end(), [](QChar i_char) { return i_char.unicode() < 128; });
        if (l_ascii)
            QTest::keyClicks(lp_edit, i_text);
        else
            lp_edit->insert(i_text);
    }

    // A real mouse click on the standard button, so the dialog handles it as a user's press would.
    void Press(QWidget* ip_dialog, QDialogButtonBox::StandardButton i_button)
    {
        auto* lp_box = ip_dialog->findChild<QDialogButtonBox*>("buttonBox");
        QVERIFY(lp_box != nullptr);
        QTest::mouseClick(lp_box->button(i_button), Qt::LeftButton);
    }

    // Latin-1 turns each stored byte into one character. The tests expect an empty string for a
    // key that was not stored.
    QString Setting(const char* ip_key)
    {
        return QString::fromLatin1(GetSetting(ip_key));
    }

    // Settings are items of the "global" type named by their key; removing one makes HasSetting
    // false. A key that is absent is left as it is.
    void ClearSetting(const char* ip_key)
    {
        ItemPtr l_key = d.GetType("global")->HasItem(Value(ip_key));
        if (!l_key.IsNull())
            l_key.Remove();
    }
}

class TestSettingsDialogs : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The timer manager is kept for the whole run in mp_timers. The parent widget is shown so
        // that dialogs parented to it can show and take key clicks.
        mp_timers = ServerScene::StoppedTimers();
        ServerScene::DeclareTypes(false);
        mp_window = std::make_unique<QWidget>();
        mp_window->resize(400, 300);
        mp_window->show();
    }

    void usernameEntries_data();
    void usernameEntries();
    void usernameTitlesAndPlainPassword();
    void usernameLastAcceptedWins();
    void usernameLatin1RoundTrip();

    void portEntries_data();
    void portEntries();
    void portShowsThePortInUseAndASecondChangeReplaces();

    void rescanReportAppendsParagraphsAndGoesOnClose();

private:
    std::unique_ptr<TimerManager> mp_timers;
    std::unique_ptr<QWidget> mp_window;
};

void TestSettingsDialogs::usernameEntries_data()
{
    QTest::addColumn<QString>("username");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("stored");
    QTest::addColumn<QString>("storedUsername");
    QTest::addColumn<QString>("storedPassword");

    // Blanks are trimmed only at the ends, so " alice " is stored as "alice". A password of three
    // blanks trims to nothing and is refused like an empty username.
    QTest::newRow("blanks around both are trimmed") << " alice " << " pw " << true << "alice" << "pw";
    QTest::newRow("inner blanks stay") << "al ice" << "p w" << true << "al ice" << "p w";
    QTest::newRow("empty username refused") << "" << "x" << false << "" << "";
    QTest::newRow("blank password refused") << "x" << "   " << false << "" << "";
}

void TestSettingsDialogs::usernameEntries()
{
    QFETCH(QString, username);
    QFETCH(QString, password);
    QFETCH(bool, stored);
    QFETCH(QString, storedUsername);
    QFETCH(QString, storedPassword);
    // Both keys are cleared first, so a refused entry reads back as not stored and as an empty
    // string.
    ClearSetting("username");
    ClearSetting("password");

    QPointer<ChangeUsernamePasswordDialog> l_dialog = new ChangeUsernamePasswordDialog(false, mp_window.get());
    l_dialog->show();
    TypeInto(l_dialog, "usernameEdit", username);
    TypeInto(l_dialog, "passwordEdit", password);
    BoxAnswerer l_boxes;
    Press(l_dialog, QDialogButtonBox::Ok);
    // The short wait gives any message box time to appear. None is expected for any row, so a
    // refusal is silent.
    QTest::qWait(50);
    QVERIFY(l_boxes.m_seen.isEmpty());

    QCOMPARE(HasSetting("username"), stored);
    QCOMPARE(HasSetting("password"), stored);
    QCOMPARE(Setting("username"), storedUsername);
    QCOMPARE(Setting("password"), storedPassword);
    DeleteLaterNow();
    // Accepted: closed and deleted; refused: still open for correction.
    QCOMPARE(l_dialog.isNull(), stored);
    // A refused dialog stays open and must be deleted here, or it would outlive the test row.
    if (!stored)
    {
        QVERIFY(l_dialog->isVisible());
        delete l_dialog;
    }
}

void TestSettingsDialogs::usernameTitlesAndPlainPassword()
{
    SetSetting("username", "stored name");
    SetSetting("password", "stored secret");

    // The first-run form opens with the stored username and password, the password shown in plain
    // text at a fixed 303 by 120 size. It is a stack object, so it must not delete itself on Ok.
    ChangeUsernamePasswordDialog l_firstRun(true, nullptr);
    QCOMPARE(l_firstRun.windowTitle(), QString("Set Username/Password"));
    QCOMPARE(l_firstRun.size(), QSize(303, 120));
    auto* lp_password = l_firstRun.findChild<QLineEdit*>("passwordEdit");
    QCOMPARE(l_firstRun.findChild<QLineEdit*>("usernameEdit")->text(), QString("stored name"));
    QCOMPARE(lp_password->text(), QString("stored secret"));
    QCOMPARE(lp_password->echoMode(), QLineEdit::Normal);
    QCOMPARE(lp_password->displayText(), QString("stored secret"));
    l_firstRun.show();
    QVERIFY(GrabToFile(&l_firstRun, "set_username_password_dialog"));

    // The first-run form belongs to its creator: accepting leaves it alive.
    QPointer<ChangeUsernamePasswordDialog> l_watch(&l_firstRun);
    Press(&l_firstRun, QDialogButtonBox::Ok);
    DeleteLaterNow();
    QVERIFY(!l_watch.isNull());
    QVERIFY(!l_firstRun.isVisible());
    QCOMPARE(l_firstRun.result(), int(QDialog::Accepted));

    QPointer<ChangeUsernamePasswordDialog> l_normal = new ChangeUsernamePasswordDialog(false, mp_window.get());
    QCOMPARE(l_normal->windowTitle(), QString("Change Username/Password"));
    l_normal->show();
    QVERIFY(GrabToFile(l_normal, "change_username_password_dialog"));
    // Cancel hides the normal form; it lives on until its parent goes.
    Press(l_normal, QDialogButtonBox::Cancel);
    DeleteLaterNow();
    QVERIFY(!l_normal.isNull());
    QVERIFY(!l_normal->isVisible());
    // Cancel on the normal form stores nothing, so the username set at the top remains.
    QCOMPARE(Setting("username"), QString("stored name"));
    delete l_normal;
}

void TestSettingsDialogs::usernameLastAcceptedWins()
{
    QPointer<ChangeUsernamePasswordDialog> l_first = new ChangeUsernamePasswordDialog(false, mp_window.get());
    QPointer<ChangeUsernamePasswordDialog> l_second = new ChangeUsernamePasswordDialog(false, mp_window.get());
    l_first->show();
    l_second->show();
    TypeInto(l_first, "usernameEdit", "first");
    TypeInto(l_second, "usernameEdit", "second");
    TypeInto(l_first, "passwordEdit", "one");
    TypeInto(l_second, "passwordEdit", "two");
    // The second dialog is accepted before the first, yet the first's values are the ones stored,
    // so the later Ok overwrites. Both dialogs delete themselves.
    Press(l_second, QDialogButtonBox::Ok);
    Press(l_first, QDialogButtonBox::Ok);
    DeleteLaterNow();
    QVERIFY(l_first.isNull() && l_second.isNull());
    QCOMPARE(Setting("username"), QString("first"));
    QCOMPARE(Setting("password"), QString("one"));
}

void TestSettingsDialogs::usernameLatin1RoundTrip()
{
    QPointer<ChangeUsernamePasswordDialog> l_dialog = new ChangeUsernamePasswordDialog(false, mp_window.get());
    l_dialog->show();
    // Non-ASCII text goes in through insert, not key clicks. The expected byte strings show one
    // Latin-1 byte stored per character, and a reopened dialog shows the same text again.
    TypeInto(l_dialog, "usernameEdit", QString::fromUtf8("Jos\xc3\xa9"));
    TypeInto(l_dialog, "passwordEdit", QString::fromUtf8("\xc3\xa9t\xc3\xa9"));
    Press(l_dialog, QDialogButtonBox::Ok);
    QCOMPARE(GetSetting("username"), std::string("Jos\xe9"));
    QCOMPARE(GetSetting("password"), std::string("\xe9t\xe9"));

    ChangeUsernamePasswordDialog l_reopened(false, nullptr);
    QCOMPARE(l_reopened.findChild<QLineEdit*>("usernameEdit")->text(), QString::fromUtf8("Jos\xc3\xa9"));
    DeleteLaterNow();
}

void TestSettingsDialogs::portEntries_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("pendingBefore");
    QTest::addColumn<QString>("boxTitle");
    QTest::addColumn<QString>("boxText");
    QTest::addColumn<QString>("pendingAfter");

    // Empty, 0, 65536 and 99999 are out of range, and the pending value is left unset. 2240 equals
    // the port set as in use, so a pending 3000 stays. 1 and 65535 become pending, and 65535
    // replaces 3000.
    const QString l_invalid = "Port number must be in the range of 1 to 65535.";
    const QString l_same = "Port number has not been changed.";
    const QString l_pending = "Changes to the listening port will take effect after a client restart.";
    QTest::newRow("0") << "0" << "" << "Invalid Port Number" << l_invalid << "";
    QTest::newRow("empty") << "" << "" << "Invalid Port Number" << l_invalid << "";
    QTest::newRow("65536") << "65536" << "" << "Invalid Port Number" << l_invalid << "";
    QTest::newRow("99999") << "99999" << "" << "Invalid Port Number" << l_invalid << "";
    QTest::newRow("the port in use") << "2240" << "" << "Port Number Not Changed" << l_same << "";
    QTest::newRow("the port in use, another pending") << "2240" << "3000" << "Port Number Not Changed" << l_same << "3000";
    QTest::newRow("1") << "1" << "" << "Change to Listening Port Pending" << l_pending << "1";
    QTest::newRow("65535") << "65535" << "3000" << "Change to Listening Port Pending" << l_pending << "65535";
}

void TestSettingsDialogs::portEntries()
{
    QFETCH(QString, typed);
    QFETCH(QString, pendingBefore);
    QFETCH(QString, boxTitle);
    QFETCH(QString, boxText);
    QFETCH(QString, pendingAfter);
    // The port in use is 2240 in every row. The pending port is cleared, or set to the row's
    // value, before the dialog opens.
    SetSetting("listening_port", "2240");
    ClearSetting("new_listening_port");
    if (!pendingBefore.isEmpty())
        SetSetting("new_listening_port", pendingBefore.toStdString());

    QPointer<ChangeListeningPortDialog> l_dialog = new ChangeListeningPortDialog(mp_window.get());
    l_dialog->show();
    auto* lp_edit = l_dialog->findChild<QLineEdit*>("portEdit");
    lp_edit->selectAll();
    QTest::keyClick(lp_edit, Qt::Key_Backspace);
    // After the field is cleared, the cursor goes to the first position so the typed digits fill
    // it from the start.
    lp_edit->setCursorPosition(0);
    QTest::keyClicks(lp_edit, typed);
    // The mask takes five digits at most: 99999 is typed whole, 65536 too.
    QCOMPARE(lp_edit->text(), typed);

    BoxAnswerer l_boxes;
    Press(l_dialog, QDialogButtonBox::Ok);
    // Each Ok raises exactly one box, parented to the dialog. The port in use never changes,
    // whatever was typed.
    QCOMPARE(l_boxes.m_seen.size(), 1);
    QCOMPARE(l_boxes.m_seen[0].title, boxTitle);
    QCOMPARE(l_boxes.m_seen[0].text, boxText);
    QCOMPARE(l_boxes.m_seen[0].parent, static_cast<QWidget*>(l_dialog.data()));
    QCOMPARE(Setting("new_listening_port"), pendingAfter);
    QCOMPARE(Setting("listening_port"), QString("2240"));

    DeleteLaterNow();
    // Only the pending box closes and deletes the dialog. After any other box the dialog stays
    // open for another try.
    const bool l_recorded = boxTitle.endsWith("Pending");
    QCOMPARE(l_dialog.isNull(), l_recorded);
    if (!l_recorded)
    {
        QVERIFY(l_dialog->isVisible());
        delete l_dialog;
    }
}

void TestSettingsDialogs::portShowsThePortInUseAndASecondChangeReplaces()
{
    // The dialog shows the port in use, 2235, not the pending 4000.
    SetSetting("listening_port", "2235");
    SetSetting("new_listening_port", "4000");
    QPointer<ChangeListeningPortDialog> l_dialog = new ChangeListeningPortDialog(mp_window.get());
    QCOMPARE(l_dialog->windowTitle(), QString("Change Listening Port"));
    QCOMPARE(l_dialog->size(), QSize(179, 76));
    QCOMPARE(l_dialog->findChild<QLineEdit*>("portEdit")->text(), QString("2235"));
    QCOMPARE(l_dialog->findChild<QLineEdit*>("portEdit")->inputMask(), QString("D9999"));
    l_dialog->show();
    QVERIFY(GrabToFile(l_dialog, "change_listening_port_dialog"));

    // An accepted change raises the pending box, as in portEntries, so the answerer is in place
    // before Ok. Typing 5000 then replaces the pending 4000.
    BoxAnswerer l_boxes;
    TypeInto(l_dialog, "portEdit", "5000");
    Press(l_dialog, QDialogButtonBox::Ok);
    QCOMPARE(Setting("new_listening_port"), QString("5000"));

    // Cancel only hides the dialog.
    QPointer<ChangeListeningPortDialog> l_canceled = new ChangeListeningPortDialog(mp_window.get());
    l_canceled->show();
    TypeInto(l_canceled, "portEdit", "6000");
    Press(l_canceled, QDialogButtonBox::Cancel);
    DeleteLaterNow();
    // A cancelled dialog is hidden but not deleted, and the 6000 typed into it is not stored.
    QVERIFY(!l_canceled.isNull());
    QVERIFY(!l_canceled->isVisible());
    QCOMPARE(Setting("new_listening_port"), QString("5000"));
    delete l_canceled;
}

void TestSettingsDialogs::rescanReportAppendsParagraphsAndGoesOnClose()
{
    // The report opens with the title "Dialog" at 337 by 88. Each Append adds one paragraph, so
    // two appends give two blocks joined by a newline. The text stays editable.
    QPointer<SharedFilesRescannedDialog> l_dialog = new SharedFilesRescannedDialog(mp_window.get());
    QCOMPARE(l_dialog->windowTitle(), QString("Dialog"));
    QCOMPARE(l_dialog->size(), QSize(337, 88));
    l_dialog->Append("Files added: 0");
    l_dialog->Append("Files removed: 0");
    auto* lp_text = l_dialog->findChild<QPlainTextEdit*>("plainTextEdit");
    QCOMPARE(lp_text->toPlainText(), QString("Files added: 0\nFiles removed: 0"));
    QCOMPARE(lp_text->document()->blockCount(), 2);
    QVERIFY(!lp_text->isReadOnly());
    auto* lp_buttons = l_dialog->findChild<QDialogButtonBox*>("buttonBox");
    QCOMPARE(lp_buttons->standardButtons(), QDialogButtonBox::StandardButtons(QDialogButtonBox::Ok));
    l_dialog->show();
    QVERIFY(GrabToFile(l_dialog, "shared_files_rescanned_dialog"));

    // Ok deletes the report. Closing a second report through its window's close button deletes it
    // the same way.
    Press(l_dialog, QDialogButtonBox::Ok);
    DeleteLaterNow();
    QVERIFY(l_dialog.isNull());

    // The window's close button deletes a second report the same way.
    QPointer<SharedFilesRescannedDialog> l_second = new SharedFilesRescannedDialog(mp_window.get());
    l_second->show();
    l_second->close();
    DeleteLaterNow();
    QVERIFY(l_second.isNull());
}

QTEST_MAIN(TestSettingsDialogs)

#include "tst_settingsdialogs.moc"
