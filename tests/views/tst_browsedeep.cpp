// A share list nested thousands of folders deep, browsed on a main thread whose stack
// is 1 MiB, as some desktops give it: the program runs itself again under that limit
// before anything else. The list arrives over a real messaging link; filtering it and
// downloading its top folder walk every level and must not run out of stack.

#include "support/ClientScene.h"
#include "support/Deflate.h"
#include "support/RawPeer.h"
#include "support/StreamText.h"
#include "app/ShellWindow.h"

#include "peer/PeerMessenger.h"
#include "server/Settings.h"
#include "transfers/TransferQueueManager.h"
#include "views/ShareForm.h"
#include "views/SharesForm.h"

#include <QTcpServer>
#include <QtTest>

#include <sys/resource.h>
#include <unistd.h>

#include <memory>

using namespace StreamText;

namespace
{
    constexpr rlim_t kStackBytes = 1024 * 1024;
    // Deep enough that a walk using a stack frame per level overflows 1 MiB, shallow
    // enough that the toolkit's own handling of the rows (which recurses when rows
    // are deleted) does not.
    constexpr int kLevels = 4000;
    constexpr int kMiddle = kLevels / 2;
    // Building and sweeping a list this deep is slow under the sanitizers.
    constexpr int kListWaitMs = 120000;

    // The path of the folder kLevels deep is "d\d\...\d".
    QByteArray DeepPath(int i_depth)
    {
        QByteArray l_path = "d";
        for (int l_level = 1; l_level < i_depth; ++l_level)
            l_path += "\\d";
        return l_path;
    }

    QByteArray DeepList()
    {
        QList<QByteArray> l_folders;
        for (int l_depth = 1; l_depth <= kLevels; ++l_depth)
        {
            QList<QByteArray> l_records;
            if (l_depth == 1)
                l_records << Record("top.mp3", 1);
            else if (l_depth == kMiddle)
                l_records << Record("middle.mp3", 2);
            else if (l_depth == kLevels)
                l_records << Record("bottom.mp3", 3);
            l_folders << Folder(DeepPath(l_depth), l_records);
        }
        l_folders << Folder("other", {Record("x.mp3", 4)});
        return ShareList(l_folders);
    }

    // Every queued download as "USER FOLDER\FILE LEVEL", sorted.
    QStringList Downloads()
    {
        QStringList l_lines;
        for (Item* lp_entry : d.GetType("download_entry")->GetItems())
        {
            ItemPtr l_entry(lp_entry);
            l_lines << QString::fromStdString(l_entry.HasItem("user").AsString() + " " + l_entry.HasItem("remote_folder").AsString()
                                              + "\\" + l_entry.HasItem("file_name").AsString() + " "
                                              + l_entry.HasItem("subfolder_save_level").AsString());
        }
        l_lines.sort();
        return l_lines;
    }

    QTreeWidgetItem* Deepest(QTreeWidgetItem* ip_row)
    {
        while (ip_row->childCount() > 0)
            ip_row = ip_row->child(0);
        return ip_row;
    }

    int Depth(QTreeWidgetItem* ip_row)
    {
        int l_depth = 0;
        for (; ip_row != nullptr; ip_row = ip_row->parent())
            ++l_depth;
        return l_depth;
    }
}

class TestBrowseDeep : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<MainWindow> mp_window;
    QTabWidget* mp_tabs = nullptr;
    std::unique_ptr<RawPeer> mp_peer;

    // The peer is asked for its list, as "Browse user's files" does, and answers.
    ShareForm* Receive(const QByteArray& i_user, const QByteArray& i_plain)
    {
        const std::size_t l_links = d.GetType("peer_socket")->GetItemCount();
        mp_peer = RawPeer::Link(quint16(std::stoi(GetSetting("listening_port"))), i_user,
                                [l_links] { return d.GetType("peer_socket")->GetItemCount() == l_links + 1; });
        if (!mp_peer)
            return nullptr;
        peerMessenger->GetUserSharedFiles(i_user.toStdString());
        // The request: a frame of four bytes holding code 4.
        if (!mp_peer->WaitForReceived(8) || mp_peer->Received().right(4) != U32(4))
            return nullptr;
        const int l_tabs = mp_tabs->count();
        mp_peer->Write(RawPeer::Frame(U32(5) + Deflate(i_plain)));
        if (!QTest::qWaitFor([&] { return mp_tabs->count() == l_tabs + 1; }, kListWaitMs))
            return nullptr;
        return qobject_cast<ShareForm*>(mp_tabs->widget(l_tabs));
    }

    // Clicks the toolbar action of that text while the widget holds the focus.
    bool Click(QWidget* ip_widget, const QString& i_text)
    {
        mp_window->activateWindow();
        ip_widget->setFocus(Qt::OtherFocusReason);
        QApplication::processEvents();
        for (QAction* lp_action : actionBar->actions())
            if (lp_action->text() == i_text)
            {
                lp_action->trigger();
                return true;
            }
        return false;
    }

private slots:
    void initTestCase()
    {
        rlimit l_limit{};
        QVERIFY(getrlimit(RLIMIT_STACK, &l_limit) == 0);
        QVERIFY(l_limit.rlim_cur <= kStackBytes);
        mp_window = ShellWindow::Open();
        QVERIFY(mp_window != nullptr);
        mp_tabs = mp_window->findChild<SharesForm*>("sharesForm")->findChild<QTabWidget*>("tabControl");
        QVERIFY(mp_tabs != nullptr);
        // Rows stay closed, so that only the program's own walks go down every level.
        SetSetting("expand_new_shares", "no");
    }

    void cleanupTestCase()
    {
        mp_peer.reset();
        mp_window.reset();
    }

    // Filtering reaches the deepest folder, "Download Folder" queues every level's
    // files with their depth below the chosen folder, and closing frees it all.
    void deepList()
    {
        ShareForm* lp_browser = Receive("deep", DeepList());
        QVERIFY(lp_browser != nullptr);
        QTreeWidget* lp_tree = lp_browser->findChild<QTreeWidget*>("folderTree");
        QCOMPARE(lp_tree->topLevelItemCount(), 2);
        QTreeWidgetItem* lp_top = lp_tree->topLevelItem(0);
        QTreeWidgetItem* lp_other = lp_tree->topLevelItem(1);
        QCOMPARE(lp_other->text(0), QString("other"));
        QTreeWidgetItem* lp_deepest = Deepest(lp_top);
        QCOMPARE(Depth(lp_deepest), kLevels);
        QCOMPARE(lp_browser->MaxLevel(), kLevels - 1);

        mp_window->findChild<QTabWidget*>("tabControl")->setCurrentWidget(mp_window->findChild<QWidget*>("sharesTab"));
        mp_tabs->setCurrentWidget(lp_browser);
        QApplication::processEvents();

        // Only the deepest folder's file holds the word: the whole chain above it
        // stays, the other folder goes.
        QLineEdit* lp_filter = lp_browser->findChild<QLineEdit*>("filterEdit");
        lp_filter->setText("bottom");
        QVERIFY(!lp_top->isHidden() && !lp_deepest->isHidden() && !lp_deepest->parent()->isHidden());
        QVERIFY(lp_other->isHidden());
        lp_filter->setText("nowhere");
        QVERIFY(lp_top->isHidden() && lp_deepest->isHidden());
        lp_filter->clear();
        QVERIFY(!lp_other->isHidden() && !lp_deepest->isHidden());

        lp_tree->setCurrentItem(lp_top);
        QVERIFY(Click(lp_tree, "Download Folder"));
        QStringList l_expected{"deep " + QString::fromLatin1(DeepPath(1)) + "\\top.mp3 0",
                               "deep " + QString::fromLatin1(DeepPath(kMiddle)) + "\\middle.mp3 " + QString::number(kMiddle - 1),
                               "deep " + QString::fromLatin1(DeepPath(kLevels)) + "\\bottom.mp3 " + QString::number(kLevels - 1)};
        l_expected.sort();
        QCOMPARE(Downloads(), l_expected);

        QPointer<ShareForm> lp_watch(lp_browser);
        emit mp_tabs->tabCloseRequested(0);
        QVERIFY(lp_watch.isNull());
        QCOMPARE(d.GetType("user_share_folder")->GetItemCount(), std::size_t(0));
        QCOMPARE(d.GetType("user_share_folder_node")->GetItemCount(), std::size_t(0));
    }
};

int main(int argc, char** argv)
{
    // The stack of the main thread is laid out, and the sanitizer reads its bounds,
    // when the program starts: lower the limit, then start again.
    rlimit l_limit{};
    if (getrlimit(RLIMIT_STACK, &l_limit) != 0)
        return 1;
    if (l_limit.rlim_cur == RLIM_INFINITY || l_limit.rlim_cur > kStackBytes)
    {
        l_limit.rlim_cur = kStackBytes;
        if (setrlimit(RLIMIT_STACK, &l_limit) != 0)
            return 1;
        execv("/proc/self/exe", argv);
        return 1;
    }

    return ShellWindow::RunWithDownloads<TestBrowseDeep>(argc, argv);
}

#include "tst_browsedeep.moc"
