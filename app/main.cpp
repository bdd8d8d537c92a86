// The entry: one instance per machine, the application object, the main window on
// the stack, the event loop. Everything else happens in the window's constructor
// and destructor.

#include "app/MainWindow.h"
#include "platform/SingleInstance.h"
#include "platform/TerminationRequest.h"

#include <QApplication>
#include <QSharedMemory>
#include <QStyleFactory>

int main(int argc, char** argv)
{
    // Before anything else: a second instance ends here, silently and with 0.
    QSharedMemory l_guard;
    l_guard.setKey("quillfen_qt_shared_memory");
    if (!platform::AcquireSingleInstance(l_guard))
        return 0;

    QApplication l_application(argc, argv);
    QApplication::setStyle(QStyleFactory::create("Fusion"));

    // Asked to end by the session, close as the user would, so that the data is
    // saved; a request during start-up (the first-run dialog) ends the run before
    // the window shows.
    bool l_terminationRequested = false;
    platform::OnTerminationRequest([&l_terminationRequested] {
        l_terminationRequested = true;
        QApplication::closeAllWindows();
    });

    MainWindow l_window;
    if (l_terminationRequested)
        return 0;
    l_window.setVisible(true);
    return l_application.exec();
}
