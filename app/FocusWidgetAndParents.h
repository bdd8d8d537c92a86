#pragma once

class QWidget;

// Brings any widget to the front: activates its window, gives it the keyboard focus
// and turns every tab control that encloses it, at any depth, to the page that holds
// it.
void FocusWidgetAndParents(QWidget* ip_widget);
