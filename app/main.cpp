// The entry: one instance per user, the application object, the main window on
// the stack, the event loop. Everything else happens in the window's constructor
// and destructor.

#include "app/MainWindow.h"
#include "app/SessionEnd.h"
#include "app/StartFailure.h"
#include "platform/Paths.h"
#include "platform/SingleInstance.h"

#include <QApplication>
#include <QStyleFactory>

int main(int argc, char** argv)
{
    // Before anything else. A second instance of this user ends here, silently and
    // with 0; a guard that cannot be set up is no running instance but an error,
    // and says so.
    platform::SingleInstance l_guard(platform::InstanceKeyPath());
    switch (l_guard.Acquire())
    {
    case platform::SingleInstance::Outcome::Acquired:
        break;
    case platform::SingleInstance::Outcome::HeldByAnother:
        return 0;
    case platform::SingleInstance::Outcome::Failed:
        return StartFailure::Report(argc, argv, l_guard.Failure());
    }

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
