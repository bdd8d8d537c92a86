#pragma once

class QWidget;

// Fills a view that is not built yet with a note that says so, so that its tab
// is not an empty pane.
void ShowPlaceholder(QWidget* ip_view);
