#pragma once

#include <QTimer>

// The three shared repeating timers that every part's periodic work hangs on.
// Subscribers connect to the timeout() of the timer they need; within one tick the
// slots run in the order they were connected.
class TimerManager
{
public:
    // The client's periods, in milliseconds.
    static constexpr int HALF_MINUTE_MS = 30 * 1000;
    static constexpr int FIVE_MINUTES_MS = 5 * 60 * 1000;
    static constexpr int HOUR_MS = 60 * 60 * 1000;

    // The client keeps the half-minute period; test nodes that must see its
    // time-outs within a test lower it.
    explicit TimerManager(int i_halfMinuteMs = HALF_MINUTE_MS);

    QTimer m_everyHalfMinute;
    QTimer m_everyFiveMinutes;
    QTimer m_everyHour;
};

extern TimerManager* timerManager;
