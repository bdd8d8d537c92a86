// Start-up and shutdown of the whole main window with a large installation: a data
// file of 5k downloads and 1k listed users, sharing a folder of 100k files. The
// baseline is the engine's own share of that work in the same run: loading and
// saving the same data file around a full rescan of the same folder. The window
// adds everything else: building the form and the views, creating and wiring every
// manager, the option pages and the orderly teardown.
//
// A graph declares its types once per process, so each measurement runs in a child
// process of this program (--make-data, --baseline, --window); this one builds the
// folder, times nothing itself and prints the ratio.

#include "BenchSupport.h"
#include "SharesBench.h"

#include "app/MainWindow.h"
#include "data/Log.h"
#include "platform/Paths.h"
#include "platform/ProfileFolder.h"
#include "transfers/TransferQueueManager.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStyleFactory>
#include <QTcpServer>
#include <QTemporaryDir>

#include <cstdio>
#include <cstring>
#include <memory>

using namespace BenchSupport;

namespace
{
    constexpr int DOWNLOADS = 5000;
    constexpr int LISTED_USERS = 1000;
    constexpr int RUNS = 3;

    QByteArray DataFileName()
    {
        return QFile::encodeName(platform::DataFilePath());
    }

    // The engine of the window's own start-up that keeps the data file's types.
    struct Engine : SharesBench::Engine
    {
        std::unique_ptr<TransferQueueManager> mp_transfers = std::make_unique<TransferQueueManager>();
        ~Engine() { mp_transfers.reset(); }
    };

    int MakeData(const QString& i_root)
    {
        Engine l_engine;
        SetSetting("username", "bench");
        SetSetting("password", "bench");
        SetSetting("use_upnp", "no");
        for (int l_user = 0; l_user < LISTED_USERS; ++l_user)
            ItemPtr(d.GetType("user")->GetItem("listed user " + std::to_string(l_user))).NewItem("in_user_list");
        for (int l_download = 0; l_download < DOWNLOADS; ++l_download)
            l_engine.mp_transfers->AddDownload("uploader " + std::to_string(l_download % 250),
                                               "Album " + std::to_string(l_download / 10) + "\\track " + std::to_string(l_download) + ".ogg",
                                               "Music\\Album " + std::to_string(l_download / 10), 4000000 + l_download, 1);
        ItemPtr(d.GetType("shared_folder")->GetItem(i_root.toUtf8().toStdString())).NewItem("shared_public");
        if (!dataSaver->Save(&d, DataFileName().constData()))
            return 1;
        std::printf("0\n");
        return 0;
    }

    int Baseline()
    {
        Engine l_engine;
        const double l_milliseconds = Time([&] {
            dataSaver->Load(&d, DataFileName().constData());
            l_engine.mp_shares->Init();
            dataSaver->Save(&d, DataFileName().constData());
        });
        std::printf("%.3f\n", l_milliseconds);
        return 0;
    }

    int Window(int argc, char** argv)
    {
        QApplication l_application(argc, argv);
        QApplication::setStyle(QStyleFactory::create("Fusion"));
        const double l_milliseconds = Time([&] {
            MainWindow l_window;
            l_window.setVisible(true);
            QCoreApplication::processEvents();
            l_window.close();
        });
        std::printf("%.3f\n", l_milliseconds);
        return 0;
    }

    // Runs this program in a mode and returns what it printed, or a negative number.
    double RunChild(const QProcessEnvironment& i_environment, const QStringList& i_arguments)
    {
        QProcess l_child;
        l_child.setProcessEnvironment(i_environment);
        l_child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        l_child.start(QCoreApplication::applicationFilePath(), i_arguments);
        if (!l_child.waitForFinished(-1) || l_child.exitStatus() != QProcess::NormalExit || l_child.exitCode() != 0)
            return -1;
        bool l_ok = false;
        const double l_result = l_child.readAllStandardOutput().trimmed().toDouble(&l_ok);
        return l_ok ? l_result : -1;
    }
}

int main(int argc, char** argv)
{
    if (argc >= 3 && std::strcmp(argv[1], "--make-data") == 0)
    {
        QCoreApplication l_application(argc, argv);
        return MakeData(QString::fromLocal8Bit(argv[2]));
    }
    if (argc >= 2 && std::strcmp(argv[1], "--baseline") == 0)
    {
        QCoreApplication l_application(argc, argv);
        return Baseline();
    }
    if (argc >= 2 && std::strcmp(argv[1], "--window") == 0)
        return Window(argc, argv);

    QCoreApplication l_application(argc, argv);
    std::size_t l_files = 0;
    if (!CountArgument(argc, argv, 100000, 1000, l_files))
        return 1;

    QTemporaryDir l_dir;
    const QString l_root = l_dir.path() + "/Music";
    for (unsigned int l_index = 0; l_index < l_files; ++l_index)
    {
        const QString l_folder = QString("%1/Artist %2/Album %3").arg(l_root).arg(l_index / 10000).arg(l_index / 100 % 100);
        if (l_index % 100 == 0)
            QDir().mkpath(l_folder);
        QFile l_out(QString("%1/%2 %3.ogg").arg(l_folder).arg(l_index).arg(QString::fromStdString(Words(l_index, 3))));
        l_out.open(QIODevice::WriteOnly);
    }

    // The window logs in to a server that accepts the connection and says nothing,
    // so that it stays connecting and shows no box.
    QTcpServer l_silentServer;
    l_silentServer.listen(QHostAddress::LocalHost, 0);

    const QString l_profile = l_dir.path() + "/profile";
    QProcessEnvironment l_environment = QProcessEnvironment::systemEnvironment();
    platform::UseProfileFolder(l_environment, l_profile);
    l_environment.insert("QT_QPA_PLATFORM", "offscreen");
    l_environment.insert("QUILLFEN_SERVER", QString("127.0.0.1:%1").arg(l_silentServer.serverPort()));

    if (RunChild(l_environment, {"--make-data", l_root}) < 0)
    {
        std::fprintf(stderr, "could not write the data file\n");
        return 1;
    }
    const QString l_dataFile = l_profile + "/data/quillfen-client/quillfen-client.dat";
    const QString l_original = l_dataFile + ".original";
    QFile::copy(l_dataFile, l_original);

    // Each run starts from the same file: the previous run saved over it.
    auto l_best = [&](const QString& i_mode) {
        return Best(RUNS, [&] {
            QFile::remove(l_dataFile);
            QFile::copy(l_original, l_dataFile);
            return RunChild(l_environment, {i_mode});
        });
    };
    const double l_baseline = l_best("--baseline");
    const double l_window = l_best("--window");
    if (l_baseline <= 0 || l_window <= 0)
    {
        std::fprintf(stderr, "a run failed\n");
        return 1;
    }
    std::printf("startup_view_bench: %zu shared files, %d downloads, %d listed users\n", l_files, DOWNLOADS, LISTED_USERS);
    std::printf("  engine load + rescan + save: %.1f ms\n", l_baseline);
    std::printf("  window start-up and shutdown: %.1f ms\n", l_window);
    std::printf("  ratio window / engine: %.2f\n", l_window / l_baseline);
    return 0;
}
