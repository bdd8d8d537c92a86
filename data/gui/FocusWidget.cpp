#include "data/gui/FocusWidget.h"

#include <QList>
#include <QTabWidget>
#include <QWidget>

void FocusWidget(QWidget* ip_widget)
{
    if (ip_widget == nullptr)
        return;

    ip_widget->activateWindow();
    ip_widget->setFocus(Qt::OtherFocusReason);

    // A tab page is not a direct child of its tab control (there is a stack widget
    // in between), so remember every widget passed on the way up, nearest first,
    // and look for the page among them at each tab control.
    QList<QWidget*> l_passed;
    QWidget* l_current = ip_widget;
    while (!l_current->isWindow() && l_current->parentWidget() != nullptr)
    {
        QWidget* l_parent = l_current->parentWidget();
        l_passed.prepend(l_current);
        if (QTabWidget* l_tabs = qobject_cast<QTabWidget*>(l_parent))
        {
            for (QWidget* l_candidate : l_passed)
            {
                if (l_tabs->indexOf(l_candidate) != -1)
                {
                    l_tabs->setCurrentWidget(l_candidate);
                    break;
                }
            }
        }
        l_current = l_parent;
    }
}
