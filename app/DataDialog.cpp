/*
 * Inspects a Data graph: a list of every type with its item count, the items of the selected type,
 * and a tree of what the clicked item connects to. A tree node with connections of its own gets a
 * placeholder child that OnDataSubItemExpanded replaces with the real ones on expansion. Handlers
 * on the graph's item added and removed events keep counts, list and tree in step, and paired maps
 * link graph items to list entries and tree nodes both ways so a removal finds what to delete.
 */
#include "app/DataDialog.h"

#include "ui_DataDialog.h"

#include <QHeaderView>
#include <QListWidgetItem>
#include <QTreeWidgetItem>

#include "app/InspectorText.h"

namespace
{
    // The placeholder child is never recorded in m_nodeItemMap, which is how OnDataSubItemExpanded
    // tells it from a real child.
    const char* PLACEHOLDER_TEXT = "~~unloaded~~";

    // The subtraction is unsigned, so i_less must not exceed the count.
    QString CountText(Type* ip_type, std::size_t i_less)
    {
        return QString::number(static_cast<qulonglong>(ip_type->GetItemCount() - i_less));
    }
}

DataDialog::DataDialog(Data* ip_data, QWidget* ip_parent) : QDialog(ip_parent), ui(new Ui_DataDialog), mp_data(ip_data)
{
    ui->setupUi(this);

    // The type list starts 300 pixels wide and keeps that width on resize; the item side takes all
    // the stretch.
    ui->typeSplitter->setSizes({300, width() - 300});
    ui->typeSplitter->setStretchFactor(0, 0);
    ui->typeSplitter->setStretchFactor(1, 1);

    ui->typeList->setColumnCount(3);
    ui->typeList->setHeaderLabels({"Type", "", "#"});
    ui->typeList->header()->setSectionResizeMode(QHeaderView::ResizeToContents);

    TypeMap l_types;
    mp_data->GetTypes(l_types);
    for (const auto& l_type : l_types)
        AddTypeRow(l_type.second);
    ui->typeList->sortItems(0, Qt::AscendingOrder);
    ui->itemList->sortItems(Qt::AscendingOrder);
    ui->itemList->setSortingEnabled(true);

    setAttribute(Qt::WA_DeleteOnClose);

    // Registered after the lists are filled, so later changes update them in place.
    mp_data->ItemAddedEvent.AddHandler(AddDataHandler(new EventHandler<DataDialog, Item*>(this, &DataDialog::OnItemAdded)));
    mp_data->ItemRemovedEvent.AddHandler(AddDataHandler(new EventHandler<DataDialog, Item*>(this, &DataDialog::OnItemRemoved)));
}

// Whoever holds the dialog holds it in a QPointer: nothing outside is touched here,
// since at exit the owner may be half destroyed already.
DataDialog::~DataDialog()
{
    delete ui;
}

// Stored both ways: TypeRow finds the row by type name, the selection slot finds the name by row.
QTreeWidgetItem* DataDialog::AddTypeRow(Type* ip_type)
{
    auto* lp_row = new QTreeWidgetItem(ui->typeList);
    lp_row->setText(0, InspectorText(ip_type->GetName()));
    lp_row->setText(1, ip_type->IsNull() ? "null   " : "value   ");
    lp_row->setText(2, CountText(ip_type, 0));
    m_typeListItemMap[ip_type->GetName()] = lp_row;
    m_listItemTypeMap[lp_row] = ip_type->GetName();
    return lp_row;
}

// A type created after the dialog opened gets its row on its first item event, at the end rather
// than in sorted place.
QTreeWidgetItem* DataDialog::TypeRow(Type* ip_type)
{
    auto l_row = m_typeListItemMap.find(ip_type->GetName());
    if (l_row != m_typeListItemMap.end())
        return l_row->second;
    return AddTypeRow(ip_type);
}

void DataDialog::ClearTree()
{
    ui->itemDataTree->clear();
    m_itemNodesMap.clear();
    m_nodeItemMap.clear();
}

void DataDialog::RecordNode(Item* ip_item, QTreeWidgetItem* ip_node)
{
    // One item can appear as several nodes, for instance when reached along two paths, so each
    // item maps to a set of nodes.
    m_itemNodesMap[ip_item].insert(ip_node);
    m_nodeItemMap[ip_node] = ip_item;
}

// Unrecords a node and all its descendants, dropping an item's entry once its last node goes; the
// unrecorded placeholder is skipped.
void DataDialog::ForgetNodes(QTreeWidgetItem* ip_node)
{
    auto l_entry = m_nodeItemMap.find(ip_node);
    if (l_entry != m_nodeItemMap.end())
    {
        auto l_nodes = m_itemNodesMap.find(l_entry->second);
        if (l_nodes != m_itemNodesMap.end())
        {
            l_nodes->second.erase(ip_node);
            if (l_nodes->second.empty())
                m_itemNodesMap.erase(l_nodes);
        }
        m_nodeItemMap.erase(l_entry);
    }
    for (int l_child = 0; l_child < ip_node->childCount(); ++l_child)
        ForgetNodes(ip_node->child(l_child));
}

void DataDialog::OnTypeItemSelectionChanged()
{
    const QList<QTreeWidgetItem*> l_rows = ui->typeList->selectedItems();
    if (l_rows.isEmpty())
        return;

    mp_selectedType = nullptr;
    m_itemItemMap.clear();
    m_ItemitemMap.clear();
    ui->itemList->clear();
    ClearTree();

    auto l_name = m_listItemTypeMap.find(l_rows.first());
    if (l_name == m_listItemTypeMap.end())
        return;
    Type* lp_type = mp_data->GetType(l_name->second);
    // A null type shows no items, and mp_selectedType stays null so OnItemAdded adds nothing to
    // the list.
    if (lp_type->IsNull())
        return;

    mp_selectedType = lp_type;
    // One sort at the end instead of a sorted insert per entry.
    ui->itemList->setSortingEnabled(false);
    ItemSet l_items = lp_type->GetItems();
    for (Item* lp_item : l_items)
    {
        auto* lp_entry = new QListWidgetItem(InspectorText(lp_item->GetValue()));
        ui->itemList->addItem(lp_entry);
        m_itemItemMap[lp_item] = lp_entry;
        m_ItemitemMap[lp_entry] = lp_item;
    }
    ui->itemList->setSortingEnabled(true);
    ui->itemList->sortItems(Qt::AscendingOrder);
}

void DataDialog::OnItemClicked(QListWidgetItem* ip_item)
{
    ClearTree();
    auto l_entry = m_ItemitemMap.find(ip_item);
    if (l_entry == m_ItemitemMap.end())
        return;
    mp_selectedItem = l_entry->second;

    auto* lp_root = new QTreeWidgetItem(ui->itemDataTree);
    lp_root->setText(0, InspectorText(mp_selectedItem->GetValue()));
    // Only connections of the inspected item's own type are left out; each deeper level again
    // excludes only its own item's type.
    AddItemSubnodes(mp_selectedItem, lp_root, {mp_selectedItem->GetType()});
    RecordNode(mp_selectedItem, lp_root);
}

void DataDialog::AddItemSubnodes(Item* ip_item, QTreeWidgetItem* ip_treeItem, std::set<Type*> i_processedTypes)
{
    TypeItemsMap l_groups;
    ip_item->GetConnectedItems(l_groups);
    for (const auto& l_group : l_groups)
    {
        if (i_processedTypes.count(l_group.first) != 0)
            continue;
        for (Item* lp_connected : l_group.second)
        {
            auto* lp_node = new QTreeWidgetItem(ip_treeItem);
            lp_node->setText(0, InspectorNodeText(lp_connected));
            if (!lp_connected->GetTypeItemsMap().empty())
                new QTreeWidgetItem(lp_node, QStringList{PLACEHOLDER_TEXT});
            RecordNode(lp_connected, lp_node);
        }
        ui->itemDataTree->expandItem(ip_treeItem);
    }
}

void DataDialog::OnDataSubItemExpanded(QTreeWidgetItem* ip_item)
{
    // Only a node whose single child is the unrecorded placeholder is filled; filled or childless
    // nodes are left alone.
    if (ip_item->childCount() != 1)
        return;
    if (m_nodeItemMap.count(ip_item->child(0)) != 0)
        return;
    auto l_entry = m_nodeItemMap.find(ip_item);
    if (l_entry == m_nodeItemMap.end())
        return;
    delete ip_item->takeChild(0);
    Item* lp_item = l_entry->second;
    AddItemSubnodes(lp_item, ip_item, {lp_item->GetType()});
    if (QTreeWidget* lp_tree = ip_item->treeWidget())
        lp_tree->setCurrentItem(ip_item);
}

void DataDialog::OnItemAdded(Item* ip_item)
{
    Type* lp_type = ip_item->GetType();
    TypeRow(lp_type)->setText(2, CountText(lp_type, 0));
    if (lp_type != mp_selectedType)
        return;
    auto* lp_entry = new QListWidgetItem(InspectorText(ip_item->GetValue()), ui->itemList);
    m_itemItemMap[ip_item] = lp_entry;
    m_ItemitemMap[lp_entry] = ip_item;
}

void DataDialog::OnItemRemoved(Item* ip_item)
{
    Type* lp_type = ip_item->GetType();
    // The item still counts while it is being removed.
    TypeRow(lp_type)->setText(2, CountText(lp_type, 1));

    if (lp_type == mp_selectedType)
    {
        auto l_entry = m_itemItemMap.find(ip_item);
        if (l_entry != m_itemItemMap.end())
        {
            QListWidgetItem* lp_entry = l_entry->second;
            m_ItemitemMap.erase(lp_entry);
            m_itemItemMap.erase(l_entry);
            delete ui->itemList->takeItem(ui->itemList->row(lp_entry));
        }
    }
    // The tree showed the removed item's connections, so it is emptied as a whole.
    if (ip_item == mp_selectedItem)
    {
        ClearTree();
        mp_selectedItem = nullptr;
    }

    auto l_nodes = m_itemNodesMap.find(ip_item);
    if (l_nodes == m_itemNodesMap.end())
        return;
    // A node may lie below another node of the same item: that one went with its
    // ancestor and is no longer known when its turn comes.
    const std::set<QTreeWidgetItem*> l_toDestroy = l_nodes->second;
    for (QTreeWidgetItem* lp_node : l_toDestroy)
    {
        if (m_nodeItemMap.count(lp_node) == 0)
            continue;
        ForgetNodes(lp_node);
        delete lp_node;
    }
    // ForgetNodes may already have erased the entry; erasing by key then does nothing.
    m_itemNodesMap.erase(ip_item);
}
