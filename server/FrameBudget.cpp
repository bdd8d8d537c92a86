#include "server/FrameBudget.h"

#include "data/LogBurst.h"

#include <QDateTime>

#include <algorithm>
#include <vector>

namespace
{
    std::size_t g_frameBudget = DEFAULT_FRAME_BUDGET;
    std::size_t g_frameBudgetInUse = 0;
    long long g_dropQuietTime = LogBurst::DEFAULT_QUIET_TIME_MS;
    LogBurst g_dropBurst;
    std::size_t g_drops = 0;
    // The holds that pay something, in the order they began to: among holds of one
    // size, the one that has held longest gives way first.
    std::vector<FrameHold*> g_payingHolds;

    std::size_t PastFloor(std::size_t i_bytes)
    {
        return i_bytes > FRAME_BUDGET_FLOOR ? i_bytes - FRAME_BUDGET_FLOOR : 0;
    }
}

void SetFrameBudget(std::size_t i_bytes)
{
    g_frameBudget = i_bytes;
    g_dropBurst = LogBurst(g_dropQuietTime);
    g_drops = 0;
}

bool NoteFrameBudgetDrop()
{
    ++g_drops;
    return g_dropBurst.Begins(QDateTime::currentMSecsSinceEpoch());
}

std::size_t GetFrameBudgetDrops()
{
    return g_drops;
}

void SetFrameBudgetQuietTime(long long i_milliseconds)
{
    g_dropQuietTime = i_milliseconds;
    g_dropBurst = LogBurst(g_dropQuietTime);
}

long long GetFrameBudgetQuietTime()
{
    return g_dropQuietTime;
}

std::size_t GetFrameBudget()
{
    return g_frameBudget;
}

std::size_t GetFrameBudgetInUse()
{
    return g_frameBudgetInUse;
}

FrameHold::~FrameHold()
{
    Release();
}

void FrameHold::Release()
{
    Charge(0, 0);
}

void FrameHold::Charge(std::size_t i_held, std::size_t i_charged)
{
    if (m_charged == 0 && i_charged != 0)
        g_payingHolds.push_back(this);
    else if (m_charged != 0 && i_charged == 0)
        g_payingHolds.erase(std::find(g_payingHolds.begin(), g_payingHolds.end(), this));
    g_frameBudgetInUse = g_frameBudgetInUse - m_charged + i_charged;
    m_held = i_held;
    m_charged = i_charged;
}

bool FrameHold::Hold(std::size_t i_bytes)
{
    const std::size_t l_charge = PastFloor(i_bytes);
    while (l_charge > m_charged && g_frameBudgetInUse - m_charged + l_charge > g_frameBudget)
    {
        FrameHold* lp_largest = nullptr;
        for (FrameHold* lp_hold : g_payingHolds)
            if (lp_hold != this && !lp_hold->m_spared && (lp_largest == nullptr || lp_hold->m_held > lp_largest->m_held))
                lp_largest = lp_hold;
        if (lp_largest == nullptr)
        {
            // Nobody else can give way: a spared hold goes past the budget, any
            // other is the one that holds the most.
            if (m_spared)
                break;
            return false;
        }
        if (lp_largest->m_held < i_bytes && !m_spared)
            return false;
        // Copied first: dropping the link may destroy its hold.
        const Drop l_drop = lp_largest->m_drop;
        const std::size_t l_held = lp_largest->m_held;
        lp_largest->Release();
        if (l_drop)
            l_drop(l_held);
    }
    Charge(i_bytes, l_charge);
    return true;
}
