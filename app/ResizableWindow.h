#pragma once

#include <QObject>

// A window whose place and size the size manager keeps: it reads and moves the
// window through these calls and follows it through the two signals.
class ResizableWindow : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;
    ~ResizableWindow() override = default;

    virtual int GetX() = 0;
    virtual int GetY() = 0;
    virtual int GetWidth() = 0;
    virtual int GetHeight() = 0;
    // Each keeps the other half of the geometry as it is.
    virtual void SetPosition(int i_x, int i_y) = 0;
    virtual void SetSize(int i_width, int i_height) = 0;

signals:
    void WindowMoved(int i_x, int i_y);
    void WindowResized(int i_width, int i_height);
};
