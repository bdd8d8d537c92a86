// The add-shared-folder dialog on the real shared-folders manager: one engine for
// the whole run, since the manager declares its types once per process.

#include <QtTest>

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>

#include "DialogSupport.h"
#include "app/AddSharedFolderDialog.h"
#include "app/FolderChooser.h"
#include "support/LogCapture.h"
#include "support/SharesScene.h"

using namespace SharesScene;

namespace
{
    // The folder's access as text: "public", "userlist", the sorted group names, or
    // "nobody".
    QString Access(ItemPtr i_folder)
    {
        // Builds the text in a fixed order: public, then userlist, then the group names. A folder
        // with public access and groups Friends and Family gives "public,Family,Friends". With
        // none of these, it gives "nobody".
        QStringList l_access;
        if (i_folder.IsConnected("shared_public"))
            l_access << "public";
        if (i_folder.IsConnected("shared_userlist"))
            l_access << "userlist";
        QStringList l_groups;
        for (Item* lp_group : i_folder.GetItems("user_list_group"))
            l_groups << QString::fromLatin1(lp_group->GetValue());
        // Sorting makes the result independent of the order in which the manager returns the
        // groups. "Caf\xe9" sorts before "Family" because 'C' comes before 'F'.
        l_groups.sort();
        l_access << l_groups;
        return l_access.isEmpty() ? "nobody" : l_access.join(",");
    }

    // What a user sees of the three access controls: enabled (E) or not (-), and for
    // the check box checked (x) or not (o).
    QString Controls(AddSharedFolderDialog* ip_dialog)
    {
        // Each control is found by object name. The text "userlist -x groups -" means the
        // user-list box is disabled but checked, and the groups list is disabled.
        auto* lp_userList = ip_dialog->findChild<QCheckBox*>("userListCheckBox");
        auto* lp_groups = ip_dialog->findChild<QListWidget*>("groupsListWidget");
        return QString("userlist %1%2 groups %3")
            .arg(lp_userList->isEnabled() ? "E" : "-")
            .arg(lp_userList->isChecked() ? "x" : "o")
            .arg(lp_groups->isEnabled() ? "E" : "-");
    }

    QCheckBox* Box(AddSharedFolderDialog* ip_dialog, const char* ip_name)
    {
        return ip_dialog->findChild<QCheckBox*>(ip_name);
    }

    // Clicking the button box's standard button sends the dialog through the same accept or reject
    // path a user's click would.
    void Press(QWidget* ip_dialog, QDialogButtonBox::StandardButton i_button)
    {
        ip_dialog->findChild<QDialogButtonBox*>("buttonBox")->button(i_button)->click();
    }

    // Chooses the folder as a user would, through the button and the chooser.
    void Choose(AddSharedFolderDialog* ip_dialog, const QString& i_path)
    {
        // The stub chooser returns the fixed path. A default-constructed chooser is put back right
        // after the click, so the stub does not outlive this call.
        SetFolderChooser([i_path](QWidget*, const QString&) { return i_path; });
        ip_dialog->findChild<QPushButton*>("pushButton")->click();
        SetFolderChooser(FolderChooser());
    }

    // Sets the check state directly, even while the list is disabled. Names that match no row are
    // ignored.
    void CheckGroups(AddSharedFolderDialog* ip_dialog, const QStringList& i_groups)
    {
        auto* lp_list = ip_dialog->findChild<QListWidget*>("groupsListWidget");
        for (int l_row = 0; l_row < lp_list->count(); ++l_row)
            if (i_groups.contains(lp_list->item(l_row)->text()))
                lp_list->item(l_row)->setCheckState(Qt::Checked);
    }

    int FolderScans(const LogCapture& i_capture)
    {
        // Each captured log line containing "] Adding folder " is counted as one folder scan.
        return static_cast<int>(i_capture.m_lines.filter("] Adding folder ").size());
    }
}

class TestAddSharedFolderDialog : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Logging is pointed at a subfolder of the per-run temporary directory that the test never
        // creates.
        SetLogFolder(m_logDir.path() + "/absent");
        // A single engine serves every test function, because the manager declares its types only
        // once per process. It is held by a member declared after m_logDir, so it is destroyed
        // before the log directory is removed.
        mp_engine = std::make_unique<Engine>();
        QVERIFY(mp_engine->Start("alice") != 0);
        mp_engine->mp_shares->Init();
        // GetItem is used here to create each group. Lookups elsewhere use HasItem, which does not
        // create. The Latin-1 byte in "Caf\xe9" is read back with fromLatin1 in Access and in the
        // expected lists.
        for (const char* lp_group : {"Friends", "Family", "Caf\xe9"})
            d.GetType("user_list_group")->GetItem(Value(lp_group));
        // The dialogs get a shown parent window, so the tests run with a visible parent.
        mp_window = std::make_unique<QWidget>();
        mp_window->show();
    }

    // QtTest runs init before every test function and every data row. So each case starts with no
    // shared folders, and the zero-count checks depend on this.
    void init() { UnshareAll(); }

    void opensWithEveryoneAndTheGroups();
    void chooserFillsTheFolderAndCancelKeepsIt();
    void theFileDialogAsksForADirectory();

    void toggles_data();
    void toggles();

    void accessRecorded_data();
    void accessRecorded();
    void sharingAgainAddsAccessWithoutAScan();
    void okWithoutFolderAndCancelRecordNothing();
    void okOnARealFolderSharesItsFiles();

private:
    QTemporaryDir m_logDir;
    std::unique_ptr<Engine> mp_engine;
    std::unique_ptr<QWidget> mp_window;
};

void TestAddSharedFolderDialog::opensWithEveryoneAndTheGroups()
{
    // A QPointer is set to null when the dialog is deleted, so the test can check that closing
    // really deletes it.
    QPointer<AddSharedFolderDialog> l_dialog = new AddSharedFolderDialog(mp_window.get());
    QCOMPARE(l_dialog->windowTitle(), QString("Add Shared Folder"));
    QCOMPARE(l_dialog->size(), QSize(359, 414));
    QVERIFY(l_dialog->testAttribute(Qt::WA_DeleteOnClose));
    QVERIFY(Box(l_dialog, "everyoneCheckBox")->isChecked());
    QCOMPARE(Controls(l_dialog), QString("userlist -x groups -"));
    QVERIFY(l_dialog->findChild<QLineEdit*>("selectedFolderEdit")->isReadOnly());

    auto* lp_list = l_dialog->findChild<QListWidget*>("groupsListWidget");
    QStringList l_rows;
    for (int l_row = 0; l_row < lp_list->count(); ++l_row)
    {
        QListWidgetItem* lp_row = lp_list->item(l_row);
        l_rows << lp_row->text();
        QCOMPARE(lp_row->checkState(), Qt::Unchecked);
        QVERIFY(lp_row->flags() & Qt::ItemIsUserCheckable);
    }
    // Rows come out sorted, not in the order the groups were created (Friends, Family, Caf\xe9).
    QCOMPARE(l_rows, (QStringList{QString::fromLatin1("Caf\xe9"), "Family", "Friends"}));

    // A group made while the dialog is open is not added.
    d.GetType("user_list_group")->GetItem(Value("Later"));
    // The group list is filled once, at construction.
    QCOMPARE(lp_list->count(), 3);
    // The extra group is removed so later tests still see exactly three groups.
    d.GetType("user_list_group")->HasItem(Value("Later")).Remove();

    // Clearing both boxes opens the groups list, as traced in the toggles rows. The screenshot
    // then shows an enabled list with Family checked and a non-ASCII path.
    Box(l_dialog, "everyoneCheckBox")->click();
    Box(l_dialog, "userListCheckBox")->click();
    CheckGroups(l_dialog, {"Family"});
    l_dialog->findChild<QLineEdit*>("selectedFolderEdit")->setText("/home/alice/Music/M\u00fcsik");
    l_dialog->show();
    QVERIFY(GrabToFile(l_dialog, "add_shared_folder_dialog"));
    l_dialog->close();
    // Closing a dialog with WA_DeleteOnClose schedules a deferred delete. DeleteLaterNow runs that
    // delete so the pointer can be checked.
    DeleteLaterNow();
    QVERIFY(l_dialog.isNull());
}

void TestAddSharedFolderDialog::chooserFillsTheFolderAndCancelKeepsIt()
{
    AddSharedFolderDialog* lp_dialog = new AddSharedFolderDialog(mp_window.get());
    QWidget* lp_parent = nullptr;
    QString l_caption;
    QString l_answer = "/srv/share";
    // The lambda captures by reference. It records the parent and caption it receives and returns
    // whatever l_answer holds at the time of the call.
    SetFolderChooser([&](QWidget* ip_parent, const QString& i_caption) {
        lp_parent = ip_parent;
        l_caption = i_caption;
        return l_answer;
    });
    lp_dialog->findChild<QPushButton*>("pushButton")->click();
    QCOMPARE(lp_parent, static_cast<QWidget*>(lp_dialog));
    QCOMPARE(l_caption, QString("Select Folder to Share"));
    QCOMPARE(lp_dialog->findChild<QLineEdit*>("selectedFolderEdit")->text(), QString("/srv/share"));

    // An empty answer stands for a cancelled chooser. The field keeps the previous path.
    l_answer.clear(); // the user cancels the chooser
    lp_dialog->findChild<QPushButton*>("pushButton")->click();
    QCOMPARE(lp_dialog->findChild<QLineEdit*>("selectedFolderEdit")->text(), QString("/srv/share"));
    SetFolderChooser(FolderChooser());
    delete lp_dialog;
}

void TestAddSharedFolderDialog::theFileDialogAsksForADirectory()
{
    QString l_title;
    int l_mode = -1;
    // ChooseFolder blocks until its dialog closes. This timer polls every 10 ms for a modal
    // QFileDialog, records its title and mode, and rejects it so the call returns an empty string.
    // Ticks with no file dialog active do nothing.
    QTimer l_answer;
    connect(&l_answer, &QTimer::timeout, [&]() {
        auto* lp_chooser = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (lp_chooser == nullptr)
            return;
        l_title = lp_chooser->windowTitle();
        l_mode = lp_chooser->fileMode();
        lp_chooser->reject();
    });
    l_answer.start(10);
    QCOMPARE(ChooseFolder(mp_window.get(), "Select Folder to Share"), QString());
    QCOMPARE(l_title, QString("Select Folder to Share"));
    QCOMPARE(l_mode, int(QFileDialog::Directory));
}

void TestAddSharedFolderDialog::toggles_data()
{
    // Each click names the box by its prefix. A trailing "~" sets the partial state instead of
    // clicking.
    QTest::addColumn<QStringList>("clicks");
    QTest::addColumn<QString>("controls");

    QTest::newRow("at the start") << QStringList{} << "userlist -x groups -";
    QTest::newRow("everyone cleared: groups still closed") << QStringList{"everyone"} << "userlist Ex groups -";
    QTest::newRow("both cleared: groups open") << QStringList{"everyone", "userlist"} << "userlist Eo groups E";
    QTest::newRow("user list back: groups closed") << QStringList{"everyone", "userlist", "userlist"} << "userlist Ex groups -";
    QTest::newRow("everyone back: all closed, user list checked")
        << QStringList{"everyone", "userlist", "everyone"} << "userlist -x groups -";
    // After clearing both boxes the state is "userlist Eo groups E". Setting everyone to partial
    // leaves that state unchanged.
    QTest::newRow("everyone partly checked: nothing changes") << QStringList{"everyone", "userlist", "everyone~"} << "userlist Eo groups E";
    QTest::newRow("user list partly checked: nothing changes") << QStringList{"everyone", "userlist~"} << "userlist Ex groups -";
}

void TestAddSharedFolderDialog::toggles()
{
    QFETCH(QStringList, clicks);
    QFETCH(QString, controls);

    auto* lp_dialog = new AddSharedFolderDialog(mp_window.get());
    lp_dialog->show();
    for (const QString& l_click : clicks)
    {
        QCheckBox* lp_box = Box(lp_dialog, l_click.startsWith("everyone") ? "everyoneCheckBox" : "userListCheckBox");
        if (l_click.endsWith("~"))
        {
            lp_box->setTristate(true);
            lp_box->setCheckState(Qt::PartiallyChecked);
        }
        else
            QTest::mouseClick(lp_box, Qt::LeftButton, {}, QPoint(6, lp_box->height() / 2));
    }
    QCOMPARE(Controls(lp_dialog), controls);
    delete lp_dialog;
}

void TestAddSharedFolderDialog::accessRecorded_data()
{
    // Groups are checked before any box is toggled. So the rows show which choices survive once
    // access is widened or narrowed.
    QTest::addColumn<bool>("clearEveryone");
    QTest::addColumn<bool>("clearUserList");
    QTest::addColumn<QStringList>("groups");
    QTest::addColumn<QString>("access");

    QTest::newRow("everyone") << false << false << QStringList{} << "public";
    // While everyone stays checked, groups checked earlier are not recorded.
    QTest::newRow("everyone, groups checked before: everyone only") << false << false << QStringList{"Family"} << "public";
    QTest::newRow("user list") << true << false << QStringList{} << "userlist";
    QTest::newRow("user list over checked groups") << true << false << QStringList{"Friends"} << "userlist";
    // The expected text lists the groups in sorted order, matching Access.
    QTest::newRow("two groups") << true << true << QStringList{"Family", QString::fromLatin1("Caf\xe9")}
                                << QString::fromLatin1("Caf\xe9,Family");
    QTest::newRow("nothing checked: shared with nobody") << true << true << QStringList{} << "nobody";
}

void TestAddSharedFolderDialog::accessRecorded()
{
    QFETCH(bool, clearEveryone);
    QFETCH(bool, clearUserList);
    QFETCH(QStringList, groups);
    QFETCH(QString, access);

    QPointer<AddSharedFolderDialog> l_dialog = new AddSharedFolderDialog(mp_window.get());
    l_dialog->show();
    // Groups first, while the list may still be closed: a user who checked them and
    // then widened the access.
    CheckGroups(l_dialog, groups);
    if (clearEveryone)
        Box(l_dialog, "everyoneCheckBox")->click();
    if (clearUserList)
        Box(l_dialog, "userListCheckBox")->click();
    // The data tag makes the path unique per row. The path does not exist on disk, yet it is still
    // recorded.
    const QString l_path = "/nonexistent/share " + QString(QTest::currentDataTag());
    Choose(l_dialog, l_path);
    Press(l_dialog, QDialogButtonBox::Ok);
    DeleteLaterNow();
    QVERIFY(l_dialog.isNull());

    // The shared folder is keyed by the UTF-8 form of its path. HasItem finds it without creating
    // it.
    ItemPtr l_folder = d.GetType("shared_folder")->HasItem(Value(Utf8(l_path)));
    QVERIFY(!l_folder.IsNull());
    QCOMPARE(Access(l_folder), access);
}

void TestAddSharedFolderDialog::sharingAgainAddsAccessWithoutAScan()
{
    // A real folder with one file makes the first Ok perform a scan that shows up in the log.
    QTemporaryDir l_root;
    QVERIFY(WriteFile(l_root.path() + "/Album/one.ogg", "1"));
    LogCapture l_capture;
    // Log lines are captured until the sink is cleared, which happens before l_capture goes out of
    // scope.
    SetLogSink(&l_capture);

    auto* lp_first = new AddSharedFolderDialog(mp_window.get());
    Box(lp_first, "everyoneCheckBox")->click();
    Box(lp_first, "userListCheckBox")->click();
    CheckGroups(lp_first, {"Family", "Friends"});
    Choose(lp_first, l_root.path());
    Press(lp_first, QDialogButtonBox::Ok);
    const int l_scans = FolderScans(l_capture);
    QVERIFY(l_scans > 0);

    // The second dialog keeps its default, with everyone checked. The expected result is public
    // added to the existing groups, with no new scan and still only one shared folder.
    auto* lp_second = new AddSharedFolderDialog(mp_window.get());
    Choose(lp_second, l_root.path());
    Press(lp_second, QDialogButtonBox::Ok);
    // This one call deletes both dialogs.
    DeleteLaterNow();
    SetLogSink(nullptr);

    QCOMPARE(FolderScans(l_capture), l_scans);
    QCOMPARE(Access(d.GetType("shared_folder")->HasItem(Value(Utf8(l_root.path())))), QString("public,Family,Friends"));
    QCOMPARE(d.GetType("shared_folder")->GetItemCount(), std::size_t(1));
}

void TestAddSharedFolderDialog::okWithoutFolderAndCancelRecordNothing()
{
    QPointer<AddSharedFolderDialog> l_dialog = new AddSharedFolderDialog(mp_window.get());
    l_dialog->show();
    // Ok with no folder chosen leaves the dialog open and alive, and records nothing.
    Press(l_dialog, QDialogButtonBox::Ok);
    DeleteLaterNow();
    QVERIFY(!l_dialog.isNull());
    QVERIFY(l_dialog->isVisible());
    QCOMPARE(d.GetType("shared_folder")->GetItemCount(), std::size_t(0));

    Choose(l_dialog, "/nonexistent/canceled");
    // Cancel closes and deletes the dialog even though a folder was chosen, and records nothing.
    Press(l_dialog, QDialogButtonBox::Cancel);
    DeleteLaterNow();
    QVERIFY(l_dialog.isNull());
    QCOMPARE(d.GetType("shared_folder")->GetItemCount(), std::size_t(0));
}

void TestAddSharedFolderDialog::okOnARealFolderSharesItsFiles()
{
    QTemporaryDir l_root;
    // Non-ASCII names at two levels check that the path is stored and scanned correctly.
    const QString l_folder = l_root.path() + "/M\u00fcsik";
    QVERIFY(WriteFile(l_folder + "/Caf\u00e9/song.ogg", "12345"));
    QVERIFY(WriteFile(l_folder + "/notes.txt", "ab"));

    auto* lp_dialog = new AddSharedFolderDialog(mp_window.get());
    Choose(lp_dialog, l_folder);
    Press(lp_dialog, QDialogButtonBox::Ok);
    DeleteLaterNow();

    // The path is kept as UTF-8, and the scan found the files under it.
    QVERIFY(!d.GetType("shared_folder")->HasItem(Value(Utf8(l_folder))).IsNull());
    // Each entry is the path under the folder plus the file size. "12345" gives 5 bytes and "ab"
    // gives 2.
    QCOMPARE(Files(l_folder), (QStringList{QString::fromUtf8("/Caf\xc3\xa9/song.ogg 5"), "/notes.txt 2"}));
}

// QTEST_MAIN creates the application object and runs the private slots in order.
QTEST_MAIN(TestAddSharedFolderDialog)

#include "tst_addsharedfolderdialog.moc"
