// Minimising into the system tray and restoring from it.

#include "app/MainWindow.h"

#include "server/Settings.h"

#include <QEvent>
#include <QTimer>

void MainWindow::changeEvent(QEvent* ip_event)
{
    QMainWindow::changeEvent(ip_event);
    if (ip_event->type() == QEvent::WindowStateChange && isMinimized() && ShouldHideIntoTray())
        HideIntoTray();
}

// Hidden without a visible tray icon, the window could not be brought back: it
// stays minimised in the task bar instead.
bool MainWindow::ShouldHideIntoTray() const
{
    return IsSettingOn("minimize_to_tray") && s_isSystemTrayAvailable() && m_trayIcon.isVisible();
}

void MainWindow::HideIntoTray()
{
    // Hiding from inside the state change would be undone by the window system's
    // own handling of the minimise that is still under way.
    QTimer::singleShot(0, this, [this] {
        if (isMinimized())
            setVisible(false);
    });
}

void MainWindow::OnTrayIconActivated(QSystemTrayIcon::ActivationReason i_reason)
{
    if (i_reason != QSystemTrayIcon::Trigger)
        return;
    showNormal();
    activateWindow();
}
