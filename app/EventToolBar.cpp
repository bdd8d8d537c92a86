#include "app/EventToolBar.h"
#include "app/ActionSetToolBar.h"
#include "app/FocusWidgetAndParents.h"
#include "app/MainWindow.h"

#include "data/Data.h"
#include "views/TabText.h"

#include <QAction>
#include <QApplication>
#include <QIcon>

EventToolBar* eventToolBar = nullptr;

namespace
{
    constexpr int ICON_ALERT_INTERVAL_MS = 2000;

    Type* WidgetType()
    {
        return d.GetType("event_toolbar_widget");
    }

    Type* ActionType()
    {
        return d.GetType("event_toolbar_action");
    }
}

EventToolBar::EventToolBar(QWidget* ip_parent)
    : QToolBar(ip_parent),
      m_empty(true),
      m_iconAlertIndex(0),
      mp_placeholder(nullptr)
{
    eventToolBar = this;
    setObjectName("eventToolBar");
    setWindowTitle(tr("Notifications"));
    setMovable(false);

    Type* lp_action = d.NewType("event_toolbar_action", true, false, true);
    Type* lp_widget = d.NewType("event_toolbar_widget", true, false, true);
    lp_action->RelateToType(lp_widget, One, One, false);

    setIconSize(QSize(16, 16));
    setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    mp_placeholder = addAction(QString());

    connect(&m_iconAlertTimer, &QTimer::timeout, this, &EventToolBar::OnIconAlertTimeout);
    connect(qApp, &QApplication::focusChanged, this, &EventToolBar::OnApplicationFocusChanged);
}

EventToolBar::~EventToolBar()
{
    disconnect(qApp, &QApplication::focusChanged, this, nullptr);
    if (eventToolBar == this)
        eventToolBar = nullptr;
}

void EventToolBar::AddEvent(QString i_text, QString i_icon, QWidget* ip_widget)
{
    AddEventAt(i_text, i_icon, ip_widget, false);
}

void EventToolBar::AddEventInFront(QString i_text, QString i_icon, QWidget* ip_widget)
{
    AddEventAt(i_text, i_icon, ip_widget, true);
}

void EventToolBar::AddEventAt(const QString& i_text, const QString& i_icon, QWidget* ip_widget, bool i_inFront)
{
    if (mainWindow != nullptr && !mainWindow->isActiveWindow())
    {
        if (m_iconAlerts.empty())
        {
            m_iconAlertIndex = 0;
            m_iconAlertTimer.setInterval(ICON_ALERT_INTERVAL_MS);
            m_iconAlertTimer.setSingleShot(false);
            m_iconAlertTimer.start();
        }
        m_iconAlerts.insert(i_icon);
    }

    if (ip_widget == nullptr || ip_widget->isVisible())
        return;
    const QObject* lp_object = ip_widget;
    if (!WidgetType()->HasItem(lp_object).IsNull())
        return;

    if (m_empty)
    {
        removeAction(mp_placeholder);
        m_empty = false;
    }
    // The button shows the action's icon text, which, unless set, is the text
    // without "&", "..." and the spaces at either end: a name shows as typed.
    QAction* lp_action = new QAction(QIcon(i_icon), LiteralTabText(i_text), this);
    lp_action->setIconText(lp_action->text());
    // The placeholder is off the bar by now: the first action left is a button.
    const QList<QAction*> l_actions = actions();
    insertAction(i_inFront && !l_actions.isEmpty() ? l_actions.first() : nullptr, lp_action);
    ++m_buttons;
    connect(lp_action, &QAction::triggered, this, &EventToolBar::OnActionTriggered);

    ItemPtr(WidgetType()->GetItem(lp_object)).Connect(ActionType()->GetItem(lp_action));
    // Once per widget is enough: a second connection would only repeat a removal
    // that finds nothing.
    connect(ip_widget, &QObject::destroyed, this, &EventToolBar::OnWidgetDestroyed, Qt::UniqueConnection);
}

void EventToolBar::RemoveEvent(QWidget* ip_widget)
{
    RemoveEventOf(ip_widget);
}

void EventToolBar::SetEventText(QWidget* ip_widget, const QString& i_text)
{
    if (ip_widget == nullptr)
        return;
    ItemPtr l_widget = WidgetType()->HasItem(static_cast<const QObject*>(ip_widget));
    if (l_widget.IsNull())
        return;
    ItemPtr l_action = l_widget.HasItem("event_toolbar_action");
    if (l_action.IsNull())
        return;
    QAction* lp_action = l_action.AsPointer<QAction>();
    lp_action->setText(LiteralTabText(i_text));
    lp_action->setIconText(lp_action->text());
}

bool EventToolBar::HasEvent(QWidget* ip_widget) const
{
    return ip_widget != nullptr && !WidgetType()->HasItem(static_cast<const QObject*>(ip_widget)).IsNull();
}

void EventToolBar::RemoveEventOf(const QObject* ip_widget)
{
    if (ip_widget == nullptr)
        return;
    ItemPtr l_widget = WidgetType()->HasItem(ip_widget);
    if (l_widget.IsNull())
        return;
    ItemPtr l_action = l_widget.HasItem("event_toolbar_action");
    if (!l_action.IsNull())
    {
        QAction* lp_action = l_action.AsPointer<QAction>();
        TakeOffBar(lp_action);
        delete lp_action;
    }
    l_widget.Remove();
    if (!l_action.IsNull())
        l_action.Remove();
}

void EventToolBar::TakeOffBar(QAction* ip_action)
{
    removeAction(ip_action);
    --m_buttons;
    if (m_buttons == 0)
    {
        addAction(mp_placeholder);
        m_empty = true;
    }
}

void EventToolBar::OnActionTriggered()
{
    if (g_showIsOver)
        return;
    QAction* lp_action = qobject_cast<QAction*>(sender());
    if (lp_action == nullptr)
        return;
    ItemPtr l_action = ActionType()->HasItem(static_cast<const QObject*>(lp_action));
    // The button may have been taken away while its click was on its way.
    if (l_action.IsNull())
        return;
    ItemPtr l_widget = l_action.HasItem("event_toolbar_widget");

    // The action is still emitting: it goes once control is back in the event loop.
    TakeOffBar(lp_action);
    lp_action->deleteLater();

    QWidget* lp_widget = nullptr;
    if (!l_widget.IsNull())
        lp_widget = qobject_cast<QWidget*>(l_widget.AsPointer<QObject>());
    l_action.Remove();
    if (!l_widget.IsNull())
        l_widget.Remove();
    FocusWidgetAndParents(lp_widget);
}

void EventToolBar::OnWidgetDestroyed(QObject* ip_widget)
{
    if (g_showIsOver)
        return;
    // The widget part of the object is gone already; only its address is left to
    // find the button by.
    RemoveEventOf(ip_widget);
}

void EventToolBar::OnIconAlertTimeout()
{
    if (m_iconAlerts.empty() || mainWindow == nullptr)
        return;
    if (m_iconAlertIndex < int(m_iconAlerts.size()))
    {
        auto l_icon = m_iconAlerts.begin();
        std::advance(l_icon, m_iconAlertIndex);
        mainWindow->SetApplicationIcon(*l_icon);
        ++m_iconAlertIndex;
    }
    else
    {
        m_iconAlertIndex = 0;
        mainWindow->ResetApplicationIcon();
    }
}

void EventToolBar::OnApplicationFocusChanged(QWidget*, QWidget*)
{
    // While the window is torn down the focus moves from view to view, and the
    // services the normal icon depends on are going.
    if (g_showIsOver)
        return;
    m_iconAlerts.clear();
    m_iconAlertTimer.stop();
    if (mainWindow != nullptr)
        mainWindow->ResetApplicationIcon();
}
