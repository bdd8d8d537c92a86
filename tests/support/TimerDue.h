#pragma once

#include <QElapsedTimer>
#include <QTimer>

// When a running timer is due on a clock started earlier. Reading the timer and
// the clock cannot happen at once; the order of the two readings decides which
// way a stall between them widens the result, so each bound has its own order.

// The latest the timer can be due: its time left is read first, so a stall
// before the clock reading only moves the result later.
inline qint64 DueBy(const QTimer& i_timer, const QElapsedTimer& i_clock)
{
    const qint64 l_remaining = i_timer.remainingTime();
    return i_clock.elapsed() + l_remaining;
}

// The earliest the timer can be due: the clock is read first, so a stall before
// the timer reading only moves the result earlier.
inline qint64 DueFrom(const QTimer& i_timer, const QElapsedTimer& i_clock)
{
    const qint64 l_now = i_clock.elapsed();
    return l_now + i_timer.remainingTime();
}
