#pragma once

// How the size manager reads and moves the main window: always through geometry(),
// the client area without the frame, so that a position read and written back
// leaves the window where it was.

#include "app/MainWindow.h"

#include "app/ResizableWindow.h"

class MainWindow::SizeProxy : public ResizableWindow
{
    Q_OBJECT

public:
    int GetX() override;
    int GetY() override;
    int GetWidth() override;
    int GetHeight() override;
    void SetPosition(int i_x, int i_y) override;
    void SetSize(int i_width, int i_height) override;
};
