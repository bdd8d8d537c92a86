#include "views/SearchForm.h"

#include <QLabel>
#include <QVBoxLayout>

// The tab shows a note until the full view takes its place.
SearchForm::SearchForm(QWidget* ip_parent) : QWidget(ip_parent), mp_placeholder(new QLabel(this))
{
    mp_placeholder->setAlignment(Qt::AlignCenter);
    mp_placeholder->setText(tr("Not available yet."));
    QVBoxLayout* lp_layout = new QVBoxLayout(this);
    lp_layout->addWidget(mp_placeholder);
}

void SearchForm::Init() {}
