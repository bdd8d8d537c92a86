// The data inspector dialog, its one-type page and the forwarding style, on a small
// graph of users, rooms, a flag and a self-related type, declared once per run.

#include <QtTest>

#include <QHeaderView>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QSplitter>
#include <QStyleFactory>
#include <QTreeWidget>

#include <memory>

#include "DialogSupport.h"
#include "app/DataDialog.h"
#include "app/DataTabPage.h"
#include "app/ProxyStyle.h"
#include "data/Data.h"

namespace
{
    // Both helpers look an item up by value, and, as the tests rely on, create it when it is
    // absent. A call with a new name is therefore itself a change to the graph that any open
    // dialog or page must show.
    ItemPtr User(const char* ip_name) { return d.GetType("user")->GetItem(Value(ip_name)); }
    ItemPtr Room(const char* ip_name) { return d.GetType("room")->GetItem(Value(ip_name)); }

    // Searches only column 0 of "typeList" for the exact name. It returns null unless exactly one
    // row matches, so a duplicated row fails a test just as a missing one does.
    QTreeWidgetItem* TypeRow(DataDialog* ip_dialog, const QString& i_type)
    {
        QList<QTreeWidgetItem*> l_rows = ip_dialog->findChild<QTreeWidget*>("typeList")->findItems(i_type, Qt::MatchExactly, 0);
        return l_rows.size() == 1 ? l_rows.first() : nullptr;
    }

    // Joins the three columns with "|", e.g. "user|value   |2": the name, the second column as the
    // dialog fills it, and the item count. "<no row>" turns a missing row into a readable QCOMPARE
    // mismatch.
    QString TypeRowText(DataDialog* ip_dialog, const QString& i_type)
    {
        QTreeWidgetItem* lp_row = TypeRow(ip_dialog, i_type);
        return lp_row == nullptr ? "<no row>" : lp_row->text(0) + "|" + lp_row->text(1) + "|" + lp_row->text(2);
    }

    // QVERIFY here ends only this helper on failure. The test is still marked failed, but the
    // caller's next line runs.
    void SelectType(DataDialog* ip_dialog, const QString& i_type)
    {
        QTreeWidgetItem* lp_row = TypeRow(ip_dialog, i_type);
        QVERIFY(lp_row != nullptr);
        // Making the row current is what the dialog reacts to: the item list refills and any shown
        // tree is dropped, as selectingAType checks.
        ip_dialog->findChild<QTreeWidget*>("typeList")->setCurrentItem(lp_row);
    }

    // Rows are read in display order, so every comparison also checks ordering: sorted in the
    // dialog, newest first on the type page.
    QStringList Entries(QWidget* ip_widget)
    {
        QStringList l_entries;
        auto* lp_list = ip_widget->findChild<QListWidget*>("itemList");
        for (int l_row = 0; l_row < lp_list->count(); ++l_row)
            l_entries << lp_list->item(l_row)->text();
        return l_entries;
    }

    // A real mouse click on the entry of that text.
    void ClickEntry(QWidget* ip_widget, const QString& i_text)
    {
        // The dialog builds a tree only on a click and not when the current row moves (see
        // keyboardMovesShowNoTree), hence a real mouse press.
        auto* lp_list = ip_widget->findChild<QListWidget*>("itemList");
        QList<QListWidgetItem*> l_found = lp_list->findItems(i_text, Qt::MatchExactly);
        QVERIFY2(l_found.size() == 1, qPrintable(i_text));
        // Scrolling first keeps the item's rectangle inside the viewport. A row scrolled out of
        // view would give a point the click misses.
        lp_list->scrollToItem(l_found.first());
        QTest::mouseClick(lp_list->viewport(), Qt::LeftButton, {}, lp_list->visualItemRect(l_found.first()).center());
    }

    QTreeWidget* Tree(QWidget* ip_widget)
    {
        // Both DataDialog and DataTabPage name their item tree "itemDataTree", so this serves
        // either.
        return ip_widget->findChild<QTreeWidget*>("itemDataTree");
    }

    QStringList ChildTexts(QTreeWidgetItem* ip_node)
    {
        QStringList l_texts;
        for (int l_child = 0; l_child < ip_node->childCount(); ++l_child)
            l_texts << ip_node->child(l_child)->text(0);
        // Sorting makes the checks independent of the order in which children were inserted.
        l_texts.sort();
        return l_texts;
    }

    // Returns the first direct child whose text matches exactly, or null. Some callers dereference
    // the result without checking.
    QTreeWidgetItem* Child(QTreeWidgetItem* ip_node, const QString& i_text)
    {
        for (int l_child = 0; l_child < ip_node->childCount(); ++l_child)
            if (ip_node->child(l_child)->text(0) == i_text)
                return ip_node->child(l_child);
        return nullptr;
    }

    // Every node's text anywhere in the tree.
    QStringList AllTexts(QTreeWidgetItem* ip_node)
    {
        // Pre-order, root first, so mid(1) drops the root. Duplicates are kept, which lets count()
        // tell how many nodes show one item.
        QStringList l_texts{ip_node->text(0)};
        for (int l_child = 0; l_child < ip_node->childCount(); ++l_child)
            l_texts << AllTexts(ip_node->child(l_child));
        return l_texts;
    }

    // "[type] value" or "[type, null]" gives the type.
    QString NodeType(const QString& i_text)
    {
        // The type ends at the first ']' or ','. For "[room] lobby" that is index 5, and mid(1, 4)
        // gives "room". For "[is_online, null]" the ',' is at 10, and mid(1, 9) gives "is_online".
        return i_text.mid(1, i_text.indexOf(QRegularExpression("[],]")) - 1);
    }

    // Empty when no path repeats a type and every node is expanded; else the fault.
    QString CheckPaths(QTreeWidgetItem* ip_node, QStringList i_path)
    {
        // Depth first, with i_path holding the types from the root down; the first fault found
        // wins. For the root "cave" called with {"room"}: the child "[user] alice" recurses with
        // {room, user}, then its child "[is_online, null]" recurses with {room, user, is_online},
        // which has no children and returns empty.
        if (ip_node->childCount() > 0 && !ip_node->isExpanded())
            return ip_node->text(0) + " is collapsed";
        for (int l_child = 0; l_child < ip_node->childCount(); ++l_child)
        {
            QTreeWidgetItem* lp_child = ip_node->child(l_child);
            QString l_type = NodeType(lp_child->text(0));
            if (i_path.contains(l_type))
                return "type " + l_type + " repeats below " + ip_node->text(0);
            QString l_fault = CheckPaths(lp_child, i_path + QStringList{l_type});
            if (!l_fault.isEmpty())
                return l_fault;
        }
        return QString();
    }
}

// A dialog of the test's own, shown, with a type selected and an entry clicked
// when they are given.
class Inspector : public DataDialog
{
public:
    // Delete-on-close is turned off because this dialog lives on the stack. It is shown before
    // selecting and clicking because ClickEntry needs real item geometry.
    explicit Inspector(const QString& i_type = QString(), const QString& i_entry = QString()) : DataDialog(&d, nullptr)
    {
        setAttribute(Qt::WA_DeleteOnClose, false);
        show();
        if (!i_type.isEmpty())
            SelectType(this, i_type);
        if (!i_entry.isEmpty())
            ClickEntry(this, i_entry);
    }
};

// Test functions run in declaration order and share one graph built in initTestCase. Most tests
// remove the items they add, and later counts depend on that: "user" is 2 at creation and 3 while
// gina exists.
class TestDataInspector : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // is_online differs from the other types only in its first two flags. Its row shows
        // "null", its items are made with NewItem and carry no value, and it lists no entries.
        Type* lp_user = d.NewType("user", true, false, true);
        Type* lp_room = d.NewType("room", true, false, true);
        Type* lp_online = d.NewType("is_online", false, true, true);
        Type* lp_tag = d.NewType("tag", true, false, true);
        Type* lp_path = d.NewType("shared_path", true, false, true);
        // A tag relates to tags. ownTypeOnlyShowsTheRootAlone shows that such a same-type link
        // yields no child nodes.
        lp_user->RelateToType(lp_room, Many, Many, false);
        lp_user->RelateToType(lp_online, Many, One, false);
        lp_tag->RelateToType(lp_tag, Many, Many, false);
        lp_path->RelateToType(lp_user, Many, Many, false);

        // alice is in two rooms and bob in one. These links give the counts of 2 and the child
        // lists checked below.
        User("alice").Connect(Room("lobby"));
        User("alice").Connect(Room("music"));
        User("bob").Connect(Room("lobby"));
        User("alice").NewItem("is_online");
        d.GetType("tag")->GetItem(Value("t1"))->Connect(d.GetType("tag")->GetItem(Value("t2")));
        // These bytes are expected back as one Latin-1 character each in the item list (see
        // typeListAtCreation).
        d.GetType("shared_path")->GetItem(Value("/M\xc3\xbcsik"));

        // A shown parent for dialogs that are deleted by closing, as the main window would hold
        // them.
        mp_owner = std::make_unique<QWidget>();
        mp_owner->show();
    }

    void typeListAtCreation();
    void selectingAType_data();
    void selectingAType();
    void followsItemsOfTheSelectedType();
    void itemOfALateTypeGetsARow();

    void clickShowsTheRootAndOneLevel();
    void keyboardMovesShowNoTree();
    void ownTypeOnlyShowsTheRootAlone();
    void aLevelIsBuiltOnceAndCyclesStayExpandable();

    void removedItemLosesEveryNode();
    void removingTheClickedItemEmptiesTheTree();

    void closingDeletesAndANewDialogCountsAfresh();

    void typePageListsNewestFirst();
    void typePageTreeIsWholeAndEnds();

    void proxyStyle_data();
    void proxyStyle();

private:
    // Destroyed with the test object, taking along any child dialog still alive.
    std::unique_ptr<QWidget> mp_owner;
};

void TestDataInspector::typeListAtCreation()
{
    // Heap-allocated with a parent, because this dialog deletes itself on close.
    auto* lp_dialog = new DataDialog(&d, mp_owner.get());
    QCOMPARE(lp_dialog->windowTitle(), QString("Dialog"));
    QCOMPARE(lp_dialog->objectName(), QString("DataDialog"));
    QCOMPARE(lp_dialog->size(), QSize(784, 417));
    QVERIFY(lp_dialog->testAttribute(Qt::WA_DeleteOnClose));
    // The left pane keeps its 300 pixels; only the right one grows.
    auto* lp_splitter = lp_dialog->findChild<QSplitter*>("typeSplitter");
    lp_dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(lp_dialog));
    QCOMPARE(lp_splitter->sizes().value(0), 300);
    const int l_right = lp_splitter->sizes().value(1);
    lp_dialog->resize(884, 417);
    // QTRY lets the splitter settle after the resize. Of the 100 extra pixels, all go to the right
    // pane: with 300 on the left and r on the right, the result is 300 and r + 100.
    QTRY_COMPARE(lp_splitter->sizes(), (QList<int>{300, l_right + 100}));
    // Restored so that the grab below has the dialog's initial size.
    lp_dialog->resize(784, 417);

    auto* lp_types = lp_dialog->findChild<QTreeWidget*>("typeList");
    QCOMPARE(lp_types->headerItem()->text(0), QString("Type"));
    QCOMPARE(lp_types->headerItem()->text(1), QString(""));
    QCOMPARE(lp_types->headerItem()->text(2), QString("#"));
    QVERIFY(!lp_types->header()->stretchLastSection());
    // The count column is sized to its contents, and no section stretches to fill the width.
    QCOMPARE(lp_types->header()->sectionResizeMode(2), QHeaderView::ResizeToContents);
    QCOMPARE(Tree(lp_dialog)->headerItem()->text(0), QString("1"));

    // Counts come from initTestCase: 2 users, 2 rooms and 1 is_online item.
    QCOMPARE(TypeRowText(lp_dialog, "user"), QString("user|value   |2"));
    QCOMPARE(TypeRowText(lp_dialog, "room"), QString("room|value   |2"));
    QCOMPARE(TypeRowText(lp_dialog, "is_online"), QString("is_online|null   |1"));
    QStringList l_names;
    for (int l_row = 0; l_row < lp_types->topLevelItemCount(); ++l_row)
        l_names << lp_types->topLevelItem(l_row)->text(0);
    QStringList l_sorted = l_names;
    l_sorted.sort();
    // Rows are kept alphabetical, which comparing against a sorted copy checks.
    QCOMPARE(l_names, l_sorted);

    // A UTF-8 path shows its bytes one character each.
    SelectType(lp_dialog, "shared_path");
    QCOMPARE(Entries(lp_dialog), QStringList{QString::fromLatin1("/M\xc3\xbcsik")});

    SelectType(lp_dialog, "user");
    lp_dialog->show();
    ClickEntry(lp_dialog, "alice");
    QVERIFY(GrabToFile(lp_dialog, "data_dialog"));
    // Deleted here instead of waiting for mp_owner to go at the end of the run.
    delete lp_dialog;
}

void TestDataInspector::selectingAType_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QStringList>("entries");

    QTest::newRow("valued type, sorted values") << "user" << QStringList{"alice", "bob"};
    QTest::newRow("rooms") << "room" << QStringList{"lobby", "music"};
    // A null type has no values, so its list stays empty.
    QTest::newRow("null type lists nothing") << "is_online" << QStringList{};
}

void TestDataInspector::selectingAType()
{
    QFETCH(QString, type);
    QFETCH(QStringList, entries);

    // Starting with t1 clicked gives a root. Choosing any other type must then clear the tree
    // (next check).
    Inspector l_dialog("tag", "t1");
    QCOMPARE(Tree(&l_dialog)->topLevelItemCount(), 1);

    SelectType(&l_dialog, type);
    QCOMPARE(Entries(&l_dialog), entries);
    QCOMPARE(Tree(&l_dialog)->topLevelItemCount(), 0);

    // An empty selection changes nothing.
    if (!entries.isEmpty())
        ClickEntry(&l_dialog, entries.first());
    // Clearing the type selection leaves both the list and the tree as they were. For is_online
    // nothing was clicked, so l_roots is 0.
    const int l_roots = Tree(&l_dialog)->topLevelItemCount();
    l_dialog.findChild<QTreeWidget*>("typeList")->clearSelection();
    QCOMPARE(Entries(&l_dialog), entries);
    QCOMPARE(Tree(&l_dialog)->topLevelItemCount(), l_roots);
}

void TestDataInspector::followsItemsOfTheSelectedType()
{
    Inspector l_dialog("room");

    // Items created while the dialog is open are sorted into its list, and the type's count
    // follows: 4 here.
    Room("jazz");
    Room("attic");
    QCOMPARE(Entries(&l_dialog), (QStringList{"attic", "jazz", "lobby", "music"}));
    QCOMPARE(TypeRowText(&l_dialog, "room"), QString("room|value   |4"));
    ClickEntry(&l_dialog, "jazz");
    QCOMPARE(Tree(&l_dialog)->topLevelItem(0)->text(0), QString("jazz"));

    Room("jazz").Remove();
    Room("attic").Remove();
    QCOMPARE(Entries(&l_dialog), (QStringList{"lobby", "music"}));
    QCOMPARE(TypeRowText(&l_dialog, "room"), QString("room|value   |2"));

    // The last item of a type goes: its count shows 0.
    ItemPtr l_only = d.GetType("shared_path")->GetItems();
    // GetItems gives the type's only item here. Its value is kept so the same item can be
    // recreated afterwards.
    const std::string l_value = l_only->GetValue();
    l_only.Remove();
    // The row stays with a count of 0 instead of disappearing.
    QCOMPARE(TypeRowText(&l_dialog, "shared_path"), QString("shared_path|value   |0"));
    d.GetType("shared_path")->GetItem(Value(l_value));
    QCOMPARE(TypeRowText(&l_dialog, "shared_path"), QString("shared_path|value   |1"));
}

void TestDataInspector::itemOfALateTypeGetsARow()
{
    Inspector l_dialog;
    Type* lp_late = d.NewType("late_type", true, false, true);
    // A type declared after the dialog was built gets a row only when its first item appears.
    QCOMPARE(TypeRowText(&l_dialog, "late_type"), QString("<no row>"));
    ItemPtr l_item = lp_late->GetItem(Value("first"));
    QCOMPARE(TypeRowText(&l_dialog, "late_type"), QString("late_type|value   |1"));
    SelectType(&l_dialog, "late_type");
    QCOMPARE(Entries(&l_dialog), QStringList{"first"});
    l_item.Remove();
    QCOMPARE(TypeRowText(&l_dialog, "late_type"), QString("late_type|value   |0"));
    QVERIFY(Entries(&l_dialog).isEmpty());
}

// A click builds the root expanded and exactly one level below it. Each child is left collapsed
// with a single "~~unloaded~~" placeholder, so that it shows an expander; its real children are
// built on expand.
void TestDataInspector::clickShowsTheRootAndOneLevel()
{
    Inspector l_dialog("user", "alice");

    QTreeWidget* lp_tree = Tree(&l_dialog);
    QCOMPARE(lp_tree->topLevelItemCount(), 1);
    QTreeWidgetItem* lp_root = lp_tree->topLevelItem(0);
    QCOMPARE(lp_root->text(0), QString("alice"));
    QVERIFY(lp_root->isExpanded());
    QCOMPARE(ChildTexts(lp_root), (QStringList{"[is_online, null]", "[room] lobby", "[room] music"}));
    for (int l_child = 0; l_child < lp_root->childCount(); ++l_child)
    {
        QTreeWidgetItem* lp_node = lp_root->child(l_child);
        QVERIFY(!lp_node->isExpanded());
        QCOMPARE(ChildTexts(lp_node), QStringList{"~~unloaded~~"});
    }
}

void TestDataInspector::keyboardMovesShowNoTree()
{
    // Only a click fills the tree; moving the current row with the keyboard builds nothing.
    Inspector l_dialog("user");
    auto* lp_list = l_dialog.findChild<QListWidget*>("itemList");
    lp_list->setFocus();
    lp_list->setCurrentRow(0);
    QTest::keyClick(lp_list, Qt::Key_Down);
    QCOMPARE(lp_list->currentRow(), 1);
    QCOMPARE(Tree(&l_dialog)->topLevelItemCount(), 0);
}

void TestDataInspector::ownTypeOnlyShowsTheRootAlone()
{
    // t1 is linked to t2, yet the root has no children. With nothing below it, it is not expanded
    // either.
    Inspector l_dialog("tag", "t1");
    QTreeWidgetItem* lp_root = Tree(&l_dialog)->topLevelItem(0);
    QCOMPARE(lp_root->text(0), QString("t1"));
    QCOMPARE(lp_root->childCount(), 0);
    QVERIFY(!lp_root->isExpanded());
}

void TestDataInspector::aLevelIsBuiltOnceAndCyclesStayExpandable()
{
    Inspector l_dialog("user", "alice");
    QTreeWidget* lp_tree = Tree(&l_dialog);
    QTreeWidgetItem* lp_lobby = Child(lp_tree->topLevelItem(0), "[room] lobby");
    QVERIFY(lp_lobby != nullptr);

    // Expanding replaces the placeholder with the real children and makes the node current.
    lp_tree->expandItem(lp_lobby);
    QCOMPARE(ChildTexts(lp_lobby), (QStringList{"[user] alice", "[user] bob"}));
    QCOMPARE(lp_tree->currentItem(), lp_lobby);
    QTreeWidgetItem* lp_alice = Child(lp_lobby, "[user] alice");
    lp_tree->collapseItem(lp_lobby);
    lp_tree->expandItem(lp_lobby);
    // A collapse and re-expand keeps the very same child objects, so a level is built only once.
    QCOMPARE(lp_lobby->childCount(), 2);
    QCOMPARE(Child(lp_lobby, "[user] alice"), lp_alice);

    // user -> room -> the same user: the user's level is built again, and so on.
    lp_tree->expandItem(lp_alice);
    QCOMPARE(ChildTexts(lp_alice), (QStringList{"[is_online, null]", "[room] lobby", "[room] music"}));
    QTreeWidgetItem* lp_lobbyAgain = Child(lp_alice, "[room] lobby");
    lp_tree->expandItem(lp_lobbyAgain);
    QCOMPARE(ChildTexts(lp_lobbyAgain), (QStringList{"[user] alice", "[user] bob"}));
    // Each level below a repeated item is again built lazily.
    QCOMPARE(ChildTexts(Child(lp_lobbyAgain, "[user] alice")), QStringList{"~~unloaded~~"});
}

void TestDataInspector::removedItemLosesEveryNode()
{
    // carol and dave share den, so carol can be reached twice under dave, as traced below.
    ItemPtr l_carol = User("carol");
    ItemPtr l_dave = User("dave");
    ItemPtr l_den = Room("den");
    l_carol.Connect(l_den);
    l_dave.Connect(l_den);

    Inspector l_dialog("user", "dave");
    QTreeWidget* lp_tree = Tree(&l_dialog);
    // dave -> den -> carol -> den -> carol: carol twice, once below the other.
    QTreeWidgetItem* lp_den = Child(lp_tree->topLevelItem(0), "[room] den");
    lp_tree->expandItem(lp_den);
    QTreeWidgetItem* lp_carol = Child(lp_den, "[user] carol");
    lp_tree->expandItem(lp_carol);
    QTreeWidgetItem* lp_denAgain = Child(lp_carol, "[room] den");
    lp_tree->expandItem(lp_denAgain);
    QVERIFY(Child(lp_denAgain, "[user] carol") != nullptr);
    QCOMPARE(AllTexts(lp_tree->topLevelItem(0)).count("[user] carol"), 2);

    l_carol.Remove();
    // Removing the item drops every node that shows it, wherever it sits, along with its list
    // entry.
    QCOMPARE(AllTexts(lp_tree->topLevelItem(0)).count("[user] carol"), 0);
    QCOMPARE(ChildTexts(lp_den), QStringList{"[user] dave"});
    QCOMPARE(Entries(&l_dialog).count("carol"), 0);

    // The maps forgot the destroyed nodes: the rest of the tree still works.
    QTreeWidgetItem* lp_dave = Child(lp_den, "[user] dave");
    lp_tree->expandItem(lp_dave);
    QCOMPARE(ChildTexts(lp_dave), QStringList{"[room] den"});
    l_den.Remove();
    // Removing den leaves only the root, dave.
    QCOMPARE(AllTexts(lp_tree->topLevelItem(0)), QStringList{"dave"});
    l_dave.Remove();
}

void TestDataInspector::removingTheClickedItemEmptiesTheTree()
{
    ItemPtr l_erin = User("erin");
    l_erin.Connect(Room("lobby"));
    Inspector l_dialog("user", "erin");
    QCOMPARE(Tree(&l_dialog)->topLevelItemCount(), 1);
    // Removing the clicked root clears the whole tree, and the list falls back to the users left
    // in the graph.
    l_erin.Remove();
    QCOMPARE(Tree(&l_dialog)->topLevelItemCount(), 0);
    QCOMPARE(Entries(&l_dialog), (QStringList{"alice", "bob"}));
    // Later events about other items find nothing stale.
    User("frank").Remove();
}

void TestDataInspector::closingDeletesAndANewDialogCountsAfresh()
{
    // The owner keeps the open dialog the way the main window does.
    QPointer<DataDialog> l_held = new DataDialog(&d, mp_owner.get());
    // close() on a delete-on-close widget only schedules deleteLater. Pending deferred deletes
    // must run before the QPointer turns null.
    l_held->show();
    QVERIFY(QTest::qWaitForWindowExposed(l_held));
    l_held->close();
    DeleteLaterNow();
    QVERIFY(l_held.isNull());
    // Its handlers are retired: the graph's events no longer reach it.
    User("gina");

    // A fresh dialog counts from the graph itself: alice, bob and gina give 3.
    l_held = new DataDialog(&d, mp_owner.get());
    QCOMPARE(TypeRowText(l_held, "user"), QString("user|value   |3"));
    User("gina").Remove();
    QCOMPARE(TypeRowText(l_held, "user"), QString("user|value   |2"));
    delete l_held;
}

void TestDataInspector::typePageListsNewestFirst()
{
    // The page starts empty although lobby and music exist. It lists only rooms created after it,
    // newest on top.
    DataTabPage l_page(d.GetType("room"), nullptr);
    QCOMPARE(l_page.objectName(), QString("DataTabPage"));
    QCOMPARE(l_page.windowTitle(), QString("Form"));
    QCOMPARE(l_page.size(), QSize(433, 452));
    QCOMPARE(Tree(&l_page)->headerItem()->text(0), QString("Item"));
    QVERIFY(Entries(&l_page).isEmpty());

    ItemPtr l_first = Room("p_first");
    ItemPtr l_second = Room("p_second");
    ItemPtr l_third = Room("p_third");
    QCOMPARE(Entries(&l_page), (QStringList{"p_third", "p_second", "p_first"}));
    l_second.Remove();
    QCOMPARE(Entries(&l_page), (QStringList{"p_third", "p_first"}));
    // An item listed nowhere, of the type or not.
    Room("lobby").Connect(User("harry"));
    User("harry").Remove();
    // Removing an item that the page never listed changes nothing.
    QCOMPARE(Entries(&l_page), (QStringList{"p_third", "p_first"}));
    l_first.Remove();
    l_third.Remove();
}

void TestDataInspector::typePageTreeIsWholeAndEnds()
{
    // The page builds the clicked item's whole tree at once, fully expanded, with no type repeated
    // along any path.
    DataTabPage l_page(d.GetType("room"), nullptr);
    ItemPtr l_cave = Room("cave");
    l_cave.Connect(User("alice"));
    l_cave.Connect(User("bob"));
    l_page.show();
    ClickEntry(&l_page, "cave");

    QTreeWidget* lp_tree = Tree(&l_page);
    QCOMPARE(lp_tree->topLevelItemCount(), 1);
    QTreeWidgetItem* lp_root = lp_tree->topLevelItem(0);
    QCOMPARE(lp_root->text(0), QString("cave"));
    QCOMPARE(ChildTexts(lp_root), (QStringList{"[user] alice", "[user] bob"}));
    // alice's rooms are left out below a room root, so only is_online remains.
    QCOMPARE(ChildTexts(Child(lp_root, "[user] alice")), QStringList{"[is_online, null]"});
    QCOMPARE(CheckPaths(lp_root, QStringList{"room"}), QString());
    // Apart from the root, no room node appears anywhere in the tree.
    QVERIFY(!AllTexts(lp_root).mid(1).join("|").contains("[room]"));

    // Removing an item shown in the tree leaves the tree as it is.
    const QStringList l_before = AllTexts(lp_root);
    // Unlike the dialog, the page keeps its tree as built when an item shown in it is removed.
    ItemPtr l_extra = User("ivy");
    l_extra.Connect(l_cave);
    l_extra.Remove();
    QCOMPARE(AllTexts(lp_root), l_before);
    QVERIFY(GrabToFile(&l_page, "data_tab_page"));
    l_cave.Remove();
}

void TestDataInspector::proxyStyle_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("unknown name") << "NoSuchStyle";
    QTest::newRow("Fusion") << "Fusion";
}

void TestDataInspector::proxyStyle()
{
    QFETCH(QString, name);

    // An unknown style name must still give a button with a valid size hint.
    ProxyStyle l_style(name);
    QPushButton l_button("Push &Me");
    l_button.setStyle(&l_style);
    l_button.resize(l_button.sizeHint());
    QVERIFY(l_button.sizeHint().isValid());
    QVERIFY(GrabToFile(&l_button, "proxy_style_" + name.toLower()));

    // QStyleFactory::create returns null for an unknown name. In that case there is nothing to
    // compare the forwarded metrics against.
    std::unique_ptr<QStyle> lp_direct(QStyleFactory::create(name));
    if (lp_direct == nullptr)
        return;
    for (QStyle::PixelMetric l_metric : {QStyle::PM_ButtonMargin, QStyle::PM_DefaultFrameWidth, QStyle::PM_IndicatorWidth,
                                         QStyle::PM_ScrollBarExtent, QStyle::PM_SmallIconSize, QStyle::PM_LayoutLeftMargin})
        QCOMPARE(l_style.pixelMetric(l_metric), lp_direct->pixelMetric(l_metric));
}

QTEST_MAIN(TestDataInspector)

#include "tst_datainspector.moc"
