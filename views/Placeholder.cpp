/*
 * Centres a translatable note in a vertical layout set on the given view itself.
 */
#include "views/Placeholder.h"

#include <QLabel>
#include <QVBoxLayout>

void ShowPlaceholder(QWidget* ip_view)
{
    QLabel* lp_note = new QLabel(QObject::tr("Not available yet."), ip_view);
    lp_note->setAlignment(Qt::AlignCenter);
    QVBoxLayout* lp_layout = new QVBoxLayout(ip_view);
    lp_layout->addWidget(lp_note);
}
