#pragma once

#include <functional>

namespace platform
{
    // Calls i_close on the GUI thread when the process is asked to end (SIGTERM or
    // SIGINT, as a desktop session does at log-out), so that the program shuts down
    // in order and saves its data instead of being cut off. Call once, after the
    // application object exists.
    void OnTerminationRequest(std::function<void()> i_close);
}
