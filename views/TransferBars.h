#pragma once

// The progress bars of one transfers tree. Every row that ever reported keeps its
// bar's text and value here, but only the rows on screen hold a QProgressBar in their
// Progress cell: the tree places each cell widget at every relayout, measuring every
// row above it, so bars kept for thousands of finished rows would make each relayout
// and each new bar cost a walk over the whole list. A row gets its widget back, with
// the kept text and value, when it comes on screen again.

#include <QObject>
#include <QString>
#include <QTimer>

#include <unordered_map>
#include <unordered_set>

class QProgressBar;
class QTreeWidget;
class QTreeWidgetItem;

class TransferBars : public QObject
{
    Q_OBJECT

public:
    // What a row's bar shows.
    struct Bar
    {
        QString m_text;
        int m_value = 0;
    };

    static constexpr int BAR_COLUMN = 4;
    static constexpr int MAXIMUM_HEIGHT = 14;

    explicit TransferBars(QTreeWidget* ip_tree);

    // The row's bar, made on first use, shows the text and the value.
    void Show(QTreeWidgetItem* ip_row, const QString& i_text, int i_value);
    // The row's bar goes.
    void Remove(QTreeWidgetItem* ip_row);
    // Before the row is deleted: the tree deletes a widget in its cells itself.
    void Forget(QTreeWidgetItem* ip_row);

    // The bar of a row, or null when it has none.
    const Bar* Of(QTreeWidgetItem* ip_row) const;
    std::size_t Count() const { return m_bars.size(); }

protected:
    bool eventFilter(QObject* ip_watched, QEvent* ip_event) override;

private:
    // Asks for a placement pass before the next paint or pass of the event loop.
    void Schedule();
    // Gives the rows on screen their widgets and takes them from the rows that left.
    void Place();
    QProgressBar* Placed(QTreeWidgetItem* ip_row) const;
    void TakeWidget(QTreeWidgetItem* ip_row);

    QTreeWidget* mp_tree;
    std::unordered_map<QTreeWidgetItem*, Bar> m_bars;
    std::unordered_set<QTreeWidgetItem*> m_placed;
    QTimer m_timer;
    bool m_pending = false;
};
