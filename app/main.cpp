// The entry: one instance per user, the application object, the main window on
// the stack, the event loop. Everything else happens in the window's constructor
// and destructor.

#include "app/MainWindow.h"
#include "app/SessionEnd.h"
#include "platform/Paths.h"
#include "platform/SingleInstance.h"

#include <QApplication>
#include <QStyleFactory>

int main(int argc, char** argv)
{
    // Before anything else: a second instance of this user ends here, silently and
    // with 0.
    platform::SingleInstance l_guard(platform::InstanceKeyPath());
    if (!l_guard.Acquire())
        return 0;

    QApplication l_application(argc, argv);
    QApplication::setStyle(QStyleFactory::create("Fusion"));

    // Asked to end by the session, the run ends as after a close by the user, so
    // that the data is saved; a request during start-up (the first-run dialog)
    // ends the run before the window shows.
    SessionEnd::Listen();

    MainWindow l_window;
    if (SessionEnd::Requested())
        return 0;
    l_window.setVisible(true);
    return SessionEnd::Exec();
}
