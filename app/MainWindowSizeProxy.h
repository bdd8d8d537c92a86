#pragma once

// How the size manager reads and moves the main window: always through geometry(),
// the client area without the frame, so that a position read and written back
// leaves the window where it was.

#include "app/MainWindow.h"

#include <QObject>

// GAP(w1): derives from ResizableWindow once the size manager's branch is merged.
class MainWindow::SizeProxy : public QObject
{
    Q_OBJECT

public:
    int GetX();
    int GetY();
    int GetWidth();
    int GetHeight();
    void SetPosition(int i_x, int i_y);
    void SetSize(int i_width, int i_height);

signals:
    void WindowMoved(int i_x, int i_y);
    void WindowResized(int i_width, int i_height);
};
