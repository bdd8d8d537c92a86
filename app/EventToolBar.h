#pragma once

#include <QString>
#include <QTimer>
#include <QToolBar>

#include <set>

class QAction;

// The second toolbar row: one button for each widget that has news the user has not
// seen (a private message, a browsed share list, a wish-list result). A click on a
// button brings its widget to the front. While the main window is inactive, every
// event also makes the application icon blink through the icons of the events
// received since the last focus change.
class EventToolBar : public QToolBar
{
    Q_OBJECT

public:
    explicit EventToolBar(QWidget* ip_parent = nullptr);
    ~EventToolBar() override;

    // i_icon is a resource path; i_text shows as it is, "&" included. Adds a button,
    // at the end of the bar, only for a widget that cannot be seen and has none yet.
    void AddEvent(QString i_text, QString i_icon, QWidget* ip_widget);
    // The same, with the button put first on the bar: for a notice that must stay in
    // view however many buttons follow it, the rest going behind the bar's overflow.
    void AddEventInFront(QString i_text, QString i_icon, QWidget* ip_widget);
    // Takes the widget's button away, if it has one.
    void RemoveEvent(QWidget* ip_widget);
    // New text for the widget's button, if it has one: a notice that counts what
    // keeps happening.
    void SetEventText(QWidget* ip_widget, const QString& i_text);
    // Whether the widget has a button on the bar now.
    bool HasEvent(QWidget* ip_widget) const;

    // The buttons on the bar now.
    int ButtonCount() const { return m_buttons; }

    bool IsBlinking() const { return m_iconAlertTimer.isActive(); }
    int BlinkInterval() const { return m_iconAlertTimer.interval(); }

public slots:
    void OnActionTriggered();
    void OnWidgetDestroyed(QObject* ip_widget);
    void OnIconAlertTimeout();
    void OnApplicationFocusChanged(QWidget* ip_old, QWidget* ip_new);

private:
    void AddEventAt(const QString& i_text, const QString& i_icon, QWidget* ip_widget, bool i_inFront);
    // The button of the object at that address, if any; a destroyed widget has no
    // more than its address.
    void RemoveEventOf(const QObject* ip_widget);
    void TakeOffBar(QAction* ip_action);

    bool m_empty;
    int m_buttons = 0;
    std::set<QString> m_iconAlerts;
    int m_iconAlertIndex;
    QTimer m_iconAlertTimer;
    // An action with no text and no icon, shown while there is no button, so that
    // the row keeps its height.
    QAction* mp_placeholder;
};

extern EventToolBar* eventToolBar;
