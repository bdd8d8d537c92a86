// Whether a window can be shown, judged before the application object exists.

#include "platform/Display.h"

#include <QString>

bool platform::DisplayAvailable()
{
    // The first platform the toolkit would try, without its options
    // ("offscreen:fontengine=freetype;xcb" is offscreen).
    const QString l_platform = qEnvironmentVariable("QT_QPA_PLATFORM").section(';', 0, 0).section(':', 0, 0);
    if (l_platform == "offscreen" || l_platform == "minimal")
        return true;
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}
