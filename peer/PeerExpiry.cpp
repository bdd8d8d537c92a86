// The half-minute expiry of queued messages, connection attempts, idle links and
// handshakes that never finish.

#include "peer/PeerMessenger.h"
#include "peer/PeerMessengerInternal.h"

#include <vector>

using namespace PeerMessengerInternal;

namespace
{
    // A rule's line about a connection attempt: the kind that i_kindHolder is
    // connected to and the user's name.
    void LogAttempt(const char* ip_text, ItemPtr i_kindHolder, ItemPtr i_user)
    {
        Log(kLogArea, 1,
            QString(ip_text).arg(Latin1(i_kindHolder.HasItem("peer_connection_type").AsString()), Latin1(i_user.AsString())),
            i_user);
    }
}

void PeerMessenger::EveryHalfMinute()
{
    const QDateTime l_now = CurrentTime();
    AbortOverdueClosings(l_now);

    // Each rule walks the items as they were when it started: what it removes, and
    // what closing a socket removes, does not disturb the walk.
    for (Item* lp_item : d.GetType("unsent_message")->GetItems())
    {
        ItemPtr l_item(lp_item);
        if (AgeOf(l_item.HasItem("send_time"), l_now) > UNSENT_MESSAGE_LIFETIME)
            l_item.Remove(); // frees the queued copy
    }

    for (Item* lp_item : d.GetType("indirect_connect_to_peer_request")->GetItems())
    {
        ItemPtr l_item(lp_item);
        if (AgeOf(l_item.HasItem("send_time"), l_now) <= CONNECTION_ATTEMPT_LIFETIME)
            continue;
        ItemPtr l_user = l_item.HasItem("user");
        LogAttempt("Indirect connection request of type %1 to %2 expired, removing.", l_item, l_user);
        ItemPtr l_request = l_item.HasItem("connect_to_peer_request");
        l_item.Remove();
        if (!l_request.IsNull())
            InspectPeerConnectionRequest(l_request);
    }

    for (Item* lp_item : d.GetType("connect_to_peer_request_socket")->GetItems())
    {
        ItemPtr l_item(lp_item);
        if (AgeOf(l_item.HasItem("socket_creation_time"), l_now) <= CONNECTION_ATTEMPT_LIFETIME)
            continue;
        ItemPtr l_request = l_item.HasItem("connect_to_peer_request");
        ItemPtr l_user = l_item.HasItem("user");
        LogAttempt("Direct connection attempt of type %1 to %2 timed out, closing.", l_item, l_user);
        QTcpSocket* lp_socket = FindSocket(l_item);
        l_item.Remove();
        if (lp_socket != nullptr)
        {
            // Nothing of this attempt is to reach the messenger any more.
            DiscardSocket(lp_socket);
        }
        if (!l_request.IsNull())
            InspectPeerConnectionRequest(l_request);
    }

    for (Item* lp_item : d.GetType("peer_connection_request_socket")->GetItems())
    {
        ItemPtr l_item(lp_item);
        if (AgeOf(l_item.HasItem("socket_creation_time"), l_now) <= CONNECTION_ATTEMPT_LIFETIME)
            continue;
        ItemPtr l_request = l_item.HasItem("peer_connection_request");
        ItemPtr l_user = l_request.HasItem("user");
        LogAttempt("Indirect connection attempt of type %1 to %2 timed out, closing.", l_request, l_user);
        CloseExpiredSocket(l_item, "peer_connection_request_socket");
    }

    for (Item* lp_item : d.GetType("peer_socket")->GetItems())
    {
        ItemPtr l_item(lp_item);
        ItemPtr l_time = l_item.HasItem("last_activity_time");
        auto l_it = l_time.IsNull() ? m_lastActivity.end() : m_lastActivity.find(l_time->GetValue());
        const qint64 l_age = l_it == m_lastActivity.end() ? LLONG_MAX : AgeOf(*l_it->second, l_now);
        if (l_age <= IDLE_LINK_LIFETIME)
            continue;
        ItemPtr l_user = l_item.HasItem("user");
        Log(kLogArea, 1, QString("Peer connection to user %1 expired, closing.").arg(Latin1(l_user.AsString())), l_user);
        CloseExpiredSocket(l_item, "peer_socket");
    }

    // Sockets that never finished their first exchange: without a limit a stranger
    // could hold our descriptors for ever.
    std::vector<QTcpSocket*> l_unfinished;
    for (const auto& l_entry : m_handshakeStarts)
        if (AgeOf(l_entry.second, l_now) > HANDSHAKE_LIFETIME)
            l_unfinished.push_back(l_entry.first);
    for (QTcpSocket* lp_socket : l_unfinished)
    {
        // Closing one may have ended another.
        if (m_handshakeStarts.count(lp_socket) == 0)
            continue;
        auto l_info = m_socketBufferInfoMap.find(lp_socket);
        const std::string l_user = l_info == m_socketBufferInfoMap.end() ? std::string() : l_info->second.m_user;
        Log(kLogArea, 1,
            l_user.empty() ? QString("Connection that never finished its handshake timed out, closing.")
                           : QString("File connection from user %1 never sent its request, closing.").arg(Latin1(l_user)));
        QObject::disconnect(lp_socket, nullptr, nullptr, nullptr);
        DisposeOfSocket(lp_socket);
    }
}

void PeerMessenger::CloseExpiredSocket(ItemPtr i_socketItem, const char* ip_type)
{
    const std::string l_key = i_socketItem->GetValue();
    QTcpSocket* lp_socket = FindSocket(l_key);
    if (lp_socket == nullptr)
    {
        // A name without a socket: nothing will ever close it.
        i_socketItem.Remove();
        return;
    }
    CloseNow(lp_socket);
    // A socket that was still connecting closes without a signal, and one that
    // closed at once has been disposed of already.
    ItemPtr l_item = d.GetType(ip_type)->HasItem(l_key);
    if (lp_socket->state() == QAbstractSocket::UnconnectedState)
    {
        if (!l_item.IsNull())
            DisposeOfSocket(lp_socket);
        return;
    }
    // The rest still send what they were given; they are disposed of when it is
    // out, or aborted after the grace time. Meanwhile they are no link any more:
    // nothing new goes out on them, and no later check expires them again.
    NoteClosing(lp_socket);
    if (!l_item.IsNull())
        l_item.Remove();
}

void PeerMessenger::NoteClosing(QTcpSocket* ip_socket)
{
    m_closingSince.emplace(ip_socket, CurrentTime());
}

void PeerMessenger::AbortOverdueClosings(const QDateTime& i_now)
{
    std::vector<QTcpSocket*> l_overdue;
    for (const auto& l_entry : m_closingSince)
        if (AgeOf(l_entry.second, i_now) > m_closingGrace)
            l_overdue.push_back(l_entry.first);
    for (QTcpSocket* lp_socket : l_overdue)
        // Dropping one forgets only that one.
        if (m_closingSince.count(lp_socket) != 0)
            DropForRoom(lp_socket);
}
