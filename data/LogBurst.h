#pragma once

// One log line for a run of like events instead of one per event: when strangers
// open sockets by the thousand, a line per socket would flood the log and its files.
// The first event of a burst is logged; the events that follow it closer together
// than the quiet time belong to the same burst and are not.

#include <QtGlobal>

class LogBurst
{
public:
    // The quiet time that ends a burst unless a caller chooses another.
    static constexpr qint64 DEFAULT_QUIET_TIME_MS = 10000;

    explicit LogBurst(qint64 i_quietTimeMs = DEFAULT_QUIET_TIME_MS) : m_quietTimeMs(i_quietTimeMs) {}

    // Notes an event at i_nowMs (milliseconds on any clock that does not run
    // backwards while the burst lasts); true when it begins a burst, so is the one
    // to log.
    bool Begins(qint64 i_nowMs);

private:
    qint64 m_quietTimeMs;
    bool m_anyEvent = false;
    qint64 m_lastEventMs = 0;
};
