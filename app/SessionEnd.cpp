// The session's request to end the run, turned into the end of the event loop.

#include "app/SessionEnd.h"

#include "platform/TerminationRequest.h"

#include <QApplication>

namespace
{
    bool s_requested = false;
    bool s_running = false;
}

namespace SessionEnd
{
    void Listen()
    {
        platform::OnTerminationRequest([] {
            s_requested = true;
            if (s_running)
            {
                // Ends every running loop, the nested ones of modal boxes too, and
                // makes any loop started afterwards return at once. Closing windows
                // would not do: a window hidden in the tray is not closed, and the
                // loop goes on.
                QCoreApplication::exit(0);
                return;
            }
            // Before the loop runs, a request can only meet a modal dialog of the
            // start-up (the first-run dialog): closing it ends the start-up, and
            // the entry sees the request.
            QApplication::closeAllWindows();
        });
    }

    bool Requested()
    {
        return s_requested;
    }

    int Exec()
    {
        s_running = true;
        const int l_result = QApplication::exec();
        s_running = false;
        return l_result;
    }
}
