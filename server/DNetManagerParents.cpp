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
    Type* lp_userType = d.GetType("user");
    const std::size_t l_taken = GetParentCandidateCount();
    std::size_t l_room = l_taken < m_maximumParentCandidates ? m_maximumParentCandidates - l_taken : 0;
    std::size_t l_skipped = 0;
    const qint64 l_now = Now();
    for (const auto& l_entry : i_parentList)
    {
        ItemPtr l_user = lp_userType->HasItem(l_entry.first);
        if (!l_user.IsNull() && l_user.IsConnected("attempted_dnet_connection"))
        {
            Log(kLogArea, 2, QString("Already attempted parent connection to %1, skipping").arg(Latin1(l_entry.first)));
            continue;
        }
        // Past the room left, a user is neither tried nor marked, nor even made.
        if (l_room == 0)
        {
            ++l_skipped;
            continue;
        }
        --l_room;
        if (l_user.IsNull())
            l_user = lp_userType->GetItem(l_entry.first);
        Log(kLogArea, 2, QString("Attempting parent connection to %1").arg(Latin1(l_entry.first)));
        l_user.Connect(d.GetType("user_address")->GetItem(static_cast<unsigned int>(l_entry.second.first)));
        l_user.Connect(d.GetType("user_port")->GetItem(l_entry.second.second));
        l_user.NewItem("attempted_dnet_connection");
        m_parentAttempts[l_entry.first] = l_now;
        emit DNetConnectionWanted(l_entry.first);
    }
    if (l_skipped > 0)
        Log(kLogArea, 1,
            QString("Skipped %1 possible parents: %2 parent connections attempted or kept already, the most at once")
                .arg(l_skipped)
                .arg(m_maximumParentCandidates));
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
    m_parentAttempts.clear();
    m_candidatesSince.clear();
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
