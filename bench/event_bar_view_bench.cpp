// Cost of the notification toolbar: 1,000 AddEvent/RemoveEvent cycles, one for each
// of 1,000 hidden widgets in turn, set against a plain toolbar that adds and removes
// the same actions, in the same run (best of five rounds each). Also prints one
// round in which the bar fills with all 1,000 buttons before they go again, and
// what is left afterwards, which must not grow with the rounds.

#include "BenchSupport.h"

#include "app/EventToolBar.h"

#include "data/Data.h"

#include <QAction>
#include <QApplication>
#include <QIcon>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace BenchSupport;

namespace
{
    const int WIDGETS = 1000;
    const int ROUNDS = 5;

    void DeleteRetired()
    {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    double Best(const std::function<double()>& i_round)
    {
        double l_best = i_round();
        for (int l_round = 1; l_round < ROUNDS; ++l_round)
            l_best = std::min(l_best, i_round());
        return l_best;
    }
}

int main(int argc, char* argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication l_app(argc, argv);

    // Never shown: every event gets a button.
    std::vector<std::unique_ptr<QWidget>> l_widgets;
    QStringList l_texts;
    for (int l_index = 0; l_index < WIDGETS; ++l_index)
    {
        l_widgets.push_back(std::make_unique<QWidget>());
        l_texts << QString("user%1").arg(l_index);
    }
    QWidget* const lp_first = l_widgets.front().get();

    EventToolBar l_bar;
    QToolBar l_plainBar;
    const QString l_icon = ":/icons/chat_icon";

    // One button at a time, for each widget in turn.
    auto l_eventCycles = [&] {
        return Time([&] {
            for (int l_index = 0; l_index < WIDGETS; ++l_index)
            {
                l_bar.AddEvent(l_texts[l_index], l_icon, l_widgets[std::size_t(l_index)].get());
                l_bar.RemoveEvent(l_widgets[std::size_t(l_index)].get());
            }
        });
    };
    auto l_plainCycles = [&] {
        return Time([&] {
            for (int l_index = 0; l_index < WIDGETS; ++l_index)
            {
                QAction* lp_action = l_plainBar.addAction(QIcon(l_icon), l_texts[l_index]);
                l_plainBar.removeAction(lp_action);
                delete lp_action;
            }
        });
    };
    // All buttons on the bar at once, then all removed.
    auto l_eventFull = [&] {
        return Time([&] {
            for (int l_index = 0; l_index < WIDGETS; ++l_index)
                l_bar.AddEvent(l_texts[l_index], l_icon, l_widgets[std::size_t(l_index)].get());
            for (int l_index = 0; l_index < WIDGETS; ++l_index)
                l_bar.RemoveEvent(l_widgets[std::size_t(l_index)].get());
        });
    };
    auto l_plainFull = [&] {
        return Time([&] {
            std::vector<QAction*> l_actions;
            for (int l_index = 0; l_index < WIDGETS; ++l_index)
                l_actions.push_back(l_plainBar.addAction(QIcon(l_icon), l_texts[l_index]));
            for (QAction* lp_action : l_actions)
            {
                l_plainBar.removeAction(lp_action);
                delete lp_action;
            }
        });
    };

    // Warm-up: icons, fonts and the first layout of both bars.
    l_eventCycles();
    l_plainCycles();
    DeleteRetired();

    const double l_barMs = Best(l_eventCycles);
    const double l_plainMs = Best(l_plainCycles);
    const double l_barFullMs = l_eventFull();
    const double l_plainFullMs = l_plainFull();
    DeleteRetired();

    const std::size_t l_items = d.GetType("event_toolbar_widget")->GetItemCount() + d.GetType("event_toolbar_action")->GetItemCount();
    std::printf("%d AddEvent/RemoveEvent cycles, notification toolbar: %.2f ms (%.2f us/cycle)\n", WIDGETS, l_barMs,
                l_barMs * 1000 / WIDGETS);
    std::printf("%d addAction/removeAction cycles, plain toolbar:      %.2f ms (%.2f us/cycle)\n", WIDGETS, l_plainMs,
                l_plainMs * 1000 / WIDGETS);
    std::printf("a full bar of %d buttons added and removed: notification %.1f ms, plain %.1f ms (ratio %.2f)\n", WIDGETS,
                l_barFullMs, l_plainFullMs, l_barFullMs / l_plainFullMs);
    std::printf("left afterwards: %zu graph items, %lld action(s) on the bar (the placeholder), first widget has a button: %s\n",
                l_items, static_cast<long long>(l_bar.actions().size()),
                d.GetType("event_toolbar_widget")->HasItem(static_cast<const QObject*>(lp_first)).IsNull() ? "no" : "yes");
    std::printf("ratio notification / plain: %.2f\n", l_barMs / l_plainMs);
    return 0;
}
