// Whether a window can be shown, judged before the application object exists.

#include "platform/Display.h"

#include <QString>

namespace
{
    // The toolkit's switch, with one dash or two, followed by the platform's name.
    const QStringList PLATFORM_SWITCHES = {"-platform", "--platform"};

    // The platform the toolkit's switches name: the last one wins over the others
    // and over the environment, as in the toolkit; a switch with no name after it
    // names none.
    QString PlatformArgument(const QStringList& i_arguments)
    {
        QString l_platform;
        for (qsizetype l_index = 1; l_index + 1 < i_arguments.size(); ++l_index)
            if (PLATFORM_SWITCHES.contains(i_arguments[l_index]))
                l_platform = i_arguments[++l_index];
        return l_platform;
    }
}

bool platform::DisplayAvailable(const QStringList& i_arguments)
{
    QString l_platform = PlatformArgument(i_arguments);
    if (l_platform.isEmpty())
        l_platform = qEnvironmentVariable("QT_QPA_PLATFORM");
    // The first platform the toolkit would try, without its options
    // ("offscreen:fontengine=freetype;xcb" is offscreen). Those that draw into
    // memory show nothing to anybody: a window there would wait for a click that
    // cannot come.
    l_platform = l_platform.section(';', 0, 0).section(':', 0, 0);
    if (l_platform == "offscreen" || l_platform == "minimal")
        return false;
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}
