// Cost of the notification toolbar: 1,000 cycles, each adding a button for every one
// of 1,000 hidden widgets and removing them again, set against a plain toolbar that
// adds and removes the same actions in the same run. Also prints the graph items and
// actions left afterwards, which must not grow with the cycles.

#include "BenchSupport.h"

#include "app/EventToolBar.h"

#include "data/Data.h"

#include <QAction>
#include <QApplication>
#include <QIcon>

#include <cstdio>
#include <vector>

using namespace BenchSupport;

namespace
{
    const int WIDGETS = 1000;
    const int CYCLES = 1000;

    void DeleteRetired()
    {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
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

    EventToolBar l_bar;
    QToolBar l_plainBar;
    const QString l_icon = ":/icons/chat_icon";

    auto l_eventCycles = [&](int i_cycles) {
        return Time([&] {
            for (int l_cycle = 0; l_cycle < i_cycles; ++l_cycle)
            {
                for (int l_index = 0; l_index < WIDGETS; ++l_index)
                    l_bar.AddEvent(l_texts[l_index], l_icon, l_widgets[std::size_t(l_index)].get());
                for (int l_index = 0; l_index < WIDGETS; ++l_index)
                    l_bar.RemoveEvent(l_widgets[std::size_t(l_index)].get());
            }
        });
    };
    // The baseline: the same buttons, kept in a plain list by the caller.
    auto l_plainCycles = [&](int i_cycles) {
        return Time([&] {
            std::vector<QAction*> l_actions(std::size_t(WIDGETS), nullptr);
            for (int l_cycle = 0; l_cycle < i_cycles; ++l_cycle)
            {
                for (int l_index = 0; l_index < WIDGETS; ++l_index)
                    l_actions[std::size_t(l_index)] = l_plainBar.addAction(QIcon(l_icon), l_texts[l_index]);
                for (QAction* lp_action : l_actions)
                {
                    l_plainBar.removeAction(lp_action);
                    delete lp_action;
                }
            }
        });
    };

    // Warm-up: icons, fonts and the first layout of both bars.
    l_eventCycles(5);
    l_plainCycles(5);
    DeleteRetired();

    const double l_barMs = l_eventCycles(CYCLES);
    DeleteRetired();
    const double l_plainMs = l_plainCycles(CYCLES);
    DeleteRetired();

    const std::size_t l_items = d.GetType("event_toolbar_widget")->GetItemCount() + d.GetType("event_toolbar_action")->GetItemCount();
    std::printf("%d cycles of %d AddEvent + RemoveEvent, notification toolbar: %.1f ms (%.2f us/event)\n", CYCLES, WIDGETS,
                l_barMs, l_barMs * 1000 / (double(CYCLES) * WIDGETS));
    std::printf("%d cycles of %d addAction + removeAction, plain toolbar:      %.1f ms (%.2f us/event)\n", CYCLES, WIDGETS,
                l_plainMs, l_plainMs * 1000 / (double(CYCLES) * WIDGETS));
    std::printf("left afterwards: %zu graph items, %lld actions on the bar (the placeholder)\n", l_items,
                static_cast<long long>(l_bar.actions().size()));
    std::printf("ratio notification / plain: %.2f\n", l_barMs / l_plainMs);
    return 0;
}
