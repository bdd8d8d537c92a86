#include "app/FocusWidgetAndParents.h"

#include "data/gui/FocusWidget.h"

void FocusWidgetAndParents(QWidget* ip_widget)
{
    // The engine's helper does exactly this; the shell's name is kept for the views
    // that call it.
    FocusWidget(ip_widget);
}
