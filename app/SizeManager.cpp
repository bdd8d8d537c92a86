/*
 * Records the geometry of registered windows, splitters and tree headers as data items and applies
 * it again when they are registered. Each Register call looks up the record for its key. If there
 * is one, the stored numbers are applied; if not, a record is built from what the widget shows
 * now. Either way, the widget's address is linked to the record and its change signals are
 * connected. The slots find the record from the sender's address and replace the changed numbers.
 * For splitters and trees they also copy the new sizes to every other widget of the same key,
 * under the m_resizing guard.
 */
#include "app/SizeManager.h"

#include <QHeaderView>
#include <QSplitter>
#include <QTreeWidget>

#include <list>

#include "app/ResizableWindow.h"
#include "data/Assert.h"
#include "data/DataSaver.h"

// Set by the constructor and cleared only by the destructor of that same instance, so a manager
// made later stays current when an earlier one is destroyed.
SizeManager* sizeManager = nullptr;

namespace
{
    Type* T(const char* ip_name)
    {
        return d.GetType(ip_name);
    }

    // Live widgets are named by their QObject address: that is all destroyed() gives.
    Value Address(const QObject* ip_object)
    {
        return Value(ip_object);
    }

    // Characters outside Latin-1 become '?', so two names that differ only in such characters
    // share one record.
    Value Key(const QString& i_name)
    {
        return Value(i_name.toLatin1().toStdString());
    }

    // A recorded number; false for a missing item or text that is no number, so a
    // damaged record moves nothing.
    bool ReadNumber(ItemPtr i_item, int& o_number)
    {
        if (i_item.IsNull())
            return false;
        bool l_ok = false;
        // "640" reads as 640; "64x" or an empty text sets l_ok to false, and the caller skips that
        // value.
        o_number = QByteArray::fromStdString(i_item.AsString()).toInt(&l_ok);
        return l_ok;
    }

    // The header sizes a stretched last section itself to fill the remaining width, so its width
    // is neither recorded nor restored: with four columns, only sections 0 to 2 take part.
    bool IsStretchedLast(QHeaderView* ip_header, int i_section)
    {
        return ip_header->stretchLastSection() && i_section == ip_header->count() - 1;
    }

    // The one part item (a tree column or a splitter pane) of the record with that
    // number, made when missing.
    ItemPtr Part(ItemPtr i_record, const char* ip_partType, const char* ip_numberType, int i_number)
    {
        ItemPtr l_number = T(ip_numberType)->GetItem(Value(i_number));
        ItemPtr l_part = d.GetItem(i_record, l_number, ip_partType);
        if (l_part.IsNull())
        {
            l_part = T(ip_partType)->NewItem();
            l_part.Connect(i_record);
            l_part.Connect(l_number);
        }
        return l_part;
    }
}

SizeManager::SizeManager(QObject* ip_parent) : QObject(ip_parent)
{
    sizeManager = this;

    Type* lp_window = d.NewType("sizer_window", true, false, true);
    Type* lp_windowWidget = d.NewType("sizer_window_widget", true, false, true);
    Type* lp_x = d.NewType("sizer_x", false, false, true);
    Type* lp_y = d.NewType("sizer_y", false, false, true);
    Type* lp_width = d.NewType("sizer_width", false, false, true);
    Type* lp_height = d.NewType("sizer_height", false, false, true);
    Type* lp_size = d.NewType("sizer_size", false, false, true);
    Type* lp_tree = d.NewType("sizer_tree", true, false, true);
    Type* lp_treeWidget = d.NewType("sizer_tree_widget", true, false, true);
    Type* lp_columnNumber = d.NewType("sizer_tree_column_number", false, false, true);
    Type* lp_column = d.NewType("sizer_tree_column", false, true, true);
    Type* lp_splitter = d.NewType("sizer_splitter", true, false, true);
    Type* lp_splitterWidget = d.NewType("sizer_splitter_widget", true, false, true);
    Type* lp_indexNumber = d.NewType("sizer_splitter_index_number", false, false, true);
    Type* lp_index = d.NewType("sizer_splitter_index", false, true, true);

    // A window record holds one value item per coordinate, and a column or pane holds one tree or
    // splitter, one number and one size; value items such as a size can be shared by many owners.
    lp_window->RelateToType(lp_windowWidget, One, One, false);
    lp_window->RelateToType(lp_x, Many, One, false);
    lp_window->RelateToType(lp_y, Many, One, false);
    lp_window->RelateToType(lp_width, Many, One, false);
    lp_window->RelateToType(lp_height, Many, One, false);
    lp_tree->RelateToType(lp_treeWidget, One, Many, false);
    lp_column->RelateToType(lp_tree, Many, One, false);
    lp_column->RelateToType(lp_columnNumber, Many, One, false);
    lp_column->RelateToType(lp_size, Many, One, false);
    lp_splitter->RelateToType(lp_splitterWidget, One, Many, false);
    lp_index->RelateToType(lp_splitter, Many, One, false);
    lp_index->RelateToType(lp_indexNumber, Many, One, false);
    lp_index->RelateToType(lp_size, Many, One, false);

    QF_ASSERT(dataSaver != nullptr);
    // The address types are left out: they hold live addresses that mean nothing in the next run.
    for (const char* lp_saved : {"sizer_window", "sizer_tree", "sizer_tree_column_number", "sizer_tree_column", "sizer_splitter",
                                 "sizer_splitter_index_number", "sizer_splitter_index", "sizer_x", "sizer_y", "sizer_width",
                                 "sizer_height", "sizer_size"})
        dataSaver->AddSavedType(lp_saved);
}

SizeManager::~SizeManager()
{
    if (sizeManager == this)
        sizeManager = nullptr;
}

void SizeManager::RegisterResizableWindow(QString i_name, ResizableWindow* ip_window)
{
    ItemPtr l_record = T("sizer_window")->HasItem(Key(i_name));
    if (!l_record.IsNull())
    {
        int l_first = 0;
        int l_second = 0;
        // Position and size are applied separately, each only when both of its numbers read, so a
        // damaged x leaves the position alone but still restores the size.
        if (ReadNumber(l_record["sizer_x"], l_first) && ReadNumber(l_record["sizer_y"], l_second))
            ip_window->SetPosition(l_first, l_second);
        if (ReadNumber(l_record["sizer_width"], l_first) && ReadNumber(l_record["sizer_height"], l_second))
            ip_window->SetSize(l_first, l_second);
    }
    else
    {
        // A first registration records what the window shows now, so nothing is moved.
        l_record = T("sizer_window")->GetItem(Key(i_name));
        l_record.Connect(T("sizer_x")->GetItem(Value(ip_window->GetX())));
        l_record.Connect(T("sizer_y")->GetItem(Value(ip_window->GetY())));
        l_record.Connect(T("sizer_width")->GetItem(Value(ip_window->GetWidth())));
        l_record.Connect(T("sizer_height")->GetItem(Value(ip_window->GetHeight())));
    }
    // UniqueConnection keeps a second registration of the same window from recording each change
    // twice.
    l_record.Connect(T("sizer_window_widget")->GetItem(Address(ip_window)));
    connect(ip_window, &ResizableWindow::WindowMoved, this, &SizeManager::OnWindowMoved, Qt::UniqueConnection);
    connect(ip_window, &ResizableWindow::WindowResized, this, &SizeManager::OnWindowResized, Qt::UniqueConnection);
}

void SizeManager::RegisterSplitter(QString i_name, QSplitter* ip_splitter, QList<int> i_sizes)
{
    ItemPtr l_record = T("sizer_splitter")->HasItem(Key(i_name));
    if (!l_record.IsNull())
    {
        QList<int> l_sizes;
        // Panes come back in index order; a pane whose size does not read is dropped, which
        // shortens the list passed to setSizes.
        std::list<Item*> l_panes = l_record.GetItems("sizer_splitter_index").SortNumericBy("sizer_splitter_index_number", true);
        for (Item* lp_pane : l_panes)
        {
            int l_size = 0;
            if (ReadNumber(ItemPtr(lp_pane)["sizer_size"], l_size))
                l_sizes.append(l_size);
        }
        ip_splitter->setSizes(l_sizes);
    }
    else
    {
        l_record = T("sizer_splitter")->GetItem(Key(i_name));
        // Example: i_sizes {200, 600} records pane 0 at 200 and pane 1 at 600, while the splitter
        // keeps the sizes it already has.
        const QList<int> l_sizes = i_sizes.isEmpty() ? ip_splitter->sizes() : i_sizes;
        for (int l_index = 0; l_index < l_sizes.size(); ++l_index)
        {
            ItemPtr l_pane = T("sizer_splitter_index")->NewItem();
            l_pane.Connect(l_record);
            l_pane.Connect(T("sizer_splitter_index_number")->GetItem(Value(l_index)));
            l_pane.Connect(T("sizer_size")->GetItem(Value(l_sizes[l_index])));
        }
    }
    l_record.Connect(T("sizer_splitter_widget")->GetItem(Address(ip_splitter)));
    connect(ip_splitter, &QSplitter::splitterMoved, this, &SizeManager::OnSplitterMoved, Qt::UniqueConnection);
    // Unlinking on destruction keeps OnSplitterMoved from reaching this splitter through its old
    // address, and keeps a new object at that address from taking over the link.
    connect(ip_splitter, &QObject::destroyed, this, &SizeManager::OnSplitterDestroyed, Qt::UniqueConnection);
}

void SizeManager::RegisterTreeWidget(QString i_name, QTreeWidget* ip_tree)
{
    QHeaderView* lp_header = ip_tree->header();
    ItemPtr l_record = T("sizer_tree")->HasItem(Key(i_name));
    if (!l_record.IsNull())
    {
        std::list<Item*> l_columns = l_record.GetItems("sizer_tree_column").SortNumericBy("sizer_tree_column_number", true);
        for (Item* lp_column : l_columns)
        {
            ItemPtr l_column(lp_column);
            int l_number = 0;
            int l_size = 0;
            if (!ReadNumber(l_column["sizer_tree_column_number"], l_number) || !ReadNumber(l_column["sizer_size"], l_size))
                continue;
            if (!IsStretchedLast(lp_header, l_number))
                lp_header->resizeSection(l_number, l_size);
        }
    }
    else
    {
        l_record = T("sizer_tree")->GetItem(Key(i_name));
        for (int l_section = 0; l_section < lp_header->count(); ++l_section)
        {
            if (IsStretchedLast(lp_header, l_section))
                continue;
            ItemPtr l_column = T("sizer_tree_column")->NewItem();
            l_column.Connect(l_record);
            l_column.Connect(T("sizer_tree_column_number")->GetItem(Value(l_section)));
            l_column.Connect(T("sizer_size")->GetItem(Value(lp_header->sectionSize(l_section))));
        }
    }
    l_record.Connect(T("sizer_tree_widget")->GetItem(Address(ip_tree)));
    // The header, not the tree, emits column resizes; the slot finds the tree again as the
    // header's parent.
    connect(lp_header, &QHeaderView::sectionResized, this, &SizeManager::OnTreeColumnResizedMoved, Qt::UniqueConnection);
    connect(ip_tree, &QObject::destroyed, this, &SizeManager::OnTreeDestroyed, Qt::UniqueConnection);
}

void SizeManager::ReplaceValue(ItemPtr i_owner, const char* ip_type, int i_number)
{
    ItemPtr l_previous = i_owner[ip_type];
    ItemPtr l_current = T(ip_type)->GetItem(Value(i_number));
    i_owner.Connect(l_current);
    // The old value item goes only when no owner is left. If two records both stood at x 0 and one
    // moves to 50, item 0 stays for the other. If the new number equals the old one, both pointers
    // match and nothing is removed.
    if (!l_previous.IsNull() && l_previous.mp_item != l_current.mp_item && l_previous.IsDisconnectedFromAll())
        l_previous.Remove();
}

void SizeManager::FollowWindow(const char* ip_firstType, int i_first, const char* ip_secondType, int i_second)
{
    // A sender with no linked address finds no record, and nothing changes; windows that share a
    // key are not moved to follow each other.
    ItemPtr l_record = T("sizer_window_widget")->HasItem(Address(sender()))["sizer_window"];
    if (l_record.IsNull())
        return;
    ReplaceValue(l_record, ip_firstType, i_first);
    ReplaceValue(l_record, ip_secondType, i_second);
}

void SizeManager::OnWindowMoved(int i_x, int i_y)
{
    FollowWindow("sizer_x", i_x, "sizer_y", i_y);
}

void SizeManager::OnWindowResized(int i_width, int i_height)
{
    FollowWindow("sizer_width", i_width, "sizer_height", i_height);
}

void SizeManager::OnSplitterMoved(int /*i_position*/, int /*i_index*/)
{
    // Set while this slot or the tree slot passes sizes on to other widgets, so a move emitted by
    // that passing on is not recorded again.
    if (m_resizing)
        return;
    QSplitter* lp_splitter = qobject_cast<QSplitter*>(sender());
    if (lp_splitter == nullptr)
        return;
    ItemPtr l_record = T("sizer_splitter_widget")->HasItem(Address(lp_splitter))["sizer_splitter"];
    if (l_record.IsNull())
        return;

    const QList<int> l_sizes = lp_splitter->sizes();
    // Every pane is rewritten, not only the two beside the moved handle; Part adds any pane the
    // record lacks, such as a third pane when the record held two.
    for (int l_index = 0; l_index < l_sizes.size(); ++l_index)
        ReplaceValue(Part(l_record, "sizer_splitter_index", "sizer_splitter_index_number", l_index), "sizer_size", l_sizes[l_index]);

    m_resizing = true;
    // The sender is among these widgets and is skipped by the pointer comparison.
    ItemSet l_widgets = l_record.GetItems("sizer_splitter_widget");
    for (Item* lp_widget : l_widgets)
    {
        QSplitter* lp_other = ItemPtr(lp_widget).AsPointer<QSplitter>();
        if (lp_other != lp_splitter)
            lp_other->setSizes(l_sizes);
    }
    m_resizing = false;
}

void SizeManager::OnSplitterDestroyed(QObject* ip_splitter)
{
    ItemPtr l_widget = T("sizer_splitter_widget")->HasItem(Address(ip_splitter));
    if (!l_widget.IsNull())
        l_widget.Remove();
}

void SizeManager::OnTreeColumnResizedMoved(int /*i_index*/, int /*i_newSize*/, int /*i_oldSize*/)
{
    if (m_resizing)
        return;
    QHeaderView* lp_header = qobject_cast<QHeaderView*>(sender());
    if (lp_header == nullptr)
        return;
    QTreeWidget* lp_tree = qobject_cast<QTreeWidget*>(lp_header->parent());
    if (lp_tree == nullptr)
        return;
    ItemPtr l_record = T("sizer_tree_widget")->HasItem(Address(lp_tree))["sizer_tree"];
    if (l_record.IsNull())
        return;

    m_resizing = true;
    ItemSet l_widgets = l_record.GetItems("sizer_tree_widget");
    // Every section is recorded, whichever one was resized, and each size is copied to the
    // matching section of the key's other trees.
    for (int l_section = 0; l_section < lp_header->count(); ++l_section)
    {
        if (IsStretchedLast(lp_header, l_section))
            continue;
        int l_size = lp_header->sectionSize(l_section);
        ReplaceValue(Part(l_record, "sizer_tree_column", "sizer_tree_column_number", l_section), "sizer_size", l_size);
        for (Item* lp_widget : l_widgets)
        {
            QTreeWidget* lp_other = ItemPtr(lp_widget).AsPointer<QTreeWidget>();
            if (lp_other != lp_tree)
                lp_other->header()->resizeSection(l_section, l_size);
        }
    }
    m_resizing = false;
}

void SizeManager::OnTreeDestroyed(QObject* ip_tree)
{
    ItemPtr l_widget = T("sizer_tree_widget")->HasItem(Address(ip_tree));
    if (!l_widget.IsNull())
        l_widget.Remove();
}
