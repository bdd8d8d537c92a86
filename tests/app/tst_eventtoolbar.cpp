// The notification toolbar in the real window: which events get a button and where
// it goes, the blinking of the application icon while the window is inactive,
// clicks that bring a widget forward through nested tabs, and widgets that go away.

#include "ShellWindow.h"
#include "support/Patience.h"

#include <QLineEdit>
#include <QVBoxLayout>
#include <QtTest>

class TestEventToolBar : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<MainWindow> mp_window;
    // Another top-level window: activating it makes the main window inactive.
    std::unique_ptr<QWidget> mp_elsewhere;
    // Two pages in the chat tab control; the target sits on the second.
    QPointer<QWidget> mp_page;
    QPointer<QLineEdit> mp_target;

    QTabWidget* Tabs(const char* ip_name) { return ShellWindow::Named<QTabWidget>(ip_name); }

    bool Activate(QWidget* ip_window)
    {
        ip_window->activateWindow();
        if (!QTest::qWaitForWindowActive(ip_window))
            return false;
        QCoreApplication::processEvents();
        return true;
    }

    int Buttons() { return int(ShellWindow::BarTexts(eventToolBar).size() - ShellWindow::BarTexts(eventToolBar).count("")); }

    int ItemCount(const char* ip_type) { return int(d.GetType(ip_type)->GetItemCount()); }

    // Stops the blinking the way the user does, by moving the focus.
    void StopBlinking()
    {
        eventToolBar->OnApplicationFocusChanged(nullptr, nullptr);
    }

private slots:
    void initTestCase()
    {
        mp_window = ShellWindow::Open();
        QVERIFY(mp_window != nullptr);
        mp_elsewhere = std::make_unique<QWidget>();
        mp_elsewhere->resize(100, 100);
        mp_elsewhere->show();
        QVERIFY(QTest::qWaitForWindowExposed(mp_elsewhere.get()));

        QVERIFY(eventToolBar != nullptr);
        QCOMPARE(eventToolBar->parentWidget(), mp_window.get());
        QCOMPARE(mp_window->toolBarArea(eventToolBar), Qt::TopToolBarArea);
        QVERIFY(mp_window->toolBarBreak(eventToolBar));
        QVERIFY(!eventToolBar->isMovable());
        QCOMPARE(eventToolBar->iconSize(), QSize(16, 16));
        QCOMPARE(eventToolBar->toolButtonStyle(), Qt::ToolButtonTextBesideIcon);
        // Below the action toolbar.
        QVERIFY(eventToolBar->geometry().top() >= ShellWindow::Named<QToolBar>("mainToolBar")->geometry().bottom());
        QCOMPARE(ShellWindow::BarTexts(eventToolBar), QStringList({""}));

        mp_page = new QWidget;
        auto* lp_layout = new QVBoxLayout(mp_page);
        mp_target = new QLineEdit;
        lp_layout->addWidget(mp_target);
        Tabs("chatTabControl")->addTab(new QWidget, "first");
        Tabs("chatTabControl")->addTab(mp_page, "second");
    }

    void cleanupTestCase()
    {
        mp_window.reset();
        mp_elsewhere.reset();
    }

    void addEvent_data()
    {
        QTest::addColumn<bool>("active");
        QTest::addColumn<bool>("visible");
        QTest::addColumn<bool>("hasButton");
        QTest::addColumn<bool>("buttonAdded");
        QTest::addColumn<bool>("blinking");
        for (bool l_active : {true, false})
            for (bool l_visible : {true, false})
                for (bool l_hasButton : {true, false})
                    QTest::newRow(qPrintable(QString("%1, %2, %3")
                                                 .arg(l_active ? "active" : "inactive", l_visible ? "visible" : "hidden",
                                                      l_hasButton ? "has a button" : "no button")))
                        << l_active << l_visible << l_hasButton << (!l_visible && !l_hasButton) << !l_active;
    }

    // A button only for a widget out of sight that has none; the blinking starts
    // whenever the window is inactive, whatever else happens.
    void addEvent()
    {
        QFETCH(bool, active);
        QFETCH(bool, visible);
        QFETCH(bool, hasButton);
        QFETCH(bool, buttonAdded);
        QFETCH(bool, blinking);

        Tabs("tabControl")->setCurrentIndex(0);
        if (hasButton)
            eventToolBar->AddEvent("first text", ":/icons/browse_icon", mp_target);
        QCOMPARE(Buttons(), hasButton ? 1 : 0);
        if (visible)
            FocusWidgetAndParents(mp_target);
        QCOMPARE(mp_target->isVisible(), visible);
        QVERIFY(Activate(active ? static_cast<QWidget*>(mp_window.get()) : mp_elsewhere.get()));
        StopBlinking();

        eventToolBar->AddEvent("bob", ":/icons/chat_icon", mp_target);
        QCOMPARE(Buttons(), hasButton || buttonAdded ? 1 : 0);
        QCOMPARE(eventToolBar->IsBlinking(), blinking);
        if (blinking)
            QCOMPARE(eventToolBar->BlinkInterval(), 2000);
        if (hasButton || buttonAdded)
        {
            // The first button keeps its text and icon.
            QAction* lp_button = ShellWindow::BarAction(eventToolBar, hasButton ? "first text" : "bob");
            QVERIFY(lp_button != nullptr);
            QVERIFY(ClientScene::SameIcon(lp_button->icon(), QIcon(hasButton ? ":/icons/browse_icon" : ":/icons/chat_icon")));
        }

        eventToolBar->RemoveEvent(mp_target);
        QCOMPARE(ShellWindow::BarTexts(eventToolBar), QStringList({""}));
        QCOMPARE(ItemCount("event_toolbar_widget"), 0);
        QCOMPARE(ItemCount("event_toolbar_action"), 0);
        StopBlinking();
        QVERIFY(Activate(mp_window.get()));
    }

    // Icons in path order, each for one tick, then the normal icon; n + 1 ticks a
    // cycle; any focus change stops it.
    void blinkOrder()
    {
        QVERIFY(Activate(mp_elsewhere.get()));
        StopBlinking();
        const QString l_b = ":/icons/search_icon";
        const QString l_a = ":/icons/browse_icon";
        eventToolBar->AddEvent("b", l_b, nullptr);
        eventToolBar->AddEvent("a", l_a, nullptr);
        eventToolBar->AddEvent("b again", l_b, nullptr);
        QVERIFY(eventToolBar->IsBlinking());
        QCOMPARE(ClientScene::IconName(mp_window->windowIcon()), QString("offline"));

        QStringList l_shown;
        auto l_current = [&] {
            const QIcon l_icon = mp_window->windowIcon();
            if (ClientScene::SameIcon(l_icon, QIcon(l_a)))
                return QString("a");
            if (ClientScene::SameIcon(l_icon, QIcon(l_b)))
                return QString("b");
            return ClientScene::IconName(l_icon);
        };
        for (int l_tick = 0; l_tick < 7; ++l_tick)
        {
            eventToolBar->OnIconAlertTimeout();
            l_shown << l_current();
        }
        QCOMPARE(l_shown, QStringList({"a", "b", "offline", "a", "b", "offline", "a"}));
        QCOMPARE(ClientScene::IconName(QApplication::windowIcon()), QString("other"));

        // The timer drives the same ticks.
        QTRY_COMPARE_WITH_TIMEOUT(l_current(), QString("b"), kPatientWaitMs);

        QVERIFY(Activate(mp_window.get()));
        ShellWindow::Named<QTreeWidget>("roomList")->setFocus(Qt::OtherFocusReason);
        QVERIFY(!eventToolBar->IsBlinking());
        QCOMPARE(l_current(), QString("offline"));
        eventToolBar->OnIconAlertTimeout();
        QCOMPARE(l_current(), QString("offline"));
    }

    // A click removes the button, selects the pages of the two tab controls above
    // the widget and gives it the focus; the placeholder comes back.
    void clickFocusesThroughTabs()
    {
        QVERIFY(Activate(mp_window.get()));
        Tabs("tabControl")->setCurrentIndex(0);
        Tabs("chatTabControl")->setCurrentIndex(0);
        QWidget* lp_other = new QWidget;
        Tabs("chatTabControl")->addTab(lp_other, "other");
        eventToolBar->AddEvent("other", ":/icons/chat_icon", lp_other);
        eventToolBar->AddEvent("target", ":/icons/chat_icon", mp_target);
        QCOMPARE(ShellWindow::BarTexts(eventToolBar), QStringList({"other", "target"}));

        ShellWindow::BarAction(eventToolBar, "target")->trigger();
        QCOMPARE(Tabs("tabControl")->currentWidget(), ShellWindow::Named("chatTab"));
        QCOMPARE(Tabs("chatTabControl")->currentWidget(), mp_page.data());
        QCOMPARE(QApplication::focusWidget(), mp_target.data());
        QCOMPARE(ShellWindow::BarTexts(eventToolBar), QStringList({"other"}));
        QCOMPARE(ItemCount("event_toolbar_widget"), 1);

        // The last one: the placeholder is back, and the next button replaces it.
        ShellWindow::BarAction(eventToolBar, "other")->trigger();
        QCOMPARE(Tabs("chatTabControl")->currentWidget(), lp_other);
        QCOMPARE(ShellWindow::BarTexts(eventToolBar), QStringList({""}));
        QCOMPARE(ItemCount("event_toolbar_action"), 0);
        Tabs("tabControl")->setCurrentIndex(0);
        eventToolBar->AddEvent("again", ":/icons/chat_icon", lp_other);
        QCOMPARE(ShellWindow::BarTexts(eventToolBar), QStringList({"again"}));
        eventToolBar->RemoveEvent(lp_other);
        delete lp_other;
        // Clicked actions go through the event loop.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(eventToolBar->actions().size(), 1);
    }

    // A button put in front goes before every other, also on a bar that held only
    // its placeholder, which does not stay behind; the buttons that come after it
    // are appended. Its widget gets one button like any other.
    void inFront()
    {
        Tabs("tabControl")->setCurrentIndex(0);
        QWidget l_notice;
        QWidget l_first;
        QWidget l_second;
        QCOMPARE(ShellWindow::BarTexts(eventToolBar), QStringList({""}));
        eventToolBar->AddEventInFront("notice", ":/icons/chat_icon", &l_notice);
        QCOMPARE(ShellWindow::BarTexts(eventToolBar), QStringList({"notice"}));
        eventToolBar->AddEvent("first", ":/icons/chat_icon", &l_first);
        eventToolBar->AddEvent("second", ":/icons/chat_icon", &l_second);
        eventToolBar->AddEventInFront("again", ":/icons/chat_icon", &l_notice);
        QCOMPARE(ShellWindow::BarTexts(eventToolBar), QStringList({"notice", "first", "second"}));

        eventToolBar->RemoveEvent(&l_notice);
        eventToolBar->AddEventInFront("back", ":/icons/chat_icon", &l_notice);
        QCOMPARE(ShellWindow::BarTexts(eventToolBar), QStringList({"back", "first", "second"}));
        QVERIFY(eventToolBar->HasEvent(&l_notice));
        eventToolBar->RemoveEvent(&l_notice);
        QVERIFY(!eventToolBar->HasEvent(&l_notice));
        eventToolBar->RemoveEvent(&l_first);
        eventToolBar->RemoveEvent(&l_second);
        QCOMPARE(ShellWindow::BarTexts(eventToolBar), QStringList({""}));
        QCOMPARE(ItemCount("event_toolbar_widget"), 0);
    }

    // A widget that is destroyed takes its button with it.
    void destroyedWidget()
    {
        Tabs("tabControl")->setCurrentIndex(0);
        QLineEdit* lp_doomed = new QLineEdit(mp_page);
        eventToolBar->AddEvent("doomed", ":/icons/browse_icon", lp_doomed);
        eventToolBar->RemoveEvent(lp_doomed);
        eventToolBar->AddEvent("doomed", ":/icons/browse_icon", lp_doomed);
        QCOMPARE(ShellWindow::BarTexts(eventToolBar), QStringList({"doomed"}));
        delete lp_doomed;
        QCOMPARE(ShellWindow::BarTexts(eventToolBar), QStringList({""}));
        QCOMPARE(ItemCount("event_toolbar_widget"), 0);
        QCOMPARE(ItemCount("event_toolbar_action"), 0);
    }

    // Once the show is over the bar leaves its buttons, clicks and the icon alone.
    void afterShowIsOver()
    {
        Tabs("tabControl")->setCurrentIndex(0);
        QVERIFY(Activate(mp_elsewhere.get()));
        QLineEdit* lp_doomed = new QLineEdit(mp_page);
        eventToolBar->AddEvent("late", ":/icons/browse_icon", lp_doomed);
        QVERIFY(eventToolBar->IsBlinking());

        g_showIsOver = true;
        const quintptr l_address = reinterpret_cast<quintptr>(static_cast<QObject*>(lp_doomed));
        delete lp_doomed;
        QCOMPARE(ShellWindow::BarTexts(eventToolBar), QStringList({"late"}));
        ShellWindow::BarAction(eventToolBar, "late")->trigger();
        QCOMPARE(ShellWindow::BarTexts(eventToolBar), QStringList({"late"}));
        QCOMPARE(Tabs("tabControl")->currentIndex(), 0);
        mp_window->activateWindow();
        ShellWindow::Named<QTreeWidget>("roomList")->setFocus(Qt::OtherFocusReason);
        eventToolBar->OnApplicationFocusChanged(nullptr, nullptr);
        QVERIFY(eventToolBar->IsBlinking());
        g_showIsOver = false;

        // Only the address is used to find the button.
        eventToolBar->RemoveEvent(reinterpret_cast<QWidget*>(l_address));
        QCOMPARE(ShellWindow::BarTexts(eventToolBar), QStringList({""}));
        StopBlinking();
    }

    // The window with two buttons on the notification row.
    void grab()
    {
        QVERIFY(Activate(mp_window.get()));
        Tabs("tabControl")->setCurrentIndex(0);
        eventToolBar->AddEvent("bob", ":/icons/chat_icon", mp_target);
        QWidget l_hidden;
        eventToolBar->AddEvent("carol's files", ":/icons/browse_icon", &l_hidden);
        mp_window->resize(900, 600);
        QCoreApplication::processEvents();
        const QImage l_image = mp_window->grab().toImage();
        QVERIFY(ClientScene::HasContent(l_image));
        if (!qEnvironmentVariableIsEmpty("QUILLFEN_GRAB_DIR"))
            l_image.save(qEnvironmentVariable("QUILLFEN_GRAB_DIR") + "/event_toolbar.png");
        for (QAction* lp_action : eventToolBar->actions())
            if (!lp_action->text().isEmpty())
                QVERIFY(eventToolBar->widgetForAction(lp_action)->width() >= eventToolBar->widgetForAction(lp_action)->sizeHint().width());
        eventToolBar->RemoveEvent(mp_target);
        eventToolBar->RemoveEvent(&l_hidden);
    }
};

int main(int argc, char** argv)
{
    return ShellWindow::Run<TestEventToolBar>(argc, argv, {});
}

#include "tst_eventtoolbar.moc"
