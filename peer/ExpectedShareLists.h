#pragma once

// The share lists this client has asked for and not yet received, by user: one per
// request, stamped with the time it was made. A list that comes without one was
// never asked for and is refused unread; a request that no list has answered in
// time lapses. Kept for the run only.

#include <QDateTime>
#include <QtGlobal>

#include <cstddef>
#include <deque>
#include <map>
#include <string>

class ExpectedShareLists
{
public:
    // A request may wait unsent for about five and a half minutes before it is
    // dropped, and a link that falls silent is closed after about two and a half:
    // an honest answer comes well within ten minutes of asking.
    static constexpr qint64 DEFAULT_LIFETIME = 10 * 60 * 1000;

    // One more list expected from the user, asked for at i_now.
    void Expect(const std::string& i_user, const QDateTime& i_now);
    // Uses up the user's oldest request that has not lapsed at i_now; false when
    // there is none, so the list was not asked for.
    bool Take(const std::string& i_user, const QDateTime& i_now);
    // The user's requests that have not lapsed at i_now.
    std::size_t Count(const std::string& i_user, const QDateTime& i_now) const;

    // How long a request waits for its list, in milliseconds.
    void SetLifetime(qint64 i_milliseconds) { m_lifetime = i_milliseconds; }

private:
    bool HasLapsed(const QDateTime& i_asked, const QDateTime& i_now) const;
    void DropLapsed(std::deque<QDateTime>& io_times, const QDateTime& i_now) const;
    // Forgets every lapsed request, and the users left with none.
    void DropLapsed(const QDateTime& i_now);

    // Each user's requests in the order they were made.
    std::map<std::string, std::deque<QDateTime>> m_requests;
    qint64 m_lifetime = DEFAULT_LIFETIME;
};
