// The node's side towards a parent it has not got yet: the possible parents the
// server proposes, the attempts to reach them, the candidate links that come up,
// and the adoption of the first candidate that sends a search.

#include "server/DNetManager.h"
#include "server/DNetManagerInternal.h"

#include "data/Log.h"

#include <QDateTime>

#include <map>

using namespace DNetManagerInternal;

void DNetManager::OnDNetPossibleParents(std::list<std::pair<std::string, TCPAddress>>& i_parentList)
{
    if (HasParent())
    {
        Log(kLogArea, 1, "Received possible parents list, but already have a parent. Not processing.");
        return;
    }
    Log(kLogArea, 1, QString("Received possible parents list, %1 entries").arg(i_parentList.size()));
    // The server's newer word: what still waited from its last list goes.
    m_keptPossibleParents.clear();
    Type* lp_userType = d.GetType("user");
    std::size_t l_dropped = 0;
    for (const auto& l_entry : i_parentList)
    {
        ItemPtr l_user = lp_userType->HasItem(l_entry.first);
        if (!l_user.IsNull() && l_user.IsConnected("attempted_dnet_connection"))
        {
            Log(kLogArea, 2, QString("Already attempted parent connection to %1, skipping").arg(Latin1(l_entry.first)));
            continue;
        }
        // Past the room left, a user waits its turn in list order, neither tried nor
        // marked, nor even made; once one waits, all that follow do.
        if (!m_keptPossibleParents.empty() || GetParentCandidateCount() >= m_maximumParentCandidates)
        {
            if (m_keptPossibleParents.size() < m_maximumKeptPossibleParents)
                m_keptPossibleParents.push_back(l_entry);
            else
                ++l_dropped;
            continue;
        }
        AttemptParent(l_entry.first, l_entry.second);
    }
    if (!m_keptPossibleParents.empty())
        Log(kLogArea, 1,
            QString("Keeping %1 possible parents to try as room is made: %2 parent connections attempted or kept already, "
                    "the most at once")
                .arg(m_keptPossibleParents.size())
                .arg(m_maximumParentCandidates));
    if (l_dropped > 0)
        Log(kLogArea, 1,
            QString("Dropped %1 possible parents: at most %2 are kept to try later")
                .arg(l_dropped)
                .arg(m_maximumKeptPossibleParents));
}

void DNetManager::AttemptParent(const std::string& i_user, const TCPAddress& i_address)
{
    ItemPtr l_user = d.GetType("user")->GetItem(i_user);
    Log(kLogArea, 2, QString("Attempting parent connection to %1").arg(Latin1(i_user)));
    l_user.Connect(d.GetType("user_address")->GetItem(static_cast<unsigned int>(i_address.first)));
    l_user.Connect(d.GetType("user_port")->GetItem(i_address.second));
    l_user.NewItem("attempted_dnet_connection");
    m_parentAttempts[i_user] = Now();
    emit DNetConnectionWanted(i_user);
}

void DNetManager::TryKeptPossibleParents()
{
    // A parent needs no more tries.
    if (HasParent())
    {
        m_keptPossibleParents.clear();
        return;
    }
    while (!m_keptPossibleParents.empty() && GetParentCandidateCount() < m_maximumParentCandidates)
    {
        const std::pair<std::string, TCPAddress> l_entry = std::move(m_keptPossibleParents.front());
        m_keptPossibleParents.pop_front();
        // Named twice in its list, and tried since under its first entry.
        ItemPtr l_user = d.GetType("user")->HasItem(l_entry.first);
        if (!l_user.IsNull() && l_user.IsConnected("attempted_dnet_connection"))
        {
            Log(kLogArea, 2, QString("Already attempted parent connection to %1, skipping").arg(Latin1(l_entry.first)));
            continue;
        }
        AttemptParent(l_entry.first, l_entry.second);
    }
}

void DNetManager::OnDNetConnectionFailed(std::string i_user)
{
    // Only an attempt still counted holds room: one given up at its lifetime does
    // not any more.
    if (m_parentAttempts.erase(i_user) != 0)
        Log(kLogArea, 2, QString("Parent connection to user %1 failed").arg(Latin1(i_user)));
    TryKeptPossibleParents();
}

void DNetManager::OnDNetConnectionAccepted(std::string i_user, QTcpSocket* ip_socket)
{
    Log(kLogArea, 1, QString("Parent connection to user %1 accepted").arg(Latin1(i_user)));
    if (HasParent())
    {
        Log(kLogArea, 2, "Rejecting, already have parent");
        ip_socket->setParent(this);
        ip_socket->deleteLater();
        return;
    }
    // A link that an attempt of ours asked for takes that attempt's place; any other
    // needs room of its own.
    if (m_parentAttempts.erase(i_user) == 0 && GetParentCandidateCount() >= m_maximumParentCandidates)
    {
        Log(kLogArea, 1,
            QString("Parent connection to user %1 refused: %2 parent candidates already, the most kept")
                .arg(Latin1(i_user))
                .arg(GetParentCandidateCount()));
        DropLink(ip_socket);
        return;
    }
    Log(kLogArea, 2, "Adding as possible parent candidate");
    const std::string l_key = SocketKey(ip_socket);
    ItemPtr l_candidate = d.GetType("dnet_parent_candidate")->GetItem(l_key);
    l_candidate.Connect(d.GetType("user")->GetItem(i_user));
    m_candidatesSince[l_key] = Now();
    ConnectLinkSignals(ip_socket, false);
}

qint64 DNetManager::Now() const
{
    return m_clock ? m_clock() : QDateTime::currentMSecsSinceEpoch();
}

std::size_t DNetManager::GetParentCandidateCount() const
{
    return m_parentAttempts.size() + d.GetType("dnet_parent_candidate")->GetItemCount();
}

void DNetManager::EveryHalfMinute()
{
    const qint64 l_now = Now();
    for (auto l_it = m_parentAttempts.begin(); l_it != m_parentAttempts.end();)
    {
        if (l_now - l_it->second < m_parentCandidateLifetimeMs)
        {
            ++l_it;
            continue;
        }
        Log(kLogArea, 2, QString("Parent connection to user %1 did not come up, giving up").arg(Latin1(l_it->first)));
        l_it = m_parentAttempts.erase(l_it);
    }

    // What the removals below do to the graph does not disturb the walk.
    ItemSet l_candidates = d.GetType("dnet_parent_candidate")->GetItems();
    std::map<std::string, qint64> l_kept;
    for (Item* lp_candidate : l_candidates)
    {
        const std::string l_key = lp_candidate->GetValue();
        const auto l_since = m_candidatesSince.find(l_key);
        const qint64 l_upSince = l_since == m_candidatesSince.end() ? l_now : l_since->second;
        if (l_now - l_upSince < m_parentCandidateLifetimeMs)
        {
            l_kept[l_key] = l_upSince;
            continue;
        }
        ItemPtr l_candidate(lp_candidate);
        Log(kLogArea, 1,
            QString("Parent candidate %1 sent no search in %2 seconds, closing")
                .arg(Latin1(l_candidate.HasItem("user").AsString()))
                .arg(m_parentCandidateLifetimeMs / 1000));
        QTcpSocket* lp_socket = FindLink(l_key);
        l_candidate.Remove();
        if (lp_socket != nullptr)
            DropLink(lp_socket);
    }
    // Only the candidates that are left keep their time.
    m_candidatesSince = std::move(l_kept);
    TryKeptPossibleParents();
}

void DNetManager::AdoptCandidate(ItemPtr i_candidate, QTcpSocket* ip_socket)
{
    ItemPtr l_user = i_candidate.HasItem("user");
    const std::string l_userName = l_user.AsString();
    SetKey("dnet_parent_user", l_userName);
    SetKey("dnet_parent_socket", SocketKey(ip_socket));
    mp_parentLink = ip_socket;
    mp_parentUser = l_user;
    Log(kLogArea, 1, QString("Received first search request from parent candidate %1, adopting as parent.").arg(Latin1(l_userName)));

    const int l_value = NumberOf(i_candidate.HasItem("dnet_candidate_level"), -1);
    if (l_value != -1)
    {
        Log(kLogArea, 2, QString("Level recorded as %1.").arg(l_value));
        SetKey("dnet_level", l_value);
        gp_server->SendDNetLevel(l_value);
        SendLevelToChildren(l_value, l_user);
    }

    const std::string l_leader = i_candidate.HasItem("dnet_candidate_leader").AsString();
    Log(kLogArea, 2, QString("Group leader recorded as %1.").arg(Latin1(l_leader)));
    SetKey("dnet_group_leader", l_leader);
    gp_server->SendDNetGroupLeader(l_leader);
    SendGroupLeaderToChildren(l_leader, l_user);

    // Every candidate goes; the links of all but the adopted one with them. The
    // attempts still under way are not needed any more: their links are refused.
    // Nor are the users still waiting.
    m_parentAttempts.clear();
    m_candidatesSince.clear();
    m_keptPossibleParents.clear();
    const std::string l_parentKey = SocketKey(ip_socket);
    ItemSet l_candidates = d.GetType("dnet_parent_candidate")->GetItems();
    for (Item* lp_candidate : l_candidates)
    {
        const std::string l_key = lp_candidate->GetValue();
        QTcpSocket* lp_socket = l_key == l_parentKey ? nullptr : FindLink(l_key);
        ItemPtr(lp_candidate).Remove();
        if (lp_socket != nullptr)
            DropLink(lp_socket);
    }

    gp_server->SendDNetHasParent(true);
}
