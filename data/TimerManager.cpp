#include "data/TimerManager.h"

TimerManager* timerManager = nullptr;

TimerManager::TimerManager()
{
    timerManager = this;
    m_everyHalfMinute.start(30 * 1000);
    m_everyFiveMinutes.start(5 * 60 * 1000);
    m_everyHour.start(60 * 60 * 1000);
}
