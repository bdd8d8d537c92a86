#pragma once

#include <QWidget>

#include <map>
#include <set>

#include "data/Data.h"

class QListWidgetItem;
class QTreeWidgetItem;
class Ui_DataTabPage;

// Watches one type: lists its items created since the page exists, newest first,
// and shows the clicked item's whole connection tree at once, fully expanded.
class DataTabPage : public QWidget, public DataHandler
{
    Q_OBJECT

public:
    DataTabPage(Type* ip_type, QWidget* ip_parent = nullptr);
    ~DataTabPage() override;

    void OnItemAdded(Item* ip_item);
    void OnItemRemoved(Item* ip_item);

    // The whole tree of the item's connections under the node. No type comes twice
    // on a path, so it ends on any graph, cycles included.
    void AddItemSubnodes(Item* ip_item, QTreeWidgetItem* ip_treeItem, std::set<Type*> i_processedTypes);

    Ui_DataTabPage* ui;

public slots:
    void OnItemClicked(QListWidgetItem* ip_item);

private:
    Type* mp_type;
    std::map<Item*, QListWidgetItem*> m_itemItemMap;
    std::map<QListWidgetItem*, Item*> m_ItemitemMap;
};
