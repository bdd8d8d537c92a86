#include "views/SharesForm.h"

#include "views/Placeholder.h"

SharesForm::SharesForm(QWidget* ip_parent) : QWidget(ip_parent)
{
    ShowPlaceholder(this);
}

void SharesForm::Init() {}
