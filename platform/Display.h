#pragma once

namespace platform
{
    // Whether the toolkit can show a window that someone sees: a desktop session's
    // display, and not a platform that draws into memory (offscreen or minimal,
    // as headless runs use). Without a display, making the application object
    // ends the process.
    bool DisplayAvailable();
}
