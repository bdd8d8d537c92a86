// Cost of the context toolbar following the focus: 10,000 focus changes between two
// registered trees, each showing a set of five actions, set against a plain
// toolbar that clears itself and adds the same five actions at every change, in
// the same run. Also prints how many actions each bar holds afterwards.

#include "BenchSupport.h"

#include "app/ActionSetToolBar.h"

#include <QAction>
#include <QApplication>
#include <QHBoxLayout>
#include <QTreeWidget>

#include <cstdio>

using namespace BenchSupport;

namespace
{
    const int CHANGES = 10000;

    void DeleteRetired()
    {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Alternates the focus between the two trees; returns the time in milliseconds.
    double FocusChanges(QTreeWidget* ip_first, QTreeWidget* ip_second)
    {
        return Time([&] {
            for (int l_change = 0; l_change < CHANGES; ++l_change)
            {
                (l_change % 2 == 0 ? ip_first : ip_second)->setFocus(Qt::OtherFocusReason);
                if (l_change % 100 == 99)
                    DeleteRetired();
            }
            QApplication::processEvents();
        });
    }

    int ActionCount(QToolBar* ip_bar)
    {
        return static_cast<int>(ip_bar->findChildren<QAction*>().size());
    }
}

int main(int argc, char* argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication l_app(argc, argv);

    QWidget l_window;
    auto* lp_layout = new QHBoxLayout(&l_window);
    auto* lp_bar = new ActionSetToolBar(&l_window);
    auto* lp_plainBar = new QToolBar(&l_window);
    auto* lp_first = new QTreeWidget;
    auto* lp_second = new QTreeWidget;
    lp_layout->addWidget(lp_bar);
    lp_layout->addWidget(lp_plainBar);
    lp_layout->addWidget(lp_first);
    lp_layout->addWidget(lp_second);

    const char* l_texts[] = {"Download", "Browse", "Chat", "Remove", "Clear"};
    for (const char* lp_set : {"first_set", "second_set"})
        for (int l_index = 0; l_index < 5; ++l_index)
            lp_bar->AddSetAction(lp_set, std::string(lp_set) + l_texts[l_index], l_texts[l_index], ":/icons/none", l_index < 2);
    lp_bar->RegisterWidget(lp_first, "first_set");
    lp_bar->RegisterWidget(lp_second, "second_set");
    lp_bar->AddWidgetKey(lp_first, "widget", "first");
    lp_bar->AddWidgetColumnKey(lp_second, "user", 0);

    l_window.show();
    l_window.activateWindow();
    QApplication::processEvents();

    // Warm-up: fonts, icons and the first layout of the bar.
    FocusChanges(lp_first, lp_second);
    DeleteRetired();
    double l_barMs = FocusChanges(lp_first, lp_second);
    DeleteRetired();
    const int l_barActions = ActionCount(lp_bar);

    // The baseline: the same focus changes, with the set rebuilt by hand.
    QObject::disconnect(static_cast<QApplication*>(QCoreApplication::instance()), &QApplication::focusChanged, lp_bar, nullptr);
    QObject::connect(static_cast<QApplication*>(QCoreApplication::instance()), &QApplication::focusChanged, lp_plainBar,
                     [&](QWidget*, QWidget* ip_now) {
                         if (ip_now != lp_first && ip_now != lp_second)
                             return;
                         const QList<QAction*> l_old = lp_plainBar->actions();
                         lp_plainBar->clear();
                         for (QAction* lp_action : l_old)
                             lp_action->deleteLater();
                         for (const char* lp_text : l_texts)
                             lp_plainBar->addAction(QIcon(":/icons/none"), lp_text);
                     });
    FocusChanges(lp_first, lp_second);
    DeleteRetired();
    double l_plainMs = FocusChanges(lp_first, lp_second);
    DeleteRetired();
    const int l_plainActions = ActionCount(lp_plainBar);

    std::printf("%d focus changes, action-set toolbar: %.1f ms (%.2f us/change)\n", CHANGES, l_barMs, l_barMs * 1000 / CHANGES);
    std::printf("%d focus changes, plain toolbar:      %.1f ms (%.2f us/change)\n", CHANGES, l_plainMs, l_plainMs * 1000 / CHANGES);
    QToolBar l_emptyBar;
    const int l_own = ActionCount(&l_emptyBar);
    std::printf("QActions held afterwards, beyond the %d every toolbar keeps: action-set toolbar %d (5 shown + placeholder), plain toolbar %d\n",
                l_own, l_barActions - l_own, l_plainActions - l_own);
    std::printf("ratio action-set / plain: %.2f\n", l_barMs / l_plainMs);
    return 0;
}
