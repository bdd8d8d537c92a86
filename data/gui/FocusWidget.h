#pragma once

class QWidget;

// Brings a widget to the front: activates its window, gives it keyboard focus and
// turns every tab control above it to the page that contains it.
void FocusWidget(QWidget* ip_widget);
