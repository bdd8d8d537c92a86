/*
 * Keeps the type's items in a list widget, paired with two maps between item and list entry that
 * both add and remove keep in step. A click maps the chosen entry back to its item and rebuilds
 * the tree below from that item's connections.
 */
#include "app/DataTabPage.h"

#include "ui_DataTabPage.h"

#include <QListWidgetItem>
#include <QTreeWidgetItem>

#include "app/InspectorText.h"

DataTabPage::DataTabPage(Type* ip_type, QWidget* ip_parent) : QWidget(ip_parent), ui(new Ui_DataTabPage), mp_type(ip_type)
{
    ui->setupUi(this);
    mp_type->ItemAddedEvent.AddHandler(AddDataHandler(new EventHandler<DataTabPage, Item*>(this, &DataTabPage::OnItemAdded)));
    mp_type->ItemRemovedEvent.AddHandler(AddDataHandler(new EventHandler<DataTabPage, Item*>(this, &DataTabPage::OnItemRemoved)));
    ui->itemDataTree->setHeaderLabels({"Item"});
}

DataTabPage::~DataTabPage()
{
    delete ui;
}

void DataTabPage::OnItemAdded(Item* ip_item)
{
    // Insertion at row 0 puts the newest item at the top.
    auto* lp_entry = new QListWidgetItem(InspectorText(ip_item->GetValue()));
    ui->itemList->insertItem(0, lp_entry);
    m_itemItemMap[ip_item] = lp_entry;
    m_ItemitemMap[lp_entry] = ip_item;
}

void DataTabPage::OnItemRemoved(Item* ip_item)
{
    auto l_entry = m_itemItemMap.find(ip_item);
    if (l_entry == m_itemItemMap.end())
        return;
    // The entry pointer is copied out before the erase, which invalidates the iterator; both maps
    // drop it before the entry is deleted, so neither keeps a freed pointer.
    QListWidgetItem* lp_entry = l_entry->second;
    m_ItemitemMap.erase(lp_entry);
    m_itemItemMap.erase(l_entry);
    delete ui->itemList->takeItem(ui->itemList->row(lp_entry));
}

void DataTabPage::OnItemClicked(QListWidgetItem* ip_item)
{
    // Cleared before the lookup, so a click on an unknown entry leaves an empty tree.
    ui->itemDataTree->clear();
    auto l_entry = m_ItemitemMap.find(ip_item);
    if (l_entry == m_ItemitemMap.end())
        return;
    Item* lp_item = l_entry->second;
    auto* lp_root = new QTreeWidgetItem(ui->itemDataTree);
    lp_root->setText(0, InspectorText(lp_item->GetValue()));
    // The clicked item's own type starts out excluded, so its links back to that type are not
    // listed.
    AddItemSubnodes(lp_item, lp_root, {lp_item->GetType()});
    ui->itemDataTree->expandAll();
}

void DataTabPage::AddItemSubnodes(Item* ip_item, QTreeWidgetItem* ip_treeItem, std::set<Type*> i_processedTypes)
{
    TypeItemsMap l_groups;
    ip_item->GetConnectedItems(l_groups);
    for (const auto& l_group : l_groups)
    {
        if (i_processedTypes.count(l_group.first) != 0)
            continue;
        // A copy for each group keeps sibling groups apart. With root type A: its B items show,
        // then under each B only types other than A and B, such as C.
        std::set<Type*> l_pathTypes = i_processedTypes;
        l_pathTypes.insert(l_group.first);
        for (Item* lp_connected : l_group.second)
        {
            auto* lp_node = new QTreeWidgetItem(ip_treeItem);
            lp_node->setText(0, InspectorNodeText(lp_connected));
            AddItemSubnodes(lp_connected, lp_node, l_pathTypes);
        }
    }
}
