// The Options pages of the real window: the shared-folder list with who may see each
// folder, unsharing, the three check boxes, the rescan report and where the focus
// goes when a page is chosen.

#include "ShellWindow.h"

#include "support/GraphProbe.h"
#include "support/IgdDouble.h"
#include "support/PrivateNetwork.h"

#include "app/SharedFilesRescannedDialog.h"
#include "server/PortForwarder.h"
#include "server/Settings.h"
#include "shares/SharedFoldersManager.h"

#include <QCheckBox>
#include <QFile>
#include <QPlainTextEdit>
#include <QtTest>

class TestOptionPages : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<MainWindow> mp_window;
    QTemporaryDir m_folders;
    int m_folderCount = 0;

    QTreeWidget* FolderList() { return ShellWindow::Named<QTreeWidget>("sharedFoldersList"); }
    QStringList FolderRows() { return ClientScene::Rows(FolderList()).mid(1); }

    // A new folder on disk, shared: the manager scans it.
    ItemPtr ShareNewFolder(const QStringList& i_files = {})
    {
        // Each call bumps the counter first, so the folders are folder1, folder2 and so on, and no
        // two tests in a run share a path.
        const QString l_path = m_folders.path() + QString("/folder%1").arg(++m_folderCount);
        QDir().mkpath(l_path);
        for (const QString& l_file : i_files)
        {
            QFile l_out(l_path + "/" + l_file);
            l_out.open(QIODevice::WriteOnly);
            l_out.write("some bytes");
        }
        // The path goes into the graph as UTF-8 bytes; AccessOf and the other tests read it back
        // the same way to find the folder's row.
        return d.GetType("shared_folder")->NewItem(Value(l_path.toUtf8().toStdString()));
    }

    // Finds the row whose first '|' field equals the folder's path and returns everything after
    // the first '|' as the access text. With no such row it returns "<no row>", which fails any
    // comparison against an expected access text.
    QString AccessOf(ItemPtr i_folder)
    {
        const QString l_path = QString::fromUtf8(i_folder->GetValue().c_str());
        for (const QString& l_row : FolderRows())
            if (l_row.section('|', 0, 0) == l_path)
                return l_row.section('|', 1);
        return "<no row>";
    }

    // Looks up the user_list_group item of that name through GetItem. The tests connect a folder
    // to this item to give that group access.
    ItemPtr Group(const char* ip_name) { return d.GetType("user_list_group")->GetItem(ip_name); }

    QList<SharedFilesRescannedDialog*> Reports() { return ShellWindow::OpenDialogs<SharedFilesRescannedDialog>(mp_window.get()); }

    QString ReportText(SharedFilesRescannedDialog* ip_dialog)
    {
        return ip_dialog->findChild<QPlainTextEdit*>()->toPlainText();
    }

private slots:
    // Opens the window once for the whole class. The processEvents call lets the start-up rescan
    // run, and the check that no report is open then shows that rescan is not reported.
    void initTestCase()
    {
        QVERIFY(m_folders.isValid());
        mp_window = ShellWindow::Open();
        QVERIFY(mp_window != nullptr);
        // The start-up rescan is nobody's business.
        QCoreApplication::processEvents();
        QVERIFY(Reports().isEmpty());
    }

    void cleanupTestCase() { mp_window.reset(); }

    // Rows of flag and group settings and the access text expected for each. In "groups in byte
    // order", 'B' and 'Z' sort before 'a', so alice comes last. In "public with groups", Everyone
    // wins over both the user list and the groups.
    void accessText_data()
    {
        QTest::addColumn<bool>("everyone");
        QTest::addColumn<bool>("userList");
        QTest::addColumn<QStringList>("groups");
        QTest::addColumn<QString>("text");
        QTest::newRow("public") << true << false << QStringList() << "Everyone";
        QTest::newRow("public with groups") << true << true << QStringList({"Bob"}) << "Everyone";
        QTest::newRow("user list") << false << true << QStringList() << "User List";
        QTest::newRow("user list with groups") << false << true << QStringList({"alice", "Bob"}) << "User List";
        QTest::newRow("groups in byte order") << false << false << QStringList({"alice", "Bob", "Zed"}) << "Bob, Zed, alice";
        QTest::newRow("one group") << false << false << QStringList({"alice"}) << "alice";
        QTest::newRow("nobody") << false << false << QStringList() << "";
    }

    // The widest access wins; groups only show when neither flag is set.
    void accessText()
    {
        QFETCH(bool, everyone);
        QFETCH(bool, userList);
        QFETCH(QStringList, groups);
        QFETCH(QString, text);
        // Each row shares a fresh folder with one file, so no row sees access left over from
        // another row.
        ItemPtr l_folder = ShareNewFolder({"a.txt"});
        // Scanned at once: the folder is connected to its file folder, which leaves
        // the text alone.
        QVERIFY(l_folder.IsConnected("shared_file_folder"));
        // The access column is empty until some access item is attached. A null QString compares
        // equal to an empty one here.
        QCOMPARE(AccessOf(l_folder), QString());
        for (const QString& l_group : groups)
            l_folder.Connect(Group(l_group.toLatin1().constData()));
        if (userList)
            l_folder.NewItem("shared_userlist");
        if (everyone)
            l_folder.NewItem("shared_public");
        QCOMPARE(AccessOf(l_folder), text);
    }

    // Taking the public flag away shows the groups again; rows keep their order.
    void publicRemoved()
    {
        // The folder is shared last in this test, so its row is the list's last row.
        ItemPtr l_folder = ShareNewFolder();
        l_folder.Connect(Group("alice"));
        l_folder.Connect(Group("Bob"));
        l_folder.NewItem("shared_public");
        QCOMPARE(AccessOf(l_folder), QString("Everyone"));
        const QStringList l_order = FolderRows();
        l_folder.Disconnect("shared_public");
        QCOMPARE(AccessOf(l_folder), QString("Bob, alice"));
        l_folder.Disconnect(Group("Bob"));
        QCOMPARE(AccessOf(l_folder), QString("alice"));
        l_folder.Disconnect(Group("alice"));
        QCOMPARE(AccessOf(l_folder), QString(""));
        // Neither the row count nor the folder's place as the last row changes while its access
        // items come and go, so the access changes update the existing row.
        QCOMPARE(FolderRows().size(), l_order.size());
        QCOMPARE(FolderRows().last().section('|', 0, 0), QString::fromUtf8(l_folder->GetValue().c_str()));
    }

    // Every rescan the user starts is reported, also one that changed nothing.
    void rescanReport()
    {
        // The folder's two files are scanned at once, so the first rescan finds nothing new.
        // Reports left open from earlier are closed so the counts below start at zero.
        ItemPtr l_folder = ShareNewFolder({"one.txt", "two.txt"});
        QVERIFY(l_folder.IsConnected("shared_file_folder"));
        for (SharedFilesRescannedDialog* lp_open : Reports())
            lp_open->close();

        mp_window->OnToolBarActionTriggered("rescan_shares");
        // The report may come after the trigger returns, hence the retry.
        QTRY_COMPARE(Reports().size(), 1);
        QCOMPARE(Reports().first()->windowTitle(), QString("Shared Files Rescanned"));
        // Worked case: the folder is unchanged since its scan, so both counts are 0.
        QCOMPARE(ReportText(Reports().first()), QString("0 files added.\n0 files removed."));

        // One file is added and both earlier files are removed, so the second report reads 1 added
        // and 2 removed.
        const QString l_path = QString::fromUtf8(l_folder->GetValue().c_str());
        QFile l_new(l_path + "/three.txt");
        QVERIFY(l_new.open(QIODevice::WriteOnly));
        l_new.write("three");
        l_new.close();
        QVERIFY(QFile::remove(l_path + "/one.txt"));
        QVERIFY(QFile::remove(l_path + "/two.txt"));
        mp_window->OnToolBarActionTriggered("rescan_shares");
        // Each report is a dialog of its own.
        QTRY_COMPARE(Reports().size(), 2);
        QCOMPARE(ReportText(Reports().last()), QString("1 files added.\n2 files removed."));

        // The screenshot is saved only when the grab directory variable is set; the test passes
        // either way.
        if (!qEnvironmentVariableIsEmpty("QUILLFEN_GRAB_DIR"))
            Reports().last()->grab().save(qEnvironmentVariable("QUILLFEN_GRAB_DIR") + "/rescan_report.png");
        for (SharedFilesRescannedDialog* lp_open : Reports())
            lp_open->close();
        // The check is retried because the closed reports may leave the window's children a little
        // after close().
        QTRY_VERIFY(mp_window->findChildren<SharedFilesRescannedDialog*>().isEmpty());
    }

    // Each row pairs a check box's object name with the setting key it drives.
    void checkBoxes_data()
    {
        QTest::addColumn<QString>("box");
        QTest::addColumn<QString>("key");
        QTest::newRow("tray") << "minimizeToTrayCheckBox" << "minimize_to_tray";
        QTest::newRow("expand") << "autoExpandSharesCheckBox" << "expand_new_shares";
    }

    // The setting follows the box both ways; the tray icon shows with its box.
    void checkBoxes()
    {
        QFETCH(QString, box);
        QFETCH(QString, key);
        QCheckBox* lp_box = ShellWindow::Named<QCheckBox>(box.toLatin1());
        // Ticked by start-up from the defaults.
        QVERIFY(lp_box->isChecked());
        QCOMPARE(GetSetting(key.toStdString()), std::string("yes"));
        lp_box->click();
        QCOMPARE(GetSetting(key.toStdString()), std::string("no"));
        if (key == "minimize_to_tray")
            QVERIFY(!mp_window->GetTrayIcon().isVisible());
        lp_box->click();
        QCOMPARE(GetSetting(key.toStdString()), std::string("yes"));
        if (key == "minimize_to_tray")
            QVERIFY(mp_window->GetTrayIcon().isVisible());
    }

    // The gateway is looked for once a run, however often the box is ticked.
    void upnpOnce()
    {
        QF_RUN_IN_PRIVATE_NETWORK(true);
        // The gateway double advertises one device of the Internet gateway type at its own
        // description URL. The first tick is then expected to search once and send at least one
        // request.
        IgdDouble l_gateway;
        QString l_why;
        QVERIFY2(l_gateway.Start(&l_why), qPrintable(l_why));
        l_gateway.SetDevices({{"urn:schemas-upnp-org:device:InternetGatewayDevice:1", l_gateway.DescriptionUrl()}});
        QCheckBox* lp_box = ShellWindow::Named<QCheckBox>("uPnPCheckBox");
        QVERIFY(!lp_box->isChecked());
        QCOMPARE(GetSetting("use_upnp"), std::string("no"));

        lp_box->click();
        QCOMPARE(GetSetting("use_upnp"), std::string("yes"));
        QCOMPARE(l_gateway.SearchCount(), 1);
        // The number of requests after the first tick is kept, so that the later untick and
        // re-tick can be shown to add neither a search nor a request.
        const int l_requests = int(l_gateway.Requests().size());
        QVERIFY(l_requests >= 1);

        lp_box->click();
        QCOMPARE(GetSetting("use_upnp"), std::string("no"));
        lp_box->click();
        QCOMPARE(GetSetting("use_upnp"), std::string("yes"));
        QCOMPARE(l_gateway.SearchCount(), 1);
        QCOMPARE(int(l_gateway.Requests().size()), l_requests);
    }

    // The Options tab focuses its page; the File Sharing page its list, and the
    // toolbar follows.
    void focus()
    {
        // The window is made active and waited for so that focus changes are real. Without that,
        // focusWidget could stay null.
        mp_window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(mp_window.get()));
        QTabWidget* lp_main = ShellWindow::Named<QTabWidget>("tabControl");
        QTabWidget* lp_options = ShellWindow::Named<QTabWidget>("optionsTabControl");
        // The first options page is made current, and the main tab is moved off, before the
        // Options tab is chosen. This way setCurrentWidget is a real change even if the Options
        // tab was current already.
        lp_options->setCurrentIndex(0);
        lp_main->setCurrentIndex(0);
        lp_main->setCurrentWidget(ShellWindow::Named<QWidget>("optionsTab"));
        QVERIFY(ShellWindow::HasFocusIn(ShellWindow::Named<QWidget>("loginOptionsTab")));
        QTRY_COMPARE(ShellWindow::BarTexts(actionBar), QStringList({"Change Username/Password", "Change Listening Port"}));

        lp_options->setCurrentIndex(1);
        // On the File Sharing page the focus must sit on the folder list itself, not merely
        // somewhere inside the page.
        QCOMPARE(QApplication::focusWidget(), FolderList());
        QTRY_COMPARE(ShellWindow::BarTexts(actionBar),
                     QStringList({"Set Download Folder", "Share Folder", "Unshare Folder", "Rescan Shares"}));

        // Another main tab changes nothing here.
        lp_main->setCurrentIndex(0);
        QVERIFY(!ShellWindow::HasFocusIn(ShellWindow::Named<QWidget>("optionsTab")) || QApplication::focusWidget() == nullptr);
    }

    // Grabs of the three pages, with folders listed.
    void grabPages()
    {
        // Pages are chosen by index 0, 1, 2, in the same order as the file names.
        mp_window->resize(900, 600);
        ShellWindow::Named<QTabWidget>("tabControl")->setCurrentWidget(ShellWindow::Named<QWidget>("optionsTab"));
        int l_page = 0;
        for (const char* lp_name : {"options_login", "options_file_sharing", "options_ui"})
        {
            ShellWindow::Named<QTabWidget>("optionsTabControl")->setCurrentIndex(l_page++);
            // Pending events are processed so the newly chosen page is laid out before the window
            // is grabbed.
            QCoreApplication::processEvents();
            const QImage l_image = mp_window->grab().toImage();
            QVERIFY(ClientScene::HasContent(l_image));
            if (!qEnvironmentVariableIsEmpty("QUILLFEN_GRAB_DIR"))
                l_image.save(qEnvironmentVariable("QUILLFEN_GRAB_DIR") + "/" + lp_name + ".png");
        }
    }

    // Unsharing three selected folders removes their rows and their items.
    void unshareThree()
    {
        QTreeWidget* lp_list = FolderList();
        const int l_before = lp_list->topLevelItemCount();
        // Earlier tests in this class share nine folders through ShareNewFolder, so at least three
        // rows exist. With ten rows, for instance, the rows selected are 0, 2 and 9.
        QVERIFY(l_before >= 3);
        lp_list->clearSelection();
        // ExtendedSelection is set so that the three rows can be selected at the same time.
        lp_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
        QStringList l_gone;
        for (int l_row : {0, 2, l_before - 1})
        {
            lp_list->topLevelItem(l_row)->setSelected(true);
            l_gone << lp_list->topLevelItem(l_row)->text(0);
        }
        // Each removal leaves a count item that nothing reaches: the next removal
        // finds it gone only when the graph was swept in between.
        Probe l_probe;
        QStringList l_sweptBefore;
        // At each folder removal the handler records whether the "unshare probe" item is gone,
        // then creates it again. The next removal therefore sees "swept" only if a sweep ran in
        // between.
        d.GetType("shared_folder")->ItemRemovedEvent.AddHandler(l_probe.On<Item*>([&l_sweptBefore](Item*) {
            l_sweptBefore << (d.GetType("user_count")->HasItem("unshare probe").IsNull() ? "swept" : "not swept");
            d.GetType("user_count")->GetItem("unshare probe");
        }));
        mp_window->OnToolBarActionTriggered("unshare_folder");
        // The handler is removed before the second unshare, so those removals record nothing.
        l_probe.RemoveDataHandlers();
        QCOMPARE(l_sweptBefore, QStringList({"swept", "swept", "swept"}));
        // The probe made at the third removal is gone too, so a sweep also ran after the last
        // removal.
        QVERIFY(d.GetType("user_count")->HasItem("unshare probe").IsNull());
        QCOMPARE(lp_list->topLevelItemCount(), l_before - 3);
        for (const QString& l_path : l_gone)
        {
            QVERIFY(d.GetType("shared_folder")->HasItem(Value(l_path.toUtf8().toStdString())).IsNull());
            QVERIFY(lp_list->findItems(l_path, Qt::MatchExactly, 0).isEmpty());
        }

        // Then all of them: the list empties and no folder is left.
        lp_list->selectAll();
        mp_window->OnToolBarActionTriggered("unshare_folder");
        QCOMPARE(lp_list->topLevelItemCount(), 0);
        QCOMPARE(int(d.GetType("shared_folder")->GetItemCount()), 0);
        QCOMPARE(int(d.GetType("shared_file_folder")->GetItemCount()), 0);
    }

    // A selected row whose folder is gone already creates nothing.
    void unshareUnknownFolder()
    {
        // A hand-made row stands for a path that was never shared. After unshareThree the list is
        // empty, so this is the only selected row. The folder count staying 0 shows that unsharing
        // did not create an item for the path. The row is deleted by hand afterwards.
        QTreeWidgetItem* lp_row = new QTreeWidgetItem(FolderList());
        lp_row->setText(0, m_folders.path() + "/never shared");
        lp_row->setSelected(true);
        mp_window->OnToolBarActionTriggered("unshare_folder");
        QCOMPARE(int(d.GetType("shared_folder")->GetItemCount()), 0);
        delete lp_row;
    }
};

int main(int argc, char** argv)
{
    return ShellWindow::Run<TestOptionPages>(argc, argv, {});
}

#include "tst_optionpages.moc"
