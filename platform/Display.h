#pragma once

#include <QStringList>

namespace platform
{
    // Whether the toolkit can show a window that someone sees: a desktop session's
    // display, and not a platform that draws into memory (offscreen or minimal,
    // as headless runs use). Without a display, making the application object
    // ends the process.
    //
    // Judged before the application object exists, on the platform it would load
    // for a program started with i_arguments (the program's, its own name first):
    // the one a -platform argument names, else QT_QPA_PLATFORM's.
    bool DisplayAvailable(const QStringList& i_arguments);
}
