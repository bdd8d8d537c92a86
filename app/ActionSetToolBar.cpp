/*
 * Keeps a context toolbar's action sets, the widgets tied to them and their key values as items of
 * the global graph d, and rebuilds the bar as the keyboard focus moves. The constructor declares
 * every item type and relation the other members look up by name. OnApplicationFocusChanged finds
 * the registered widget enclosing the focus, ChangeSet makes one QAction per action of its set and
 * the widget's value keys are published. A click reaches OnActionTriggered, which publishes column
 * keys from the selected tree row and emits the action's identifier.
 */
#include "app/ActionSetToolBar.h"

#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QTabBar>
#include <QTabWidget>
#include <QTreeWidget>

#include <list>

// Points at the most recently constructed bar; a destructor clears it only while it still points
// at that bar.
ActionSetToolBar* actionBar = nullptr;
bool g_showIsOver = false;

namespace
{
    // Widgets are named in the graph by their QObject address: that is all a
    // destroyed() signal still gives.
    Value Address(const QObject* ip_object)
    {
        return Value(ip_object);
    }

    std::string Bytes(const QString& i_text)
    {
        // Characters outside Latin-1 turn into '?', so names, keys and texts round-trip through
        // Text only when they keep to Latin-1.
        return i_text.toLatin1().toStdString();
    }

    QString Text(const std::string& i_bytes)
    {
        // Passes the length explicitly so bytes after an embedded NUL are kept.
        return QString::fromLatin1(i_bytes.data(), static_cast<qsizetype>(i_bytes.size()));
    }

    Type* T(const char* ip_name)
    {
        return d.GetType(ip_name);
    }
}

ActionSetToolBar::ActionSetToolBar(QWidget* ip_parent) : QToolBar(ip_parent)
{
    actionBar = this;

    Type* lp_set = d.NewType("toolbar_action_set", true, false, true);
    Type* lp_action = d.NewType("toolbar_action", true, true, true);
    Type* lp_id = d.NewType("toolbar_action_id", true, false, true);
    Type* lp_order = d.NewType("toolbar_action_order", false, false, true);
    Type* lp_widget = d.NewType("toolbar_action_widget", true, false, true);
    Type* lp_keyValuePair = d.NewType("action_key_value_pair", true, true, true);
    Type* lp_key = d.NewType("action_key", false, false, true);
    Type* lp_value = d.NewType("action_value", false, false, true);
    Type* lp_keyColumnPair = d.NewType("action_key_column_pair", true, true, true);
    Type* lp_column = d.NewType("action_column", false, false, true);
    Type* lp_activeKey = d.NewType("active_action_key", true, false, true);
    Type* lp_activeValue = d.NewType("active_action_value", false, false, true);
    Type* lp_widgetText = d.NewType("widget_action_text", false, false, true);
    Type* lp_object = d.NewType("toolbar_action_object", false, false, true);

    // Sets hold actions and widgets; each action is related to its identifier, order, icon, text
    // and selection mark, and one-to-one to the object item naming its QAction.
    lp_set->RelateToType(lp_action, One, Many, false);
    lp_action->RelateToType(lp_id, Many, One, false);
    lp_action->RelateToType(lp_order, Many, One, false);
    Type* lp_icon = d.NewType("toolbar_action_icon", false, false, true);
    lp_action->RelateToType(lp_icon, Many, One, false);
    Type* lp_text = d.NewType("toolbar_action_text", false, false, true);
    lp_action->RelateToType(lp_text, Many, One, false);
    Type* lp_needsSelection = d.NewType("needs_list_selection", false, true, true);
    lp_action->RelateToType(lp_needsSelection, Many, One, false);
    lp_set->RelateToType(lp_widget, One, Many, false);
    lp_keyValuePair->RelateToType(lp_widget, Many, One, false);
    lp_keyValuePair->RelateToType(lp_key, Many, One, false);
    lp_keyValuePair->RelateToType(lp_value, Many, One, false);
    lp_keyColumnPair->RelateToType(lp_widget, Many, One, false);
    lp_keyColumnPair->RelateToType(lp_key, Many, One, false);
    lp_keyColumnPair->RelateToType(lp_column, Many, One, false);
    lp_activeKey->RelateToType(lp_activeValue, Many, One, false);
    // There is one text item per value, shared by every widget and action that shows it; the text
    // of one widget for one action is the item connected to both.
    lp_widgetText->RelateToType(lp_widget, Many, Many, false);
    lp_widgetText->RelateToType(lp_id, Many, Many, false);
    lp_action->RelateToType(lp_object, One, One, false);

    // A textless action that RemoveBarActions never deletes, so Clear can add the same object
    // back.
    mp_placeholder = addAction(QString());

    // The cast assumes the running application is a QApplication, the class that emits
    // focusChanged.
    connect(static_cast<QApplication*>(QCoreApplication::instance()), &QApplication::focusChanged, this,
            &ActionSetToolBar::OnApplicationFocusChanged);
}

ActionSetToolBar::~ActionSetToolBar()
{
    // The actions go with the bar; nothing may reach them through the graph after.
    T("toolbar_action_object")->GetItems().Remove();
    if (actionBar == this)
        actionBar = nullptr;
}

void ActionSetToolBar::AddSetAction(std::string i_set, std::string i_actionID, std::string i_actionText, std::string i_icon,
                                    bool i_needsSelection)
{
    // The action is a new item on each call, while the set, identifier, icon and text are items
    // looked up by their values.
    ItemPtr l_set = T("toolbar_action_set")->GetItem(Value(std::move(i_set)));
    ItemPtr l_action = l_set.Connect(T("toolbar_action")->NewItem());
    l_action.Connect(T("toolbar_action_id")->GetItem(Value(std::move(i_actionID))));
    l_action.Connect(T("toolbar_action_icon")->GetItem(Value(std::move(i_icon))));
    l_action.Connect(T("toolbar_action_text")->GetItem(Value(std::move(i_actionText))));
    // One counter across all sets: calls for sets A, B, A get orders 0, 1, 2, and A shows its two
    // actions sorted by 0 and 2.
    l_action.Connect(T("toolbar_action_order")->GetItem(Value(static_cast<unsigned long long>(m_actionOrderCounter))));
    ++m_actionOrderCounter;
    if (i_needsSelection)
        l_action.NewItem("needs_list_selection");
}

void ActionSetToolBar::RegisterWidget(QWidget* ip_widget, QString i_set)
{
    // The widget's item is keyed by its address, and the set by its Latin-1 name, which must match
    // the bytes given to AddSetAction.
    ItemPtr l_widget = T("toolbar_action_widget")->GetItem(Address(ip_widget));
    ItemPtr l_set = T("toolbar_action_set")->GetItem(Value(Bytes(i_set)));
    l_set.Connect(l_widget);
    // A widget that goes must not hand its keys to the next one at its address.
    connect(ip_widget, &QObject::destroyed, this, &ActionSetToolBar::OnRegisteredWidgetDestroyed, Qt::UniqueConnection);
}

void ActionSetToolBar::AddWidgetKey(QWidget* ip_widget, QString i_key, QString i_value)
{
    AddWidgetPair(ip_widget, "action_key_value_pair", i_key, "action_value", Value(Bytes(i_value)));
}

void ActionSetToolBar::AddWidgetColumnKey(QWidget* ip_widget, QString i_key, int i_column)
{
    AddWidgetPair(ip_widget, "action_key_column_pair", i_key, "action_column", Value(i_column));
}

void ActionSetToolBar::AddWidgetPair(QWidget* ip_widget, const char* ip_pairType, const QString& i_key, const char* ip_valueType,
                                     Value i_value)
{
    // Each call makes a new pair item, so adding one key twice keeps both pairs, and PublishKey is
    // called for each.
    ItemPtr l_widget = T("toolbar_action_widget")->HasItem(Address(ip_widget));
    if (l_widget.IsNull())
        return;
    ItemPtr l_pair = T(ip_pairType)->NewItem();
    l_pair.Connect(T("action_key")->GetItem(Value(Bytes(i_key))));
    l_pair.Connect(T(ip_valueType)->GetItem(std::move(i_value)));
    l_pair.Connect(l_widget);
}

void ActionSetToolBar::SetWidgetActionText(QWidget* ip_widget, QString i_action, QString i_text)
{
    ItemPtr l_widget = T("toolbar_action_widget")->HasItem(Address(ip_widget));
    ItemPtr l_id = T("toolbar_action_id")->HasItem(Value(Bytes(i_action)));
    if (l_widget.IsNull() || l_id.IsNull())
        return;
    // Other widgets may show the same text item: only this widget lets go of it.
    // Texts are shared by value across widgets and actions, so more than one may
    // link this pair; all of them go.
    ItemSet l_previous = d.GetItems(l_widget, l_id, "widget_action_text");
    for (Item* lp_previous : l_previous)
        l_widget.Disconnect(lp_previous);
    // The new text is the item for this text value, joined to both the widget and the identifier;
    // ChangeSet finds it again through both.
    ItemPtr l_text = T("widget_action_text")->GetItem(Value(Bytes(i_text)));
    l_text.Connect(l_widget);
    l_text.Connect(l_id);

    // The bar changes only when this widget's set is shown; otherwise the text appears at the
    // widget's next ChangeSet.
    if (mp_selectedWidget.isNull() || mp_selectedWidget.data() != ip_widget)
        return;
    // Every QAction whose action carries this identifier is renamed, which can be more than one.
    ItemSet l_objects = T("toolbar_action_object")->GetItems();
    for (Item* lp_object : l_objects)
    {
        ItemPtr l_object(lp_object);
        ItemPtr l_action = l_object["toolbar_action"];
        if (!l_action.IsNull() && l_action["toolbar_action_id"] == l_id.mp_item)
            l_object.AsPointer<QAction>()->setText(i_text);
    }
}

QString ActionSetToolBar::GetKey(QString i_key)
{
    // Values come only from PublishKey, which runs for value keys on focus changes and for column
    // keys on clicks.
    ItemPtr l_key = T("active_action_key")->GetItem(Value(Bytes(i_key)));
    return Text(l_key["active_action_value"].AsString());
}

void ActionSetToolBar::AutoFocusTabWidget(QTabWidget* ip_tabWidget)
{
    connect(ip_tabWidget, &QTabWidget::currentChanged, this, &ActionSetToolBar::OnAutoFocusedTabWidgetCurrentChanged);
}

void ActionSetToolBar::Clear()
{
    // mp_selectedWidget and m_selectedWidgetItem keep their values here.
    m_currentSet.clear();
    RemoveBarActions();
    addAction(mp_placeholder);
}

void ActionSetToolBar::RemoveBarActions()
{
    const QList<QAction*> l_actions = actions();
    for (QAction* lp_action : l_actions)
    {
        removeAction(lp_action);
        if (lp_action != mp_placeholder)
            lp_action->deleteLater();
    }
    T("toolbar_action_object")->GetItems().Remove();
}

void ActionSetToolBar::PublishKey(const std::string& i_key, const std::string& i_value)
{
    // Keys are global, not per widget: a key published for one widget is still read by GetKey
    // after the focus moves to a widget that does not publish it.
    ItemPtr l_value = T("active_action_value")->GetItem(Value(i_value));
    ItemPtr l_key = T("active_action_key")->GetItem(Value(i_key));
    l_key.Connect(l_value);
}

// A null widget, as when the focus leaves the application, falls through both loops to Clear.
void ActionSetToolBar::OnApplicationFocusChanged(QWidget* /*ip_oldWidget*/, QWidget* ip_widget)
{
    if (g_showIsOver)
        return;

    // Descends into the current page of a focused tab widget or of a tab bar's owning tab widget,
    // repeating while that page is itself a tab widget.
    QWidget* lp_widget = ip_widget;
    while (lp_widget != nullptr)
    {
        QWidget* lp_page = nullptr;
        if (QTabWidget* lp_tabWidget = qobject_cast<QTabWidget*>(lp_widget))
            lp_page = lp_tabWidget->currentWidget();
        else if (QTabBar* lp_tabBar = qobject_cast<QTabBar*>(lp_widget))
        {
            if (QTabWidget* lp_owner = qobject_cast<QTabWidget*>(lp_tabBar->parentWidget()))
                lp_page = lp_owner->currentWidget();
        }
        if (lp_page == nullptr)
            break;
        lp_widget = lp_page;
    }

    // Reset before walking up, so the tree kept is the innermost one at or below the registered
    // widget found.
    mp_selectedTreeWidget = nullptr;
    Type* lp_widgetType = T("toolbar_action_widget");
    // The nearest registered widget wins, so a registered child overrides its registered ancestor.
    for (QObject* lp_object = lp_widget; lp_object != nullptr; lp_object = lp_object->parent())
    {
        if (!lp_object->isWidgetType())
            continue;
        ItemPtr l_widget = lp_widgetType->HasItem(Address(lp_object));
        if (mp_selectedTreeWidget.isNull())
        {
            if (QTreeWidget* lp_tree = qobject_cast<QTreeWidget*>(lp_object))
                mp_selectedTreeWidget = lp_tree;
        }
        if (l_widget.IsNull())
            continue;

        m_selectedWidgetItem = l_widget;
        std::string l_setName = l_widget["toolbar_action_set"].AsString();
        // Runs on every focus change, even when the same widget regains the focus, so the actions
        // are made anew each time.
        ChangeSet(static_cast<QWidget*>(lp_object), l_setName.c_str());
        ItemSet l_pairs = l_widget.GetItems("action_key_value_pair");
        for (Item* lp_pair : l_pairs)
        {
            ItemPtr l_pair(lp_pair);
            PublishKey(l_pair["action_key"].AsString(), l_pair["action_value"].AsString());
        }
        return;
    }
    Clear();
}

void ActionSetToolBar::ChangeSet(QWidget* ip_widget, const char* ip_setName)
{
    m_currentSet = ip_setName;
    mp_selectedWidget = ip_widget;
    RemoveBarActions();

    ItemPtr l_set = T("toolbar_action_set")->GetItem(Value(m_currentSet));
    ItemPtr l_widget = T("toolbar_action_widget")->HasItem(Address(ip_widget));
    Type* lp_objectType = T("toolbar_action_object");
    // Sorted by order number, so a set's actions appear in the order AddSetAction added them.
    std::list<Item*> l_actions = l_set.GetItems("toolbar_action").SortNumericBy("toolbar_action_order", true);
    for (Item* lp_action : l_actions)
    {
        ItemPtr l_action(lp_action);
        std::string l_text = l_action["toolbar_action_text"].AsString();
        if (!l_widget.IsNull())
        {
            // Texts are shared by value: a text that this widget set for another
            // action and another widget set for this one links this pair as well.
            // One of them is shown rather than the program stopped.
            ItemSet l_ownTexts = d.GetItems(l_widget, l_action["toolbar_action_id"], "widget_action_text");
            if (!l_ownTexts.empty())
                l_text = (*l_ownTexts.begin())->GetValue();
        }
        QAction* lp_barAction = addAction(QIcon(Text(l_action["toolbar_action_icon"].AsString())), Text(l_text));
        connect(lp_barAction, &QAction::triggered, this, &ActionSetToolBar::OnActionTriggered);
        // The QAction pointer becomes the value of an object item joined to the action; the click
        // and text paths get from QAction to action through it.
        l_action.Connect(lp_objectType->GetItem(Value(lp_barAction)));
    }
}

void ActionSetToolBar::OnActionTriggered(bool /*i_checked*/)
{
    QAction* lp_barAction = qobject_cast<QAction*>(sender());
    if (lp_barAction == nullptr)
        return;
    ItemPtr l_object = T("toolbar_action_object")->HasItem(Value(lp_barAction));
    ItemPtr l_action = l_object["toolbar_action"];
    if (l_action.IsNull())
        return;

    // Without a tree widget near the focus, neither the selection mark nor the column keys apply
    // and the action is emitted as is.
    if (!mp_selectedTreeWidget.isNull())
    {
        const QList<QTreeWidgetItem*> l_rows = mp_selectedTreeWidget->selectedItems();
        if (l_rows.isEmpty())
        {
            if (l_action.IsConnected("needs_list_selection"))
                return;
        }
        else
        {
            QTreeWidgetItem* lp_row = l_rows.first();
            ItemSet l_pairs = m_selectedWidgetItem.GetItems("action_key_column_pair");
            for (Item* lp_pair : l_pairs)
            {
                ItemPtr l_pair(lp_pair);
                int l_column = QByteArray::fromStdString(l_pair["action_column"].AsString()).toInt();
                // A pair with key name and column 1 publishes the second column's display text of
                // the first selected row under name.
                PublishKey(l_pair["action_key"].AsString(), Bytes(lp_row->data(l_column, Qt::DisplayRole).toString()));
            }
        }
    }
    emit ActionTriggered(l_action["toolbar_action_id"].AsString());
}

void ActionSetToolBar::OnAutoFocusedTabWidgetCurrentChanged(int i_index)
{
    if (i_index == -1)
        return;
    QTabWidget* lp_tabWidget = qobject_cast<QTabWidget*>(sender());
    if (lp_tabWidget == nullptr)
        return;
    // Focusing the page lets focusChanged pick the page's set, when the focus actually moves.
    if (QWidget* lp_page = lp_tabWidget->widget(i_index))
        lp_page->setFocus(Qt::OtherFocusReason);
}

void ActionSetToolBar::OnRegisteredWidgetDestroyed(QObject* ip_widget)
{
    // Only the address is used, since the widget part of the object is already gone when destroyed
    // is sent.
    ItemPtr l_widget = T("toolbar_action_widget")->HasItem(Address(ip_widget));
    if (l_widget.IsNull())
        return;
    if (m_selectedWidgetItem == l_widget.mp_item)
        m_selectedWidgetItem = ItemPtr();
    // Shared texts stay for the other widgets that show them: removing the widget's
    // item only disconnects them.
    ItemSet l_pairs = l_widget.GetItems("action_key_value_pair") + l_widget.GetItems("action_key_column_pair");
    l_pairs.Remove();
    l_widget.Remove();
}
