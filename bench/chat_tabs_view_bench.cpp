// Private messages from new names in the whole main window, each message decoded as
// the server connection decodes it and the window's events run after it, the way
// they would between two messages off the socket:
// - with the ceiling on message-opened chat tabs lifted, the time a new tab costs
//   at the 1,000th tab against the 100th (the mean of the 20 tabs up to each), so a
//   cost that grows with the tabs already open shows as a ratio above 1;
// - with the ceiling in place, 3,000 messages from 3,000 new names (the first ones
//   open tabs up to the ceiling, the rest are logged and counted in the notice)
//   against 3,000 messages from one sender whose tab is open.
//
// A graph declares its types once per process, so each measurement runs in a child
// process of this program (--lifted, --ceiling); this one times nothing itself and
// prints the ratios with their goals.

#include "BenchSupport.h"
#include "ChatBench.h"
#include "SharesBench.h"

#include "app/MainWindow.h"
#include "data/MemStream.h"
#include "data/DataSaver.h"
#include "platform/Paths.h"
#include "server/Server.h"
#include "server/ServerMessages.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTabWidget>
#include <QTemporaryDir>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

using namespace BenchSupport;
using namespace ChatBench;

namespace
{
    constexpr int LIFTED_TABS = 1000;
    constexpr int EARLY_TAB = 100;
    // The tabs averaged up to each of the two measured ones.
    constexpr int SPAN = 20;
    constexpr int FLOOD = 3000;
    constexpr int RUNS = 3;

    std::string Stranger(int i_index)
    {
        return "stranger " + std::to_string(i_index);
    }

    // The window as the program starts it, in a profile of its own whose data file
    // turns the gateway search off, in one style and without a tray; the first-run
    // dialog is turned away.
    struct Scene
    {
        QTemporaryDir m_profile;
        std::unique_ptr<MainWindow> mp_window;
        ServerMessageDecoder m_decode = FindServerMessageDecoder(PRIVATE_CHAT);
        unsigned int m_nextId = 1;

        Scene()
        {
            mp_window = ChatBench::StartWindow();
            QApplication::processEvents();
        }

        QTabWidget* ChatTabs() const { return mp_window->findChild<QTabWidget*>("chatTabControl"); }

        // One message, then what the window does before the next one arrives.
        void Deliver(const std::string& i_user, const std::string& i_text)
        {
            MemStream l_body = PrivateChatBody(m_nextId++, i_user, i_text);
            m_decode(*gp_server, l_body);
            QApplication::processEvents();
        }
    };

    // Prints the mean cost of the tabs up to the early one and up to the late one, in
    // milliseconds, and the number of tabs open at the end.
    int Lifted(int argc, char* argv[])
    {
        QTemporaryDir l_profile;
        UsePrivateProfile(l_profile);
        QApplication l_app(argc, argv);
        MainWindow::s_maximumMessageOpenedChats = LIFTED_TABS + 1;
        if (!Seeded())
            return 1;
        Scene l_scene;
        double l_earlyMs = 0;
        double l_lateMs = 0;
        for (int l_tab = 1; l_tab <= LIFTED_TABS; ++l_tab)
        {
            const double l_ms = Time([&] { l_scene.Deliver(Stranger(l_tab), "hello"); });
            if (l_tab > EARLY_TAB - SPAN && l_tab <= EARLY_TAB)
                l_earlyMs += l_ms / SPAN;
            if (l_tab > LIFTED_TABS - SPAN)
                l_lateMs += l_ms / SPAN;
        }
        std::printf("%.4f %.4f %d\n", l_earlyMs, l_lateMs, l_scene.ChatTabs()->count());
        return 0;
    }

    // Prints the time of the known sender's messages and of the new names', in
    // milliseconds, and the number of tabs open at the end.
    int Ceiling(int argc, char* argv[])
    {
        QTemporaryDir l_profile;
        UsePrivateProfile(l_profile);
        QApplication l_app(argc, argv);
        if (!Seeded())
            return 1;
        Scene l_scene;
        l_scene.Deliver("friend", "hi");
        const double l_knownMs = Time([&] {
            for (int l_message = 0; l_message < FLOOD; ++l_message)
                l_scene.Deliver("friend", "message " + std::to_string(l_message));
        });
        const double l_newMs = Time([&] {
            for (int l_message = 0; l_message < FLOOD; ++l_message)
                l_scene.Deliver(Stranger(l_message), "message " + std::to_string(l_message));
        });
        std::printf("%.4f %.4f %d\n", l_knownMs, l_newMs, l_scene.ChatTabs()->count());
        return 0;
    }

    // The best of the runs of a child, field by field; empty when a run failed.
    QList<double> BestOfChildren(const char* ip_mode)
    {
        QList<double> l_best;
        for (int l_run = 0; l_run < RUNS; ++l_run)
        {
            QProcess l_child;
            l_child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            l_child.start(QCoreApplication::applicationFilePath(), {ip_mode});
            const QStringList l_fields = l_child.waitForFinished(-1) && l_child.exitStatus() == QProcess::NormalExit
                                             ? QString::fromLatin1(l_child.readAllStandardOutput()).simplified().split(' ')
                                             : QStringList();
            if (l_fields.size() != 3)
                return {};
            for (int l_field = 0; l_field < 3; ++l_field)
            {
                const double l_value = l_fields[l_field].toDouble();
                if (l_run == 0)
                    l_best << l_value;
                else
                    l_best[l_field] = std::min(l_best[l_field], l_value);
            }
        }
        return l_best;
    }
}

int main(int argc, char* argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc >= 2 && std::strcmp(argv[1], "--lifted") == 0)
        return Lifted(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "--ceiling") == 0)
        return Ceiling(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "--seed") == 0)
        return SharesBench::SaveWindowDataFile(argc, argv);

    QCoreApplication l_app(argc, argv);
    const QList<double> l_lifted = BestOfChildren("--lifted");
    const QList<double> l_ceiling = BestOfChildren("--ceiling");
    if (l_lifted.isEmpty() || l_ceiling.isEmpty())
    {
        std::fprintf(stderr, "a run of the window failed\n");
        return 1;
    }
    std::printf("ceiling lifted, %d tabs opened by messages (%d open at the end)\n", LIFTED_TABS, int(l_lifted[2]));
    std::printf("  a new tab at the %dth:  %8.3f ms (mean of the %d up to it)\n", EARLY_TAB, l_lifted[0], SPAN);
    std::printf("  a new tab at the %d,%03dth: %8.3f ms\n", LIFTED_TABS / 1000, LIFTED_TABS % 1000, l_lifted[1]);
    std::printf("ratio 1,000th tab / 100th: %.2f (goal <= 2)\n", l_lifted[1] / l_lifted[0]);
    std::printf("ceiling in place, %d messages (%d tabs open at the end)\n", FLOOD, int(l_ceiling[2]));
    std::printf("  from %d new names:      %10.1f ms\n", FLOOD, l_ceiling[1]);
    std::printf("  from one known sender:  %10.1f ms\n", l_ceiling[0]);
    std::printf("ratio new senders / one sender: %.2f (goal <= 3)\n", l_ceiling[1] / l_ceiling[0]);
    return 0;
}
