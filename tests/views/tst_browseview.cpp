// The Shares tab inside the real main window: share lists that a peer sends over a
// real messaging link open browse tabs with their folder tree, file list, filter,
// expansion and downloads; closing a tab frees the share.

#include "support/ClientScene.h"
#include "support/Deflate.h"
#include "support/Patience.h"
#include "support/RawPeer.h"
#include "support/StreamText.h"
#include "app/ShellWindow.h"

#include "peer/PeerMessenger.h"
#include "server/Settings.h"
#include "transfers/TransferQueueManager.h"
#include "views/ShareForm.h"
#include "views/SharesForm.h"

#include <QTcpServer>
#include <QToolBar>
#include <QtTest>

#include <map>
#include <memory>

using namespace StreamText;

namespace
{
    // The rows below a tree row as "Name(Child,Child(...))"; hidden rows are left out
    // when i_visibleOnly is set.
    QString Shape(QTreeWidgetItem* ip_row, bool i_visibleOnly)
    {
        // Children are rendered first by recursion, so a subtree comes out in full before its
        // parent's text is joined. With i_visibleOnly set, a hidden row drops out together with
        // everything under it, even rows that are not themselves hidden.
        QStringList l_children;
        for (int l_child = 0; l_child < ip_row->childCount(); ++l_child)
            if (!i_visibleOnly || !ip_row->child(l_child)->isHidden())
                l_children << Shape(ip_row->child(l_child), i_visibleOnly);
        // A row without (listed) children gets no parentheses, so "Pop" stays "Pop" and not
        // "Pop()". A parent with the child A, which has the child B, gives "Music(A(B))".
        return ip_row->text(0) + (l_children.isEmpty() ? QString() : "(" + l_children.join(',') + ")");
    }

    // Top rows are joined by a space and siblings inside a row by a comma. MusicList with nothing
    // hidden gives "Jazz(Rock Live) Pop Rock(Other,Sub)".
    QString Shape(QTreeWidget* ip_tree, bool i_visibleOnly = false)
    {
        QStringList l_rows;
        for (int l_row = 0; l_row < ip_tree->topLevelItemCount(); ++l_row)
            if (!i_visibleOnly || !ip_tree->topLevelItem(l_row)->isHidden())
                l_rows << Shape(ip_tree->topLevelItem(l_row), i_visibleOnly);
        return l_rows.join(' ');
    }

    // Follows a backslash path one part per level, taking the first row whose text equals that
    // part. "Rock\Sub" finds the top row "Rock", then its child "Sub". With equal siblings such as
    // the two "y" rows of "x(y,y)", the first one is returned.
    QTreeWidgetItem* RowNamed(QTreeWidget* ip_tree, const QString& i_path)
    {
        QTreeWidgetItem* lp_row = nullptr;
        for (const QString& l_name : i_path.split('\\'))
        {
            QTreeWidgetItem* lp_found = nullptr;
            // A null current row means the first part is looked up among the top-level rows.
            const int l_count = lp_row == nullptr ? ip_tree->topLevelItemCount() : lp_row->childCount();
            for (int l_index = 0; l_index < l_count && lp_found == nullptr; ++l_index)
            {
                QTreeWidgetItem* lp_candidate = lp_row == nullptr ? ip_tree->topLevelItem(l_index) : lp_row->child(l_index);
                if (lp_candidate->text(0) == l_name)
                    lp_found = lp_candidate;
            }
            // Any part without a match makes the whole lookup return nullptr, even if later parts
            // would match somewhere else.
            if (lp_found == nullptr)
                return nullptr;
            lp_row = lp_found;
        }
        return lp_row;
    }

    // Every queued download as "USER FOLDER\FILE LEVEL", in the order they were added.
    QStringList DownloadsInOrder()
    {
        QStringList l_lines;
        // Entries are read in the order of their numeric "download_order" value, so the order of
        // queuing can be compared and not only the set.
        for (Item* lp_entry : d.GetType("download_entry")->GetItems().SortNumericBy("download_order", true))
        {
            ItemPtr l_entry(lp_entry);
            // Each line reads "user folder\file level", e.g. "bob X\Y\y.mp3 0". The level is the
            // entry's "subfolder_save_level" as stored.
            l_lines << QString::fromStdString(l_entry.HasItem("user").AsString() + " " + l_entry.HasItem("remote_folder").AsString()
                                              + "\\" + l_entry.HasItem("file_name").AsString() + " "
                                              + l_entry.HasItem("subfolder_save_level").AsString());
        }
        return l_lines;
    }

    // The same, sorted.
    QStringList Downloads()
    {
        // Used wherever only the set of queued files matters, so the comparison does not depend on
        // queue order.
        QStringList l_lines = DownloadsInOrder();
        l_lines.sort();
        return l_lines;
    }

    // The paths of a received folder's subfolders, in the order of its links in the graph.
    QStringList SubfolderPaths(const std::string& i_user, const std::string& i_path)
    {
        // Starts at the user's share and takes the folder item linked both to that share and to
        // the name item for i_path.
        ItemPtr l_share = d.GetType("user")->HasItem(i_user).HasItem("user_share");
        ItemPtr l_folder = d.GetItems(l_share, d.GetType("user_share_folder_name")->HasItem(i_path), "user_share_folder");
        QStringList l_paths;
        // Each link reached through "user_share_folder_child" leads on to a folder, whose name
        // item gives the path. Links are read in the graph's own order, which downloadFolderOrder
        // depends on.
        for (Item* lp_child : l_folder.GetItems("user_share_folder_child"))
            l_paths << QString::fromStdString(
                ItemPtr(lp_child).HasItem("user_share_folder_parent").HasItem("user_share_folder").HasItem("user_share_folder_name").AsString());
        return l_paths;
    }

    // Run after every test case, so each case starts with an empty download queue.
    void RemoveDownloads()
    {
        for (Item* lp_entry : d.GetType("download_entry")->GetItems())
            transferQueueManager->RemoveDownload(lp_entry);
    }
}

class TestBrowseView : public QObject
{
    Q_OBJECT

private:
    // Owns the main window for the whole run. It is reset last in cleanupTestCase, after the
    // peers.
    std::unique_ptr<MainWindow> mp_window;
    // The main window's top tab control, which holds the "sharesTab" page.
    QTabWidget* mp_mainTabs = nullptr;
    SharesForm* mp_shares = nullptr;
    // The Shares form's own tab control, one tab per received list. It is found by the same object
    // name as the main window's tab control, but searched only inside the form.
    QTabWidget* mp_tabs = nullptr;
    // One link per user name, kept across test cases, so a later Receive from the same user reuses
    // the link and does not dial again.
    std::map<QByteArray, std::unique_ptr<RawPeer>> m_peers;

    // A messaging link from i_user, made once.
    RawPeer* Peer(const QByteArray& i_user)
    {
        // operator[] adds an empty entry for a new name. If Link fails, the entry stays null, and
        // the next call for that user tries again.
        std::unique_ptr<RawPeer>& lp_peer = m_peers[i_user];
        if (!lp_peer)
        {
            // The app's peer_socket count is read before dialing, so the wait below ends only once
            // the app has taken this link as one new socket.
            const std::size_t l_links = d.GetType("peer_socket")->GetItemCount();
            lp_peer = RawPeer::Link(quint16(std::stoi(GetSetting("listening_port"))), i_user,
                                    [l_links] { return d.GetType("peer_socket")->GetItemCount() == l_links + 1; });
        }
        return lp_peer.get();
    }

    // We ask i_user for its share list and it sends this one; the browser of the tab
    // it opens.
    ShareForm* Receive(const QByteArray& i_user, const QByteArray& i_plain)
    {
        RawPeer* lp_peer = Peer(i_user);
        if (lp_peer == nullptr)
            return nullptr;
        // The request is made first, so the list that follows counts as asked for.
        // unaskedListOpensNoTab shows that a list nobody asked for opens no tab.
        peerMessenger->GetUserSharedFiles(i_user.toStdString());
        // The count is taken before writing, because the tab can appear as soon as the frame is
        // processed.
        const int l_tabs = mp_tabs->count();
        // The frame holds code 5 followed by the deflated list bytes.
        lp_peer->Write(RawPeer::Frame(U32(5) + Deflate(i_plain)));
        // Exactly one more tab is expected. New tabs are appended, so the index equal to the old
        // count is the new one. A timeout gives nullptr, and so does a widget of another class,
        // through qobject_cast.
        if (!QTest::qWaitFor([&] { return mp_tabs->count() == l_tabs + 1; }, kPatientWaitMs))
            return nullptr;
        return qobject_cast<ShareForm*>(mp_tabs->widget(l_tabs));
    }

    // Always closes index 0 until no tab is left, so the indices shifting after each close do not
    // matter.
    void CloseAll()
    {
        while (mp_tabs->count() > 0)
            emit mp_tabs->tabCloseRequested(0);
    }

    static QTreeWidget* Folders(ShareForm* ip_browser) { return ip_browser->findChild<QTreeWidget*>("folderTree"); }
    static QTreeWidget* Files(ShareForm* ip_browser) { return ip_browser->findChild<QTreeWidget*>("fileList"); }
    static QLineEdit* Filter(ShareForm* ip_browser) { return ip_browser->findChild<QLineEdit*>("filterEdit"); }

    // Both levels of tabs are switched, and events are processed so the change in shown widgets is
    // handled before any action is looked up.
    void ShowBrowser(ShareForm* ip_browser)
    {
        mp_mainTabs->setCurrentWidget(mp_mainTabs->findChild<QWidget*>("sharesTab"));
        mp_tabs->setCurrentWidget(ip_browser);
        QApplication::processEvents();
    }

    // The toolbar's texts while the widget holds the focus.
    QStringList BarTexts(QWidget* ip_widget)
    {
        // The toolbar's actions depend on the focused widget. Activating the window, focusing the
        // widget and then processing events lets the bar refresh before its texts are read.
        mp_window->activateWindow();
        ip_widget->setFocus(Qt::OtherFocusReason);
        QApplication::processEvents();
        return ShellWindow::BarTexts(actionBar);
    }

    // Clicks the toolbar action of that text while the widget holds the focus.
    bool Click(QWidget* ip_widget, const QString& i_text)
    {
        // Called only for its focusing steps; the texts it returns are dropped.
        BarTexts(ip_widget);
        for (QAction* lp_action : actionBar->actions())
            if (lp_action->text() == i_text || lp_action->text().startsWith(i_text + " ["))
            {
                // A text with a " [n]" tail also matches, so "Expand Level" finds "Expand Level
                // [2]".
                lp_action->trigger();
                return true;
            }
        return false;
    }

    QStringList FileRows(ShareForm* ip_browser)
    {
        QStringList l_rows = ClientScene::Rows(Files(ip_browser));
        // The first row is the header line "header: File|Size|Attributes", so the rest are the
        // file rows only.
        l_rows.removeFirst();
        return l_rows;
    }

    // The share list of the filter cases.
    QByteArray MusicList()
    {
        // "Rock" appears both as a folder and inside "Jazz\Rock Live", and "live" appears in
        // folder names and in file names of two cases. That lets the filter cases tell a
        // folder-name match from a file-name match.
        return ShareList({Folder("Jazz", {Record("a.mp3", 1)}), Folder("Jazz\\Rock Live", {Record("b.mp3", 1)}),
                          Folder("Pop", {Record("c.mp3", 1)}),
                          Folder("Rock", {Record("live one.mp3", 1), Record("studio.mp3", 1)}),
                          Folder("Rock\\Other", {Record("x.mp3", 1)}), Folder("Rock\\Sub", {Record("Live two.mp3", 1)})});
    }

private slots:
    void initTestCase()
    {
        mp_window = ShellWindow::Open();
        QVERIFY(mp_window != nullptr);
        mp_mainTabs = mp_window->findChild<QTabWidget*>("tabControl");
        mp_shares = mp_window->findChild<SharesForm*>("sharesForm");
        QVERIFY(mp_shares != nullptr);
        mp_tabs = mp_shares->findChild<QTabWidget*>("tabControl");
        // Each test expects the browse tabs to start empty and closable, since Receive finds the
        // new tab by count and index.
        QVERIFY(mp_tabs != nullptr && mp_tabs->tabsClosable() && mp_tabs->count() == 0);
        // Rows start closed, so the expansion checks in tree see only what the presses opened.
        SetSetting("expand_new_shares", "no");
    }

    void cleanup()
    {
        // Closing every tab also frees each share, so the item counts that later cases check start
        // at zero.
        CloseAll();
        RemoveDownloads();
        // expandNewShares turns the setting on, so it is set back after every case.
        SetSetting("expand_new_shares", "no");
    }

    void cleanupTestCase()
    {
        // The links are dropped while the window and its graph still exist.
        m_peers.clear();
        mp_window.reset();
    }

    void tree_data()
    {
        QTest::addColumn<QByteArray>("list");
        QTest::addColumn<QString>("shape");
        QTest::addColumn<int>("maxLevel");
        QTest::addColumn<QStringList>("texts");
        // The folders arrive out of order and are still nested under "Music". With three levels,
        // MaxLevel is 2, so the third press leaves the text at "[2]".
        QTest::newRow("nested") << ShareList({Folder("C:\\Music\\A\\B"), Folder("C:\\Music"), Folder("C:\\Music\\A")})
                                << "Music(A(B))" << 2 << QStringList{"Expand Level [1]", "Expand Level [2]", "Expand Level [2]"};
        // A folder whose parent folder is not in the list becomes a top row by its last name. A
        // MaxLevel of 0 leaves the action text without a level.
        QTest::newRow("parent missing") << ShareList({Folder("C:\\Music\\A")}) << "A" << 0 << QStringList{"Expand Level"};
        QTest::newRow("no separator") << ShareList({Folder("Music"), Folder("Music\\Sub"), Folder("Pop")}) << "Music(Sub) Pop" << 1
                                      << QStringList{"Expand Level [1]", "Expand Level [1]"};
        // Forward slashes split the path too. "d/x/y" and "d/x/y/" both give a row named "y" under
        // "x".
        QTest::newRow("slashes") << ShareList({Folder("d/x"), Folder("d/x/y"), Folder("d/x/y/")}) << "x(y,y)" << 1
                                 << QStringList{"Expand Level [1]"};
    }

    // Rows rebuilt from the paths; "Expand Level" opens one level a press and stops.
    void tree()
    {
        QFETCH(QByteArray, list);
        QFETCH(QString, shape);
        QFETCH(int, maxLevel);
        QFETCH(QStringList, texts);
        ShareForm* lp_browser = Receive("bob", list);
        QVERIFY(lp_browser != nullptr);
        ShowBrowser(lp_browser);
        QTreeWidget* lp_tree = Folders(lp_browser);
        QCOMPARE(Shape(lp_tree), shape);
        QCOMPARE(lp_browser->MaxLevel(), maxLevel);
        QCOMPARE(BarTexts(lp_tree), QStringList({"Download Folder", "Expand Level", "Collapse All", "Expand All"}));
        // Each entry of texts is the bar's second action text after that press. For "nested" the
        // texts are "[1]", "[2]" and then "[2]" again, because the level stops at MaxLevel.
        for (int l_press = 0; l_press < texts.size(); ++l_press)
        {
            QVERIFY(Click(lp_tree, "Expand Level"));
            QCOMPARE(BarTexts(lp_tree).value(1), texts[l_press]);
            // Rows down to the level pressed are open, the ones below are not.
            for (QTreeWidgetItemIterator l_it(lp_tree); *l_it; ++l_it)
            {
                // The depth counts a row's ancestors, so a top row has depth 0.
                int l_depth = 0;
                for (QTreeWidgetItem* lp_up = (*l_it)->parent(); lp_up != nullptr; lp_up = lp_up->parent())
                    ++l_depth;
                // A row must be open exactly when its depth is below min(presses, MaxLevel). For
                // "nested" after the first press, min(1,2)=1, so only Music is open. After the
                // third press, min(3,2)=2, so Music and A are open and the leaf B is not.
                QCOMPARE((*l_it)->isExpanded(), l_depth < std::min(l_press + 1, maxLevel));
            }
        }
        // Collapse All brings the level back to 0, and the action loses its "[n]" tail.
        QVERIFY(Click(lp_tree, "Collapse All"));
        QCOMPARE(BarTexts(lp_tree).value(1), QString("Expand Level"));
        QCOMPARE(lp_browser->ExpandedLevel(), 0);
    }

    // With "expand_new_shares" every row starts open while the level stays 0.
    void expandNewShares()
    {
        SetSetting("expand_new_shares", "yes");
        // The folders are sent parent first here, unlike the "nested" row of tree.
        ShareForm* lp_browser = Receive("bob", ShareList({Folder("C:\\Music"), Folder("C:\\Music\\A"), Folder("C:\\Music\\A\\B")}));
        QVERIFY(lp_browser != nullptr);
        ShowBrowser(lp_browser);
        QTreeWidget* lp_tree = Folders(lp_browser);
        QVERIFY(RowNamed(lp_tree, "Music")->isExpanded() && RowNamed(lp_tree, "Music\\A")->isExpanded());
        QCOMPARE(lp_browser->ExpandedLevel(), 0);
        QCOMPARE(BarTexts(lp_tree).value(1), QString("Expand Level"));
        QVERIFY(Click(lp_tree, "Expand Level"));
        QCOMPARE(BarTexts(lp_tree).value(1), QString("Expand Level [1]"));
        // With level 1, only depth 0 stays open. So the press closes "Music\A", which the setting
        // had opened on arrival.
        QVERIFY(!RowNamed(lp_tree, "Music\\A")->isExpanded());
        QVERIFY(Click(lp_tree, "Expand All"));
        QVERIFY(RowNamed(lp_tree, "Music\\A")->isExpanded());
        // After Expand All every row is open, and the level text is plain again.
        QCOMPARE(BarTexts(lp_tree).value(1), QString("Expand Level"));
    }

    void fileList_data()
    {
        QTest::addColumn<QByteArray>("record");
        QTest::addColumn<QString>("row");
        // A size of 0 is shown as an empty cell, not as "0".
        QTest::newRow("empty file") << Record("z.mp3", 0) << "z.mp3||";
        // Sizes are grouped by thousands with commas, so 1234567 shows as "1,234,567".
        QTest::newRow("commas") << Record("big.bin", 1234567) << "big.bin|1,234,567|";
        // The attribute pairs must produce exactly this text in the third column.
        QTest::newRow("attributes") << Record("s.mp3", 10, "mp3", {{0, 192}, {1, 200}, {2, 0}}) << "s.mp3|10|192 CBR, 3m20s";
        // The name bytes are read as UTF-8, so the expected row is built with fromUtf8 as well.
        QTest::newRow("utf-8 name") << Record("caf\xc3\xa9.mp3", 5) << QString::fromUtf8("caf\xc3\xa9.mp3|5|");
    }

    // The current folder's files with their size and attributes.
    void fileList()
    {
        QFETCH(QByteArray, record);
        QFETCH(QString, row);
        // "Other" has no files, which is used below to check that switching folders empties the
        // list.
        ShareForm* lp_browser = Receive("bob", ShareList({Folder("Music", {record}), Folder("Other")}));
        QVERIFY(lp_browser != nullptr);
        ShowBrowser(lp_browser);
        QTreeWidget* lp_tree = Folders(lp_browser);
        QCOMPARE(ClientScene::Rows(Files(lp_browser)).value(0), QString("header: File|Size|Attributes"));
        lp_tree->setCurrentItem(RowNamed(lp_tree, "Music"));
        QCOMPARE(FileRows(lp_browser), QStringList{row});
        // The rows of the list before are let go with their node items.
        QCOMPARE(d.GetType("user_share_file_node")->GetItemCount(), std::size_t(1));
        lp_tree->setCurrentItem(RowNamed(lp_tree, "Other"));
        QCOMPARE(FileRows(lp_browser), QStringList());
        // Switching to an empty folder lets go of the earlier nodes, so the count drops to 0.
        QCOMPARE(d.GetType("user_share_file_node")->GetItemCount(), std::size_t(0));
    }

    void filter_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("visible");
        // Both words must be found, in any order. "Rock\Sub" stays because "rock" is in its
        // parent's name and "live" is in its file "Live two.mp3". "Rock\Other" has no "live" and
        // goes.
        QTest::newRow("two words") << "rock live" << "Jazz(Rock Live) Rock(Sub)";
        QTest::newRow("case") << "ROCK Live" << "Jazz(Rock Live) Rock(Sub)";
        QTest::newRow("spaces") << "  rock   live " << "Jazz(Rock Live) Rock(Sub)";
        // A word can match part of a name, so "liv" keeps the same rows as "rock live".
        QTest::newRow("part of a word") << "liv" << "Jazz(Rock Live) Rock(Sub)";
        // A file name matched in "Rock\Other" keeps its parent "Rock" visible, while "Jazz" and
        // "Pop" go.
        QTest::newRow("a file below") << "x.mp3" << "Rock(Other)";
        QTest::newRow("nothing") << "zzz" << "";
        // An empty filter shows every row again.
        QTest::newRow("empty") << "" << "Jazz(Rock Live) Pop Rock(Other,Sub)";
    }

    // A word found in a folder's name counts for everything below it; every row is
    // filtered again, whatever an earlier filter left.
    void filter()
    {
        QFETCH(QString, text);
        QFETCH(QString, visible);
        ShareForm* lp_browser = Receive("bob", MusicList());
        QVERIFY(lp_browser != nullptr);
        ShowBrowser(lp_browser);
        QTreeWidget* lp_tree = Folders(lp_browser);
        // "pop" and then "x" are typed before the case's own text, clearing in between, so the
        // result must not depend on what an earlier filter hid or showed.
        for (const QString& l_before : {QString("pop"), QString("x"), text})
        {
            Filter(lp_browser)->clear();
            ClientScene::Type(Filter(lp_browser), l_before);
        }
        // Only visible rows are compared. A hidden parent hides its whole subtree from the shape.
        QCOMPARE(Shape(lp_tree, true), visible);
    }

    // The filter leaves a visible current folder's list alone and empties a hidden
    // one's; the next folder's list follows the filter.
    void filterAndCurrentFolder()
    {
        ShareForm* lp_browser = Receive("bob", MusicList());
        QVERIFY(lp_browser != nullptr);
        ShowBrowser(lp_browser);
        QTreeWidget* lp_tree = Folders(lp_browser);
        lp_tree->setCurrentItem(RowNamed(lp_tree, "Rock"));
        // Choosing "Rock" lists both of its files.
        QCOMPARE(FileRows(lp_browser), QStringList({"live one.mp3|1|", "studio.mp3|1|"}));
        ClientScene::Type(Filter(lp_browser), "rock live");
        // Typing a filter while "Rock" stays visible leaves its list as it was, even though
        // "studio.mp3" lacks "live".
        QCOMPARE(FileRows(lp_browser), QStringList({"live one.mp3|1|", "studio.mp3|1|"}));
        lp_tree->setCurrentItem(RowNamed(lp_tree, "Rock\\Sub"));
        lp_tree->setCurrentItem(RowNamed(lp_tree, "Rock"));
        // Leaving and choosing "Rock" again rebuilds the list under the filter. Only "live
        // one.mp3" holds "live", with "rock" taken from the folder name.
        QCOMPARE(FileRows(lp_browser), QStringList({"live one.mp3|1|"}));
        Filter(lp_browser)->setText("pop");
        QVERIFY(RowNamed(lp_tree, "Rock")->isHidden());
        // "pop" hides "Rock", so its list is emptied and its file nodes are let go.
        QCOMPARE(FileRows(lp_browser), QStringList());
        QCOMPARE(d.GetType("user_share_file_node")->GetItemCount(), std::size_t(0));
    }

    // Files and whole folders go to the transfer engine; folders keep their depth.
    void downloads()
    {
        // Two folders both named "B\CD1", each with a "t.mp3", under different parents. Some
        // parent folders are sent after their children.
        ShareForm* lp_browser =
            Receive("bob", ShareList({Folder("X", {Record("x.mp3", 1)}), Folder("X\\A\\B\\CD1", {Record("t.mp3", 2)}),
                                      Folder("X\\C\\B\\CD1", {Record("t.mp3", 3)}), Folder("X\\Y", {Record("y.mp3", 4)}),
                                      Folder("X\\Y\\Z", {Record("z.mp3", 5)}), Folder("X\\A"), Folder("X\\A\\B"),
                                      Folder("X\\C"), Folder("X\\C\\B"), Folder("Solo", {Record("s.mp3", 6)})}));
        QVERIFY(lp_browser != nullptr);
        ShowBrowser(lp_browser);
        QTreeWidget* lp_tree = Folders(lp_browser);

        lp_tree->setCurrentItem(RowNamed(lp_tree, "X\\Y"));
        Files(lp_browser)->setCurrentItem(Files(lp_browser)->topLevelItem(0));
        // With the file list focused, the bar offers only the file action.
        QCOMPARE(BarTexts(Files(lp_browser)), QStringList({"Download File"}));
        QVERIFY(Click(Files(lp_browser), "Download File"));
        QCOMPARE(Downloads(), QStringList({"bob X\\Y\\y.mp3 0"}));

        // Hidden rows are queued all the same.
        ClientScene::Type(Filter(lp_browser), "z.mp3");
        QVERIFY(RowNamed(lp_tree, "X\\A")->isHidden());
        lp_tree->setCurrentItem(RowNamed(lp_tree, "X"));
        QVERIFY(Click(lp_tree, "Download Folder"));
        // Levels count folders below the chosen one: "X\A\B\CD1" is three below "X", giving 3.
        // "y.mp3" keeps the 0 from the single-file download above.
        const QStringList l_all{"bob X\\A\\B\\CD1\\t.mp3 3", "bob X\\C\\B\\CD1\\t.mp3 3", "bob X\\Y\\Z\\z.mp3 2",
                                "bob X\\Y\\y.mp3 0", "bob X\\x.mp3 0"};
        QCOMPARE(Downloads(), l_all);
        QSet<QString> l_targets;
        for (Item* lp_entry : d.GetType("download_entry")->GetItems())
            l_targets << transferQueueManager->GetDownloadTargetPath(lp_entry, false);
        // Five distinct targets show that the two "t.mp3" files do not share a local path.
        QCOMPARE(l_targets.size(), 5);

        // Twice: nothing new, and the earlier levels stay.
        QVERIFY(Click(lp_tree, "Download Folder"));
        QCOMPARE(Downloads(), l_all);

        Filter(lp_browser)->clear();
        lp_tree->setCurrentItem(RowNamed(lp_tree, "X\\Y"));
        // Queuing "X\Y" again changes nothing: "z.mp3" keeps level 2 from the download of "X".
        QVERIFY(Click(lp_tree, "Download Folder"));
        QCOMPARE(Downloads(), l_all);
        RemoveDownloads();
        QVERIFY(Click(lp_tree, "Download Folder"));
        // After the queue is emptied, "X\Y" is the chosen folder, so "z.mp3" is one below it and
        // gets level 1.
        QCOMPARE(Downloads(), QStringList({"bob X\\Y\\Z\\z.mp3 1", "bob X\\Y\\y.mp3 0"}));
    }

    // "Download Folder" queues a folder's files first, then each subfolder's whole
    // subtree, every file with its depth below the chosen folder.
    void downloadFolderOrder()
    {
        ShareForm* lp_browser =
            Receive("bob", ShareList({Folder("X", {Record("b.mp3", 1), Record("a.mp3", 2)}), Folder("X\\P", {Record("p.mp3", 3)}),
                                      Folder("X\\P\\Q", {Record("q.mp3", 4)}), Folder("X\\P\\Q\\R", {Record("r.mp3", 5)}),
                                      Folder("X\\S", {Record("s.mp3", 6)}), Folder("X\\S\\T", {Record("t.mp3", 7)})}));
        QVERIFY(lp_browser != nullptr);
        ShowBrowser(lp_browser);
        QTreeWidget* lp_tree = Folders(lp_browser);

        lp_tree->setCurrentItem(RowNamed(lp_tree, "X"));
        QVERIFY(Click(lp_tree, "Download Folder"));
        // The folder's own files come first, sorted by name: "a.mp3" before "b.mp3", although the
        // list sent "b" first.
        const QStringList l_own{"bob X\\a.mp3 0", "bob X\\b.mp3 0"};
        // Each subtree is queued whole, depth first, before the next sibling starts.
        const QStringList l_p{"bob X\\P\\p.mp3 1", "bob X\\P\\Q\\q.mp3 2", "bob X\\P\\Q\\R\\r.mp3 3"};
        const QStringList l_s{"bob X\\S\\s.mp3 1", "bob X\\S\\T\\t.mp3 2"};
        // The list does not order sibling folders; their links in the graph do.
        const QStringList l_siblings = SubfolderPaths("bob", "X");
        QCOMPARE(QSet<QString>(l_siblings.begin(), l_siblings.end()), QSet<QString>({"X\\P", "X\\S"}));
        // The expected order follows whichever sibling link the graph gives first.
        QCOMPARE(DownloadsInOrder(), l_own + (l_siblings.first() == "X\\P" ? l_p + l_s : l_s + l_p));

        RemoveDownloads();
        lp_tree->setCurrentItem(RowNamed(lp_tree, "X\\P"));
        QVERIFY(Click(lp_tree, "Download Folder"));
        // Levels restart from the chosen folder, so "p.mp3" is at 0 here rather than 1.
        QCOMPARE(DownloadsInOrder(), QStringList({"bob X\\P\\p.mp3 0", "bob X\\P\\Q\\q.mp3 1", "bob X\\P\\Q\\R\\r.mp3 2"}));
    }

    // Only the browser on show acts on the download actions.
    void onlyCurrentBrowserDownloads()
    {
        ShareForm* lp_first = Receive("bob", ShareList({Folder("B", {Record("b.mp3", 1)}), Folder("B\\Sub")}));
        ShareForm* lp_second = Receive("carol", ShareList({Folder("C", {Record("c.mp3", 1)}), Folder("C\\Sub")}));
        QVERIFY(lp_first != nullptr && lp_second != nullptr);
        ShowBrowser(lp_first);
        // A level opened, which "Expand All" would set back to 0 and a hand-closed row
        // it would open again.
        QVERIFY(Click(Folders(lp_first), "Expand Level"));
        // One press sets the first browser's level to 1.
        QCOMPARE(lp_first->ExpandedLevel(), 1);
        RowNamed(Folders(lp_first), "B")->setExpanded(false);
        Folders(lp_first)->setCurrentItem(Folders(lp_first)->topLevelItem(0));
        Files(lp_first)->setCurrentItem(Files(lp_first)->topLevelItem(0));
        ShowBrowser(lp_second);
        Folders(lp_second)->setCurrentItem(Folders(lp_second)->topLevelItem(0));
        // The second browser has no current file, so the file action queues nothing. The first
        // browser's chosen file is not used either.
        emit actionBar->ActionTriggered("download_share_file");
        QCOMPARE(Downloads(), QStringList());
        emit actionBar->ActionTriggered("download_share_folder");
        // Only carol's chosen folder is queued.
        QCOMPARE(Downloads(), QStringList({"carol C\\c.mp3 0"}));
        // The expansion actions reach the current browser only.
        emit actionBar->ActionTriggered("expand_all");
        QVERIFY(RowNamed(Folders(lp_second), "C")->isExpanded());
        // Expand All reached only the second browser: the first keeps level 1 and "B" stays closed
        // by hand.
        QCOMPARE(lp_first->ExpandedLevel(), 1);
        QVERIFY(!RowNamed(Folders(lp_first), "B")->isExpanded());
    }

    // A new tab is appended, keeps the current one and the focus, and is titled with
    // the user's name in Latin-1, "&" shown as such.
    void tabs()
    {
        ShareForm* lp_first = Receive("bob", ShareList({Folder("B")}));
        QVERIFY(lp_first != nullptr);
        QCOMPARE(mp_tabs->currentWidget(), lp_first);
        ShowBrowser(lp_first);
        Folders(lp_first)->setFocus(Qt::OtherFocusReason);
        QApplication::processEvents();
        // A name with "&" tests that the tab title shows the character rather than using it as a
        // shortcut marker.
        QVERIFY(Receive("a&b", ShareList({Folder("A")})) != nullptr);
        // The byte 0xE9 is read as Latin-1, which gives "é".
        QVERIFY(Receive("\xe9ric", ShareList({Folder("E")})) != nullptr);
        // The tab text escapes "&" as "&&" so that it is shown as such.
        QCOMPARE(ClientScene::Rows(mp_tabs), QStringList({"bob", "a&&b", QString::fromUtf8("\xc3\xa9ric")}));
        QCOMPARE(mp_tabs->currentWidget(), lp_first);
        // Appending tabs must not take the focus from the first browser's folder tree.
        QCOMPARE(QApplication::focusWidget(), Folders(lp_first));
    }

    // A second list of one user opens a second tab; the first one then downloads
    // nothing and closes safely, before or after a sweep.
    void replacedShare()
    {
        ShareForm* lp_old = Receive("bob", ShareList({Folder("Old", {Record("o.mp3", 1)}), Folder("Old\\Sub", {Record("p.mp3", 1)})}));
        QVERIFY(lp_old != nullptr);
        ShowBrowser(lp_old);
        Folders(lp_old)->setCurrentItem(RowNamed(Folders(lp_old), "Old"));
        Files(lp_old)->setCurrentItem(Files(lp_old)->topLevelItem(0));
        ShareForm* lp_new = Receive("bob", ShareList({Folder("New", {Record("n.mp3", 1)})}));
        QVERIFY(lp_new != nullptr);
        // Both tabs carry the same user name.
        QCOMPARE(ClientScene::Rows(mp_tabs), QStringList({"bob", "bob"}));

        QVERIFY(Click(Files(lp_old), "Download File"));
        QVERIFY(Click(Folders(lp_old), "Download Folder"));
        // The old browser's share was replaced, so neither action queues anything.
        QCOMPARE(Downloads(), QStringList());
        // The sweep removes items no longer connected. The old browser must still act without
        // error afterwards.
        d.RemoveDisconnectedItems();
        Folders(lp_old)->setCurrentItem(RowNamed(Folders(lp_old), "Old\\Sub"));
        QCOMPARE(FileRows(lp_old), QStringList());
        QVERIFY(Click(Folders(lp_old), "Download Folder"));
        ClientScene::Type(Filter(lp_old), "o");
        QCOMPARE(Downloads(), QStringList());

        emit mp_tabs->tabCloseRequested(0);
        // Closing the old tab leaves the new one.
        QCOMPARE(mp_tabs->count(), 1);
        ShowBrowser(lp_new);
        Folders(lp_new)->setCurrentItem(Folders(lp_new)->topLevelItem(0));
        QVERIFY(Click(Folders(lp_new), "Download Folder"));
        QCOMPARE(Downloads(), QStringList({"bob New\\n.mp3 0"}));
        ItemPtr l_share = d.GetType("user")->HasItem("bob").HasItem("user_share");
        // The share's tab link now points to the new browser.
        QCOMPARE(l_share.HasItem("user_share_tab").AsPointer<ShareForm>(), lp_new);
    }

    // The old browser closes safely also when its share's items are still there.
    void replacedShareClosedBeforeSweep()
    {
        QVERIFY(Receive("bob", ShareList({Folder("Old", {Record("o.mp3", 1)})})) != nullptr);
        QVERIFY(Receive("bob", ShareList({Folder("New", {Record("n.mp3", 1)})})) != nullptr);
        emit mp_tabs->tabCloseRequested(0);
        // Closing the old browser before any sweep leaves the new list's one folder.
        QCOMPARE(d.GetType("user_share_folder")->GetItemCount(), std::size_t(1));
        emit mp_tabs->tabCloseRequested(0);
        // Closing the new browser then frees that folder too.
        QCOMPARE(d.GetType("user_share_folder")->GetItemCount(), std::size_t(0));
    }

    // A list nobody asked for opens no tab and leaves no notification; the one
    // asked for after it opens one.
    void unaskedListOpensNoTab()
    {
        // With the first main tab showing, a new browse tab would be out of sight and would get a
        // notification entry. The count of 1 below shows the unasked lists added none.
        mp_mainTabs->setCurrentIndex(0);
        RawPeer* lp_mallory = Peer("mallory");
        QVERIFY(lp_mallory != nullptr);
        for (int l_list = 0; l_list < 3; ++l_list)
            lp_mallory->Write(RawPeer::Frame(U32(5) + Deflate(ShareList({Folder("Unasked", {Record("u.mp3", 1)})}))));
        // Our answer to her request for our list comes once everything before it is read.
        lp_mallory->Write(RawPeer::Frame(U32(4)));
        // Messages from one link are handled in order. A reply to the request means the three
        // lists before it were read too.
        QVERIFY(lp_mallory->WaitForReceived(1));
        QCOMPARE(mp_tabs->count(), 0);
        ShareForm* lp_browser = Receive("mallory", ShareList({Folder("Asked", {Record("a.mp3", 1)})}));
        QVERIFY(lp_browser != nullptr);
        QApplication::processEvents();
        QCOMPARE(ClientScene::Rows(mp_tabs), QStringList({"mallory"}));
        QCOMPARE(Shape(Folders(lp_browser)), QString("Asked"));
        // Exactly one notification for mallory: the one from the asked list.
        QCOMPARE(ShellWindow::BarTexts(eventToolBar).count("mallory"), 1);
        // No name item from the unasked lists was kept.
        QVERIFY(d.GetType("user_share_folder_name")->HasItem("Unasked").IsNull());
        // The link stays open after the unasked lists.
        QVERIFY(lp_mallory->IsConnected());
    }

    // The old browser of a replaced list, with a folder and a file chosen and a
    // filter typed, finds the old folders and files gone at once: it lists nothing,
    // queues nothing, and closes without touching the new list.
    void replacedListGoneFromOldBrowser()
    {
        ShareForm* lp_old = Receive("bob", ShareList({Folder("Old", {Record("o.mp3", 1), Record("q.mp3", 2)}),
                                                      Folder("Old\\Sub", {Record("p.mp3", 3)})}));
        QVERIFY(lp_old != nullptr);
        ShowBrowser(lp_old);
        QTreeWidget* lp_tree = Folders(lp_old);
        lp_tree->setCurrentItem(RowNamed(lp_tree, "Old"));
        Files(lp_old)->setCurrentItem(Files(lp_old)->topLevelItem(0));
        QCOMPARE(FileRows(lp_old), QStringList({"o.mp3|1|", "q.mp3|2|"}));

        ShareForm* lp_new = Receive("bob", ShareList({Folder("New", {Record("n.mp3", 1)})}));
        QVERIFY(lp_new != nullptr);
        // Only the new list is left, before any sweep.
        QCOMPARE(d.GetType("user_share_folder")->GetItemCount(), std::size_t(1));
        QCOMPARE(d.GetType("user_share_file")->GetItemCount(), std::size_t(1));
        QCOMPARE(d.GetType("user_share")->GetItemCount(), std::size_t(1));

        ShowBrowser(lp_old);
        // Typing a filter in the old browser finds nothing to show, and must not reach the new
        // list's rows.
        ClientScene::Type(Filter(lp_old), "o");
        lp_tree->setCurrentItem(RowNamed(lp_tree, "Old\\Sub"));
        QCOMPARE(FileRows(lp_old), QStringList());
        lp_tree->setCurrentItem(RowNamed(lp_tree, "Old"));
        QCOMPARE(FileRows(lp_old), QStringList());
        QVERIFY(Click(lp_tree, "Download Folder"));
        // Download Folder is tried again after changing the filter, and after the sweep below,
        // with nothing queued each time.
        Filter(lp_old)->setText("p");
        QVERIFY(Click(lp_tree, "Download Folder"));
        QCOMPARE(Downloads(), QStringList());
        d.RemoveDisconnectedItems();
        Filter(lp_old)->clear();
        QVERIFY(Click(lp_tree, "Download Folder"));
        QCOMPARE(Downloads(), QStringList());

        emit mp_tabs->tabCloseRequested(mp_tabs->indexOf(lp_old));
        QCOMPARE(ClientScene::Rows(mp_tabs), QStringList({"bob"}));
        // Closing the old browser leaves the new list's file item in place.
        QCOMPARE(d.GetType("user_share_file")->GetItemCount(), std::size_t(1));
        ShowBrowser(lp_new);
        Folders(lp_new)->setCurrentItem(Folders(lp_new)->topLevelItem(0));
        QVERIFY(Click(Folders(lp_new), "Download Folder"));
        QCOMPARE(Downloads(), QStringList({"bob New\\n.mp3 0"}));
    }

    // Closing frees the share's items; the user menu's way to the tab is gone.
    void close()
    {
        ShareForm* lp_browser = Receive("bob", MusicList());
        QVERIFY(lp_browser != nullptr);
        ShowBrowser(lp_browser);
        Folders(lp_browser)->setCurrentItem(RowNamed(Folders(lp_browser), "Rock"));
        ItemPtr l_share = d.GetType("user")->HasItem("bob").HasItem("user_share");
        // The share keeps a link to its browse tab, which the user menu uses.
        QCOMPARE(l_share.HasItem("user_share_tab").AsPointer<ShareForm>(), lp_browser);
        QPointer<ShareForm> lp_watch(lp_browser);
        // Closing the tab deletes the browser, which the guarded pointer sees as null.
        emit mp_tabs->tabCloseRequested(0);
        QVERIFY(lp_watch.isNull());
        // Every item type of the share is checked to be empty. QVERIFY2 names the failing type.
        QVERIFY(d.GetType("user")->HasItem("bob").HasItem("user_share").IsNull());
        for (const char* lp_type : {"user_share_tab", "user_share_folder", "user_share_file", "user_share_folder_node",
                                    "user_share_file_node", "user_share_folder_name", "user_share_file_name"})
            QVERIFY2(d.GetType(lp_type)->GetItemCount() == 0, lp_type);
        // No tab: the expansion actions do nothing.
        emit actionBar->ActionTriggered("expand_level");
    }

    // A new tab out of sight gets a notification entry, which goes when it is seen.
    void notification()
    {
        // The first main tab is shown, so the browse tab arrives out of sight.
        mp_mainTabs->setCurrentIndex(0);
        ShareForm* lp_browser = Receive("dora", ShareList({Folder("D")}));
        QVERIFY(lp_browser != nullptr);
        QVERIFY(ShellWindow::BarTexts(eventToolBar).contains("dora"));
        ShowBrowser(lp_browser);
        // The entry goes after the tab is seen, so the check is retried until it passes.
        QTRY_VERIFY(!ShellWindow::BarTexts(eventToolBar).contains("dora"));
    }

    // What a user sees of a browse tab.
    void grab()
    {
        ShareForm* lp_browser = Receive("bob", MusicList());
        QVERIFY(lp_browser != nullptr);
        ShowBrowser(lp_browser);
        QTreeWidget* lp_tree = Folders(lp_browser);
        // Every row is opened, and "Rock" is chosen so the file list has rows in the image.
        lp_tree->expandAll();
        lp_tree->setCurrentItem(RowNamed(lp_tree, "Rock"));
        QApplication::processEvents();
        const QImage l_image = mp_window->grab().toImage();
        // The browser's own image must not be blank.
        QVERIFY(ClientScene::HasContent(lp_browser->grab().toImage()));
        const QString l_folder = qEnvironmentVariable("QUILLFEN_TEST_BINARY_DIR") + "/grabs";
        QDir().mkpath(l_folder);
        // The image is saved under "grabs" in the folder named by the test environment variable,
        // which mkpath creates if needed.
        QVERIFY(l_image.save(l_folder + "/browse_tab.png"));
    }
};

int main(int argc, char** argv)
{
    return ShellWindow::RunWithDownloads<TestBrowseView>(argc, argv);
}

#include "tst_browseview.moc"
