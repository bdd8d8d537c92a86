/*
 * Wraps one results tab's generated UI, hands out its tree and filter edit, and keeps a sort
 * column and order that Sort() applies only when called, starting at column 1, descending. Showing
 * the tab drops this tab's entry from the event toolbar.
 */
#include "views/SearchResultsForm.h"

#include "ui_SearchResultsForm.h"

#include "app/EventToolBar.h"

SearchResultsForm::SearchResultsForm(QWidget* ip_parent)
    : QWidget(ip_parent), ui(new Ui_SearchResultsForm), m_sortColumn(1), m_sortOrder(Qt::DescendingOrder)
{
    ui->setupUi(this);
    // Rows arrive in bursts: a kept-sorted tree would re-sort for every one.
    ui->searchResultsTreeWidget->setSortingEnabled(false);
}

SearchResultsForm::~SearchResultsForm()
{
    delete ui;
}

QTreeWidget* SearchResultsForm::searchResults()
{
    return ui->searchResultsTreeWidget;
}

QLineEdit* SearchResultsForm::filterEdit()
{
    return ui->filterEdit;
}

void SearchResultsForm::SetSortingParamters(int i_column, Qt::SortOrder i_order)
{
    m_sortColumn = i_column;
    m_sortOrder = i_order;
}

void SearchResultsForm::Sort()
{
    ui->searchResultsTreeWidget->sortByColumn(m_sortColumn, m_sortOrder);
}

void SearchResultsForm::showEvent(QShowEvent* ip_event)
{
    QWidget::showEvent(ip_event);
    // Once the tab has been seen, its notice on the event toolbar is removed.
    if (eventToolBar != nullptr)
        eventToolBar->RemoveEvent(this);
}
