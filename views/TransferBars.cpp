#include "views/TransferBars.h"

#include <QEvent>
#include <QProgressBar>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTreeWidget>

namespace
{
    // The tree caps a row's height at the maximum height of a widget in its cells, so
    // a row with a bar would cut a name of two lines to one. A cell holding a bar asks
    // for the height of the row's other cells, which sets the height back.
    class BarCellDelegate : public QStyledItemDelegate
    {
    public:
        explicit BarCellDelegate(QTreeWidget* ip_tree) : QStyledItemDelegate(ip_tree), mp_tree(ip_tree) {}

        QSize sizeHint(const QStyleOptionViewItem& i_option, const QModelIndex& i_index) const override
        {
            QSize l_size = QStyledItemDelegate::sizeHint(i_option, i_index);
            if (mp_tree->indexWidget(i_index) == nullptr)
                return l_size;
            const int l_columns = i_index.model()->columnCount(i_index.parent());
            for (int l_column = 0; l_column < l_columns; ++l_column)
                if (l_column != i_index.column())
                    l_size.setHeight(
                        qMax(l_size.height(), QStyledItemDelegate::sizeHint(i_option, i_index.siblingAtColumn(l_column)).height()));
            return l_size;
        }

    private:
        QTreeWidget* mp_tree;
    };
}

TransferBars::TransferBars(QTreeWidget* ip_tree) : mp_tree(ip_tree)
{
    mp_tree->setItemDelegateForColumn(BAR_COLUMN, new BarCellDelegate(mp_tree));
    m_timer.setSingleShot(true);
    m_timer.setInterval(0);
    connect(&m_timer, &QTimer::timeout, this, &TransferBars::Place);

    // Whatever may bring other rows on screen: rows coming, going, growing or
    // reordered, a parent opened or closed, scrolling, and a new size.
    QAbstractItemModel* lp_model = mp_tree->model();
    connect(lp_model, &QAbstractItemModel::rowsInserted, this, &TransferBars::Schedule);
    connect(lp_model, &QAbstractItemModel::rowsRemoved, this, &TransferBars::Schedule);
    connect(lp_model, &QAbstractItemModel::rowsMoved, this, &TransferBars::Schedule);
    connect(lp_model, &QAbstractItemModel::dataChanged, this, &TransferBars::Schedule);
    connect(lp_model, &QAbstractItemModel::layoutChanged, this, &TransferBars::Schedule);
    connect(lp_model, &QAbstractItemModel::modelReset, this, &TransferBars::Schedule);
    connect(mp_tree, &QTreeView::expanded, this, &TransferBars::Schedule);
    connect(mp_tree, &QTreeView::collapsed, this, &TransferBars::Schedule);
    connect(mp_tree->verticalScrollBar(), &QScrollBar::valueChanged, this, &TransferBars::Schedule);
    mp_tree->viewport()->installEventFilter(this);
}

void TransferBars::Show(QTreeWidgetItem* ip_row, const QString& i_text, int i_value)
{
    Bar& l_bar = m_bars[ip_row];
    l_bar.m_text = i_text;
    l_bar.m_value = i_value;
    if (QProgressBar* lp_widget = Placed(ip_row))
    {
        lp_widget->setFormat(i_text);
        lp_widget->setValue(i_value);
    }
    else
        Schedule();
}

void TransferBars::Remove(QTreeWidgetItem* ip_row)
{
    m_bars.erase(ip_row);
    if (m_placed.erase(ip_row) != 0)
        TakeWidget(ip_row);
}

void TransferBars::Forget(QTreeWidgetItem* ip_row)
{
    m_bars.erase(ip_row);
    m_placed.erase(ip_row);
}

const TransferBars::Bar* TransferBars::Of(QTreeWidgetItem* ip_row) const
{
    auto l_it = m_bars.find(ip_row);
    return l_it == m_bars.end() ? nullptr : &l_it->second;
}

bool TransferBars::eventFilter(QObject* ip_watched, QEvent* ip_event)
{
    switch (ip_event->type())
    {
    case QEvent::Paint:
        // Rows that came on screen get their bars before they are drawn.
        Place();
        break;
    case QEvent::Show:
    case QEvent::Resize:
        Schedule();
        break;
    default:
        break;
    }
    return QObject::eventFilter(ip_watched, ip_event);
}

void TransferBars::Schedule()
{
    m_pending = true;
    if (!m_timer.isActive())
        m_timer.start();
}

void TransferBars::Place()
{
    // A hidden tree waits: its rows are laid out, and placed, once it shows.
    if (!m_pending || !mp_tree->isVisible())
        return;
    m_pending = false;

    const int l_bottom = mp_tree->viewport()->height();
    std::unordered_set<QTreeWidgetItem*> l_onScreen;
    for (QTreeWidgetItem* lp_row = mp_tree->itemAt(0, 0); lp_row != nullptr; lp_row = mp_tree->itemBelow(lp_row))
    {
        if (mp_tree->visualItemRect(lp_row).top() >= l_bottom)
            break;
        l_onScreen.insert(lp_row);
    }

    // Rows that left the screen give their widgets back and keep their bars.
    bool l_changed = false;
    for (auto l_it = m_placed.begin(); l_it != m_placed.end();)
    {
        if (l_onScreen.count(*l_it) != 0)
        {
            ++l_it;
            continue;
        }
        QTreeWidgetItem* lp_row = *l_it;
        l_it = m_placed.erase(l_it);
        TakeWidget(lp_row);
        l_changed = true;
    }
    for (QTreeWidgetItem* lp_row : l_onScreen)
    {
        auto l_bar = m_bars.find(lp_row);
        if (l_bar == m_bars.end() || m_placed.count(lp_row) != 0)
            continue;
        auto* lp_widget = new QProgressBar;
        lp_widget->setMaximumHeight(MAXIMUM_HEIGHT);
        // Text and value while the bar is still hidden: put into the cell first, its
        // first value would repaint it at once, and that repaint would run the
        // relayout the new cell widget asked for, once per bar.
        lp_widget->setFormat(l_bar->second.m_text);
        lp_widget->setValue(l_bar->second.m_value);
        mp_tree->setItemWidget(lp_row, BAR_COLUMN, lp_widget);
        m_placed.insert(lp_row);
        l_changed = true;
    }
    // A cell widget weighs in the height of its row, so the rows on screen may differ
    // once the tree has laid them out again; the next pass finds out.
    if (l_changed)
        Schedule();
}

QProgressBar* TransferBars::Placed(QTreeWidgetItem* ip_row) const
{
    if (m_placed.count(ip_row) == 0)
        return nullptr;
    return qobject_cast<QProgressBar*>(mp_tree->itemWidget(ip_row, BAR_COLUMN));
}

void TransferBars::TakeWidget(QTreeWidgetItem* ip_row)
{
    QWidget* lp_widget = mp_tree->itemWidget(ip_row, BAR_COLUMN);
    if (lp_widget == nullptr)
        return;
    // The change may come from inside the bar's own event handling; until the event
    // loop deletes it, it must not show at the viewport's corner.
    lp_widget->hide();
    lp_widget->deleteLater();
    mp_tree->setItemWidget(ip_row, BAR_COLUMN, nullptr);
}
