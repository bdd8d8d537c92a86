// The main window's room list under one large room-list message: N rooms (50,000 by
// default; the first argument) decoded into the graph, whose connection events make
// the list's rows, until the list is sorted again; then a refresh that names the
// same rooms with new counts. The baseline is a plain sorted QTreeWidget filled with
// the same cells in the same process: rows added with sorting off, then one sort.
//
// A graph declares its types once per process, so each run of the window is a child
// process of this program (--window N), with a private profile whose data file
// (written by --seed) holds use_upnp "no" and no username: the first-run dialog is
// answered at once, so nothing connects or looks for a gateway.
// Of three runs, the best of each figure counts.

#include "BenchSupport.h"
#include "SharesBench.h"

#include "app/MainWindow.h"
#include "data/MemStream.h"
#include "platform/Paths.h"
#include "platform/ProfileFolder.h"
#include "server/Settings.h"
#include "server/Server.h"
#include "server/ServerMessages.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <list>
#include <string>
#include <vector>

using namespace BenchSupport;

namespace
{
    const unsigned int ROOM_LIST = 64;
    constexpr int RUNS = 3;

    // Names of mixed case, all different: "Night River 0417 ghost".
    std::string RoomName(std::size_t i_room)
    {
        std::string l_name = Words(unsigned(i_room) * 2654435761u, 2) + " " + Number(unsigned(i_room)) + " " +
                             Words(unsigned(i_room) + 17, 1);
        if (i_room % 3 == 0)
            for (char& l_char : l_name)
                l_char = char(std::tolower(static_cast<unsigned char>(l_char)));
        return l_name;
    }

    int Count(std::size_t i_room, int i_refresh)
    {
        return int(i_room * 7919 % 1500) + i_refresh;
    }

    // The body after the code: the public rooms with their counts, then the empty
    // lists of the two other room kinds and of the rooms operated.
    MemStream RoomListBody(std::size_t i_rooms, int i_refresh)
    {
        std::list<std::string> l_names;
        std::list<int> l_counts;
        for (std::size_t l_room = 0; l_room < i_rooms; ++l_room)
        {
            l_names.push_back(RoomName(l_room));
            l_counts.push_back(Count(l_room, i_refresh));
        }
        MemStream l_body;
        l_body.Write(l_names);
        l_body.Write(l_counts);
        for (int l_empty = 0; l_empty < 6; ++l_empty)
            l_body.Write(std::list<int>());
        return l_body;
    }

    // Whether the rows stand in the list's order: names without regard to case.
    bool Sorted(QTreeWidget* ip_list)
    {
        for (int l_row = 1; l_row < ip_list->topLevelItemCount(); ++l_row)
            if (ip_list->topLevelItem(l_row)->text(0).compare(ip_list->topLevelItem(l_row - 1)->text(0), Qt::CaseInsensitive) < 0)
                return false;
        return true;
    }

    // The baseline: the same cells, made beforehand, into a plain tree that sorts
    // once at the end.
    double FillPlainTree(std::size_t i_rooms)
    {
        std::vector<QString> l_names;
        std::vector<QString> l_counts;
        for (std::size_t l_room = 0; l_room < i_rooms; ++l_room)
        {
            l_names.push_back(QString::fromStdString(RoomName(l_room)));
            l_counts.push_back(QString::number(Count(l_room, 0)));
        }
        QTreeWidget l_tree;
        l_tree.setColumnCount(2);
        l_tree.sortByColumn(0, Qt::AscendingOrder);
        return Time([&] {
            for (std::size_t l_room = 0; l_room < i_rooms; ++l_room)
            {
                auto* lp_row = new QTreeWidgetItem(&l_tree);
                lp_row->setText(0, l_names[l_room]);
                lp_row->setText(1, l_counts[l_room]);
            }
            l_tree.setSortingEnabled(true);
        });
    }

    // One run of the window: prints the fill and refresh times in milliseconds and
    // whether the list came out right.
    int Window(int argc, char* argv[], std::size_t i_rooms)
    {
        QTemporaryDir l_profile;
        QProcessEnvironment l_environment;
        platform::UseProfileFolder(l_environment, l_profile.path());
        for (const QString& l_name : l_environment.keys())
            qputenv(l_name.toLocal8Bit().constData(), l_environment.value(l_name).toLocal8Bit());
        QApplication l_app(argc, argv);
        if (QProcess::execute(QCoreApplication::applicationFilePath(), {"--seed"}) != 0)
            return 1;

        QTimer l_answerer;
        QObject::connect(&l_answerer, &QTimer::timeout, [] {
            if (auto* lp_dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget()))
                lp_dialog->reject();
        });
        l_answerer.start(10);
        MainWindow l_window;
        l_answerer.stop();
        QTreeWidget* lp_list = l_window.findChild<QTreeWidget*>("roomList");
        const ServerMessageDecoder l_decode = FindServerMessageDecoder(ROOM_LIST);

        // The rooms are listed once the message is decoded and the list sorts again.
        auto l_deliver = [&](MemStream& io_body) {
            return Time([&] {
                l_decode(*gp_server, io_body);
                RunUntil([&] { return lp_list->isSortingEnabled(); }, 600000, QEventLoop::AllEvents, 0);
            });
        };
        // The baseline in the same process, with the window's heap around it.
        FillPlainTree(i_rooms);
        const double l_plainMs = FillPlainTree(i_rooms);
        MemStream l_first = RoomListBody(i_rooms, 0);
        const double l_fillMs = l_deliver(l_first);
        const bool l_filled = lp_list->topLevelItemCount() == int(i_rooms) && Sorted(lp_list);
        MemStream l_second = RoomListBody(i_rooms, 1);
        const double l_refreshMs = l_deliver(l_second);
        // Every room keeps the count it was first shown with.
        QHash<QString, QString> l_firstCounts;
        for (std::size_t l_room = 0; l_room < i_rooms; ++l_room)
            l_firstCounts.insert(QString::fromStdString(RoomName(l_room)), QString::number(Count(l_room, 0)));
        bool l_kept = lp_list->topLevelItemCount() == int(i_rooms) && Sorted(lp_list);
        for (int l_row = 0; l_kept && l_row < lp_list->topLevelItemCount(); ++l_row)
            l_kept = l_firstCounts.value(lp_list->topLevelItem(l_row)->text(0)) == lp_list->topLevelItem(l_row)->text(1);
        std::printf("%.3f %.3f %.3f %d %d\n", l_plainMs, l_fillMs, l_refreshMs, int(l_filled), int(l_kept));
        return 0;
    }
}

int main(int argc, char* argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc >= 3 && std::strcmp(argv[1], "--window") == 0)
        return Window(argc, argv, std::strtoull(argv[2], nullptr, 10));
    if (argc >= 2 && std::strcmp(argv[1], "--seed") == 0)
        return SharesBench::SaveWindowDataFile(argc, argv);

    std::size_t l_rooms = 0;
    if (!CountArgument(argc, argv, 50000, 2, l_rooms))
        return 2;
    // One list of a message holds at most 0x20000 entries.
    if (l_rooms > 0x20000)
    {
        std::fprintf(stderr, "N must be at most %d\n", 0x20000);
        return 2;
    }
    QApplication l_app(argc, argv);

    double l_plainMs = -1;
    double l_fillMs = -1;
    double l_refreshMs = -1;
    bool l_right = true;
    for (int l_run = 0; l_run < RUNS; ++l_run)
    {
        QProcess l_child;
        l_child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        l_child.start(QCoreApplication::applicationFilePath(), {"--window", QString::number(l_rooms)});
        const QStringList l_fields = l_child.waitForFinished(-1) && l_child.exitStatus() == QProcess::NormalExit
                                         ? QString::fromLatin1(l_child.readAllStandardOutput()).simplified().split(' ')
                                         : QStringList();
        if (l_fields.size() != 5)
        {
            std::fprintf(stderr, "a run of the window failed\n");
            return 1;
        }
        const double l_plain = l_fields[0].toDouble();
        const double l_fill = l_fields[1].toDouble();
        const double l_refresh = l_fields[2].toDouble();
        l_plainMs = l_run == 0 ? l_plain : std::min(l_plainMs, l_plain);
        l_fillMs = l_run == 0 ? l_fill : std::min(l_fillMs, l_fill);
        l_refreshMs = l_run == 0 ? l_refresh : std::min(l_refreshMs, l_refresh);
        l_right = l_right && l_fields[3] == "1" && l_fields[4] == "1";
    }
    std::printf("room list: %zu rooms into an empty list: %10.1f ms\n", l_rooms, l_fillMs);
    std::printf("room list: refresh of the same %zu rooms:  %10.1f ms\n", l_rooms, l_refreshMs);
    std::printf("plain sorted QTreeWidget fill of %zu rows: %10.1f ms\n", l_rooms, l_plainMs);
    std::printf("ratio room list fill / plain fill: %.2f\n", l_fillMs / l_plainMs);
    std::printf("ratio room list refresh / plain fill: %.2f\n", l_refreshMs / l_plainMs);
    if (!l_right)
        std::printf("room list: WRONG ROWS, COUNTS OR ORDER\n");
    return l_right ? 0 : 1;
}
