#pragma once

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QTimer>

// QTest::qWaitFor naps 10 ms after each pass of the event loop. A link reads at
// most its read-ahead a pass, so a frame of tens of megabytes sent through
// loopback took a nap per 64 KiB: ten seconds of sleep a frame, minutes for a
// test that sends a dozen. This wait sleeps in the event dispatcher instead and
// wakes as the next bytes arrive. Like qWaitFor it returns as soon as the
// condition holds, and says whether it did within the limit.
template <typename Condition>
bool WaitForFlow(Condition i_condition, int i_timeoutMs)
{
    const QDeadlineTimer l_deadline(i_timeoutMs);
    // Wakes a dispatcher that has nothing else to do, so the limit is looked at.
    QTimer l_wake;
    l_wake.start(20);
    while (!i_condition())
    {
        if (l_deadline.hasExpired())
            return i_condition();
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}
