// The wish-list panel: one row per wish-list search, with a check box that
// enables it, and the panel's three actions.

#include "views/SearchForm.h"

#include "ui_SearchForm.h"

#include "app/ActionSetToolBar.h"

#include <QCheckBox>
#include <QHeaderView>
#include <QTreeWidget>

void SearchForm::SetUpWishList()
{
    QTreeWidget* lp_list = ui->wishList;
    lp_list->setColumnCount(2);
    lp_list->setColumnWidth(0, 20);
    lp_list->setHeaderLabels({"", "Wish List Search"});
    lp_list->header()->setSectionResizeMode(QHeaderView::Fixed);
    actionBar->RegisterWidget(lp_list, "wish_list");
    lp_list->setSortingEnabled(true);
    lp_list->sortByColumn(1, Qt::AscendingOrder);
}

void SearchForm::OnWishListItemAdded(Item* ip_item)
{
    ItemPtr l_item = ip_item;
    if (l_item.IsNull() || !l_item.HasItem("wish_list_node").IsNull())
        return;
    auto* lp_row = new QTreeWidgetItem(ui->wishList);
    const std::string& l_text = l_item->GetValue();
    lp_row->setText(1, QString::fromUtf8(l_text.data(), qsizetype(l_text.size())));
    auto* lp_box = new QCheckBox;
    // The cell's "Y" is there for sorting; the box covers it.
    lp_box->setAutoFillBackground(true);
    ui->wishList->setItemWidget(lp_row, 0, lp_box);
    lp_row->setTextAlignment(0, Qt::AlignHCenter);
    if (l_item.IsConnected("wish_list_item_enabled"))
    {
        lp_row->setText(0, "Y");
        lp_box->setChecked(true);
    }
    ItemPtr l_node = d.GetType("wish_list_node")->GetItem(lp_row);
    l_node.Connect(l_item);
    ItemPtr(d.GetType("wish_list_node_checkbox")->GetItem(lp_box)).Connect(l_node);
    // Only now: setting the box above is no change of the user's.
    connect(lp_box, &QCheckBox::stateChanged, this, &SearchForm::OnWishListItemCheckStateChanged);
}

void SearchForm::OnWishListItemCheckStateChanged(int i_state)
{
    ItemPtr l_node = d.GetType("wish_list_node_checkbox")->HasItem(sender()).HasItem("wish_list_node");
    ItemPtr l_item = l_node.HasItem("wish_list_item");
    if (l_item.IsNull())
        return;
    QTreeWidgetItem* lp_row = l_node.AsPointer<QTreeWidgetItem>();
    if (i_state == Qt::Checked)
    {
        if (!l_item.IsConnected("wish_list_item_enabled"))
            l_item.NewItem("wish_list_item_enabled");
        lp_row->setText(0, "Y");
    }
    else if (i_state == Qt::Unchecked)
    {
        l_item.Disconnect("wish_list_item_enabled");
        lp_row->setText(0, "");
    }
}

void SearchForm::OnWishListItemRemoved(Item* ip_item)
{
    ItemPtr l_node = ItemPtr(ip_item).HasItem("wish_list_node");
    if (l_node.IsNull())
        return;
    ItemPtr l_box = l_node.HasItem("wish_list_node_checkbox");
    // The tree takes the row's check box with it.
    delete l_node.AsPointer<QTreeWidgetItem>();
    if (!l_box.IsNull())
        l_box.Remove();
    l_node.Remove();
}

void SearchForm::RemoveSelectedWishListItem()
{
    const QList<QTreeWidgetItem*> l_selected = ui->wishList->selectedItems();
    if (l_selected.isEmpty())
        return;
    ItemPtr l_item = d.GetType("wish_list_node")->HasItem(l_selected.first()).HasItem("wish_list_item");
    if (!l_item.IsNull())
        l_item.Remove();
}

void SearchForm::SetAllWishListItems(bool i_checked)
{
    // Each box that changes runs the check-box slot, which sets the flag and the cell.
    for (Item* lp_item : d.GetType("wish_list_item")->GetItems())
    {
        ItemPtr l_box = ItemPtr(lp_item).HasItem("wish_list_node").HasItem("wish_list_node_checkbox");
        if (!l_box.IsNull())
            l_box.AsPointer<QCheckBox>()->setChecked(i_checked);
    }
}
