// Cost of filling a results tab: 200 result sets of 200 files each (one user per
// set, ten folders of twenty files) placed in one tab of the real search view and
// sorted once, set against plain tree items with the same texts inserted into a
// plain tree and sorted with sortItems, in the same run. The result items are made
// before the clock starts: decoding replies is not the view's work.

#include "BenchSupport.h"

#include "app/MainWindow.h"
#include "data/DataSaver.h"
#include "data/TimerManager.h"
#include "platform/Paths.h"
#include "server/Server.h"
#include "server/Settings.h"
#include "data/Data.h"
#include "data/Utils.h"
#include "platform/ProfileFolder.h"
#include "views/SearchForm.h"
#include "views/SearchResultsForm.h"

#include <QApplication>
#include <QProcess>
#include <QDialog>
#include <QFile>
#include <QProcessEnvironment>
#include <QTimer>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QTreeWidget>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace BenchSupport;

namespace
{
    const int SETS = 200;
    const int FILES = 200;
    const int FOLDERS = 10;

    std::string UserName(int i_set)
    {
        return "user " + std::to_string(i_set);
    }

    std::string FolderName(int i_set, int i_file)
    {
        return "Music\\Artist " + std::to_string(i_set % 37) + "\\Album " + std::to_string(i_file % FOLDERS);
    }

    std::string FileName(int i_set, int i_file)
    {
        return "track " + std::to_string((i_file * 7919 + i_set) % 1000) + " of " + std::to_string(i_file) + ".mp3";
    }

    long long Size(int i_set, int i_file)
    {
        return 3000000LL + i_set * 1000 + i_file;
    }

    // The result sets of one search, as peer messaging would have made them.
    std::vector<ItemPtr> MakeResultSets(ItemPtr i_request)
    {
        std::vector<ItemPtr> l_sets;
        for (int l_set = 0; l_set < SETS; ++l_set)
        {
            ItemPtr l_results = d.GetType("search_results")->NewItem();
            l_results.Connect(i_request);
            l_results.Connect(d.GetType("user")->GetItem(UserName(l_set)));
            l_results.Connect(d.GetType("search_results_user_available")->GetItem(l_set % 3 == 0 ? "yes" : "no"));
            l_results.Connect(d.GetType("search_results_user_speed")->GetItem(l_set * 997 % 100000));
            l_results.Connect(d.GetType("search_results_uploads_in_queue")->GetItem(l_set % 17));
            for (int l_file = 0; l_file < FILES; ++l_file)
            {
                ItemPtr l_result = d.GetType("search_result")->NewItem();
                l_result.Connect(l_results);
                l_result.Connect(d.GetType("search_result_file_name")->GetItem(FileName(l_set, l_file)));
                l_result.Connect(d.GetType("search_result_file_folder")->GetItem(FolderName(l_set, l_file)));
                l_result.Connect(d.GetType("search_result_file_size")->GetItem(Size(l_set, l_file)));
            }
            l_sets.push_back(l_results);
        }
        return l_sets;
    }

    // The same rows as plain items of a plain tree, sorted once.
    double PlainTree()
    {
        QTreeWidget l_tree;
        l_tree.setColumnCount(7);
        return Time([&] {
            for (int l_set = 0; l_set < SETS; ++l_set)
            {
                auto* lp_user = new QTreeWidgetItem(&l_tree);
                lp_user->setText(0, QString::fromStdString(UserName(l_set)));
                lp_user->setText(1, l_set % 3 == 0 ? QString("Y") : QString::number(l_set % 17));
                lp_user->setText(2, QString::number((l_set * 997 % 100000) / 1024.0, 'f', 1));
                std::vector<QTreeWidgetItem*> l_folders(FOLDERS, nullptr);
                for (int l_file = 0; l_file < FILES; ++l_file)
                {
                    QTreeWidgetItem*& lp_folder = l_folders[std::size_t(l_file % FOLDERS)];
                    if (lp_folder == nullptr)
                    {
                        lp_folder = new QTreeWidgetItem(lp_user);
                        lp_folder->setText(3, QString::fromStdString(ReversePathname(FolderName(l_set, l_file))));
                    }
                    auto* lp_file = new QTreeWidgetItem(lp_folder);
                    lp_file->setText(4, QString::fromStdString(FileName(l_set, l_file)));
                    lp_file->setText(5, CommafyNumber(Size(l_set, l_file)));
                    lp_user->setExpanded(true);
                    lp_folder->setExpanded(true);
                }
            }
            l_tree.sortItems(1, Qt::DescendingOrder);
        });
    }
}

namespace
{
    // In a second run of this program: a data file that turns UPnP off, so the
    // window asks no gateway for anything.
    int WriteDataFile(int argc, char** argv)
    {
        QCoreApplication l_application(argc, argv);
        new TimerManager;
        new DataSaver;
        Server* lp_server = new Server;
        lp_server->CreateData();
        DeclareSettingsTypes();
        SetSetting("use_upnp", "no");
        const QByteArray l_file = QFile::encodeName(platform::DataFilePath());
        return dataSaver->Save(&d, l_file.constData()) ? 0 : 1;
    }
}

int main(int argc, char* argv[])
{
    if (argc > 1 && std::strcmp(argv[1], "--write-data-file") == 0)
        return WriteDataFile(argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The window keeps its data file in these folders, never in the user's own.
    QTemporaryDir l_root;
    QProcessEnvironment l_environment;
    platform::UseProfileFolder(l_environment, l_root.path());
    for (const QString& l_name : l_environment.keys())
        qputenv(l_name.toLatin1().constData(), QFile::encodeName(l_environment.value(l_name)));
    {
        QProcess l_writer;
        l_writer.start(QString::fromLocal8Bit(argv[0]), {"--write-data-file"});
        if (!l_writer.waitForFinished(30000) || l_writer.exitCode() != 0)
        {
            std::fprintf(stderr, "could not write the data file\n");
            return 1;
        }
    }
    QApplication l_app(argc, argv);
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    MainWindow::s_isSystemTrayAvailable = [] { return false; };

    std::unique_ptr<MainWindow> lp_window;
    {
        // No username is stored: the first-run dialog is cancelled.
        QTimer l_answerer;
        QObject::connect(&l_answerer, &QTimer::timeout, [] {
            if (auto* lp_dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget()))
                lp_dialog->reject();
        });
        l_answerer.start(10);
        lp_window = std::make_unique<MainWindow>();
    }
    auto* lp_view = lp_window->findChild<SearchForm*>("searchForm");
    auto* lp_tabs = lp_window->findChild<QTabWidget*>("searchTabControl");

    auto l_viewRun = [&](uint i_token) {
        ItemPtr l_request = d.GetType("search_request")->NewItem(i_token);
        l_request.Connect(d.GetType("search_request_text")->GetItem("bench"));
        lp_view->CreateSearchForm(i_token, "bench", false);
        auto* lp_tab = qobject_cast<SearchResultsForm*>(lp_tabs->widget(lp_tabs->count() - 1));
        const std::vector<ItemPtr> l_sets = MakeResultSets(l_request);
        const double l_milliseconds = Time([&] {
            for (ItemPtr l_set : l_sets)
                lp_view->OnUserSearchResults(l_set);
            lp_tab->Sort();
        });
        DoNotOptimize(lp_tab);
        lp_view->OnTabCloseRequested(lp_tabs->indexOf(lp_tab));
        return l_milliseconds;
    };

    // Warm-up of both, then the best of three.
    l_viewRun(1);
    PlainTree();
    double l_view = -1;
    double l_plain = -1;
    for (uint l_run = 0; l_run < 3; ++l_run)
    {
        const double l_viewTime = l_viewRun(10 + l_run);
        const double l_plainTime = PlainTree();
        l_view = l_view < 0 ? l_viewTime : std::min(l_view, l_viewTime);
        l_plain = l_plain < 0 ? l_plainTime : std::min(l_plain, l_plainTime);
    }
    std::printf("search_view_bench: %d sets x %d files into one tab and one sort\n", SETS, FILES);
    std::printf("  search view       %10.1f ms\n", l_view);
    std::printf("  plain tree items  %10.1f ms\n", l_plain);
    std::printf("  ratio view/plain  %10.2f\n", l_view / l_plain);
    std::printf("  items left after the tabs closed: %zu search_result, %zu search_result_node\n",
                d.GetType("search_result")->GetItemCount(), d.GetType("search_result_node")->GetItemCount());
    lp_window.reset();
    return 0;
}
