// Saving and loading the data file with 10k and 100k scanned files, each a
// `shared_file` item connected to its name, folder and size items, and with the
// realistic library of 100k files (graph_shared_files.h: folders, names, sizes,
// bitrates, lengths, settings, and search results that are not kept). Each figure
// is set against one plain QFile write (and read) of a buffer of the same size,
// measured in the same run.

#include "BenchSupport.h"
#include "graph_shared_files.h"

#include "data/Data.h"
#include "data/DataSaver.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <string>
#include <unistd.h>

using namespace BenchSupport;

namespace
{
    // The file types as the shared-folders part declares and keeps them.
    struct SharedFiles
    {
        Data m_data;
        DataSaver m_saver;

        SharedFiles()
        {
            Type* lp_file = m_data.NewType("shared_file", true, false, true);
            for (const char* ip_name : {"shared_file_name", "shared_file_folder", "shared_file_size"})
            {
                lp_file->RelateToType(m_data.NewType(ip_name, false, false, true), Many, One, false);
                m_saver.AddSavedByConnectionType(ip_name, "shared_file");
            }
            m_saver.AddSavedType("shared_file");
        }

        void Fill(unsigned int i_files)
        {
            Type* lp_file = m_data.GetType("shared_file");
            Type* lp_name = m_data.GetType("shared_file_name");
            Type* lp_folder = m_data.GetType("shared_file_folder");
            Type* lp_size = m_data.GetType("shared_file_size");
            for (unsigned int l_index = 0; l_index < i_files; ++l_index)
            {
                unsigned int l_folderIndex = l_index % 100;
                std::string l_folder = "Music\\" + Words(l_folderIndex * 31 + 7, 2) + " " + std::to_string(l_folderIndex) + "\\" + Words(l_folderIndex * 17 + 3, 3);
                std::string l_name = std::to_string(l_index % 20 + 1) + " - " + Words(l_index, 2 + l_index % 3) + " " + std::to_string(l_index) + ".mp3";
                Item* lp_item = lp_file->NewItem(l_folder + "\\" + l_name);
                lp_item->Connect(lp_name->NewItem(l_name));
                lp_item->Connect(lp_folder->NewItem(l_folder));
                lp_item->Connect(lp_size->NewItem(3000000 + static_cast<long long>(l_index) * 7919 % 9000000));
            }
        }

        std::size_t FileCount() const { return m_data.GetType("shared_file")->GetItemCount(); }
    };

    // The realistic library, with the same interface.
    struct Library
    {
        Data m_data;
        DataSaver m_saver;
        SharedFilesGraph m_graph{m_data, m_saver};

        void Fill(unsigned int i_files) { m_graph.Fill(i_files, 2000); }
        // Only scanned files are kept.
        std::size_t FileCount() const
        {
            const TypeItemsMap& l_partners = m_data.GetType("is_scanned")->GetGlobalNullItem()->GetTypeItemsMap();
            auto l_files = l_partners.find(m_data.GetType("shared_file"));
            return l_files == l_partners.end() ? 0 : l_files->second.size();
        }
    };

    bool RawWrite(const QString& i_path, const QByteArray& i_bytes, bool i_sync)
    {
        QFile l_file(i_path);
        if (!l_file.open(QIODevice::WriteOnly | QIODevice::Truncate) || l_file.write(i_bytes) != i_bytes.size() || !l_file.flush())
            return false;
        if (i_sync)
            fdatasync(l_file.handle());
        return true;
    }

    // Child modes: "--load path files" (and "--load-library path files") and
    // "--read path bytes" print the milliseconds of that one step.
    template <typename Graph>
    int LoadInChild(const char* ip_path, long long i_expected)
    {
        Graph l_graph;
        double l_elapsed = Time([&] { l_graph.m_saver.Load(&l_graph.m_data, ip_path); });
        if (static_cast<long long>(l_graph.FileCount()) != i_expected)
            return 1;
        std::printf("%f\n", l_elapsed);
        return 0;
    }

    // The floor of a load: the same graph made by the program's own calls, one item
    // and one link at a time, on a fresh heap.
    template <typename Graph>
    int FillInChild(long long i_files)
    {
        Graph l_graph;
        double l_elapsed = Time([&] { l_graph.Fill(static_cast<unsigned int>(i_files)); });
        std::printf("%f\n", l_elapsed);
        return 0;
    }

    int RunChild(const std::string& i_mode, const char* ip_path, long long i_expected)
    {
        if (i_mode == "--load-library")
            return LoadInChild<Library>(ip_path, i_expected);
        if (i_mode == "--load")
            return LoadInChild<SharedFiles>(ip_path, i_expected);
        if (i_mode == "--fill-library")
            return FillInChild<Library>(i_expected);
        if (i_mode == "--fill")
            return FillInChild<SharedFiles>(i_expected);
        QByteArray l_bytes;
        double l_elapsed = Time([&] {
            QFile l_file(QFile::decodeName(ip_path));
            if (l_file.open(QIODevice::ReadOnly))
                l_bytes = l_file.readAll();
        });
        if (l_bytes.size() != i_expected)
            return 1;
        std::printf("%f\n", l_elapsed);
        return 0;
    }

    // Loading happens once, at start-up, into a fresh graph on a fresh heap, so
    // each load (and each plain read it is set against) runs in a process of its
    // own: a graph torn down in this process would leave the allocator with a
    // million free chunks to sort through first.
    double InChild(const char* ip_mode, const QString& i_path, long long i_expected)
    {
        char l_self[4096];
        ssize_t l_length = readlink("/proc/self/exe", l_self, sizeof l_self - 1);
        if (l_length <= 0)
            return -1;
        l_self[l_length] = 0;
        std::string l_command = std::string("'") + l_self + "' " + ip_mode + " '" + QFile::encodeName(i_path).toStdString() + "' " + std::to_string(i_expected);
        FILE* lp_child = popen(l_command.c_str(), "r");
        if (!lp_child)
            return -1;
        double l_milliseconds = -1;
        if (std::fscanf(lp_child, "%lf", &l_milliseconds) != 1)
            l_milliseconds = -1;
        if (pclose(lp_child) != 0 || l_milliseconds < 0)
        {
            std::fprintf(stderr, "%s in a child process failed\n", ip_mode);
            return -1;
        }
        return l_milliseconds;
    }

    void Report(const char* ip_what, double i_milliseconds, const char* ip_baseline, double i_baseline)
    {
        std::printf("  %-6s %9.2f ms   %-20s %8.2f ms   ratio %7.1f\n", ip_what, i_milliseconds, ip_baseline, i_baseline, i_milliseconds / i_baseline);
    }

    template <typename Graph>
    bool Bench(unsigned int i_files, const QString& i_folder, const char* ip_what, const char* ip_loadMode)
    {
        const QString l_path = i_folder + "/client.dat";
        const QByteArray l_encodedPath = QFile::encodeName(l_path);
        const QString l_rawPath = i_folder + "/raw.dat";

        Graph l_graph;
        l_graph.Fill(i_files);
        const long long l_kept = static_cast<long long>(l_graph.FileCount());
        if (!l_graph.m_saver.Save(&l_graph.m_data, l_encodedPath.constData()))
            return false;
        QFile l_saved(l_path);
        if (!l_saved.open(QIODevice::ReadOnly))
            return false;
        const QByteArray l_bytes = l_saved.readAll();
        l_saved.close();
        if (!RawWrite(l_rawPath, l_bytes, false))
            return false;
        std::printf("%s, %u files: %lld bytes\n", ip_what, i_files, static_cast<long long>(l_bytes.size()));

        const int l_runs = i_files > 50000 ? 3 : 7;
        // The save puts the file in place only once it is on the disk, so a write
        // with a data sync is shown beside the plain one.
        double l_save = BestTime(l_runs, [&] { l_graph.m_saver.Save(&l_graph.m_data, l_encodedPath.constData()); });
        double l_write = BestTime(l_runs, [&] { RawWrite(l_rawPath, l_bytes, false); });
        double l_syncedWrite = BestTime(l_runs, [&] { RawWrite(l_rawPath, l_bytes, true); });
        // The floor of a save: one walk over every item of the graph and every link
        // it has, reading each partner, as any encoding of the links must.
        double l_walk = BestTime(l_runs, [&] {
            TypeMap l_types;
            l_graph.m_data.GetTypes(l_types);
            std::size_t l_sum = 0;
            for (const auto& l_type : l_types)
                l_type.second->ForEachItem([&l_sum](Item* ip_item) {
                    for (const auto& l_partners : ip_item->GetTypeItemsMap())
                        for (Item* lp_partner : l_partners.second)
                            l_sum += reinterpret_cast<quintptr>(lp_partner->GetType());
                });
            DoNotOptimize(&l_sum);
        });
        double l_load = Best(l_runs, [&] { return InChild(ip_loadMode, l_path, l_kept); });
        const std::string l_fillMode = std::string(ip_loadMode) == "--load" ? "--fill" : "--fill-library";
        double l_fill = Best(l_runs, [&] { return InChild(l_fillMode.c_str(), l_path, i_files); });
        double l_read = Best(l_runs, [&] { return InChild("--read", l_rawPath, l_bytes.size()); });
        if (l_load < 0 || l_read < 0 || l_fill < 0)
            return false;

        Report("save", l_save, "QFile write", l_write);
        Report("save", l_save, "QFile write + sync", l_syncedWrite);
        Report("save", l_save, "walk of every link", l_walk);
        Report("load", l_load, "QFile read", l_read);
        Report("load", l_load, "graph made by calls", l_fill);
        return true;
    }
}

int main(int argc, char* argv[])
{
    if (argc == 4)
        return RunChild(argv[1], argv[2], std::stoll(argv[3]));

    QTemporaryDir l_dir;
    if (!l_dir.isValid())
    {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    for (unsigned int l_files : {10000u, 100000u})
    {
        if (!Bench<SharedFiles>(l_files, l_dir.path(), "files with name, folder, size", "--load"))
        {
            std::fprintf(stderr, "benchmark of %u files failed\n", l_files);
            return 1;
        }
    }
    if (!Bench<Library>(100000u, l_dir.path(), "realistic library", "--load-library"))
    {
        std::fprintf(stderr, "benchmark of the realistic library failed\n");
        return 1;
    }
    return 0;
}
