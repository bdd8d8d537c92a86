#pragma once

#include <QWidget>

class QLineEdit;
class QShowEvent;
class QTreeWidget;
class Ui_SearchResultsForm;

// One results tab of the search view. Its tree is never kept sorted: rows are
// appended as they arrive and Sort() orders them once, later.
class SearchResultsForm : public QWidget
{
    Q_OBJECT

public:
    explicit SearchResultsForm(QWidget* ip_parent = nullptr);
    ~SearchResultsForm() override;

    QTreeWidget* searchResults();
    QLineEdit* filterEdit();
    // Remembers the order for the next Sort(); sorts nothing now.
    void SetSortingParamters(int i_column, Qt::SortOrder i_order);

public slots:
    void Sort();

protected:
    void showEvent(QShowEvent* ip_event) override;

private:
    Ui_SearchResultsForm* ui;
    int m_sortColumn;
    Qt::SortOrder m_sortOrder;
};
