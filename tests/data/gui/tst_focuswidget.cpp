/*
 * Checks that FocusWidget brings a widget into view and gives it keyboard focus: every tab control
 * above the widget turns to the page holding it, tab controls elsewhere keep their page, and its
 * window is activated. The cases cover a tab control reached through a page's layout, a tab
 * control that is itself a page, a window that is itself a tab control, a window without any tab
 * control, and a null widget. Each case starts its tab controls on a page that does not hold the
 * target, so a page change can be seen, then waits for the window to be exposed before calling
 * FocusWidget.
 */
#include <QtTest>

#include <QLineEdit>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QWidget>

#include "data/gui/FocusWidget.h"

// A window holding two tab controls side by side: "outer", whose second page holds
// the tab control "inner" (inside a layout, as forms build it), and an unrelated
// tab control "side". The target sits on the second page of "inner".
struct NestedTabsWindow
{
    // Owns every widget below through Qt parenting, so the pointer members are never deleted by
    // hand and all go with the fixture.
    QWidget window;
    QTabWidget* outer = nullptr;
    QWidget* outerFirst = nullptr;
    QWidget* outerSecond = nullptr;
    QTabWidget* inner = nullptr;
    QWidget* innerFirst = nullptr;
    QWidget* innerSecond = nullptr;
    QLineEdit* target = nullptr;
    QTabWidget* side = nullptr;

    // Each tab control is fully built before its current page is set, and the pages are set last,
    // so "outer" and "inner" start on the page that does not hold the target.
    NestedTabsWindow()
    {
        auto* l_layout = new QVBoxLayout(&window);
        outer = new QTabWidget;
        l_layout->addWidget(outer);
        outerFirst = new QLineEdit;
        outer->addTab(outerFirst, "first");
        outerSecond = new QWidget;
        outer->addTab(outerSecond, "second");

        auto* l_pageLayout = new QVBoxLayout(outerSecond);
        inner = new QTabWidget;
        l_pageLayout->addWidget(inner);
        innerFirst = new QLineEdit;
        inner->addTab(innerFirst, "inner first");
        innerSecond = new QWidget;
        inner->addTab(innerSecond, "inner second");
        auto* l_innerLayout = new QVBoxLayout(innerSecond);
        // The target sits inside a layout on a page of "inner", so its parent chain reaches the
        // tab control only through that page.
        target = new QLineEdit;
        l_innerLayout->addWidget(target);

        side = new QTabWidget;
        l_layout->addWidget(side);
        side->addTab(new QWidget, "side first");
        side->addTab(new QWidget, "side second");
        // "side" starts on its second page: any change FocusWidget made to it would show as a
        // different index afterwards.
        side->setCurrentIndex(1);

        outer->setCurrentIndex(0);
        inner->setCurrentIndex(0);
    }
};

class TestFocusWidget : public QObject
{
    Q_OBJECT
private slots:
    // Both enclosing tab controls have to switch pages, outer and inner, for the target to be
    // shown at all.
    void nestedTabControlsTurnToThePagesThatHoldTheWidget()
    {
        NestedTabsWindow l_fixture;
        l_fixture.window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&l_fixture.window));

        FocusWidget(l_fixture.target);

        QCOMPARE(l_fixture.outer->currentWidget(), l_fixture.outerSecond);
        QCOMPARE(l_fixture.inner->currentWidget(), l_fixture.innerSecond);
        QCOMPARE(l_fixture.side->currentIndex(), 1); // not above the widget: untouched
        // Focus lands only in an active window, so the window must become active before focus is
        // checked; QTRY_VERIFY waits because focus arrives through queued events.
        QVERIFY(QTest::qWaitForWindowActive(&l_fixture.window));
        QTRY_VERIFY(l_fixture.target->hasFocus());
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(l_fixture.target));
    }

    // Here a QTabWidget is added directly as a page of another, with no plain widget or layout
    // between them.
    void tabControlThatIsItselfAPage()
    {
        // The inner tab control is directly a page of the outer one.
        QWidget l_window;
        auto* l_layout = new QVBoxLayout(&l_window);
        auto* l_outer = new QTabWidget;
        l_layout->addWidget(l_outer);
        l_outer->addTab(new QWidget, "first");
        auto* l_inner = new QTabWidget;
        l_outer->addTab(l_inner, "inner");
        l_inner->addTab(new QWidget, "a");
        auto* l_target = new QLineEdit;
        l_inner->addTab(l_target, "b");
        l_outer->setCurrentIndex(0);
        l_inner->setCurrentIndex(0);
        l_window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&l_window));

        FocusWidget(l_target);

        QCOMPARE(l_outer->currentWidget(), static_cast<QWidget*>(l_inner));
        QCOMPARE(l_inner->currentWidget(), static_cast<QWidget*>(l_target));
        QTRY_VERIFY(l_target->hasFocus());
    }

    // The top-level window is the tab control, so the walk up from the target has to turn that
    // window's own pages as well.
    void tabControlAsTheWindowItself()
    {
        QTabWidget l_window;
        l_window.addTab(new QLineEdit, "first");
        auto* l_target = new QLineEdit;
        l_window.addTab(l_target, "second");
        l_window.setCurrentIndex(0);
        l_window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&l_window));

        FocusWidget(l_target);

        QCOMPARE(l_window.currentWidget(), static_cast<QWidget*>(l_target));
        QTRY_VERIFY(l_target->hasFocus());
    }

    // With no tab control above the target, FocusWidget still has to raise and activate the
    // target's window and focus the target, and must not touch the tab controls of another window.
    void withoutTabControlActivatesAndFocusesOnly()
    {
        NestedTabsWindow l_other;
        l_other.window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&l_other.window));

        QWidget l_window;
        auto* l_layout = new QVBoxLayout(&l_window);
        auto* l_first = new QLineEdit;
        auto* l_target = new QLineEdit;
        l_layout->addWidget(l_first);
        l_layout->addWidget(l_target);
        l_window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&l_window));

        // Make the other window the active one first.
        l_other.window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&l_other.window));

        FocusWidget(l_target);

        QVERIFY(QTest::qWaitForWindowActive(&l_window));
        QTRY_VERIFY(l_target->hasFocus());
        QCOMPARE(l_other.outer->currentIndex(), 0);
        QCOMPARE(l_other.inner->currentIndex(), 0);
    }

    // Passes when the call returns without crashing; there is no state to compare.
    void nullWidgetIsIgnored()
    {
        FocusWidget(nullptr);
    }
};

QTEST_MAIN(TestFocusWidget)
#include "tst_focuswidget.moc"
