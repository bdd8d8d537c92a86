// When an event begins a burst of like events.

#include "data/LogBurst.h"

bool LogBurst::Begins(qint64 i_nowMs)
{
    // A clock set back counts as a new burst rather than a burst without end.
    const bool l_begins = !m_anyEvent || i_nowMs - m_lastEventMs > m_quietTimeMs || i_nowMs < m_lastEventMs;
    m_anyEvent = true;
    m_lastEventMs = i_nowMs;
    return l_begins;
}
