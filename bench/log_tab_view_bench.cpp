// Private messages from new names past the ceiling on chat tabs, in the whole main
// window: each is refused, logged to the "Private Chat" tab of the diagnostics view
// and counted in the notice. 10,000 of them arrive as a flood off the server's socket
// would hand them over, the frames of one read of 64 KiB decoded in one turn of the
// event loop, with the log tab
// - never shown (it was made while the diagnostics page was out of sight),
// - shown once and then left for another page of the window,
// - on screen all along.
// The figure is the slower of the two shown cases over the never shown one: a tab
// that has been shown must take a flood at about the cost of one never shown.
// After the flood, the time of one click on a page (the log page for the first two
// cases, away from it for the third) is printed too.
//
// A graph declares its types once per process, so each case runs in a child process
// of this program (--never, --left, --on-screen), round after round.

#include "BenchSupport.h"
#include "ChatBench.h"
#include "SharesBench.h"

#include "app/MainWindow.h"
#include "data/MemStream.h"
#include "data/gui/DiagnosticsForm.h"
#include "server/Server.h"
#include "server/ServerMessages.h"

#include <QApplication>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTextBrowser>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

using namespace BenchSupport;
using namespace ChatBench;

namespace
{
    constexpr int FLOOD = 10000;
    // What one read off the server's socket hands over when the frames wait there.
    constexpr int READ_BYTES = 64 * 1024;
    constexpr int ROUNDS = 5;
    const char* const CHAT_LOG = "Private Chat";

    // The window as the program starts it, on its rooms page, with its chat tabs
    // opened by messages up to the ceiling and the one refused message that makes
    // the log tab; the first-run dialog is turned away.
    struct Scene
    {
        std::unique_ptr<MainWindow> mp_window;
        ServerMessageDecoder m_decode = FindServerMessageDecoder(PRIVATE_CHAT);
        unsigned int m_nextId = 1;

        Scene()
        {
            mp_window = ChatBench::StartWindow();
            Page("roomsTab");
            for (int l_sender = 0; l_sender < MainWindow::s_maximumMessageOpenedChats; ++l_sender)
            {
                Decode("opener " + std::to_string(l_sender), "hello");
                QApplication::processEvents();
            }
            Decode("first refused", "hello");
            QApplication::processEvents();
        }

        QTabWidget* Tabs(const char* ip_name) const { return mp_window->findChild<QTabWidget*>(ip_name); }

        // The page of the main window, as a click on its tab shows it.
        void Page(QWidget* ip_page)
        {
            Tabs("tabControl")->setCurrentWidget(ip_page);
            QApplication::processEvents();
        }
        void Page(const char* ip_name) { Page(mp_window->findChild<QWidget*>(ip_name)); }

        // The diagnostics page with the chat log's tab in front.
        void ShowChatLog()
        {
            Page(diagnosticsForm->parentWidget());
            Tabs("logTabWidget")->setCurrentWidget(diagnosticsForm->GetAreaBrowser(CHAT_LOG));
            QApplication::processEvents();
        }

        // Returns the size of the message's frame on the wire.
        int Decode(const std::string& i_user, const std::string& i_text)
        {
            MemStream l_body = PrivateChatBody(m_nextId++, i_user, i_text);
            const int l_frame = 8 + int(l_body.GetWriteIndex());
            m_decode(*gp_server, l_body);
            return l_frame;
        }

        // The flood: the frames of one read decoded in one turn, then what the
        // window does before the next read.
        void Flood()
        {
            int l_read = 0;
            for (int l_message = 0; l_message < FLOOD; ++l_message)
            {
                l_read += Decode("stranger " + std::to_string(l_message), "message " + std::to_string(l_message));
                if (l_read >= READ_BYTES)
                {
                    QApplication::processEvents();
                    l_read = 0;
                }
            }
            QApplication::processEvents();
        }
    };

    // One case in this process: prints "flood MS" and "click MS".
    int RunCase(int argc, char* argv[], const char* ip_mode)
    {
        QTemporaryDir l_profile;
        UsePrivateProfile(l_profile);
        QApplication l_app(argc, argv);
        if (!Seeded())
            return 1;
        Scene l_scene;
        const bool l_onScreen = std::strcmp(ip_mode, "--on-screen") == 0;
        if (std::strcmp(ip_mode, "--never") != 0)
            l_scene.ShowChatLog();
        if (std::strcmp(ip_mode, "--left") == 0)
            l_scene.Page("roomsTab");
        const double l_floodMs = Time([&] { l_scene.Flood(); });
        const double l_clickMs = Time([&] {
            if (l_onScreen)
                l_scene.Page("roomsTab");
            else
                l_scene.ShowChatLog();
        });
        std::printf("flood %.3f\nclick %.3f\n", l_floodMs, l_clickMs);
        return 0;
    }
}

int main(int argc, char* argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc >= 2 && std::strcmp(argv[1], "--seed") == 0)
        return SharesBench::SaveWindowDataFile(argc, argv);
    for (const char* lp_mode : {"--never", "--left", "--on-screen"})
        if (argc >= 2 && std::strcmp(argv[1], lp_mode) == 0)
            return RunCase(argc, argv, lp_mode);

    QCoreApplication l_app(argc, argv);
    std::vector<ChildFigures> l_best;
    if (!BestChildFigures(ROUNDS, {"--never", "--left", "--on-screen"}, {"flood", "click"}, {}, l_best))
    {
        std::fprintf(stderr, "a run of the window failed\n");
        return 1;
    }
    const double l_neverMs = l_best[0].at("flood").value(0).toDouble();
    const double l_leftMs = l_best[1].at("flood").value(0).toDouble();
    const double l_onScreenMs = l_best[2].at("flood").value(0).toDouble();
    std::printf("%d messages from new names past the chat ceiling, each logged to \"%s\"\n", FLOOD, CHAT_LOG);
    std::printf("  log tab never shown:            %10.1f ms  (then a click on the log page: %8.1f ms)\n", l_neverMs,
                l_best[0].at("click").value(0).toDouble());
    std::printf("  shown once, left for a page:    %10.1f ms  (then a click on the log page: %8.1f ms)\n", l_leftMs,
                l_best[1].at("click").value(0).toDouble());
    std::printf("  on screen:                      %10.1f ms  (then a click on another page: %7.1f ms)\n", l_onScreenMs,
                l_best[2].at("click").value(0).toDouble());
    std::printf("ratio log tab shown / never shown: %.2f (goal <= 2)\n", std::max(l_leftMs, l_onScreenMs) / l_neverMs);
    return 0;
}
