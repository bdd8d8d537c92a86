// The Transfers tab inside the real main window: rows of the entries of the real
// transfer engine, their status, colours and progress, the upload controls, the
// clearing of finished transfers, the expand actions and the context menus.
//
// The data file that the window loads is written first by this same program in a
// second process (the graph's types are declared once per process).

#include "support/ClientNode.h"
#include "support/ClientScene.h"
#include "support/Patience.h"
#include "support/ServerDouble.h"
#include "support/TransferScene.h"

#include "app/ActionSetToolBar.h"
#include "app/MainWindow.h"
#include "platform/Paths.h"
#include "server/Server.h"
#include "server/Settings.h"
#include "transfers/TransferQueueManager.h"
#include "views/TransferProgressText.h"
#include "views/TransfersForm.h"

#include <QApplication>
#include <QDesktopServices>
#include <QHeaderView>
#include <QMenu>
#include <QProcess>
#include <QProgressBar>
#include <QScrollBar>
#include <QSpinBox>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QTcpServer>
#include <QTimer>
#include <QToolBar>
#include <QtTest>

#include <functional>
#include <memory>

namespace
{
    QString s_root;

    QString DownloadFolder()
    {
        return s_root + "/downloads";
    }

    // The data file of the start: stored downloads whose queue order differs from the
    // order they were made in, one complete, one without a place in the queue, and
    // upload settings that must not reach the engine at start.
    int WriteStoredFile()
    {
        SharesScene::Engine l_engine;
        TransferQueueManager l_transfers;
        for (const char* lp_pair : {"use_upnp=no", "upload_speed_limit=50", "upload_speed_limit_enabled=no", "upload_slots=3",
                                    "clear_complete_downloads=yes"})
        {
            const QString l_pair(lp_pair);
            SetSetting(l_pair.section('=', 0, 0).toStdString(), l_pair.section('=', 1).toStdString());
        }
        SetSetting("download_folder", DownloadFolder().toUtf8().toStdString());
        QTcpServer l_probe;
        l_probe.listen(QHostAddress::LocalHost, 0);
        SetSetting("listening_port", std::to_string(l_probe.serverPort()));
        SetSetting("username", "me");
        SetSetting("password", "secret");
        ItemPtr l_zed = l_transfers.AddDownload("zed", "z.mp3", "music\\z", 100, 0);
        l_transfers.AddDownload("amy", "a.mp3", "music\\rock\\live", 1234567, 0);
        ItemPtr l_bob = l_transfers.AddDownload("bob", "b.mp3", "x", 10, 0);
        ItemPtr l_lost = l_transfers.AddDownload("lost", "l.mp3", "x", 10, 0);
        l_transfers.SetDownloadEntryStatus(l_bob, "complete");
        l_zed.Connect(d.GetType("download_order")->GetItem("30"));
        l_lost.Disconnect("download_order");
        const QByteArray l_file = QFile::encodeName(platform::DataFilePath());
        return dataSaver->Save(&d, l_file.constData()) ? 0 : 3;
    }

    QString Cells(QTreeWidgetItem* ip_row)
    {
        QStringList l_cells;
        for (int l_column = 0; l_column < ip_row->treeWidget()->columnCount(); ++l_column)
            l_cells << ip_row->text(l_column);
        return l_cells.join('|');
    }

    QString Colour(QTreeWidgetItem* ip_row, int i_column)
    {
        const QColor l_colour = ip_row->foreground(i_column).color();
        return QString("%1,%2,%3").arg(l_colour.red()).arg(l_colour.green()).arg(l_colour.blue());
    }

    QString Setting(const char* ip_key)
    {
        return QString::fromStdString(GetSetting(ip_key));
    }

    QString GrabFolder()
    {
        const QString l_folder = qEnvironmentVariable("QUILLFEN_TEST_BINARY_DIR") + "/grabs";
        QDir().mkpath(l_folder);
        return l_folder;
    }

    TransfersForm* s_form = nullptr;

    // The widget in a row's Progress cell: only rows on screen hold one.
    QProgressBar* Bar(QTreeWidgetItem* ip_row)
    {
        return qobject_cast<QProgressBar*>(ip_row->treeWidget()->itemWidget(ip_row, 4));
    }

    // The bar a row keeps, on screen or not: its text and value, or "none".
    QString BarText(QTreeWidgetItem* ip_row)
    {
        const TransferBars::Bar* lp_bar = s_form->GetBars(ip_row->treeWidget()).Of(ip_row);
        return lp_bar == nullptr ? QString("none") : QString("%1 %2").arg(lp_bar->m_text).arg(lp_bar->m_value);
    }

    // What the widget of a row's cell shows, in the form of BarText.
    QString WidgetText(QTreeWidgetItem* ip_row)
    {
        QProgressBar* lp_bar = Bar(ip_row);
        return lp_bar == nullptr ? QString("none") : QString("%1 %2").arg(lp_bar->format()).arg(lp_bar->value());
    }

    bool OnScreen(QTreeWidgetItem* ip_row)
    {
        QTreeWidget* lp_tree = ip_row->treeWidget();
        for (QTreeWidgetItem* lp_parent = ip_row->parent(); lp_parent != nullptr; lp_parent = lp_parent->parent())
            if (!lp_parent->isExpanded())
                return false;
        return lp_tree->viewport()->rect().intersects(lp_tree->visualItemRect(ip_row));
    }

    // Where a user sees a row's bar: shown at the left edge of the row's Progress cell,
    // as wide as the column, at most 14 pixels high, with the row's kept text and value.
    QString Misplaced(QTreeWidgetItem* ip_row)
    {
        QTreeWidget* lp_tree = ip_row->treeWidget();
        QProgressBar* lp_bar = Bar(ip_row);
        const QString l_name = ip_row->text(0) + ip_row->text(1) + ip_row->text(2);
        if (lp_bar == nullptr || !lp_bar->isVisible())
            return l_name + ": no bar in sight";
        const QRect l_row = lp_tree->visualItemRect(ip_row);
        const QRect l_bar = lp_bar->geometry();
        if (l_bar.left() != lp_tree->header()->sectionViewportPosition(4) || l_bar.width() != lp_tree->columnWidth(4)
            || l_bar.top() != l_row.top() || l_bar.height() != qMin(14, l_row.height()))
            return l_name + QString(": bar at %1,%2 %3x%4").arg(l_bar.x()).arg(l_bar.y()).arg(l_bar.width()).arg(l_bar.height());
        if (lp_bar->maximumHeight() != 14 || lp_bar->minimum() != 0 || lp_bar->maximum() != 100)
            return l_name + ": bar of another make";
        if (WidgetText(ip_row) != BarText(ip_row))
            return l_name + ": bar shows \"" + WidgetText(ip_row) + "\", kept \"" + BarText(ip_row) + "\"";
        return QString();
    }
}

// Receives what the desktop would be asked to open.
class UrlCatcher : public QObject
{
    Q_OBJECT

public:
    QStringList m_urls;

public slots:
    void Open(const QUrl& i_url) { m_urls << i_url.toLocalFile(); }
};

class TestTransfersView : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<MainWindow> mp_window;
    TransfersForm* mp_form = nullptr;
    QTreeWidget* mp_downloads = nullptr;
    QTreeWidget* mp_uploads = nullptr;
    UrlCatcher m_urls;
    QDateTime m_now;

    ItemPtr Add(const char* ip_user, const char* ip_file, const char* ip_folder, qint64 i_size)
    {
        return transferQueueManager->AddDownload(ip_user, ip_file, ip_folder, i_size, 0);
    }

    QTreeWidgetItem* UserRow(QTreeWidget* ip_tree, const QString& i_user)
    {
        for (int l_row = 0; l_row < ip_tree->topLevelItemCount(); ++l_row)
            if (ip_tree->topLevelItem(l_row)->text(0).section(' ', 0, 0) == i_user)
                return ip_tree->topLevelItem(l_row);
        return nullptr;
    }

    QStringList UserNames(QTreeWidget* ip_tree)
    {
        QStringList l_names;
        for (int l_row = 0; l_row < ip_tree->topLevelItemCount(); ++l_row)
            l_names << ip_tree->topLevelItem(l_row)->text(0);
        return l_names;
    }

    void RemoveAll()
    {
        for (Item* lp_entry : d.GetType("download_entry")->GetItems())
            transferQueueManager->RemoveDownload(lp_entry);
        for (Item* lp_entry : d.GetType("upload_entry")->GetItems())
            transferQueueManager->RemoveUpload(lp_entry);
        QCOMPARE(mp_downloads->topLevelItemCount(), 0);
        QCOMPARE(mp_uploads->topLevelItemCount(), 0);
    }

    void SetOnline(const char* ip_user, bool i_online)
    {
        ItemPtr l_user = d.GetType("user")->GetItem(ip_user);
        if (i_online)
            l_user.Connect(d.GetType("is_online")->GetGlobalNullItem());
        else
            l_user.Disconnect("is_online");
    }

    // The texts of the toolbar while the tree holds the focus.
    QStringList ToolbarTexts(QTreeWidget* ip_tree)
    {
        ip_tree->setFocus(Qt::OtherFocusReason);
        QApplication::processEvents();
        QStringList l_texts;
        for (QAction* lp_action : actionBar->actions())
            if (!lp_action->text().isEmpty())
                l_texts << lp_action->text();
        return l_texts;
    }

    // Opens the tree's menu on a row; while it is shown, i_during runs, then the
    // entry i_choose is triggered (or the menu closed). Returns the entries shown.
    QStringList RunMenu(QTreeWidget* ip_tree, QTreeWidgetItem* ip_row, const QString& i_choose,
                        const std::function<void()>& i_during = {})
    {
        QStringList l_entries;
        bool l_shown = false;
        QTimer::singleShot(0, this, [&] {
            auto* lp_menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (lp_menu == nullptr)
                return;
            l_shown = true;
            QAction* lp_chosen = nullptr;
            for (QAction* lp_action : lp_menu->actions())
            {
                l_entries << (lp_action->isSeparator() ? QString("-") : lp_action->text());
                if (lp_action->text() == i_choose)
                    lp_chosen = lp_action;
            }
            if (i_during)
                i_during();
            if (lp_chosen != nullptr)
                lp_chosen->trigger();
            lp_menu->close();
        });
        const QPoint l_point = ip_row == nullptr ? QPoint(5, ip_tree->viewport()->height() - 3)
                                                 : ip_tree->visualItemRect(ip_row).center();
        emit ip_tree->customContextMenuRequested(l_point);
        if (!l_shown)
            return {"no menu"};
        return l_entries;
    }

    void ShowPage(int i_page)
    {
        auto* lp_tabs = qobject_cast<QTabWidget*>(ClientScene::Find("tabControl"));
        lp_tabs->setCurrentWidget(ClientScene::FindWidget("transfersTab"));
        qobject_cast<QTabWidget*>(ClientScene::Find("transfersTabControl"))->setCurrentIndex(i_page);
        QApplication::processEvents();
    }

    // A public share with one upload entry of i_user for it, in a folder of the user's
    // own (i_folder tells several apart).
    ItemPtr QueueUpload(const char* ip_user, const QByteArray& i_name, const QByteArray& i_bytes = "0123456789",
                        const QString& i_folder = QString())
    {
        const QString l_folder = s_root + "/shared/" + QString::fromLatin1(ip_user) + i_folder;
        TransferScene::ShareFile(l_folder, i_name, i_bytes);
        transferQueueManager->OnQueueUploadRequested(ip_user, TransferScene::PeerName(l_folder, i_name).toStdString());
        ItemSet l_uploads = d.GetItems(d.GetType("user")->GetItem(ip_user),
                                       sharedFoldersManager->GetSharedFileItem(l_folder.toStdString() + "/" + i_name.toStdString()),
                                       "upload_entry");
        return l_uploads.empty() ? ItemPtr() : ItemPtr(*l_uploads.begin());
    }


    // ---- The summaries of parent rows, recomputed from the graph ----------------------

    struct Walked
    {
        QString aggregate;
        qint64 done = 0;
        qint64 remaining = 0;
        qint64 total = 0;
    };

    // The entries of the entry rows below a row, each found through its row's node.
    QList<ItemPtr> EntriesBelow(QTreeWidgetItem* ip_row, bool i_download)
    {
        QList<ItemPtr> l_entries;
        ItemPtr l_node = d.GetType(i_download ? "download_list_node" : "upload_list_node")->HasItem(Value(ip_row));
        if (!l_node.IsNull())
            l_entries << l_node.HasItem(i_download ? "download_entry" : "upload_entry");
        for (int l_child = 0; l_child < ip_row->childCount(); ++l_child)
            l_entries << EntriesBelow(ip_row->child(l_child), i_download);
        return l_entries;
    }

    // Every entry below the row walked once, by the rules of the status and byte sums.
    Walked Walk(QTreeWidgetItem* ip_row, bool i_download)
    {
        const QString l_running = i_download ? "downloading" : "uploading";
        const QList<ItemPtr> l_entries = EntriesBelow(ip_row, i_download);
        QMap<QString, int> l_counts;
        Walked l_walked;
        for (ItemPtr l_entry : l_entries)
        {
            const QString l_status = TransferScene::Status(l_entry);
            ++l_counts[l_status];
            const qint64 l_size = i_download ? l_entry.HasItem("file_size").AsInt64()
                                             : l_entry.HasItem("shared_file").HasItem("shared_file_size").AsInt64();
            const qint64 l_position = transferQueueManager->GetWritePosition(l_entry);
            if (l_status == "complete")
            {
                l_walked.done += l_size;
                l_walked.total += l_size;
            }
            else if (l_status == "aborted" || l_status == "queued" || l_status == l_running)
            {
                l_walked.done += l_position;
                l_walked.remaining += l_size - l_position;
                l_walked.total += l_size;
            }
        }
        if (l_counts.value(l_running) > 0)
            l_walked.aggregate = l_running;
        else if (l_counts.value("queued") > 0)
            l_walked.aggregate = "queued";
        else if (l_counts.value("complete") == l_entries.size())
            l_walked.aggregate = "complete";
        else if (l_counts.value("denied") > 0)
            l_walked.aggregate = "denied";
        else if (l_counts.value("aborted") > 0)
            l_walked.aggregate = "aborted";
        return l_walked;
    }

    static QString StatusColour(const QString& i_status)
    {
        if (i_status == "complete")
            return "0,100,0";
        if (i_status == "downloading" || i_status == "uploading")
            return "0,0,255";
        if (i_status == "queued")
            return "51,102,255";
        if (i_status == "denied" || i_status == "aborted")
            return "255,10,71";
        return "0,0,0";
    }

    static QString WalkedBar(const Walked& i_walked)
    {
        const double l_percent = TransferProgressText::Percent(i_walked.done, i_walked.total);
        return QString("%1 %2")
            .arg(TransferProgressText::ProgressText(i_walked.done, l_percent))
            .arg(TransferProgressText::BarValue(l_percent));
    }

    static QString TimeLeft(const Walked& i_walked, int i_speed)
    {
        return TransferProgressText::TimeLeftText(TransferProgressText::SecondsLeft(i_walked.remaining, i_speed));
    }

    static void Same(const QString& i_actual, const QString& i_expected, const QString& i_what)
    {
        QVERIFY2(i_actual == i_expected,
                 qPrintable(QString("%1: \"%2\", the full walk gives \"%3\"").arg(i_what, i_actual, i_expected)));
    }

    // What the user and folder rows show at each moment that writes them, set against
    // a walk over their entries: the status a collapse writes (read, then the cell put
    // back), the colours when the step changed a status, and the bar and time left
    // that a report in each folder writes, or leaves alone when the sums come to a total
    // of 0. A report renews what its own entry adds, so where it can, the reporting
    // entry is another than the step's i_subject.
    void CheckSummaries(QTreeWidgetItem* ip_user, bool i_download, bool i_colours, const QString& i_step, ItemPtr i_subject)
    {
        QList<QTreeWidgetItem*> l_parents = {ip_user};
        for (int l_folder = 0; l_folder < ip_user->childCount(); ++l_folder)
            l_parents << ip_user->child(l_folder);
        for (QTreeWidgetItem* lp_parent : l_parents)
        {
            const QString l_what = i_step + (lp_parent == ip_user ? ", user row" : ", folder " + lp_parent->text(1));
            const Walked l_walked = Walk(lp_parent, i_download);
            const QString l_shown = lp_parent->text(3);
            mp_form->OnItemCollapsed(lp_parent);
            Same(lp_parent->text(3), l_walked.aggregate, l_what + ", status");
            lp_parent->setText(3, l_shown);
            if (i_colours)
                Same(Colour(lp_parent, 0), StatusColour(l_walked.aggregate), l_what + ", colour");
        }
        for (int l_folder = 0; l_folder < ip_user->childCount(); ++l_folder)
        {
            QTreeWidgetItem* lp_folder = ip_user->child(l_folder);
            const QString l_what = i_step + ", report under " + lp_folder->text(1);
            const QList<ItemPtr> l_entries = EntriesBelow(lp_folder, i_download);
            ItemPtr l_reporter = l_entries.value(0) == i_subject ? l_entries.value(1, i_subject) : l_entries.value(0);
            const QString l_userBefore = BarText(ip_user) + "|" + ip_user->text(5);
            const QString l_folderBefore = BarText(lp_folder) + "|" + lp_folder->text(5);
            if (i_download)
                emit transferQueueManager->DownloadProgressed(l_reporter);
            else
                emit transferQueueManager->UploadProgressed(l_reporter);
            const int l_speed = transferQueueManager->GetBytesPerSecond(l_reporter);
            const Walked l_user = Walk(ip_user, i_download);
            const Walked l_walkedFolder = Walk(lp_folder, i_download);
            const bool l_userWritten = !ip_user->isExpanded() || ip_user->childCount() >= 2;
            const QString l_userShown = BarText(ip_user) + "|" + ip_user->text(5);
            const QString l_folderShown = BarText(lp_folder) + "|" + lp_folder->text(5);
            if (l_userWritten && l_user.total != 0)
                Same(l_userShown, WalkedBar(l_user) + "|" + TimeLeft(l_user, l_speed), l_what + ", user row");
            else
                Same(l_userShown, l_userBefore, l_what + ", user row untouched");
            if (l_walkedFolder.total != 0 && !(l_userWritten && l_user.total == 0))
                Same(l_folderShown, WalkedBar(l_walkedFolder) + "|" + TimeLeft(l_walkedFolder, l_speed), l_what + ", folder row");
            else
                Same(l_folderShown, l_folderBefore, l_what + ", folder row untouched");
        }
    }

private slots:
    void initTestCase()
    {
        mp_window = std::make_unique<MainWindow>();
        mp_form = mp_window->findChild<TransfersForm*>("transfersForm");
        QVERIFY(mp_form != nullptr);
        s_form = mp_form;
        mp_downloads = mp_form->findChild<QTreeWidget*>("downloadsList");
        mp_uploads = mp_form->findChild<QTreeWidget*>("uploadsList");
        // Stored downloads: rows in queue order, each with its status, the one without
        // a place in the queue left out. The complete one is still there: its removal
        // waits for the event loop.
        QCOMPARE(UserNames(mp_downloads), QStringList({"amy [offline]", "bob [offline]", "zed [offline]"}));
        QTreeWidgetItem* lp_amy = mp_downloads->topLevelItem(0)->child(0)->child(0);
        QCOMPARE(Cells(lp_amy), QString("||a.mp3|queued||||1,234,567|"));
        QCOMPARE(Colour(lp_amy, 8), QString("51,102,255"));
        QCOMPARE(mp_downloads->topLevelItem(0)->child(0)->text(1), QString("live/rock/music"));
        mp_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(mp_window.get()));
        QTRY_COMPARE(UserNames(mp_downloads), QStringList({"amy [offline]", "zed [offline]"}));
        QDesktopServices::setUrlHandler("file", &m_urls, "Open");
        m_now = QDateTime::currentDateTime();
        transferQueueManager->SetClock([this] { return m_now; });
    }

    void cleanupTestCase()
    {
        QDesktopServices::unsetUrlHandler("file");
        mp_window.reset();
    }

    void cleanup()
    {
        RemoveAll();
        TransferQueueManager::SetSocketWaitMs(TransferQueueManager::DEFAULT_SOCKET_WAIT_MS);
    }

    // The stored limit shows without switching it on; typing switches it.
    void controls()
    {
        auto* lp_limit = mp_form->findChild<QSpinBox*>("uploadLimitSpinBox");
        auto* lp_box = mp_form->findChild<QCheckBox*>("uploadLimitCheckBox");
        QCOMPARE(lp_limit->value(), 50);
        QVERIFY(!lp_box->isChecked());
        QCOMPARE(mp_form->findChild<QSpinBox*>("uploadSlotsSpinBox")->value(), 3);
        QVERIFY(mp_form->findChild<QCheckBox*>("clearDownloadsCheckBox")->isChecked());
        QCOMPARE(Setting("upload_speed_limit_enabled"), QString("no"));
        QCOMPARE(Setting("upload_speed_limit"), QString("50"));

        ShowPage(1);
        lp_limit->selectAll();
        ClientScene::Type(lp_limit, "0");
        QVERIFY(!lp_box->isChecked());
        QCOMPARE(Setting("upload_speed_limit"), QString("0"));
        QCOMPARE(Setting("upload_speed_limit_enabled"), QString("no"));
        lp_limit->selectAll();
        ClientScene::Type(lp_limit, "20");
        QVERIFY(lp_box->isChecked());
        QCOMPARE(Setting("upload_speed_limit"), QString("20"));
        QCOMPARE(Setting("upload_speed_limit_enabled"), QString("yes"));
        lp_box->setCheckState(Qt::PartiallyChecked);
        QCOMPARE(Setting("upload_speed_limit_enabled"), QString("yes"));
        lp_box->setChecked(false);
        QCOMPARE(Setting("upload_speed_limit_enabled"), QString("no"));

        auto* lp_clear = mp_form->findChild<QCheckBox*>("clearDownloadsCheckBox");
        lp_clear->setCheckState(Qt::PartiallyChecked);
        QVERIFY(IsSettingOn("clear_complete_downloads"));
        lp_clear->setChecked(false);
        QVERIFY(!IsSettingOn("clear_complete_downloads"));
        QVERIFY(HasSetting("clear_complete_downloads"));
    }

    void rows()
    {
        ItemPtr l_one = Add("ann", "one.mp3", "music\\rock\\live", 1234567);
        ItemPtr l_two = Add("ann", "two.mp3", "music\\rock\\live", 0);
        Add("ann", "three.mp3", "music\\jazz", 5);
        Add("ben", "four.mp3", "music\\rock\\live", 5);
        QCOMPARE(UserNames(mp_downloads), QStringList({"ann [offline]", "ben [offline]"}));
        QTreeWidgetItem* lp_ann = UserRow(mp_downloads, "ann");
        QCOMPARE(lp_ann->childCount(), 2);
        QCOMPARE(lp_ann->child(0)->text(1), QString("live/rock/music"));
        QCOMPARE(lp_ann->child(0)->childCount(), 2);
        QCOMPARE(lp_ann->child(1)->text(1), QString("jazz/music"));
        QCOMPARE(UserRow(mp_downloads, "ben")->child(0)->text(1), QString("live/rock/music"));
        QCOMPARE(Cells(lp_ann->child(0)->child(0)), QString("||one.mp3|queued||||1,234,567|"));
        QCOMPARE(Cells(lp_ann->child(0)->child(1)), QString("||two.mp3|queued|||||"));
        QVERIFY(lp_ann->isExpanded() && lp_ann->child(0)->isExpanded());

        // Online mark, downloads only.
        SetOnline("ann", true);
        QCOMPARE(lp_ann->text(0), QString("ann"));
        SetOnline("ann", false);
        QCOMPARE(lp_ann->text(0), QString("ann [offline]"));

        // Place in line, emptied by the next status change.
        transferQueueManager->OnDownloadPlaceInLine("ann", "music\\rock\\live\\one.mp3", 3);
        QCOMPARE(lp_ann->child(0)->child(0)->text(8), QString("3"));
        transferQueueManager->SetDownloadEntryStatus(l_one, "aborted");
        QCOMPARE(lp_ann->child(0)->child(0)->text(8), QString());

        // Removal cascade: the folder row with its last entry, the user row with its last folder.
        transferQueueManager->RemoveDownload(l_one);
        QCOMPARE(lp_ann->child(0)->childCount(), 1);
        transferQueueManager->RemoveDownload(l_two);
        QCOMPARE(lp_ann->childCount(), 1);
        QCOMPARE(lp_ann->child(0)->text(1), QString("jazz/music"));
        transferQueueManager->RemoveDownload(transferQueueManager->GetDownloadEntry("ann", "three.mp3", "music\\jazz"));
        QCOMPARE(UserNames(mp_downloads), QStringList({"ben [offline]"}));
        QVERIFY(ItemPtr(d.GetType("user")->GetItem("ann")).HasItem("download_list_user_node").IsNull());
        SetOnline("ann", true);
        Add("ann", "five.mp3", "x", 1);
        QCOMPARE(UserNames(mp_downloads), QStringList({"ben [offline]", "ann"}));
        SetOnline("ann", false);
        // Node items go with their rows.
        RemoveAll();
        for (const char* lp_type : {"download_list_user_node", "download_list_folder_node", "download_list_node"})
            QCOMPARE(d.GetType(lp_type)->GetItemCount(), std::size_t(0));
    }

    void aggregate_data()
    {
        QTest::addColumn<QStringList>("statuses");
        QTest::addColumn<QString>("aggregate");
        QTest::addColumn<QString>("colour");
        QTest::newRow("all complete") << QStringList{"complete", "complete"} << "complete" << "0,100,0";
        QTest::newRow("complete and aborted") << QStringList{"complete", "aborted"} << "aborted" << "255,10,71";
        QTest::newRow("complete, denied, aborted") << QStringList{"complete", "denied", "aborted"} << "denied" << "255,10,71";
        QTest::newRow("complete and local error") << QStringList{"complete", "local error"} << "" << "0,0,0";
        QTest::newRow("queued beside denied") << QStringList{"denied", "queued", "denied"} << "queued" << "51,102,255";
    }

    // A collapsed folder shows the aggregate of its entries, in its colour; the colour
    // of every cell survives collapse and expand.
    void aggregate()
    {
        QFETCH(QStringList, statuses);
        QFETCH(QString, aggregate);
        QFETCH(QString, colour);
        for (int l_index = 0; l_index < statuses.size(); ++l_index)
        {
            ItemPtr l_entry = Add("cid", qPrintable(QString("f%1.mp3").arg(l_index)), "agg", 10);
            transferQueueManager->SetDownloadEntryStatus(l_entry, statuses[l_index].toStdString());
        }
        QTreeWidgetItem* lp_user = UserRow(mp_downloads, "cid");
        QTreeWidgetItem* lp_folder = lp_user->child(0);
        QCOMPARE(lp_folder->text(3), QString());
        lp_folder->setExpanded(false);
        QCOMPARE(lp_folder->text(3), aggregate);
        lp_user->setExpanded(false);
        QCOMPARE(lp_user->text(3), aggregate);
        for (int l_column = 0; l_column < 9; ++l_column)
        {
            QCOMPARE(Colour(lp_folder, l_column), colour);
            QCOMPARE(Colour(lp_user, l_column), colour);
        }
        lp_user->setExpanded(true);
        lp_folder->setExpanded(true);
        QCOMPARE(lp_folder->text(3), QString());
        QCOMPARE(Colour(lp_folder, 5), colour);
        QCOMPARE(Colour(lp_folder->child(0), 6), Colour(lp_folder->child(0), 3));
    }

    // A denied download shows its reason in lower case, in red.
    void deniedReason()
    {
        Add("dan", "d.mp3", "x", 10);
        transferQueueManager->OnUploadDeniedNotification("dan", "x\\d.mp3", "Cancelled");
        QTreeWidgetItem* lp_row = UserRow(mp_downloads, "dan")->child(0)->child(0);
        QCOMPARE(lp_row->text(3), QString("cancelled"));
        QCOMPARE(Colour(lp_row, 3), QString("255,10,71"));
        QCOMPARE(Colour(lp_row, 4), QString("255,10,71"));
    }

    void texts_data()
    {
        QTest::addColumn<qint64>("done");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("bar");
        QTest::newRow("1 of 3") << qint64(1) << qint64(3) << "1 (33.3%)" << 33;
        QTest::newRow("999 of 1000") << qint64(999) << qint64(1000) << "999 (99.9%)" << 99;
        QTest::newRow("at the size") << qint64(1000) << qint64(1000) << "1,000 (100.0%)" << 100;
        QTest::newRow("at 0") << qint64(0) << qint64(1000) << " (0.0%)" << 0;
        QTest::newRow("size 0") << qint64(0) << qint64(0) << " (100.0%)" << 100;
        QTest::newRow("past the size") << qint64(1500) << qint64(1000) << "1,500 (150.0%)" << 100;
        // A sum that times 100 would wrap a 64-bit integer.
        QTest::newRow("huge parent") << qint64(4611686018427387904LL) << qint64(9223372036854775807LL)
                                     << "4,611,686,018,427,387,904 (50.0%)" << 50;
    }

    void texts()
    {
        QFETCH(qint64, done);
        QFETCH(qint64, total);
        QFETCH(QString, text);
        QFETCH(int, bar);
        const double l_percent = TransferProgressText::Percent(done, total);
        QCOMPARE(TransferProgressText::ProgressText(done, l_percent), text);
        QCOMPARE(TransferProgressText::BarValue(l_percent), bar);
    }

    void timeLeft_data()
    {
        QTest::addColumn<qint64>("remaining");
        QTest::addColumn<int>("speed");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("kbs");
        QTest::newRow("59 s") << qint64(59 * 1536) << 1536 << "   59s" << "1.5";
        QTest::newRow("60 s") << qint64(60 * 100) << 100 << "   1m:0s" << "0.1";
        QTest::newRow("3,599 s") << qint64(3599) << 1 << "   59m:59s" << "0.0";
        QTest::newRow("3,600 s") << qint64(3600) << 1 << "   1h:0m:0s" << "0.0";
        QTest::newRow("25h:1m:1s") << qint64(90061) << 1 << "   25h:1m:1s" << "0.0";
        QTest::newRow("no speed") << qint64(1000) << 0 << "   0s" << "0.0";
        QTest::newRow("negative speed") << qint64(1000) << -5 << "   0s" << "0.0";
    }

    void timeLeft()
    {
        QFETCH(qint64, remaining);
        QFETCH(int, speed);
        QFETCH(QString, text);
        QFETCH(QString, kbs);
        QCOMPARE(TransferProgressText::TimeLeftText(TransferProgressText::SecondsLeft(remaining, speed)), text);
        QCOMPARE(TransferProgressText::SpeedText(speed), kbs);
    }

    // The status, colour, bar and time left of the user and folder rows after every
    // step, set against a walk over their entries: entries added, changing status,
    // running, reporting, aborted and removed, rows collapsed and expanded.
    // "add N F S": entry N of S bytes in folder F; "status N S"; "run N B": the peer
    // offers N and sends its first B bytes; "more N B": B bytes more; "report N": a
    // report without new bytes; "remove N"; "collapse N" / "expand N": the folder row
    // of N; "collapse user" / "expand user"; "size N B": the download, or the shared
    // file of the upload, gets the size B; "unstatus N": N loses its status; "unshare
    // N": the shared file of upload N leaves the disk and a rescan finds it gone.
    void summaries_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<bool>("download");
        QTest::addColumn<QStringList>("steps");
        QTest::newRow("downloads of one folder")
            << "sal" << true
            << QStringList{"add x a 24576", "add y a 8192", "add z a 100", "status y complete", "collapse x",
                           "size y 4000", "status x denied", "status z aborted", "unstatus z", "report y",
                           "status z queued", "expand x",
                           "remove z", "collapse user", "status x complete", "remove y", "expand user",
                           "add w a 300", "status w local error", "collapse x", "status x queued", "remove x"};
        QTest::newRow("running downloads in two folders")
            << "tam" << true
            << QStringList{"add p a 40960", "add q b 16384", "add r a 8192", "run p 8192", "collapse user",
                           "run q 8192", "size q 32768", "more p 8192", "status p aborted", "report q", "expand user",
                           "collapse p", "status r complete", "run p 8192", "remove q", "collapse user",
                           "expand p", "status p queued", "add s b 5000", "status s denied", "expand user",
                           "remove r", "remove p"};
        QTest::newRow("uploads in two folders")
            << "uma" << false
            << QStringList{"add u a 100", "add v b 50", "add t a 70", "status u requesting", "collapse user",
                           "status u uploading", "report u", "status v complete", "collapse u", "status t denied",
                           "status u complete", "unshare v", "size u 300", "expand user", "status t aborted",
                           "unstatus t", "remove v", "expand u", "status u connecting", "remove u"};
    }

    void summaries()
    {
        QFETCH(QString, user);
        QFETCH(bool, download);
        QFETCH(QStringList, steps);
        mp_form->findChild<QCheckBox*>("clearDownloadsCheckBox")->setChecked(false);
        const QByteArray l_user = user.toLatin1();
        QMap<QString, ItemPtr> l_entries;
        QMap<QString, QByteArray> l_paths;
        std::unique_ptr<TransferScene::Uploader> lp_peer;
        std::map<QString, std::unique_ptr<RawPeer>> l_links;
        quint32 l_req = 900;
        // Parent rows take their colours at status changes only: after a removal they
        // keep the colour of the last change.
        bool l_colours = true;
        auto l_row = [&](const QString& i_name) {
            return download ? mp_form->GetDownloadRow(l_entries.value(i_name)) : mp_form->GetUploadRow(l_entries.value(i_name));
        };
        auto l_sendAndWait = [&](const QString& i_name, int i_bytes) {
            const qint64 l_target = transferQueueManager->GetWritePosition(l_entries.value(i_name)) + i_bytes;
            l_links.at(i_name)->Write(TransferScene::Content(i_bytes, l_req));
            QTRY_COMPARE(transferQueueManager->GetWritePosition(l_entries.value(i_name)), l_target);
        };

        for (const QString& l_step : steps)
        {
            const QStringList l_words = l_step.split(' ');
            const QString l_verb = l_words.value(0);
            const QString l_name = l_words.value(1);
            if (l_verb == "add" || l_verb == "status" || l_verb == "run")
                l_colours = true;
            // Losing a status changes no colour: colours follow status changes only.
            if (l_verb == "unstatus")
                l_colours = false;
            if (l_verb == "add" && download)
            {
                l_paths[l_name] = "music\\" + l_words.value(2).toLatin1() + "\\" + l_name.toLatin1() + ".bin";
                l_entries[l_name] = Add(l_user.constData(), qPrintable(l_name + ".bin"), qPrintable("music\\" + l_words.value(2)),
                                        l_words.value(3).toLongLong());
            }
            else if (l_verb == "add")
            {
                l_paths[l_name] = (s_root + "/shared/" + user + "-" + l_words.value(2) + "/" + l_name + ".bin").toUtf8();
                l_entries[l_name] = QueueUpload(l_user.constData(), l_name.toLatin1() + ".bin",
                                                TransferScene::Content(l_words.value(3).toLongLong()), "-" + l_words.value(2));
            }
            else if (l_verb == "status" && download)
                transferQueueManager->SetDownloadEntryStatus(l_entries.value(l_name), l_step.section(' ', 2).toStdString());
            else if (l_verb == "status")
                transferQueueManager->SetUploadEntryStatus(l_entries.value(l_name), l_step.section(' ', 2).toStdString());
            else if (l_verb == "run")
            {
                if (!lp_peer)
                {
                    lp_peer = std::make_unique<TransferScene::Uploader>(GetListeningPortSetting(), l_user);
                    QVERIFY(lp_peer->IsLinked());
                }
                ++l_req;
                const qint64 l_size = l_entries.value(l_name).HasItem("file_size").AsInt64();
                QCOMPARE(lp_peer->Offer(l_req, l_paths.value(l_name), l_size), QString("41 %1 1").arg(l_req));
                l_links[l_name] = lp_peer->OpenFileLink(l_req);
                qint64 l_offset = -1;
                QVERIFY(TransferScene::Uploader::ReadOffset(*l_links[l_name], l_offset));
                QTRY_COMPARE(TransferScene::Status(l_entries.value(l_name)), QString("downloading"));
                l_sendAndWait(l_name, l_words.value(2).toInt());
            }
            else if (l_verb == "size" && download)
                l_entries.value(l_name).Connect(d.GetType("file_size")->GetItem(l_words.value(2).toLongLong()));
            else if (l_verb == "size")
                l_entries.value(l_name).HasItem("shared_file").Connect(
                    d.GetType("shared_file_size")->GetItem(l_words.value(2).toLongLong()));
            else if (l_verb == "unstatus")
                l_entries.value(l_name).Disconnect(download ? "download_entry_status" : "upload_entry_status");
            else if (l_verb == "unshare")
            {
                const QString l_file = QString::fromUtf8(l_paths.value(l_name));
                QVERIFY(QFile::remove(l_file));
                // The scan of a rescan, of the file's own share (the whole rescan would
                // open the window's report box).
                const std::string l_share = QFileInfo(l_file).path().toStdString();
                sharedFoldersManager->AddSharedFiles(l_share, l_share);
                QVERIFY(l_entries.value(l_name).HasItem("shared_file").IsNull());
                QVERIFY(l_row(l_name) != nullptr);
            }
            else if (l_verb == "more")
                l_sendAndWait(l_name, l_words.value(2).toInt());
            else if (l_verb == "report")
            {
                if (download)
                    emit transferQueueManager->DownloadProgressed(l_entries.value(l_name));
                else
                    emit transferQueueManager->UploadProgressed(l_entries.value(l_name));
            }
            else if (l_verb == "remove")
            {
                l_colours = false;
                if (download)
                    transferQueueManager->RemoveDownload(l_entries.take(l_name));
                else
                    transferQueueManager->RemoveUpload(l_entries.take(l_name));
                l_links.erase(l_name);
            }
            else if (l_verb == "collapse" || l_verb == "expand")
            {
                QTreeWidgetItem* lp_row = l_row(l_entries.firstKey())->parent();
                if (l_name == "user")
                    lp_row = lp_row->parent();
                else
                    lp_row = l_row(l_name)->parent();
                lp_row->setExpanded(l_verb == "expand");
            }
            else
                QFAIL(qPrintable("unknown step " + l_step));

            QTreeWidgetItem* lp_user = UserRow(download ? mp_downloads : mp_uploads, user);
            QVERIFY2(lp_user != nullptr, qPrintable(l_step));
            CheckSummaries(lp_user, download, l_colours, l_step, l_entries.value(l_name));
            if (QTest::currentTestFailed())
                return;
        }
    }

    // Progress of a real download: the entry and its folder always, the user row only
    // with two folders while expanded; expanding a parent empties it.
    void progress()
    {
        const quint16 l_port = GetListeningPortSetting();
        QVERIFY(l_port != 0);
        TransferScene::Uploader l_eve(l_port, "eve");
        QVERIFY(l_eve.IsLinked());
        const qint64 l_size = 3 * 8192;
        ItemPtr l_download = Add("eve", "p.bin", "Share\\prog", l_size);
        QTreeWidgetItem* lp_user = UserRow(mp_downloads, "eve");
        QTreeWidgetItem* lp_folder = lp_user->child(0);
        QTreeWidgetItem* lp_row = lp_folder->child(0);
        QCOMPARE(l_eve.Offer(700, "Share\\prog\\p.bin", l_size), QString("41 700 1"));
        std::unique_ptr<RawPeer> l_file = l_eve.OpenFileLink(700);
        qint64 l_offset = -1;
        QVERIFY(TransferScene::Uploader::ReadOffset(*l_file, l_offset));
        l_file->Write(TransferScene::Content(8192));
        QTRY_COMPARE(BarText(lp_row), QString("8,192 (33.3%) 33"));
        QCOMPARE(lp_row->text(3), QString("downloading"));
        QCOMPARE(Colour(lp_row, 0), QString("0,0,255"));
        QCOMPARE(BarText(lp_folder), QString("8,192 (33.3%) 33"));
        // One folder: the expanded user row is not written.
        QCOMPARE(BarText(lp_user), QString("none"));
        QVERIFY(!lp_row->text(6).isEmpty());
        QVERIFY(lp_row->text(5).startsWith("   "));

        // A second folder: the next report writes the expanded user row too.
        Add("eve", "q.bin", "Share\\other", 8192);
        l_file->Write(TransferScene::Content(8192, 2));
        QTRY_COMPARE(BarText(lp_row), QString("16,384 (66.7%) 66"));
        QCOMPARE(BarText(lp_user), QString("16,384 (50.0%) 50"));
        QCOMPARE(lp_user->text(3), QString());

        // Collapsing brings the status back at once, the bar stays away after expanding.
        lp_folder->setExpanded(false);
        QCOMPARE(lp_folder->text(3), QString("downloading"));
        lp_folder->setExpanded(true);
        QCOMPARE(BarText(lp_folder), QString("none"));
        QCOMPARE(lp_folder->text(3), QString());

        // The downloads tree with bars and colours, as a user sees it.
        ShowPage(0);
        const QImage l_downloads = mp_downloads->grab().toImage();
        QVERIFY(ClientScene::HasContent(l_downloads));
        QVERIFY(l_downloads.save(GrabFolder() + "/transfers_downloads.png"));

        // A stall inside the last chunk aborts the download; the bar keeps its last
        // value. The wait is lowered just before the last bytes go: the wait under
        // way ends with them, the one after them runs out.
        TransferQueueManager::SetSocketWaitMs(2000);
        l_file->Write(TransferScene::Content(8192 - 8, 3));
        QTRY_COMPARE_WITH_TIMEOUT(TransferScene::Status(l_download), QString("aborted"), kPatientWaitMs);
        QCOMPARE(BarText(lp_row), QString("16,384 (66.7%) 66"));
        QCOMPARE(lp_row->text(3), QString("aborted"));
    }

    // The first reports of many downloads in one burst, with no pass of the event loop
    // between them: every row gets a bar of its own with the text and value of its
    // report, and once drawn every bar in sight sits in its own Progress cell.
    void barsOfManyRows()
    {
        mp_form->findChild<QCheckBox*>("clearDownloadsCheckBox")->setChecked(false);
        ShowPage(0);
        const int l_folders = 4;
        const int l_perFolder = 60;
        QList<ItemPtr> l_entries;
        for (int l_folder = 0; l_folder < l_folders; ++l_folder)
            for (int l_index = 0; l_index < l_perFolder; ++l_index)
            {
                const QByteArray l_file = QString("f%1-%2.mp3").arg(l_folder).arg(l_index).toLatin1();
                const QByteArray l_path = QString("music\\set%1").arg(l_folder).toLatin1();
                ItemPtr l_entry = Add("kim", l_file.constData(), l_path.constData(), 1000);
                // Ten more complete entries in each folder: each folder bar has a value of its own.
                transferQueueManager->SetDownloadEntryStatus(l_entry, l_index < l_folder * 10 ? "complete" : "downloading");
                l_entries << l_entry;
            }
        QApplication::processEvents();
        for (ItemPtr l_entry : l_entries)
            emit transferQueueManager->DownloadProgressed(l_entry);

        QTreeWidgetItem* lp_user = UserRow(mp_downloads, "kim");
        QCOMPARE(lp_user->childCount(), l_folders);
        QList<QTreeWidgetItem*> l_rows = {lp_user};
        QSet<QProgressBar*> l_bars;
        for (int l_folder = 0; l_folder < l_folders; ++l_folder)
        {
            QTreeWidgetItem* lp_folder = lp_user->child(l_folder);
            QCOMPARE(lp_folder->childCount(), l_perFolder);
            l_rows << lp_folder;
            QCOMPARE(BarText(lp_folder), WalkedBar(Walk(lp_folder, true)));
            for (int l_index = 0; l_index < l_perFolder; ++l_index)
            {
                QTreeWidgetItem* lp_row = lp_folder->child(l_index);
                QCOMPARE(BarText(lp_row), QString(" (0.0%) 0"));
                QCOMPARE(lp_row->text(5), QString("   0s"));
                l_rows << lp_row;
            }
        }
        QCOMPARE(BarText(lp_user->child(1)), QString("10,000 (16.7%) 16"));
        QCOMPARE(BarText(lp_user->child(3)), QString("30,000 (50.0%) 50"));
        // Four folders: the expanded user row is written too.
        QCOMPARE(BarText(lp_user), QString("60,000 (25.0%) 25"));
        // Where a user sees them: each bar in sight in its own row's Progress cell.
        QTRY_COMPARE(Misplaced(lp_user->child(0)->child(0)), QString());
        int l_inSight = 0;
        for (QTreeWidgetItem* lp_row : l_rows)
        {
            if (!OnScreen(lp_row))
                continue;
            ++l_inSight;
            QCOMPARE(Misplaced(lp_row), QString());
            l_bars << Bar(lp_row);
            QCOMPARE(Bar(lp_row)->parentWidget(), mp_downloads->viewport());
        }
        QVERIFY(l_inSight >= 3);
        QCOMPARE(l_bars.size(), l_inSight);
        // Scrolled to the last row, its bar is drawn in its cell as well.
        mp_downloads->scrollToItem(l_rows.last());
        QTRY_COMPARE(Misplaced(l_rows.last()), QString());
        QVERIFY(mp_downloads->viewport()->rect().contains(Bar(l_rows.last())->geometry()));
    }

    // Far more finished rows than a screen holds, each having kept the bar of its run:
    // whatever brings a row on screen (scrolling far, opening a folder, rows going
    // above it, a taller window), the row shows its own bar with its text and value, 14 pixels high, and
    // a row whose name holds a line break shows whole. Off screen the rows keep their
    // bars without a widget: no more widgets are shown than rows in sight.
    void keptBars()
    {
        mp_form->findChild<QCheckBox*>("clearDownloadsCheckBox")->setChecked(false);
        ShowPage(0);
        const int l_folders = 12;
        const int l_perFolder = 25;
        const QByteArray l_twoLines = "two\nlines.mp3";
        QList<ItemPtr> l_entries;
        for (int l_folder = 0; l_folder < l_folders; ++l_folder)
            for (int l_index = 0; l_index < l_perFolder; ++l_index)
            {
                const QByteArray l_file =
                    l_folder == l_folders / 2 && l_index == 3 ? l_twoLines : QString("k%1-%2.mp3").arg(l_folder).arg(l_index).toLatin1();
                const QByteArray l_path = QString("music\\kept%1").arg(l_folder, 2, 10, QChar('0')).toLatin1();
                ItemPtr l_entry = Add("lee", l_file.constData(), l_path.constData(), 1000);
                // Each folder has a share done of its own, so each folder bar has a text of its own.
                transferQueueManager->SetDownloadEntryStatus(l_entry, l_index < l_folder ? "complete" : "downloading");
                l_entries << l_entry;
            }
        for (ItemPtr l_entry : l_entries)
            emit transferQueueManager->DownloadProgressed(l_entry);
        QTreeWidgetItem* lp_user = UserRow(mp_downloads, "lee");
        QMap<QTreeWidgetItem*, QString> l_expected = {{lp_user, WalkedBar(Walk(lp_user, true))}};
        QList<QTreeWidgetItem*> l_rows = {lp_user};
        QTreeWidgetItem* lp_twoLines = nullptr;
        for (int l_folder = 0; l_folder < l_folders; ++l_folder)
        {
            QTreeWidgetItem* lp_folder = lp_user->child(l_folder);
            l_expected[lp_folder] = WalkedBar(Walk(lp_folder, true));
            l_rows << lp_folder;
            for (int l_index = 0; l_index < l_perFolder; ++l_index)
            {
                QTreeWidgetItem* lp_row = lp_folder->child(l_index);
                l_expected[lp_row] = " (0.0%) 0";
                l_rows << lp_row;
                if (lp_row->text(2) == QString::fromLatin1(l_twoLines))
                    lp_twoLines = lp_row;
            }
        }
        QVERIFY(lp_twoLines != nullptr);
        QCOMPARE(l_expected.value(lp_user->child(3)), QString("3,000 (12.0%) 12"));
        // They all finish; the bars keep their last texts and values.
        for (ItemPtr l_entry : l_entries)
            transferQueueManager->SetDownloadEntryStatus(l_entry, "complete");

        // Every row keeps its bar; every row in sight shows it in its cell, and no
        // other bar is shown.
        auto l_wrong = [&]() -> QString {
            int l_inSight = 0;
            for (QTreeWidgetItem* lp_row : l_rows)
            {
                if (BarText(lp_row) != l_expected.value(lp_row, "none"))
                    return lp_row->text(1) + lp_row->text(2) + " keeps \"" + BarText(lp_row) + "\"";
                if (!OnScreen(lp_row))
                    continue;
                ++l_inSight;
                if (l_expected.value(lp_row, "none") == "none")
                {
                    if (Bar(lp_row) != nullptr)
                        return lp_row->text(1) + " shows a bar it does not have";
                }
                else if (const QString l_misplaced = Misplaced(lp_row); !l_misplaced.isEmpty())
                    return l_misplaced;
            }
            int l_shown = 0;
            for (QProgressBar* lp_bar : mp_downloads->viewport()->findChildren<QProgressBar*>())
                l_shown += lp_bar->isVisible();
            if (l_shown > l_inSight)
                return QString("%1 bars shown for %2 rows in sight").arg(l_shown).arg(l_inSight);
            return l_inSight >= 3 ? QString() : QString("%1 rows in sight").arg(l_inSight);
        };
        mp_downloads->scrollToItem(lp_user);
        QTRY_COMPARE(l_wrong(), QString());

        // Scrolled far down, to the last row, then back to the row with two lines.
        mp_downloads->scrollToItem(l_rows.last());
        QTRY_COMPARE(l_wrong(), QString());
        QVERIFY(OnScreen(l_rows.last()));
        mp_downloads->scrollToItem(lp_twoLines, QAbstractItemView::PositionAtCenter);
        QTRY_COMPARE(l_wrong(), QString());
        QVERIFY(OnScreen(lp_twoLines));
        const int l_line = mp_downloads->fontMetrics().lineSpacing();
        QVERIFY2(mp_downloads->visualItemRect(lp_twoLines).height() >= 2 * l_line,
                 qPrintable(QString("%1 pixels for two lines of %2").arg(mp_downloads->visualItemRect(lp_twoLines).height()).arg(l_line)));
        QVERIFY(ClientScene::HasContent(mp_downloads->grab().toImage()));
        QVERIFY(mp_downloads->grab().save(GrabFolder() + "/transfers_kept_bars.png"));

        // By the scroll bar, to the middle of the list.
        QScrollBar* lp_scroll = mp_downloads->verticalScrollBar();
        lp_scroll->setValue(lp_scroll->maximum() / 3);
        QTRY_COMPARE(l_wrong(), QString());

        // A folder closed brings the rows below it up; opened again, its own bar goes.
        QTreeWidgetItem* lp_folder = lp_twoLines->parent();
        mp_downloads->scrollToItem(lp_folder, QAbstractItemView::PositionAtTop);
        QTRY_COMPARE(l_wrong(), QString());
        lp_folder->setExpanded(false);
        QTRY_COMPARE(l_wrong(), QString());
        QVERIFY(OnScreen(lp_user->child(lp_user->indexOfChild(lp_folder) + 1)->child(0)));
        lp_folder->setExpanded(true);
        l_expected.remove(lp_folder);
        QTRY_COMPARE(l_wrong(), QString());

        // Rows going above the screen pull others into sight; a new row has no bar.
        mp_downloads->scrollToItem(lp_twoLines, QAbstractItemView::PositionAtTop);
        QTRY_COMPARE(l_wrong(), QString());
        QTreeWidgetItem* lp_first = lp_user->child(0);
        // A later row may take the address of a deleted one.
        QList<QTreeWidgetItem*> l_gone = {lp_first};
        for (int l_index = 0; l_index < lp_first->childCount(); ++l_index)
            l_gone << lp_first->child(l_index);
        for (QTreeWidgetItem* lp_gone : l_gone)
        {
            l_rows.removeOne(lp_gone);
            l_expected.remove(lp_gone);
        }
        for (int l_index = 0; l_index < l_perFolder; ++l_index)
            transferQueueManager->RemoveDownload(l_entries.value(l_index));
        l_rows << mp_form->GetDownloadRow(Add("lee", "late.mp3", "music\\kept06", 1000));
        QTRY_COMPARE(l_wrong(), QString());
        mp_downloads->scrollToItem(l_rows.last());
        QTRY_COMPARE(l_wrong(), QString());

        // A taller window shows more rows, each with its bar.
        const QSize l_size = mp_window->size();
        mp_window->resize(l_size.width(), l_size.height() + 300);
        QTRY_COMPARE(l_wrong(), QString());
        mp_window->resize(l_size);
        QTRY_COMPARE(l_wrong(), QString());

        // Scrolled while hidden behind the other tab, then shown again.
        ShowPage(1);
        mp_downloads->scrollToItem(l_rows.last());
        ShowPage(0);
        QTRY_COMPARE(l_wrong(), QString());
    }

    // A real upload to a scripted downloader: its rows get bars that keep their last
    // values once it is complete; the expanded user row with one folder is not written.
    void uploadProgress()
    {
        const QByteArray l_bytes = TransferScene::Content(3 * 8192 + 77, 21);
        const QString l_share = s_root + "/shared/ray";
        TransferScene::ShareFile(l_share, "song.mp3", l_bytes);
        const QByteArray l_path = TransferScene::PeerName(l_share, "song.mp3");
        TransferScene::Uploader l_ray(GetListeningPortSetting(), "ray");
        QVERIFY(l_ray.IsLinked());
        RawPeer l_fileLink;
        PeerScene::SetAddress("ray", l_fileLink.Listen());
        SetOnline("ray", true);
        l_ray.Link().Write(MakeFrame(TransferScene::QueueUpload, WireWriter().String(l_path).Bytes()));
        WireFrame l_offer;
        QTRY_VERIFY([&] {
            for (const WireFrame& l_frame : TransferScene::Frames(l_ray.Link().Received()))
                if (l_frame.code == TransferScene::TransferRequest)
                    l_offer = l_frame;
            return l_offer.hasCode;
        }());
        WireReader l_reader = l_offer.Reader();
        l_reader.Int32();
        const quint32 l_req = l_reader.UInt32();
        ItemPtr l_upload = d.GetType("transfer_req")->HasItem(l_req).HasItem("upload_entry");
        QTreeWidgetItem* lp_row = mp_form->GetUploadRow(l_upload);
        QVERIFY(lp_row != nullptr);
        QCOMPARE(lp_row->text(3), QString("requesting"));
        QCOMPARE(Colour(lp_row, 3), QString("0,0,0"));

        l_ray.Link().Write(MakeFrame(TransferScene::TransferResponse, WireWriter().UInt32(l_req).UInt8(1).Bytes()));
        QVERIFY(l_fileLink.WaitForAccepted());
        QTRY_COMPARE(lp_row->text(3), QString("uploading"));
        QCOMPARE(Colour(lp_row, 3), QString("0,0,255"));
        l_fileLink.Write(WireWriter().Int64(0).Bytes());
        QTRY_COMPARE(TransferScene::Status(l_upload), QString("complete"));
        QCOMPARE(lp_row->text(3), QString("complete"));
        QCOMPARE(Colour(lp_row, 3), QString("0,100,0"));
        QCOMPARE(BarText(lp_row), QString("24,653 (100.0%) 100"));
        QCOMPARE(BarText(lp_row->parent()), QString("24,653 (100.0%) 100"));
        QCOMPARE(BarText(lp_row->parent()->parent()), QString("none"));
        QCOMPARE(lp_row->parent()->parent()->text(0), QString("ray"));
        SetOnline("ray", false);

        // Beside it, a denied and a queued upload of another user, with the uploads
        // user row collapsed.
        ItemPtr l_denied = QueueUpload("sam", "denied.bin");
        l_denied.Connect(d.GetType("denial_reason")->GetItem("Cancelled"));
        transferQueueManager->SetUploadEntryStatus(l_denied, "denied");
        ItemPtr l_queued = QueueUpload("sam", "waiting.bin");
        transferQueueManager->SetUploadEntryStatus(l_queued, "queued");
        QCOMPARE(mp_form->GetUploadRow(l_denied)->text(3), QString("cancelled"));
        QCOMPARE(Colour(mp_form->GetUploadRow(l_denied), 3), QString("255,10,71"));
        UserRow(mp_uploads, "sam")->setExpanded(false);
        QCOMPARE(UserRow(mp_uploads, "sam")->text(3), QString("queued"));
        ShowPage(1);
        const QImage l_uploads = mp_uploads->grab().toImage();
        QVERIFY(ClientScene::HasContent(l_uploads));
        QVERIFY(l_uploads.save(GrabFolder() + "/transfers_uploads.png"));
        QVERIFY(mp_form->grab().save(GrabFolder() + "/transfers_form.png"));
        ShowPage(0);
    }

    // A download that becomes complete goes in the next pass of the event loop when
    // the setting is on, and stays when it is off.
    void clearDownloads()
    {
        auto* lp_clear = mp_form->findChild<QCheckBox*>("clearDownloadsCheckBox");
        lp_clear->setChecked(false);
        ItemPtr l_kept = Add("fay", "k.mp3", "x", 10);
        transferQueueManager->SetDownloadEntryStatus(l_kept, "complete");
        QTreeWidgetItem* lp_row = UserRow(mp_downloads, "fay")->child(0)->child(0);
        QCOMPARE(lp_row->text(3), QString("complete"));
        QCOMPARE(lp_row->text(8), QString());
        QCoreApplication::processEvents();
        QVERIFY(UserRow(mp_downloads, "fay") != nullptr);

        lp_clear->setChecked(true);
        ItemPtr l_gone = Add("gus", "g.mp3", "x", 10);
        transferQueueManager->SetDownloadEntryStatus(l_gone, "complete");
        QVERIFY(UserRow(mp_downloads, "gus") != nullptr);
        QTRY_VERIFY(UserRow(mp_downloads, "gus") == nullptr);
        QVERIFY(UserRow(mp_downloads, "fay") != nullptr);

        // Removed before the queued call arrives: nothing is touched.
        ItemPtr l_early = Add("hal", "h.mp3", "x", 10);
        transferQueueManager->SetDownloadEntryStatus(l_early, "complete");
        transferQueueManager->RemoveDownload(l_early);
        QCoreApplication::processEvents();
        // Back to queued before the call arrives: it stays.
        ItemPtr l_requeued = Add("ida", "i.mp3", "x", 10);
        transferQueueManager->SetDownloadEntryStatus(l_requeued, "complete");
        transferQueueManager->SetDownloadEntryStatus(l_requeued, "queued");
        QCoreApplication::processEvents();
        QVERIFY(UserRow(mp_downloads, "ida") != nullptr);
        lp_clear->setChecked(false);
    }

    void clearUploads_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("setting");
        QTest::addColumn<int>("age");
        QTest::addColumn<bool>("removed");
        QTest::newRow("aborted at 299 s") << "aborted" << true << 299 << false;
        QTest::newRow("aborted at 300 s") << "aborted" << true << 300 << true;
        QTest::newRow("complete at 301 s") << "complete" << true << 301 << true;
        QTest::newRow("queued never") << "queued" << true << 3000 << false;
        QTest::newRow("setting off") << "aborted" << false << 3000 << false;
    }

    void clearUploads()
    {
        QFETCH(QString, status);
        QFETCH(bool, setting);
        QFETCH(int, age);
        QFETCH(bool, removed);
        mp_form->findChild<QCheckBox*>("clearUploadsCheckBox")->setChecked(setting);
        ItemPtr l_upload = QueueUpload("jo", QByteArray(QTest::currentDataTag()).replace(' ', '_') + ".bin");
        QVERIFY(!l_upload.IsNull());
        transferQueueManager->SetUploadEntryStatus(l_upload, status.toStdString());
        QTreeWidgetItem* lp_row = UserRow(mp_uploads, "jo")->child(0)->child(0);
        QCOMPARE(lp_row->text(3), status);
        QCOMPARE(UserRow(mp_uploads, "jo")->text(0), QString("jo"));
        const QDateTime l_start = m_now;
        m_now = l_start.addSecs(age);
        QMetaObject::invokeMethod(mp_form, "EveryHalfMinute");
        m_now = l_start;
        QCOMPARE(UserRow(mp_uploads, "jo") == nullptr, removed);
        mp_form->findChild<QCheckBox*>("clearUploadsCheckBox")->setChecked(false);
    }

    // Each action flips its own flag and text and the rows of its own tree only.
    void expandActions()
    {
        Add("kim", "a.mp3", "one", 10);
        QueueUpload("kim", "kim.bin");
        QTreeWidgetItem* lp_down = UserRow(mp_downloads, "kim");
        QTreeWidgetItem* lp_up = UserRow(mp_uploads, "kim");
        QCOMPARE(ToolbarTexts(mp_downloads), QStringList({"Expand Folders [on]", "Expand Users [on]"}));

        emit actionBar->ActionTriggered("expand_download_folders");
        QVERIFY(!lp_down->child(0)->isExpanded());
        QVERIFY(lp_down->isExpanded());
        QVERIFY(lp_up->child(0)->isExpanded());
        QCOMPARE(ToolbarTexts(mp_downloads), QStringList({"Expand Folders [off]", "Expand Users [on]"}));
        // A new folder row follows the flag, a new user row is still expanded.
        Add("lou", "b.mp3", "two", 10);
        QVERIFY(UserRow(mp_downloads, "lou")->isExpanded());
        QVERIFY(!UserRow(mp_downloads, "lou")->child(0)->isExpanded());

        emit actionBar->ActionTriggered("expand_upload_users");
        QVERIFY(!lp_up->isExpanded());
        QVERIFY(lp_up->child(0)->isExpanded());
        QVERIFY(lp_down->isExpanded());
        QCOMPARE(ToolbarTexts(mp_uploads), QStringList({"Expand Folders [on]", "Expand Users [off]"}));
        QCOMPARE(ToolbarTexts(mp_downloads), QStringList({"Expand Folders [off]", "Expand Users [on]"}));

        emit actionBar->ActionTriggered("expand_download_folders");
        emit actionBar->ActionTriggered("expand_upload_users");
        QVERIFY(lp_down->child(0)->isExpanded());
        QVERIFY(lp_up->isExpanded());
        QCOMPARE(ToolbarTexts(mp_downloads), QStringList({"Expand Folders [on]", "Expand Users [on]"}));
    }

    void menus_data()
    {
        const QString l_user = "|-|Message user|Add user to list|Browse user's files|-|Unshare files from user";
        QTest::addColumn<QStringList>("statuses");
        QTest::addColumn<QString>("searchFor"); // the search text of the first entry
        QTest::addColumn<int>("clickRow");      // 0 user row, 1 folder row, 2 entry row
        QTest::addColumn<QString>("entries");
        QTest::newRow("one complete with search text")
            << QStringList{"complete"} << "rock live" << 2
            << "Open File|Open Folder|-|Remove download|Re-run Search: rock live" + l_user;
        QTest::newRow("queued") << QStringList{"queued"} << "" << 2 << "Open Folder|-|Remove download" + l_user;
        QTest::newRow("two complete") << QStringList{"complete", "complete"} << "" << 1 << "Open Folder|-|Remove downloads" + l_user;
        QTest::newRow("first entry without text") << QStringList{"complete", "complete"} << "-" << 0
                                                  << "Open Folder|-|Remove downloads" + l_user;
    }

    void menus()
    {
        QFETCH(QStringList, statuses);
        QFETCH(QString, searchFor);
        QFETCH(int, clickRow);
        QFETCH(QString, entries);
        ShowPage(0);
        Type* lp_text = d.GetType("search_request_text");
        if (!d.GetType("download_entry")->IsRelated(lp_text))
            d.GetType("download_entry")->RelateToType(lp_text, Many, One, false);
        ItemSet l_entries;
        for (int l_index = 0; l_index < statuses.size(); ++l_index)
        {
            ItemPtr l_entry = Add("mia", qPrintable(QString("m%1.mp3").arg(l_index)), "music\\menu", 10);
            transferQueueManager->SetDownloadEntryStatus(l_entry, statuses[l_index].toStdString());
            l_entries.set.insert(l_entry);
        }
        // The first entry in the set's order carries the text, or, with "-", only the others.
        ItemPtr l_first = *l_entries.begin();
        if (searchFor == "-")
            for (Item* lp_other : l_entries)
                if (lp_other != l_first)
                    ItemPtr(lp_other).Connect(lp_text->GetItem("other search"));
        if (!searchFor.isEmpty() && searchFor != "-")
            l_first.Connect(lp_text->GetItem(searchFor.toStdString()));
        QCoreApplication::processEvents();
        QTreeWidgetItem* lp_row = UserRow(mp_downloads, "mia");
        for (int l_level = 0; l_level < clickRow; ++l_level)
            lp_row = lp_row->child(0);
        if (clickRow == 2)
            lp_row = mp_form->GetDownloadRow(l_first);
        QCOMPARE(RunMenu(mp_downloads, lp_row, "Open Folder").join('|'), entries);
        QCOMPARE(m_urls.m_urls.value(0), transferQueueManager->GetDownloadTargetFolder(l_first, true));
        m_urls.m_urls.clear();
        if (entries.startsWith("Open File"))
        {
            RunMenu(mp_downloads, lp_row, "Open File");
            QCOMPARE(m_urls.m_urls, QStringList({transferQueueManager->GetDownloadTargetPath(l_first, true)}));
            m_urls.m_urls.clear();
        }
        RunMenu(mp_downloads, lp_row, statuses.size() == 1 ? "Remove download" : "Remove downloads");
        QCOMPARE(UserRow(mp_downloads, "mia") == nullptr, clickRow != 2 || statuses.size() == 1);
    }

    // No menu beside the rows; the uploads menu holds the user entries alone, and
    // they act on the row's user.
    void menusWithoutEntries()
    {
        ShowPage(0);
        Add("ned", "n.mp3", "x", 10);
        QCOMPARE(RunMenu(mp_downloads, nullptr, QString()), QStringList({"no menu"}));
        QueueUpload("ned", "ned.bin");
        ShowPage(1);
        QTreeWidgetItem* lp_entry = UserRow(mp_uploads, "ned")->child(0)->child(0);
        QCOMPARE(RunMenu(mp_uploads, lp_entry, "Add user to list").join('|'),
                 QString("Message user|Add user to list|Browse user's files|-|Unshare files from user"));
        QVERIFY(ItemPtr(d.GetType("user")->GetItem("ned")).IsConnected("in_user_list"));
        ShowPage(0);
    }

    // An entry removed while its menu is open is never acted on.
    void removedWhileMenuOpen()
    {
        ShowPage(0);
        ItemPtr l_first = Add("ola", "o1.mp3", "x", 10);
        Add("ola", "o2.mp3", "x", 10);
        transferQueueManager->SetDownloadEntryStatus(l_first, "complete");
        QTreeWidgetItem* lp_entry = mp_form->GetDownloadRow(l_first);
        QCOMPARE(RunMenu(mp_downloads, lp_entry, "Open File", [&] { transferQueueManager->RemoveDownload(l_first); }).value(0),
                 QString("Open File"));
        QVERIFY(m_urls.m_urls.isEmpty());
        ItemPtr l_a = transferQueueManager->GetDownloadEntry("ola", "o2.mp3", "x");
        ItemPtr l_b = Add("ola", "o3.mp3", "x", 10);
        QTreeWidgetItem* lp_user = UserRow(mp_downloads, "ola");
        RunMenu(mp_downloads, lp_user, "Remove downloads", [&] { transferQueueManager->RemoveDownload(l_a); });
        QVERIFY(UserRow(mp_downloads, "ola") == nullptr);
        QVERIFY(transferQueueManager->GetDownloadEntry("ola", "o3.mp3", "x") == nullptr);
        (void)l_b;
    }

    // Double-clicking an entry opens its file in the complete folder; other rows do nothing.
    void doubleClick()
    {
        ItemPtr l_entry = Add("pia", "p.mp3", "x", 10);
        QTreeWidgetItem* lp_row = mp_form->GetDownloadRow(l_entry);
        emit mp_downloads->itemDoubleClicked(lp_row->parent(), 0);
        emit mp_downloads->itemDoubleClicked(lp_row->parent()->parent(), 0);
        QVERIFY(m_urls.m_urls.isEmpty());
        emit mp_downloads->itemDoubleClicked(lp_row, 3);
        QCOMPARE(m_urls.m_urls, QStringList({transferQueueManager->GetDownloadTargetPath(l_entry, true)}));
        m_urls.m_urls.clear();
    }
};

int main(int argc, char** argv)
{
    if (argc > 2 && QByteArray(argv[1]) == "--write-stored")
    {
        s_root = QString::fromLocal8Bit(argv[2]);
        QCoreApplication l_application(argc, argv);
        return WriteStoredFile();
    }
    QTemporaryDir l_root;
    s_root = l_root.path();
    ClientScene::UsePrivateFolders(l_root.path());
    {
        QProcess l_seed;
        l_seed.start(QString::fromLocal8Bit(argv[0]), {"--write-stored", l_root.path()});
        if (!l_seed.waitForFinished(kPatientWaitMs) || l_seed.exitCode() != 0)
            return 1;
    }
    QApplication l_application(argc, argv);
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    MainWindow::s_isSystemTrayAvailable = [] { return false; };
    // The window logs in to a server of its own.
    ServerDouble l_server;
    l_server.ExportAddress();
    TestTransfersView l_test;
    return QTest::qExec(&l_test, argc, argv);
}

#include "tst_transfersview.moc"
