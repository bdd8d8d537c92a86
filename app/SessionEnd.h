#pragma once

// Ends the run when the desktop session asks the process to end (SIGTERM or
// SIGINT), so that the window's destructor shuts down and saves exactly as after
// a close by the user: whether the window is shown, minimised, hidden in the tray
// or under a modal box. The program's entry and the test client share it.

namespace SessionEnd
{
    // Listens from now on; call once, after the application object exists.
    void Listen();
    // Whether the session has asked to end.
    bool Requested();
    // Runs the application's event loop until the last window closes or the
    // session asks to end.
    int Exec();
}
