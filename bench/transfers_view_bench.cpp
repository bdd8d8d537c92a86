// Progress reports in the Transfers tab: 1,000 running downloads of one user in ten
// folders, one report per chunk taken in turn from every download, each handled in
// full by TransfersForm (the entry's bar and time left, the sums over its folder and,
// since the user has two or more folders, over all 1,000 downloads of the user).
// Set against updating one plain QProgressBar per report with a text of the same
// form, in the same run. Prints reports per second of both and their ratio.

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
#include <QTreeWidget>

#include <cstdio>
#include <string>
#include <vector>

using namespace BenchSupport;

namespace
{
    const int DOWNLOADS = 1000;
    const int FOLDERS = 10;
    const int REPORTS = 20000;
    const int PAINT_EVERY = 1000;

    double ReportsPerSecond(double i_milliseconds)
    {
        return REPORTS * 1000.0 / i_milliseconds;
    }
}

int main(int argc, char* argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication l_app(argc, argv);

    // The engine as the main window builds it, without a network: nothing is sent.
    auto* lp_timers = new TimerManager;
    lp_timers->m_everyHalfMinute.stop();
    lp_timers->m_everyFiveMinutes.stop();
    lp_timers->m_everyHour.stop();
    new DataSaver;
    Server* lp_server = new Server;
    lp_server->CreateData();
    new PeerMessenger;
    DeclareSettingsTypes();
    new DNetManager;
    new SharedFoldersManager;
    new TransferQueueManager;

    QWidget l_window;
    auto* lp_layout = new QHBoxLayout(&l_window);
    lp_layout->addWidget(new ActionSetToolBar(&l_window));
    auto* lp_form = new TransfersForm(&l_window);
    lp_layout->addWidget(lp_form);
    auto* lp_plainBar = new QProgressBar(&l_window);
    lp_layout->addWidget(lp_plainBar);
    lp_form->Init();
    emit transferQueueManager->TransfersLoaded();
    l_window.resize(1000, 600);
    l_window.show();
    QApplication::processEvents();

    std::vector<ItemPtr> l_downloads;
    for (int l_index = 0; l_index < DOWNLOADS; ++l_index)
    {
        const std::string l_folder = "Music\\Folder " + std::to_string(l_index % FOLDERS);
        ItemPtr l_entry = transferQueueManager->AddDownload("seeder", "track " + std::to_string(l_index) + ".mp3", l_folder,
                                                            qint64(5000000 + l_index), 0);
        transferQueueManager->SetDownloadEntryStatus(l_entry, "downloading");
        l_downloads.push_back(l_entry);
    }
    QTreeWidget* lp_tree = lp_form->findChild<QTreeWidget*>("downloadsList");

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

    // Warm-up of both, then the best of three each.
    l_viewRun();
    l_plainRun();
    const double l_viewMs = Best(3, l_viewRun);
    const double l_plainMs = Best(3, l_plainRun);

    int l_bars = 0;
    for (QProgressBar* lp_bar : lp_tree->findChildren<QProgressBar*>())
        l_bars += lp_bar->isVisible();
    std::printf("%d running downloads of one user in %d folders; %d visible bars in the tree; user row: %s\n", DOWNLOADS, FOLDERS,
                l_bars, qPrintable(lp_tree->topLevelItem(0)->text(0)));
    std::printf("%d reports, TransfersForm:       %.1f ms (%.0f reports/s)\n", REPORTS, l_viewMs, ReportsPerSecond(l_viewMs));
    std::printf("%d reports, one plain QProgressBar: %.1f ms (%.0f reports/s)\n", REPORTS, l_plainMs, ReportsPerSecond(l_plainMs));
    std::printf("ratio reports/s TransfersForm / plain bar: %.4f (plain bar is %.1f times as fast)\n", l_plainMs / l_viewMs,
                l_viewMs / l_plainMs);
    std::fflush(stdout);
    // The toolbar stops following the focus while the window closes.
    g_showIsOver = true;
    return 0;
}
