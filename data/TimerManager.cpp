/*
 * Publishes this object as the global timerManager, then starts its three repeating timers.
 */
#include "data/TimerManager.h"

TimerManager* timerManager = nullptr;

TimerManager::TimerManager(int i_halfMinuteMs)
{
    timerManager = this;
    m_everyHalfMinute.start(i_halfMinuteMs);
    m_everyFiveMinutes.start(FIVE_MINUTES_MS);
    m_everyHour.start(HOUR_MS);
}
