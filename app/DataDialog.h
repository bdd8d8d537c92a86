#pragma once

#include <QDialog>

#include <map>
#include <set>
#include <string>

#include "data/Data.h"

class QListWidgetItem;
class QTreeWidgetItem;
class Ui_DataDialog;

// A live window onto the item graph: every type with its kind and count, the items
// of the selected type, and the connections of the clicked item as a tree that is
// built one level at a time, as the user expands it. It follows items as they come
// and go, and deletes itself when closed.
class DataDialog : public QDialog, public DataHandler
{
    Q_OBJECT

public:
    DataDialog(Data* ip_data, QWidget* ip_parent = nullptr);
    ~DataDialog() override;

    void OnItemAdded(Item* ip_item);
    void OnItemRemoved(Item* ip_item);

    // One level of the item's connections under the node, leaving out the items of
    // the types in the set. Only the expanded item's own type is ever left out, so a
    // cycle can be followed as far as the user likes.
    void AddItemSubnodes(Item* ip_item, QTreeWidgetItem* ip_treeItem, std::set<Type*> i_processedTypes);

    Ui_DataDialog* ui;

public slots:
    void OnTypeItemSelectionChanged();
    void OnItemClicked(QListWidgetItem* ip_item);
    void OnDataSubItemExpanded(QTreeWidgetItem* ip_item);

private:
    QTreeWidgetItem* AddTypeRow(Type* ip_type);
    // The type's row, made when the type came after the dialog.
    QTreeWidgetItem* TypeRow(Type* ip_type);
    void ClearTree();
    // Forgets the node and everything below it in both node maps.
    void ForgetNodes(QTreeWidgetItem* ip_node);
    void RecordNode(Item* ip_item, QTreeWidgetItem* ip_node);

    Data* mp_data;
    std::map<std::string, QTreeWidgetItem*> m_typeListItemMap;
    std::map<QTreeWidgetItem*, std::string> m_listItemTypeMap;
    Type* mp_selectedType = nullptr;
    Item* mp_selectedItem = nullptr;
    std::map<Item*, QListWidgetItem*> m_itemItemMap;
    std::map<QListWidgetItem*, Item*> m_ItemitemMap;
    std::map<Item*, std::set<QTreeWidgetItem*>> m_itemNodesMap;
    std::map<QTreeWidgetItem*, Item*> m_nodeItemMap;
};
