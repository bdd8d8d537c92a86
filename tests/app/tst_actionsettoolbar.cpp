/*
 * Tests the shared action toolbar through its one global instance, built once on a hidden host
 * widget. Sets of actions are declared with AddSetAction and widgets are registered to a set; the
 * focused widget, its ancestors or the current page of a focused tab control decide which set the
 * bar shows. Widgets also publish keys, fixed ones at focus and column keys from the selected tree
 * row at a click, read back with GetKey. The bar and the graph outlive each test, so every test
 * declares its sets under its own prefix.
 */
#include <QtTest>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QTabBar>
#include <QTabWidget>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <memory>
#include <new>

#include "app/ActionSetToolBar.h"

namespace
{
    // The bar's texts in order; the placeholder shown for an unregistered focus reads as a single
    // empty text.
    QStringList BarTexts()
    {
        QStringList l_texts;
        for (QAction* lp_action : actionBar->actions())
            l_texts << lp_action->text();
        return l_texts;
    }

    // The first action with that text, so with repeated texts the leftmost button wins.
    QAction* BarAction(const QString& i_text)
    {
        for (QAction* lp_action : actionBar->actions())
            if (lp_action->text() == i_text)
                return lp_action;
        return nullptr;
    }

    // Runs pending deferred deletions, so counts of QAction children leave out actions already
    // scheduled for deletion.
    void DeleteRetiredActions()
    {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Counts graph items of a type, to see them go when their widget goes.
    int ItemCount(const char* ip_type)
    {
        return static_cast<int>(d.GetType(ip_type)->GetItemCount());
    }

    // Remembers why it last got the focus.
    class ReasonEdit : public QLineEdit
    {
    public:
        // Stays NoFocusReason until the first focus-in event.
        Qt::FocusReason m_reason = Qt::NoFocusReason;

    protected:
        void focusInEvent(QFocusEvent* ip_event) override
        {
            // Recorded before the base call, which keeps the normal line edit behaviour.
            m_reason = ip_event->reason();
            QLineEdit::focusInEvent(ip_event);
        }
    };

    // Column 0 holds alpha and beta, the values a column key on column 0 publishes.
    QTreeWidget* NewTree(QWidget* ip_parent, const QString& i_name)
    {
        auto* lp_tree = new QTreeWidget(ip_parent);
        lp_tree->setObjectName(i_name);
        lp_tree->setColumnCount(2);
        new QTreeWidgetItem(lp_tree, {"alpha", "1"});
        new QTreeWidgetItem(lp_tree, {"beta", "2"});
        return lp_tree;
    }
}

// One window with every place the focus can be in: a registered tree, a registered
// panel with a child, an unregistered line edit, a tab control whose second page is
// itself a tab control, and a registered widget of a set that has no actions.
struct FocusWindow
{
    QWidget window;
    // Every place by name, including the tab bar, which has no object name of its own.
    QHash<QString, QWidget*> widgets;

    FocusWindow()
    {
        auto* lp_layout = new QVBoxLayout(&window);
        // Built without a parent; the layout reparents it, and Add files it under its object name
        // "tree".
        Add(lp_layout, NewTree(nullptr, "tree"));
        auto* lp_panel = Add(lp_layout, new QWidget, "panel");
        auto* lp_panelLayout = new QVBoxLayout(lp_panel);
        lp_panelLayout->addWidget(Name(new QLineEdit, "panelEdit"));
        Add(lp_layout, new QLineEdit, "loose");

        auto* lp_tabs = static_cast<QTabWidget*>(Add(lp_layout, new QTabWidget, "tabs"));
        lp_tabs->addTab(Name(new QLineEdit, "page0"), "zero");
        auto* lp_inner = static_cast<QTabWidget*>(Name(new QTabWidget, "inner"));
        lp_tabs->addTab(lp_inner, "one");
        lp_inner->addTab(Name(new QLineEdit, "inner0"), "inner zero");
        lp_inner->addTab(Name(new QLineEdit, "inner1"), "inner one");
        // The inner control's current page is inner1, so focusing "inner" expects that page's set.
        lp_inner->setCurrentIndex(1);
        widgets["tabBar"] = lp_tabs->tabBar();

        // Registered below to a set that never gets an action, which gives an empty bar rather
        // than the placeholder.
        auto* lp_empty = Add(lp_layout, new QLineEdit, "empty");
        (void)lp_empty;

        // The loose line edit and the outer tab control stay unregistered.
        actionBar->RegisterWidget(widgets["tree"], "f_tree");
        actionBar->RegisterWidget(widgets["panel"], "f_panel");
        actionBar->RegisterWidget(widgets["page0"], "f_page0");
        actionBar->RegisterWidget(widgets["inner0"], "f_inner0");
        actionBar->RegisterWidget(widgets["inner1"], "f_inner1");
        actionBar->RegisterWidget(widgets["empty"], "f_empty");
        // A fixed key, published when the focus enters the panel or its child.
        actionBar->AddWidgetKey(widgets["panel"], "focus_key", "panel value");

        window.show();
        window.activateWindow();
    }

    QWidget* Name(QWidget* ip_widget, const QString& i_name)
    {
        ip_widget->setObjectName(i_name);
        widgets[i_name] = ip_widget;
        return ip_widget;
    }
    QWidget* Add(QVBoxLayout* ip_layout, QWidget* ip_widget, const QString& i_name = QString())
    {
        if (!i_name.isEmpty())
            Name(ip_widget, i_name);
        else
            widgets[ip_widget->objectName()] = ip_widget;
        ip_layout->addWidget(ip_widget);
        return ip_widget;
    }

    void Focus(const QString& i_name)
    {
        if (i_name == "<none>")
        {
            // The application loses the focus.
            if (QWidget* lp_focus = QApplication::focusWidget())
                lp_focus->clearFocus();
            // The bar is told directly that no widget has the focus.
            actionBar->OnApplicationFocusChanged(nullptr, nullptr);
            return;
        }
        QWidget* lp_widget = widgets.value(i_name);
        QVERIFY2(lp_widget != nullptr, qPrintable(i_name));
        lp_widget->setFocus(Qt::OtherFocusReason);
        // The focus arrives through events, so the check retries until it does.
        QTRY_VERIFY(lp_widget->hasFocus());
    }
};

// A shown window of line edits, each registered with one set.
struct EditsWindow
{
    QWidget window;
    QList<QLineEdit*> edits;

    EditsWindow(int i_count, const QString& i_set)
    {
        auto* lp_layout = new QVBoxLayout(&window);
        for (int l_index = 0; l_index < i_count; ++l_index)
        {
            edits << new QLineEdit;
            lp_layout->addWidget(edits.last());
            // Registered before the window is shown, so the first focus already finds the set.
            actionBar->RegisterWidget(edits.last(), i_set);
        }
    }

    bool Show()
    {
        window.show();
        return QTest::qWaitForWindowActive(&window);
    }

    bool Focus(int i_index)
    {
        QLineEdit* lp_edit = edits[i_index];
        lp_edit->setFocus();
        // Returns the outcome instead of checking it, so callers wrap it in QVERIFY.
        return QTest::qWaitFor([lp_edit]() { return lp_edit->hasFocus(); }, kPatientWaitMs);
    }
};

class TestActionSetToolBar : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        mp_host = std::make_unique<QWidget>();
        // The constructor sets the global actionBar, which the next line checks; the host owns the
        // bar.
        new ActionSetToolBar(mp_host.get());
        QVERIFY(actionBar != nullptr);
        // With no set chosen yet the bar holds only the empty placeholder.
        QCOMPARE(BarTexts(), QStringList{""});

        // Tree and panel actions are declared interleaved, yet each set keeps its own order; Tree
        // Two is the one that needs a selected row.
        actionBar->AddSetAction("f_tree", "t1", "Tree One", ":/icons/none", false);
        actionBar->AddSetAction("f_panel", "p1", "Panel One", "", false);
        actionBar->AddSetAction("f_tree", "t2", "Tree Two", "", true);
        actionBar->AddSetAction("f_panel", "p2", "Panel Two", "", false);
        actionBar->AddSetAction("f_page0", "g0", "Page Zero", "", false);
        actionBar->AddSetAction("f_inner0", "i0", "Inner Zero", "", false);
        actionBar->AddSetAction("f_inner1", "i1", "Inner One", "", false);
    }

    void focusChoosesTheSet_data();
    void focusChoosesTheSet();
    void lostFocusKeepsPublishedKeys();

    void click_data();
    void click();
    void fixedAndColumnKeyOfOneNameLastWins();

    void declarationOrderSurvivesInterleavingAndTwoDigitOrders();
    void oneIdentifierTwiceShowsTwiceAndBothTextsChange();
    void textOfAnotherWidgetShowsAtItsNextFocus();
    void sharedTextStaysWithTheOtherWidget();
    void textsSharedAcrossActionsDoNotStopTheBar();
    void registeringAgainReplacesTheSet();
    void autoFocusTabWidgetFocusesTheNewPage();
    void aDialogReachesItsParentsSet();

    void newWidgetAtAnOldAddressGetsNoStaleKeys();
    void destroyedSelectedWidgetLeavesNoDanglingItem();
    void actionsDoNotPileUpOverManyFocusChanges();

private:
    std::unique_ptr<QWidget> mp_host;
};

void TestActionSetToolBar::focusChoosesTheSet_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("then");
    QTest::addColumn<bool>("showIsOver");
    QTest::addColumn<QStringList>("texts");

    const QStringList l_tree{"Tree One", "Tree Two"};
    const QStringList l_panel{"Panel One", "Panel Two"};
    // Each row focuses one place, then another, and expects the bar texts of the second.
    QTest::newRow("registered tree") << "loose" << "tree" << false << l_tree;
    QTest::newRow("child of a registered widget") << "tree" << "panelEdit" << false << l_panel;
    QTest::newRow("unregistered widget: placeholder") << "tree" << "loose" << false << QStringList{""};
    QTest::newRow("no focus: placeholder") << "tree" << "<none>" << false << QStringList{""};
    QTest::newRow("tab control: its registered page") << "tree" << "tabs" << false << QStringList{"Page Zero"};
    QTest::newRow("nested tab controls: the inner current page") << "tree" << "inner" << false << QStringList{"Inner One"};
    // The tab bar leads to its control's current page, page0.
    QTest::newRow("focused tab bar: its control's page") << "tree" << "tabBar" << false << QStringList{"Page Zero"};
    QTest::newRow("set without actions: empty bar") << "tree" << "empty" << false << QStringList{};
    // While g_showIsOver is set, focus changes leave the bar alone, so the tree's set stays.
    QTest::newRow("after the show is over: unchanged") << "tree" << "panelEdit" << true << l_tree;
}

void TestActionSetToolBar::focusChoosesTheSet()
{
    QFETCH(QString, first);
    QFETCH(QString, then);
    QFETCH(bool, showIsOver);
    QFETCH(QStringList, texts);

    FocusWindow l_window;
    QVERIFY(QTest::qWaitForWindowActive(&l_window.window));
    l_window.Focus(first);
    // Set only around the second focus and reset at once, so no later row or test sees it.
    g_showIsOver = showIsOver;
    l_window.Focus(then);
    g_showIsOver = false;
    QCOMPARE(BarTexts(), texts);
}

void TestActionSetToolBar::lostFocusKeepsPublishedKeys()
{
    FocusWindow l_window;
    QVERIFY(QTest::qWaitForWindowActive(&l_window.window));
    l_window.Focus("panelEdit");
    QCOMPARE(actionBar->GetKey("focus_key"), QString("panel value"));
    l_window.Focus("<none>");
    QCOMPARE(BarTexts(), QStringList{""});
    // Losing the focus drops the actions but not the published keys.
    QCOMPARE(actionBar->GetKey("focus_key"), QString("panel value"));
    // Back in the window, the set of the focused widget returns.
    l_window.Focus("panelEdit");
    QCOMPARE(BarTexts(), (QStringList{"Panel One", "Panel Two"}));
    // A key never published reads as an empty string.
    QCOMPARE(actionBar->GetKey("never_published"), QString());
}

void TestActionSetToolBar::click_data()
{
    QTest::addColumn<bool>("treeOnPath");
    QTest::addColumn<bool>("selection");
    QTest::addColumn<bool>("needsSelection");
    QTest::addColumn<bool>("emitted");
    QTest::addColumn<QString>("key");

    // Column 0 of the selected row, beta, is published at the click; without a tree on the focus
    // path the selection rule does not apply and the key stays "before".
    QTest::newRow("tree, selected row, needs one") << true << true << true << true << "beta";
    QTest::newRow("tree, selected row, plain") << true << true << false << true << "beta";
    // An action that needs a row, clicked in a tree with none selected, is not emitted.
    QTest::newRow("tree, no row, needs one: ignored") << true << false << true << false << "before";
    QTest::newRow("tree, no row, plain") << true << false << false << true << "before";
    QTest::newRow("no tree, needs one: no rule") << false << false << true << true << "before";
    QTest::newRow("no tree, plain") << false << false << false << true << "before";
}

void TestActionSetToolBar::click()
{
    QFETCH(bool, treeOnPath);
    QFETCH(bool, selection);
    QFETCH(bool, needsSelection);
    QFETCH(bool, emitted);
    QFETCH(QString, key);

    // The sets are declared once for all data rows, since the bar keeps them between rows.
    static bool s_declared = false;
    if (!s_declared)
    {
        actionBar->AddSetAction("c_set", "c_plain", "Plain", "", false);
        actionBar->AddSetAction("c_set", "c_needy", "Needy", "", true);
        actionBar->AddSetAction("c_before", "c_noop", "Noop", "", false);
        s_declared = true;
    }

    QWidget l_window;
    auto* lp_layout = new QVBoxLayout(&l_window);
    auto* lp_before = new QLineEdit;
    lp_layout->addWidget(lp_before);
    actionBar->RegisterWidget(lp_before, "c_before");
    // Published first, so a later read shows whether the click overwrote it.
    actionBar->AddWidgetKey(lp_before, "c_room", "before");

    QWidget* lp_target = nullptr;
    QTreeWidget* lp_tree = nullptr;
    if (treeOnPath)
    {
        // The focus sits in the tree; the registered widget is the tree's parent.
        auto* lp_registered = new QWidget;
        auto* lp_inner = new QVBoxLayout(lp_registered);
        lp_tree = NewTree(nullptr, "clickTree");
        lp_inner->addWidget(lp_tree);
        lp_layout->addWidget(lp_registered);
        actionBar->RegisterWidget(lp_registered, "c_set");
        actionBar->AddWidgetColumnKey(lp_registered, "c_room", 0);
        lp_target = lp_tree;
        if (selection)
        {
            // Only beta ends up selected, which is why the expected key is beta.
            lp_tree->topLevelItem(1)->setSelected(true);
            lp_tree->topLevelItem(0)->setSelected(false);
        }
    }
    else
    {
        lp_target = new QLineEdit;
        lp_layout->addWidget(lp_target);
        actionBar->RegisterWidget(lp_target, "c_set");
        actionBar->AddWidgetColumnKey(lp_target, "c_room", 0);
    }
    l_window.show();
    QVERIFY(QTest::qWaitForWindowActive(&l_window));
    lp_before->setFocus();
    QTRY_VERIFY(lp_before->hasFocus());
    QCOMPARE(actionBar->GetKey("c_room"), QString("before"));
    lp_target->setFocus();
    QTRY_VERIFY(lp_target->hasFocus());
    QCOMPARE(BarTexts(), (QStringList{"Plain", "Needy"}));

    std::vector<std::string> l_emitted;
    QMetaObject::Connection l_connection =
        connect(actionBar, &ActionSetToolBar::ActionTriggered, [&](std::string i_action) { l_emitted.push_back(i_action); });
    // The real toolbar button is clicked, not the action triggered.
    QWidget* lp_button = actionBar->widgetForAction(BarAction(needsSelection ? "Needy" : "Plain"));
    QVERIFY(lp_button != nullptr);
    QTest::mouseClick(lp_button, Qt::LeftButton);
    // Disconnected before the lambda's captured vector goes out of scope.
    disconnect(l_connection);

    QCOMPARE(l_emitted.size(), std::size_t(emitted ? 1 : 0));
    if (emitted)
        QCOMPARE(l_emitted.front(), std::string(needsSelection ? "c_needy" : "c_plain"));
    QCOMPARE(actionBar->GetKey("c_room"), key);
}

void TestActionSetToolBar::fixedAndColumnKeyOfOneNameLastWins()
{
    actionBar->AddSetAction("k_room", "k_leave", "Leave", "", false);
    actionBar->AddSetAction("k_list", "k_enter", "Enter", "", true);

    QWidget l_window;
    auto* lp_layout = new QVBoxLayout(&l_window);
    auto* lp_roomTab = new QLineEdit;
    lp_layout->addWidget(lp_roomTab);
    actionBar->RegisterWidget(lp_roomTab, "k_room");
    actionBar->AddWidgetKey(lp_roomTab, "k_key", "Fixed Room");
    QTreeWidget* lp_list = NewTree(&l_window, "roomList");
    lp_layout->addWidget(lp_list);
    actionBar->RegisterWidget(lp_list, "k_list");
    actionBar->AddWidgetColumnKey(lp_list, "k_key", 0);
    lp_list->topLevelItem(0)->setSelected(true);
    l_window.show();
    QVERIFY(QTest::qWaitForWindowActive(&l_window));

    lp_roomTab->setFocus();
    QTRY_COMPARE(actionBar->GetKey("k_key"), QString("Fixed Room"));
    lp_list->setFocus();
    QTRY_VERIFY(lp_list->hasFocus());
    // Column keys wait for the click.
    QCOMPARE(actionBar->GetKey("k_key"), QString("Fixed Room"));
    BarAction("Enter")->trigger();
    // Enter needs a selection, and alpha is selected, so the column key replaces the fixed one.
    QCOMPARE(actionBar->GetKey("k_key"), QString("alpha"));
    lp_roomTab->setFocus();
    // Focusing the room tab again publishes its fixed value over the column value.
    QTRY_COMPARE(actionBar->GetKey("k_key"), QString("Fixed Room"));
}

void TestActionSetToolBar::declarationOrderSurvivesInterleavingAndTwoDigitOrders()
{
    QStringList l_expected;
    for (int l_index = 0; l_index < 12; ++l_index)
    {
        std::string l_text = "Order " + std::to_string(l_index);
        // Twelve actions per set, so orders 10 and 11 must still follow 9 rather than land after
        // 1.
        actionBar->AddSetAction("o_main", "o_" + std::to_string(l_index), l_text, "", false);
        actionBar->AddSetAction("o_other", "x_" + std::to_string(l_index), "Other", "", false);
        l_expected << QString::fromStdString(l_text);
    }
    EditsWindow l_window(1, "o_main");
    QVERIFY(l_window.Show());
    QVERIFY(l_window.Focus(0));
    QCOMPARE(BarTexts(), l_expected);
}

void TestActionSetToolBar::oneIdentifierTwiceShowsTwiceAndBothTextsChange()
{
    actionBar->AddSetAction("d_set", "d_twice", "Twice", "", false);
    actionBar->AddSetAction("d_set", "d_once", "Once", "", false);
    // The same identifier declared twice yields two buttons.
    actionBar->AddSetAction("d_set", "d_twice", "Twice", "", false);

    EditsWindow l_window(1, "d_set");
    QVERIFY(l_window.Show());
    QVERIFY(l_window.Focus(0));
    QCOMPARE(BarTexts(), (QStringList{"Twice", "Once", "Twice"}));
    // The widget's set is on the bar: the buttons change at once.
    actionBar->SetWidgetActionText(l_window.edits[0], "d_twice", "Changed");
    QCOMPARE(BarTexts(), (QStringList{"Changed", "Once", "Changed"}));
}

void TestActionSetToolBar::textOfAnotherWidgetShowsAtItsNextFocus()
{
    actionBar->AddSetAction("a_set", "a_toggle", "Auto-Join Room", "", false);

    EditsWindow l_window(3, "a_set");
    QVERIFY(l_window.Show());
    QVERIFY(l_window.Focus(0));
    QCOMPARE(BarTexts(), QStringList{"Auto-Join Room"});

    actionBar->SetWidgetActionText(l_window.edits[1], "a_toggle", "Auto-Join Room [on]");
    // A text set for another widget does not reach the bar until that widget has the focus.
    QCOMPARE(BarTexts(), QStringList{"Auto-Join Room"});
    QVERIFY(l_window.Focus(1));
    QCOMPARE(BarTexts(), QStringList{"Auto-Join Room [on]"});
    // A widget without a text of its own shows the default.
    QVERIFY(l_window.Focus(2));
    QCOMPARE(BarTexts(), QStringList{"Auto-Join Room"});
}

void TestActionSetToolBar::sharedTextStaysWithTheOtherWidget()
{
    actionBar->AddSetAction("s_set", "s_toggle", "Toggle", "", false);

    EditsWindow l_window(2, "s_set");
    actionBar->SetWidgetActionText(l_window.edits[0], "s_toggle", "Shared [on]");
    actionBar->SetWidgetActionText(l_window.edits[1], "s_toggle", "Shared [on]");
    actionBar->SetWidgetActionText(l_window.edits[0], "s_toggle", "Shared [off]");
    // The second widget still uses the text, so moving the first widget off it keeps the item.
    QVERIFY(!d.GetType("widget_action_text")->HasItem(Value("Shared [on]")).IsNull());

    QVERIFY(l_window.Show());
    QVERIFY(l_window.Focus(0));
    QCOMPARE(BarTexts(), QStringList{"Shared [off]"});
    QVERIFY(l_window.Focus(1));
    QCOMPARE(BarTexts(), QStringList{"Shared [on]"});

    // Destroying the second widget lets go of the text, never removes it.
    delete l_window.edits.takeLast();
    QVERIFY(!d.GetType("widget_action_text")->HasItem(Value("Shared [on]")).IsNull());
}

void TestActionSetToolBar::textsSharedAcrossActionsDoNotStopTheBar()
{
    actionBar->AddSetAction("x_set", "x_one", "One", "", false);
    actionBar->AddSetAction("x_set", "x_two", "Two", "", false);

    // Equal texts set by different widgets for different actions end up linking
    // the first widget and the first action through two text items.
    EditsWindow l_window(3, "x_set");
    actionBar->SetWidgetActionText(l_window.edits[0], "x_one", "Text A");
    actionBar->SetWidgetActionText(l_window.edits[1], "x_two", "Text B");
    actionBar->SetWidgetActionText(l_window.edits[0], "x_two", "Text B");
    actionBar->SetWidgetActionText(l_window.edits[1], "x_one", "Text A");
    actionBar->SetWidgetActionText(l_window.edits[2], "x_one", "Text B");
    QVERIFY(l_window.Show());
    QVERIFY(l_window.Focus(0));
    QCOMPARE(BarTexts().size(), 2);
    // Which of the two texts shows first is left open; only the count and the next write are
    // checked.
    QVERIFY(BarTexts()[0] == "Text A" || BarTexts()[0] == "Text B");
    actionBar->SetWidgetActionText(l_window.edits[0], "x_one", "Text C");
    // A fresh text for the focused widget replaces whatever showed.
    QCOMPARE(BarTexts()[0], QString("Text C"));
}

void TestActionSetToolBar::registeringAgainReplacesTheSet()
{
    actionBar->AddSetAction("r_first", "r_a", "First Set", "", false);
    actionBar->AddSetAction("r_second", "r_b", "Second Set", "", false);

    EditsWindow l_window(1, "r_first");
    actionBar->AddWidgetKey(l_window.edits[0], "r_key", "kept");
    // Registering again swaps the set but keeps the keys added earlier.
    actionBar->RegisterWidget(l_window.edits[0], "r_second");
    QVERIFY(l_window.Show());
    QVERIFY(l_window.Focus(0));
    QCOMPARE(BarTexts(), QStringList{"Second Set"});
    QCOMPARE(actionBar->GetKey("r_key"), QString("kept"));
}

void TestActionSetToolBar::autoFocusTabWidgetFocusesTheNewPage()
{
    actionBar->AddSetAction("t_page1", "t_1", "Tab Page One", "", false);

    QWidget l_window;
    auto* lp_layout = new QVBoxLayout(&l_window);
    auto* lp_tabs = new QTabWidget;
    lp_layout->addWidget(lp_tabs);
    lp_tabs->addTab(new QLineEdit, "zero");
    auto* lp_page = new ReasonEdit;
    lp_tabs->addTab(lp_page, "one");
    actionBar->RegisterWidget(lp_page, "t_page1");
    actionBar->AutoFocusTabWidget(lp_tabs);
    l_window.show();
    QVERIFY(QTest::qWaitForWindowActive(&l_window));

    lp_tabs->setCurrentIndex(1);
    QTRY_VERIFY(lp_page->hasFocus());
    // The page got the focus from the tab switch itself, not from a click or a tab key.
    QCOMPARE(lp_page->m_reason, Qt::OtherFocusReason);
    QCOMPARE(BarTexts(), QStringList{"Tab Page One"});
    // Index -1 (no page left) changes nothing, neither focus nor bar.
    emit lp_tabs->currentChanged(-1);
    QVERIFY(lp_page->hasFocus());
    QCOMPARE(BarTexts(), QStringList{"Tab Page One"});
}

void TestActionSetToolBar::aDialogReachesItsParentsSet()
{
    actionBar->AddSetAction("g_owner", "g_a", "Owner Set", "", false);

    QWidget l_window;
    actionBar->RegisterWidget(&l_window, "g_owner");
    l_window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&l_window));
    QDialog l_dialog(&l_window);
    auto* lp_layout = new QVBoxLayout(&l_dialog);
    auto* lp_edit = new QLineEdit;
    lp_layout->addWidget(lp_edit);
    l_dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&l_dialog));
    lp_edit->setFocus();
    // The dialog is unregistered, so the set comes from the window it belongs to.
    QTRY_COMPARE(BarTexts(), QStringList{"Owner Set"});
}

void TestActionSetToolBar::newWidgetAtAnOldAddressGetsNoStaleKeys()
{
    actionBar->AddSetAction("m_room", "m_leave", "Leave Room", "", false);

    QWidget l_window;
    l_window.show();
    QVERIFY(QTest::qWaitForWindowActive(&l_window));
    // Stack storage sized and aligned for a line edit, so both widgets get the same address.
    alignas(QLineEdit) unsigned char l_storage[sizeof(QLineEdit)];

    QLineEdit* lp_old = new (l_storage) QLineEdit(&l_window);
    actionBar->RegisterWidget(lp_old, "m_room");
    actionBar->AddWidgetKey(lp_old, "m_key", "A");
    // Destroyed by hand; its graph items must go with it, or the new widget would inherit key A.
    lp_old->~QLineEdit();

    QLineEdit* lp_new = new (l_storage) QLineEdit(&l_window);
    QCOMPARE(static_cast<void*>(lp_new), static_cast<void*>(lp_old));
    actionBar->RegisterWidget(lp_new, "m_room");
    actionBar->AddWidgetKey(lp_new, "m_key", "B");
    ItemPtr l_widget = d.GetType("toolbar_action_widget")->HasItem(Value(static_cast<QObject*>(lp_new)));
    // Exactly one key pair: B, with nothing left over from the old widget.
    QCOMPARE(l_widget.GetItems("action_key_value_pair").size(), std::size_t(1));

    lp_new->show();
    lp_new->setFocus();
    QTRY_VERIFY(lp_new->hasFocus());
    QCOMPARE(actionBar->GetKey("m_key"), QString("B"));
    lp_new->~QLineEdit();
    // The explicit destructor removes the widget's item, as deleting would.
    QVERIFY(d.GetType("toolbar_action_widget")->HasItem(Value(static_cast<QObject*>(lp_new))).IsNull());
}

void TestActionSetToolBar::destroyedSelectedWidgetLeavesNoDanglingItem()
{
    // Needs a selection, which makes the bar read the tree's column at a click.
    actionBar->AddSetAction("z_set", "z_act", "Z Action", "", true);
    // Never shown: the focus is handed to the bar directly, so deleting the tree
    // moves no focus and the bar keeps showing its set.
    auto* lp_tree = NewTree(nullptr, "zTree");
    actionBar->RegisterWidget(lp_tree, "z_set");
    actionBar->AddWidgetColumnKey(lp_tree, "z_key", 0);
    lp_tree->topLevelItem(0)->setSelected(true);
    // Handed to the bar directly, since the tree is never shown.
    actionBar->OnApplicationFocusChanged(nullptr, lp_tree);
    QCOMPARE(BarTexts(), QStringList{"Z Action"});
    const int l_pairs = ItemCount("action_key_column_pair");

    delete lp_tree;
    // Deleting the tree removes exactly its column pair item.
    QCOMPARE(ItemCount("action_key_column_pair"), l_pairs - 1);

    // With no tree left on the path the rule does not apply and no column is read.
    std::vector<std::string> l_emitted;
    QMetaObject::Connection l_connection =
        connect(actionBar, &ActionSetToolBar::ActionTriggered, [&](std::string i_action) { l_emitted.push_back(i_action); });
    BarAction("Z Action")->trigger();
    disconnect(l_connection);
    QCOMPARE(l_emitted, std::vector<std::string>{"z_act"});
    // The action still fires, but no column is read, so the key stays unpublished.
    QCOMPARE(actionBar->GetKey("z_key"), QString());
}

void TestActionSetToolBar::actionsDoNotPileUpOverManyFocusChanges()
{
    for (const char* lp_set : {"b_first", "b_second"})
        for (int l_index = 0; l_index < 5; ++l_index)
            actionBar->AddSetAction(lp_set, std::string(lp_set) + std::to_string(l_index), "Bench", "", l_index == 0);

    QWidget l_window;
    auto* lp_layout = new QVBoxLayout(&l_window);
    QTreeWidget* lp_first = NewTree(nullptr, "first");
    QTreeWidget* lp_second = NewTree(nullptr, "second");
    lp_layout->addWidget(lp_first);
    lp_layout->addWidget(lp_second);
    actionBar->RegisterWidget(lp_first, "b_first");
    actionBar->RegisterWidget(lp_second, "b_second");
    l_window.show();
    QVERIFY(QTest::qWaitForWindowActive(&l_window));

    DeleteRetiredActions();
    // Counted after pending deletions, so only actions still in use count.
    const qsizetype l_start = actionBar->findChildren<QAction*>().size();
    qsizetype l_most = 0;
    // A thousand alternating focus changes; every fiftieth, deletions are flushed and the peak
    // count kept.
    for (int l_change = 0; l_change < 1000; ++l_change)
    {
        (l_change % 2 == 0 ? lp_first : lp_second)->setFocus();
        if (l_change % 50 == 49)
        {
            DeleteRetiredActions();
            l_most = std::max(l_most, actionBar->findChildren<QAction*>().size());
        }
    }
    // Change 999 is odd, so the second tree ends with the focus.
    QVERIFY(lp_second->hasFocus());
    QCOMPARE(BarTexts().size(), 5);
    // Only the five actions on the bar keep graph items; retired ones left none behind.
    QCOMPARE(ItemCount("toolbar_action_object"), 5);
    // The five on the bar and the placeholder, whatever was on the bar before.
    QVERIFY2(l_most <= l_start + 5 + 1, qPrintable(QString("%1 actions, %2 at the start").arg(l_most).arg(l_start)));
}

// Builds the application object and runs every test slot in declaration order.
QTEST_MAIN(TestActionSetToolBar)

#include "tst_actionsettoolbar.moc"
