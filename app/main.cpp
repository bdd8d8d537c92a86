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

    MainWindow l_window;
    // Asked to end by the session, close as the user would: the data is saved.
    platform::OnTerminationRequest([&l_window] { l_window.close(); });
    l_window.setVisible(true);
    return l_application.exec();
}
