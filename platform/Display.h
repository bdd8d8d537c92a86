#pragma once

namespace platform
{
    // Whether the toolkit can show a window here: a desktop session's display, or
    // a platform that needs none (offscreen, as headless runs use). Without one,
    // making the application object ends the process.
    bool DisplayAvailable();
}
