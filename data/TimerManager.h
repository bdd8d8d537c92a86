#pragma once

#include <QTimer>

// The three shared repeating timers that every part's periodic work hangs on.
// Subscribers connect to the timeout() of the timer they need; within one tick the
// slots run in the order they were connected.
class TimerManager
{
public:
    TimerManager();

    QTimer m_everyHalfMinute;
    QTimer m_everyFiveMinutes;
    QTimer m_everyHour;
};

extern TimerManager* timerManager;
