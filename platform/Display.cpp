// Whether a window can be shown, judged before the application object exists.

#include "platform/Display.h"

#include <QString>

bool platform::DisplayAvailable()
{
    // The first platform the toolkit would try, without its options
    // ("offscreen:fontengine=freetype;xcb" is offscreen). Those that draw into
    // memory show nothing to anybody: a window there would wait for a click that
    // cannot come.
    const QString l_platform = qEnvironmentVariable("QT_QPA_PLATFORM").section(';', 0, 0).section(':', 0, 0);
    if (l_platform == "offscreen" || l_platform == "minimal")
        return false;
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}
