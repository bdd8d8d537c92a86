#include "views/SearchForm.h"

#include "views/Placeholder.h"

SearchForm::SearchForm(QWidget* ip_parent) : QWidget(ip_parent)
{
    ShowPlaceholder(this);
}

void SearchForm::Init() {}
