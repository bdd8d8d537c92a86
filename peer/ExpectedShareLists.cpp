// Which share lists were asked for: one entry per request, used up by the list that
// answers it or lapsing when none does.

#include "peer/ExpectedShareLists.h"

#include <algorithm>

bool ExpectedShareLists::HasLapsed(const QDateTime& i_asked, const QDateTime& i_now) const
{
    // A clock set back makes a request younger, never older than it is: it still
    // lapses, only later.
    return i_asked.msecsTo(i_now) >= m_lifetime;
}

void ExpectedShareLists::DropLapsed(std::deque<QDateTime>& io_times, const QDateTime& i_now) const
{
    auto l_lapsed = [&](const QDateTime& i_asked) { return HasLapsed(i_asked, i_now); };
    io_times.erase(std::remove_if(io_times.begin(), io_times.end(), l_lapsed), io_times.end());
}

void ExpectedShareLists::DropLapsed(const QDateTime& i_now)
{
    for (auto l_it = m_requests.begin(); l_it != m_requests.end();)
    {
        DropLapsed(l_it->second, i_now);
        l_it = l_it->second.empty() ? m_requests.erase(l_it) : std::next(l_it);
    }
}

void ExpectedShareLists::Expect(const std::string& i_user, const QDateTime& i_now)
{
    // What lapsed goes whenever something is added, so the table holds no more
    // than the requests of the last lifetime.
    DropLapsed(i_now);
    m_requests[i_user].push_back(i_now);
}

bool ExpectedShareLists::Take(const std::string& i_user, const QDateTime& i_now)
{
    auto l_it = m_requests.find(i_user);
    if (l_it == m_requests.end())
        return false;
    std::deque<QDateTime>& l_times = l_it->second;
    DropLapsed(l_times, i_now);
    // The oldest request is the first made, whatever the clock did since.
    const bool l_taken = !l_times.empty();
    if (l_taken)
        l_times.pop_front();
    if (l_times.empty())
        m_requests.erase(l_it);
    return l_taken;
}

std::size_t ExpectedShareLists::Count(const std::string& i_user, const QDateTime& i_now) const
{
    auto l_it = m_requests.find(i_user);
    if (l_it == m_requests.end())
        return 0;
    return std::size_t(std::count_if(l_it->second.begin(), l_it->second.end(),
                                     [&](const QDateTime& i_asked) { return !HasLapsed(i_asked, i_now); }));
}
