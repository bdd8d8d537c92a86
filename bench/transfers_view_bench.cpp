// The Transfers tab under a big download list, each figure set against plain
// QTreeWidget rows built in the same run:
// - the start with 8,000 completed downloads of one user in 80 folders (the rows of
//   the stored list and the queued completion calls, clearing off);
// - 10,000 downloads of one user in one folder added one by one, then 1,000 progress
//   reports, each handled in full by TransfersForm (the entry's bar and time left and
//   the sums of its folder), against the same rows and bars written into a plain tree;
// - the first report of each of 1,000 running downloads in ten folders, which makes
//   the bars of all their rows, against as many bars put into a plain tree;
// - 20,000 reports over those downloads, so that every report also writes the user
//   row, against one plain QProgressBar;
// - 100 later downloads whose bars come one per pass of the event loop, against as
//   many bars put one by one into a plain tree that holds the same rows and bars;
// - a finished folder of 10,000 downloads whose rows each kept the bar of their run:
//   the downloads tab shown and one relayout, and the first report of a new download
//   beside them, each against the same rows without bars (as after a restart).

#include "BenchSupport.h"

#include "app/ActionSetToolBar.h"
#include "data/Data.h"
#include "data/DataSaver.h"
#include "data/TimerManager.h"
#include "peer/PeerMessenger.h"
#include "server/DNetManager.h"
#include "server/Server.h"
#include "server/Settings.h"
#include "shares/SharedFoldersManager.h"
#include "transfers/TransferQueueManager.h"
#include "views/TransfersForm.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QProgressBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTreeWidget>

#include <cstdio>
#include <string>
#include <vector>

using namespace BenchSupport;

namespace
{
    const int STORED = 8000;
    const int STORED_FOLDERS = 80;
    const int ADDED = 10000;
    const int ADDED_REPORTS = 1000;
    const int ADDED_RUNNING = 10;
    const int DOWNLOADS = 1000;
    const int FOLDERS = 10;
    const int REPORTS = 20000;
    const int PAINT_EVERY = 1000;
    const int LATE = 100;
    const int FINISHED = 10000;
    const int NEW_REPORTS = 15;

    double ReportsPerSecond(double i_milliseconds)
    {
        return REPORTS * 1000.0 / i_milliseconds;
    }

    std::string FileName(int i_index)
    {
        return "track " + std::to_string(i_index) + ".mp3";
    }

    void RemoveAllDownloads()
    {
        for (Item* lp_entry : d.GetType("download_entry")->GetItems())
            transferQueueManager->RemoveDownload(lp_entry);
        QApplication::processEvents();
    }

    // The rows a user sees for i_files downloads of one user in i_folders folders,
    // written into a plain tree: the same levels and texts, no graph behind them.
    void FillPlainRows(QTreeWidget* ip_tree, int i_files, int i_folders, const char* ip_status)
    {
        auto* lp_user = new QTreeWidgetItem(ip_tree);
        lp_user->setText(0, "seeder [offline]");
        lp_user->setExpanded(true);
        std::vector<QTreeWidgetItem*> l_folders;
        for (int l_folder = 0; l_folder < i_folders; ++l_folder)
        {
            auto* lp_folder = new QTreeWidgetItem(lp_user);
            lp_folder->setText(1, QString("Folder %1/Music").arg(l_folder));
            lp_folder->setExpanded(true);
            l_folders.push_back(lp_folder);
        }
        for (int l_index = 0; l_index < i_files; ++l_index)
        {
            auto* lp_row = new QTreeWidgetItem(l_folders[std::size_t(l_index % i_folders)]);
            lp_row->setText(2, QString::fromStdString(FileName(l_index)));
            lp_row->setText(3, ip_status);
            lp_row->setText(7, QString::number(5000000 + l_index));
        }
    }

    // A bar as the view makes one at an entry's first report, put into a plain row.
    void PutPlainBar(QTreeWidget* ip_tree, QTreeWidgetItem* ip_row)
    {
        auto* lp_bar = new QProgressBar;
        lp_bar->setMaximumHeight(14);
        lp_bar->setFormat(QString(" (%1%)").arg(0.0, 0, 'f', 1));
        lp_bar->setValue(0);
        ip_tree->setItemWidget(ip_row, 4, lp_bar);
        ip_row->setText(5, QString("   %1s").arg(0));
    }
}

int main(int argc, char* argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication l_app(argc, argv);
    QTemporaryDir l_folder;

    // The engine as the main window builds it, without a network: nothing is sent.
    auto* lp_timers = new TimerManager;
    StopTimers(*lp_timers);
    new DataSaver;
    Server* lp_server = new Server;
    lp_server->CreateData();
    new PeerMessenger;
    DeclareSettingsTypes();
    new DNetManager;
    new SharedFoldersManager;
    new TransferQueueManager;
    SetSetting("download_folder", l_folder.path().toStdString());

    QWidget l_window;
    auto* lp_layout = new QHBoxLayout(&l_window);
    lp_layout->addWidget(new ActionSetToolBar(&l_window));
    auto* lp_plainBar = new QProgressBar(&l_window);
    lp_layout->addWidget(lp_plainBar);
    auto* lp_plainTree = new QTreeWidget(&l_window);
    lp_plainTree->setColumnCount(9);
    lp_layout->addWidget(lp_plainTree);
    auto l_newForm = [&] {
        auto* lp_form = new TransfersForm(&l_window);
        lp_layout->insertWidget(1, lp_form);
        lp_form->Init();
        return lp_form;
    };
    l_window.resize(1400, 600);
    l_window.show();
    QApplication::processEvents();

    // --- The start with a stored list of completed downloads ------------------------
    // The entries exist before the engine announces the end of loading, as after
    // reading the data file. A view makes its stored rows once, so each run has a view
    // of its own.
    double l_rowsMs = 0;
    double l_callsMs = 0;
    int l_storedFolders = 0;
    auto l_startRun = [&] {
        TransfersForm* lp_form = l_newForm();
        QApplication::processEvents();
        for (int l_index = 0; l_index < STORED; ++l_index)
        {
            ItemPtr l_entry = transferQueueManager->AddDownload(
                "seeder", FileName(l_index), "Music\\Folder " + std::to_string(l_index % STORED_FOLDERS), 5000000 + l_index, 0);
            transferQueueManager->SetDownloadEntryStatus(l_entry, "complete");
        }
        const double l_rows = Time([&] { emit transferQueueManager->TransfersLoaded(); });
        // Each complete entry has queued one completion call.
        const double l_calls = Time([&] { QApplication::processEvents(); });
        if (l_rowsMs == 0 || l_rows + l_calls < l_rowsMs + l_callsMs)
        {
            l_rowsMs = l_rows;
            l_callsMs = l_calls;
        }
        l_storedFolders = lp_form->findChild<QTreeWidget*>("downloadsList")->topLevelItem(0)->childCount();
        // Rows and their node items go with the entries, while the view is there to hear it.
        RemoveAllDownloads();
        delete lp_form;
        return l_rows + l_calls;
    };
    double l_startMs = 0;
    double l_startPlainMs = 0;
    BestInTurns(3, l_startRun, [&] {
        return Time([&] {
            FillPlainRows(lp_plainTree, STORED, STORED_FOLDERS, "complete");
            QApplication::processEvents();
            lp_plainTree->clear();
        });
    }, l_startMs, l_startPlainMs);

    TransfersForm* lp_form = l_newForm();
    emit transferQueueManager->TransfersLoaded();
    QTreeWidget* lp_tree = lp_form->findChild<QTreeWidget*>("downloadsList");

    // --- 10,000 downloads of one user in one folder, then reports ---------------------
    std::vector<ItemPtr> l_added;
    QString l_folderBar;
    auto l_addRun = [&] {
        l_added.clear();
        const double l_ms = Time([&] {
            for (int l_index = 0; l_index < ADDED; ++l_index)
                l_added.push_back(
                    transferQueueManager->AddDownload("seeder", FileName(l_index), "Music\\One", 5000000 + l_index, 0));
            for (int l_index = 0; l_index < ADDED_RUNNING; ++l_index)
                transferQueueManager->SetDownloadEntryStatus(l_added[std::size_t(l_index)], "downloading");
            for (int l_report = 0; l_report < ADDED_REPORTS; ++l_report)
                emit transferQueueManager->DownloadProgressed(l_added[std::size_t(l_report % ADDED_RUNNING)]);
            QApplication::processEvents();
        });
        auto* lp_bar = qobject_cast<QProgressBar*>(lp_tree->itemWidget(lp_tree->topLevelItem(0)->child(0), 4));
        l_folderBar = lp_bar == nullptr ? QString("none") : lp_bar->format();
        RemoveAllDownloads();
        return l_ms;
    };
    auto l_plainAddRun = [&] {
        const double l_ms = Time([&] {
            FillPlainRows(lp_plainTree, ADDED, 1, "queued");
            // What a report writes, into the plain rows: the bar and time left of the
            // entry and of its folder, the speed of the entry. Nothing has arrived yet,
            // as in the view's reports.
            QTreeWidgetItem* lp_folder = lp_plainTree->topLevelItem(0)->child(0);
            for (int l_report = 0; l_report < ADDED_REPORTS; ++l_report)
            {
                QTreeWidgetItem* lp_row = lp_folder->child(l_report % ADDED_RUNNING);
                for (QTreeWidgetItem* lp_written : {lp_row, lp_folder})
                {
                    auto* lp_bar = qobject_cast<QProgressBar*>(lp_plainTree->itemWidget(lp_written, 4));
                    if (lp_bar == nullptr)
                    {
                        lp_bar = new QProgressBar;
                        lp_bar->setMaximumHeight(14);
                        lp_plainTree->setItemWidget(lp_written, 4, lp_bar);
                    }
                    lp_bar->setFormat(QString(" (%1%)").arg(0.0, 0, 'f', 1));
                    lp_bar->setValue(0);
                    lp_written->setText(5, QString("   %1s").arg(0));
                }
                lp_row->setText(6, QString::number(0.0, 'f', 1));
            }
            QApplication::processEvents();
        });
        lp_plainTree->clear();
        return l_ms;
    };
    double l_addMs = 0;
    double l_plainAddMs = 0;
    BestInTurns(7, l_addRun, l_plainAddRun, l_addMs, l_plainAddMs);

    // --- Reports over 1,000 running downloads in ten folders -------------------------
    std::vector<ItemPtr> l_downloads;
    for (int l_index = 0; l_index < DOWNLOADS; ++l_index)
    {
        const std::string l_folder = "Music\\Folder " + std::to_string(l_index % FOLDERS);
        ItemPtr l_entry = transferQueueManager->AddDownload("seeder", FileName(l_index), l_folder, qint64(5000000 + l_index), 0);
        transferQueueManager->SetDownloadEntryStatus(l_entry, "downloading");
        l_downloads.push_back(l_entry);
    }

    auto l_viewRun = [&] {
        return Time([&] {
            for (int l_report = 0; l_report < REPORTS; ++l_report)
            {
                emit transferQueueManager->DownloadProgressed(l_downloads[std::size_t(l_report % DOWNLOADS)]);
                if (l_report % PAINT_EVERY == PAINT_EVERY - 1)
                    QApplication::processEvents();
            }
        });
    };
    auto l_plainRun = [&] {
        return Time([&] {
            for (int l_report = 0; l_report < REPORTS; ++l_report)
            {
                const qint64 l_position = qint64(l_report) * 8192;
                lp_plainBar->setFormat(QString("%1 (%2%)").arg(l_position).arg(l_report % 1000 / 10.0, 0, 'f', 1));
                lp_plainBar->setValue(l_report % 100);
                if (l_report % PAINT_EVERY == PAINT_EVERY - 1)
                    QApplication::processEvents();
            }
        });
    };

    // The first report of each download makes its bar, and those of the first
    // downloads the bars of their folder and user rows: one pass of reports makes all
    // the bars of the tree.
    const int l_barsBefore = int(lp_form->GetBars(lp_tree).Count());
    const double l_barsMs = Time([&] {
        for (int l_report = 0; l_report < DOWNLOADS; ++l_report)
            emit transferQueueManager->DownloadProgressed(l_downloads[std::size_t(l_report)]);
        QApplication::processEvents();
    });
    const int l_barsMade = int(lp_form->GetBars(lp_tree).Count()) - l_barsBefore;
    // The same rows and the same number of bars, each with the text and value of a
    // first report, put into a plain tree by setItemWidget in one pass.
    FillPlainRows(lp_plainTree, DOWNLOADS, FOLDERS, "downloading");
    QApplication::processEvents();
    const double l_plainBarsMs = Time([&] {
        QTreeWidgetItem* lp_user = lp_plainTree->topLevelItem(0);
        std::vector<QTreeWidgetItem*> l_rows{lp_user};
        for (int l_folder = 0; l_folder < FOLDERS; ++l_folder)
            l_rows.push_back(lp_user->child(l_folder));
        for (int l_index = 0; l_index < DOWNLOADS; ++l_index)
            l_rows.push_back(lp_user->child(l_index % FOLDERS)->child(l_index / FOLDERS));
        for (QTreeWidgetItem* lp_row : l_rows)
            PutPlainBar(lp_plainTree, lp_row);
        QApplication::processEvents();
    });
    lp_plainTree->clear();

    // Warm-up of both, then the best of five rounds each.
    l_viewRun();
    l_plainRun();
    double l_viewMs = 0;
    double l_plainMs = 0;
    BestInTurns(5, l_viewRun, l_plainRun, l_viewMs, l_plainMs);

    int l_bars = 0;
    for (QProgressBar* lp_bar : lp_tree->findChildren<QProgressBar*>())
        l_bars += lp_bar->isVisible();

    // --- Later downloads, one new bar per pass of the event loop ---------------------
    // As files of a big folder start one after another: each first report makes one
    // bar, and the event loop draws it before the next one comes.
    std::vector<ItemPtr> l_late;
    for (int l_index = DOWNLOADS; l_index < DOWNLOADS + LATE; ++l_index)
    {
        const std::string l_folder = "Music\\Folder " + std::to_string(l_index % FOLDERS);
        ItemPtr l_entry = transferQueueManager->AddDownload("seeder", FileName(l_index), l_folder, qint64(5000000 + l_index), 0);
        transferQueueManager->SetDownloadEntryStatus(l_entry, "downloading");
        l_late.push_back(l_entry);
    }
    QApplication::processEvents();
    const double l_lateMs = Time([&] {
        for (ItemPtr l_entry : l_late)
        {
            emit transferQueueManager->DownloadProgressed(l_entry);
            QApplication::processEvents();
        }
    });
    // The plain tree with the same rows and bars, then as many late bars, each drawn.
    FillPlainRows(lp_plainTree, DOWNLOADS + LATE, FOLDERS, "downloading");
    QTreeWidgetItem* lp_plainUser = lp_plainTree->topLevelItem(0);
    auto l_plainBar = [&](QTreeWidgetItem* ip_row) { PutPlainBar(lp_plainTree, ip_row); };
    l_plainBar(lp_plainUser);
    for (int l_index = 0; l_index < DOWNLOADS; ++l_index)
        l_plainBar(lp_plainUser->child(l_index % FOLDERS)->child(l_index / FOLDERS));
    for (int l_folder = 0; l_folder < FOLDERS; ++l_folder)
        l_plainBar(lp_plainUser->child(l_folder));
    QApplication::processEvents();
    const double l_plainLateMs = Time([&] {
        for (int l_index = DOWNLOADS; l_index < DOWNLOADS + LATE; ++l_index)
        {
            l_plainBar(lp_plainUser->child(l_index % FOLDERS)->child(l_index / FOLDERS));
            QApplication::processEvents();
        }
    });
    lp_plainTree->clear();

    // --- A finished folder whose rows kept their bars ---------------------------------
    // First the rows alone, as the stored list shows them after a restart, then the
    // same rows once each has run and reported, as in the session that downloaded them.
    RemoveAllDownloads();
    auto* lp_tabs = lp_form->findChild<QTabWidget*>("transfersTabControl");
    std::vector<ItemPtr> l_finished;
    for (int l_index = 0; l_index < FINISHED; ++l_index)
    {
        ItemPtr l_entry = transferQueueManager->AddDownload("seeder", FileName(l_index), "Music\\Finished", 5000000 + l_index, 0);
        transferQueueManager->SetDownloadEntryStatus(l_entry, "complete");
        l_finished.push_back(l_entry);
    }
    QApplication::processEvents();
    // The downloads tab comes back from the uploads tab, and the tree lays its rows
    // out once more.
    auto l_relayoutRun = [&] {
        lp_tabs->setCurrentIndex(1);
        QApplication::processEvents();
        return Time([&] {
            lp_tabs->setCurrentIndex(0);
            QApplication::processEvents();
            lp_tree->doItemsLayout();
            QApplication::processEvents();
        });
    };
    // The next file of the folder starts: its first report, drawn.
    int l_newIndex = FINISHED;
    auto l_newReportRun = [&] {
        ItemPtr l_entry =
            transferQueueManager->AddDownload("seeder", FileName(l_newIndex++), "Music\\Finished", 5000000, 0);
        transferQueueManager->SetDownloadEntryStatus(l_entry, "downloading");
        QApplication::processEvents();
        const double l_ms = Time([&] {
            emit transferQueueManager->DownloadProgressed(l_entry);
            QApplication::processEvents();
        });
        transferQueueManager->RemoveDownload(l_entry);
        QApplication::processEvents();
        return l_ms;
    };
    const double l_noBarsRelayoutMs = Best(3, l_relayoutRun);
    const double l_noBarsReportMs = Best(NEW_REPORTS, l_newReportRun);
    for (ItemPtr l_entry : l_finished)
    {
        transferQueueManager->SetDownloadEntryStatus(l_entry, "downloading");
        emit transferQueueManager->DownloadProgressed(l_entry);
        transferQueueManager->SetDownloadEntryStatus(l_entry, "complete");
    }
    QApplication::processEvents();
    const double l_barsRelayoutMs = Best(3, l_relayoutRun);
    const double l_barsReportMs = Best(NEW_REPORTS, l_newReportRun);
    const QString l_finishedBar = [&] {
        QTreeWidgetItem* lp_last = lp_tree->topLevelItem(0)->child(0)->child(FINISHED - 1);
        lp_tree->scrollToItem(lp_last);
        QApplication::processEvents();
        auto* lp_bar = qobject_cast<QProgressBar*>(lp_tree->itemWidget(lp_last, 4));
        return lp_bar == nullptr ? QString("none") : QString("%1 %2").arg(lp_bar->format()).arg(lp_bar->value());
    }();

    std::printf("start with %d completed downloads of one user in %d folders (%d folder rows), clearing off: TransfersForm "
                "%.1f ms (rows %.1f ms, completion calls %.1f ms), plain rows %.1f ms\n",
                STORED, STORED_FOLDERS, l_storedFolders, l_startMs, l_rowsMs, l_callsMs, l_startPlainMs);
    std::printf("ratio start with completed downloads / plain rows: %.2f\n", l_startMs / l_startPlainMs);
    std::printf("%d downloads of one user in one folder added, %d of them running, %d reports (folder bar \"%s\"): "
                "TransfersForm %.1f ms, plain rows with the same bars %.1f ms\n",
                ADDED, ADDED_RUNNING, ADDED_REPORTS, qPrintable(l_folderBar), l_addMs, l_plainAddMs);
    std::printf("ratio downloads added and reported / plain rows: %.2f\n", l_addMs / l_plainAddMs);
    std::printf("%d running downloads of one user in %d folders; %d visible bars in the tree; user row: %s\n", DOWNLOADS, FOLDERS,
                l_bars, qPrintable(lp_tree->topLevelItem(0)->text(0)));
    std::printf("bars made by the first report of each download: TransfersForm %d bars in %.1f ms, plain tree %d bars in "
                "%.1f ms\n",
                l_barsMade, l_barsMs, DOWNLOADS + FOLDERS + 1, l_plainBarsMs);
    std::printf("ratio bars made TransfersForm / plain tree: %.2f\n", l_barsMs / l_plainBarsMs);
    std::printf("%d later downloads, one new bar per pass of the event loop: TransfersForm %.1f ms (%.1f ms a bar), plain "
                "tree %.1f ms (%.1f ms a bar)\n",
                LATE, l_lateMs, l_lateMs / LATE, l_plainLateMs, l_plainLateMs / LATE);
    std::printf("ratio one bar per pass TransfersForm / plain tree: %.2f\n", l_lateMs / l_plainLateMs);
    std::printf("%d reports, TransfersForm:       %.1f ms (%.0f reports/s)\n", REPORTS, l_viewMs, ReportsPerSecond(l_viewMs));
    std::printf("%d reports, one plain QProgressBar: %.1f ms (%.0f reports/s)\n", REPORTS, l_plainMs, ReportsPerSecond(l_plainMs));
    std::printf("ratio reports/s TransfersForm / plain bar: %.4f (plain bar is %.1f times as fast)\n", l_plainMs / l_viewMs,
                l_viewMs / l_plainMs);
    std::printf("%d finished downloads of one user in one folder, downloads tab shown and one relayout: rows with their "
                "bars %.1f ms (last row's bar scrolled into view: \"%s\"), the same rows without bars %.1f ms\n",
                FINISHED, l_barsRelayoutMs, qPrintable(l_finishedBar), l_noBarsRelayoutMs);
    std::printf("ratio tab shown and relayout, bars kept / no bars: %.2f\n", l_barsRelayoutMs / l_noBarsRelayoutMs);
    std::printf("first report of a new download beside %d finished rows: bars kept %.2f ms, no bars kept %.2f ms\n", FINISHED,
                l_barsReportMs, l_noBarsReportMs);
    std::printf("ratio one progress report, bars kept / no bars: %.2f\n", l_barsReportMs / l_noBarsReportMs);
    std::fflush(stdout);
    // The toolbar stops following the focus while the window closes.
    g_showIsOver = true;
    return 0;
}
