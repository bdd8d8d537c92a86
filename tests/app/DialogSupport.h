#pragma once

// Helpers for tests of the shell's dialogs: answering the message boxes they open
// (which run their own event loop), and grabbing a dialog into a PNG in the build
// folder for a person to look at.

#include <QAbstractButton>
#include <QApplication>
#include <QColor>
#include <QDialog>
#include <QImage>
#include <QMessageBox>
#include <QPixmap>
#include <QString>
#include <QTimer>
#include <QtTest>


struct BoxSeen
{
    QString title;
    QString text;
    QWidget* parent = nullptr;
};

// While it lives, answers every modal message box that opens (the box runs its own
// event loop, whose timers reach this one): records what the box shows and presses
// OK.
class BoxAnswerer : public QObject
{
public:
    BoxAnswerer()
    {
        connect(&m_timer, &QTimer::timeout, this, [this]() {
            auto* lp_box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (lp_box == nullptr || !lp_box->isVisible())
                return;
            BoxSeen l_seen;
            l_seen.title = lp_box->windowTitle();
            l_seen.text = lp_box->text();
            l_seen.parent = lp_box->parentWidget();
            m_seen.append(l_seen);
            lp_box->button(QMessageBox::Ok)->click();
        });
        m_timer.start(10);
    }

    QList<BoxSeen> m_seen;

private:
    QTimer m_timer;
};

// Saves what the widget shows as <name>.png in QUILLFEN_GRAB_DIR when that is set,
// else in the test build folder, and says whether the picture holds more than one
// colour.
inline bool GrabToFile(QWidget* ip_widget, const QString& i_name)
{
    QImage l_image = ip_widget->grab().toImage();
    QString l_folder = qEnvironmentVariable("QUILLFEN_GRAB_DIR");
    if (l_folder.isEmpty())
        l_folder = qEnvironmentVariable("QUILLFEN_TEST_BINARY_DIR", QDir::currentPath());
    l_image.save(l_folder + "/" + i_name + ".png");
    if (l_image.isNull())
        return false;
    const QRgb l_first = l_image.pixel(0, 0);
    for (int l_y = 0; l_y < l_image.height(); ++l_y)
        for (int l_x = 0; l_x < l_image.width(); ++l_x)
            if (l_image.pixel(l_x, l_y) != l_first)
                return true;
    return false;
}

inline void DeleteLaterNow()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
