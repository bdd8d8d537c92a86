// The folder scan of a share of 100k files in 1,000 folders: the first rescan (every
// file a new item, indexed under its tokens) and a rescan of the unchanged tree (every
// file found again through the graph), each against find(1) listing the same tree
// with sizes in the same run.

#include "BenchSupport.h"
#include "SharesBench.h"

#include "data/Log.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>

using namespace BenchSupport;

namespace
{
    // find DIR -type f -printf '%s %p\n', its output read whole; milliseconds.
    double Find(const QString& i_root)
    {
        return Time([&] {
            QProcess l_find;
            l_find.start("find", {i_root, "-type", "f", "-printf", "%s %p\n"});
            l_find.waitForFinished(-1);
            DoNotOptimize(l_find.readAllStandardOutput().constData());
        });
    }
}

int main(int argc, char** argv)
{
    QCoreApplication l_application(argc, argv);
    std::size_t l_files = 0;
    if (!CountArgument(argc, argv, 100000, 1000, l_files))
        return 1;
    SetLogFolder(QDir::tempPath() + "/scan_tree_bench_no_logs");

    QTemporaryDir l_dir;
    const QString l_root = l_dir.path() + "/Music";
    const unsigned int l_folders = 1000;
    for (unsigned int l_folder = 0; l_folder < l_folders; ++l_folder)
        QDir().mkpath(QString("%1/Artist %2/Album %3").arg(l_root).arg(l_folder / 100).arg(l_folder % 100));
    for (unsigned int l_index = 0; l_index < l_files; ++l_index)
    {
        const unsigned int l_folder = l_index % l_folders;
        const FileInfo l_file = MakeFile(l_index, Number(l_index) + " ");
        QFile l_out(QString("%1/Artist %2/Album %3/%4")
                        .arg(l_root)
                        .arg(l_folder / 100)
                        .arg(l_folder % 100)
                        .arg(QString::fromStdString(l_file.m_name)));
        l_out.open(QIODevice::WriteOnly);
    }

    SharesBench::Engine l_engine;
    SharedFoldersManager& l_manager = *l_engine.mp_shares;
    int l_added = 0;
    QObject::connect(&l_manager, &SharedFoldersManager::SharedFilesRescanned, [&](int i_added, int) { l_added = i_added; });
    ItemPtr(d.GetType("shared_folder")->GetItem(l_root.toUtf8().toStdString())).NewItem("shared_public");

    // The listing once before anything is timed, so both start from a warm cache.
    Find(l_root);
    const double l_findFirst = Find(l_root);
    const double l_first = Time([&] { l_manager.RescanShares(); });
    const double l_findAgain = std::min(Find(l_root), l_findFirst);
    const double l_unchanged = BestTime(3, [&] { l_manager.RescanShares(); });
    if (l_added != 0 || d.GetType("shared_file")->GetItemCount() != l_files)
    {
        std::fprintf(stderr, "the scan found %zu files\n", d.GetType("shared_file")->GetItemCount());
        return 1;
    }

    std::printf("%zu files in %u folders\n", l_files, l_folders);
    std::printf("first rescan / find:     ratio %6.2f\n", l_first / l_findFirst);
    std::printf("unchanged rescan / find: ratio %6.2f\n", l_unchanged / l_findAgain);
    return 0;
}
