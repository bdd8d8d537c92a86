#include "views/TransfersForm.h"

#include "views/Placeholder.h"

TransfersForm::TransfersForm(QWidget* ip_parent) : QWidget(ip_parent)
{
    ShowPlaceholder(this);
}

void TransfersForm::Init() {}
