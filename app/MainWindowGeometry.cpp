// The main window's geometry as the size manager sees it: the size proxy, and the
// move and resize events that keep the stored geometry current.

#include "app/MainWindow.h"
#include "app/MainWindowSizeProxy.h"

#include <QMoveEvent>
#include <QResizeEvent>

int MainWindow::SizeProxy::GetX()
{
    return mainWindow->geometry().x();
}

int MainWindow::SizeProxy::GetY()
{
    return mainWindow->geometry().y();
}

int MainWindow::SizeProxy::GetWidth()
{
    return mainWindow->geometry().width();
}

int MainWindow::SizeProxy::GetHeight()
{
    return mainWindow->geometry().height();
}

void MainWindow::SizeProxy::SetPosition(int i_x, int i_y)
{
    const QRect l_geometry = mainWindow->geometry();
    mainWindow->setGeometry(i_x, i_y, l_geometry.width(), l_geometry.height());
}

void MainWindow::SizeProxy::SetSize(int i_width, int i_height)
{
    const QRect l_geometry = mainWindow->geometry();
    mainWindow->setGeometry(l_geometry.x(), l_geometry.y(), i_width, i_height);
}

// The position recorded is the client area's, as the proxy reads and sets it: a
// move event may carry the frame's position, which would drift the window by the
// frame's width at every start. A maximised window records nothing, so the stored
// geometry stays the one the window had before it was maximised.
void MainWindow::moveEvent(QMoveEvent* ip_event)
{
    QMainWindow::moveEvent(ip_event);
    if (!isMaximized())
        emit mp_sizeProxy->WindowMoved(geometry().x(), geometry().y());
}

void MainWindow::resizeEvent(QResizeEvent* ip_event)
{
    QMainWindow::resizeEvent(ip_event);
    if (!isMaximized())
        emit mp_sizeProxy->WindowResized(ip_event->size().width(), ip_event->size().height());
}
