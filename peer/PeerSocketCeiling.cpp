// The ceiling on open peer sockets: making room for a newly accepted socket by
// closing the one that has been idle longest, and listening again after accepting
// failed. Without them a stranger holding every descriptor locks out new peers, and
// the files of downloads, uploads and the data file's save.

#include "peer/PeerMessenger.h"
#include "peer/PeerMessengerInternal.h"
#include "platform/HeldDescriptors.h"
#include "platform/OpenFileLimit.h"
#include "server/Settings.h"

#include <QTimer>

#include <algorithm>

using namespace PeerMessengerInternal;

int PeerMessenger::GetSocketCeiling() const
{
    if (m_socketCeiling >= 0)
        return m_socketCeiling;
    int l_limit = platform::OpenFileLimit();
    // Only an explicit "no" keeps the gateway library from running.
    if (GetSetting("use_upnp") != "no")
        l_limit = std::min(l_limit, platform::SELECT_DESCRIPTOR_LIMIT);
    return l_limit - std::min(DESCRIPTOR_RESERVE, l_limit / 2);
}

bool PeerMessenger::MakeRoomFor(QTcpSocket* ip_newcomer)
{
    if (FreeDescriptors(0, ip_newcomer))
        return true;
    DropForRoom(ip_newcomer);
    return false;
}

bool PeerMessenger::FreeDescriptors(int i_more, const QTcpSocket* ip_except)
{
    const int l_ceiling = GetSocketCeiling();
    if (platform::HeldDescriptors::Count() + i_more <= l_ceiling)
        return true;
    const QDateTime l_now = CurrentTime();
    if (m_ceilingBurst.Begins(l_now.toMSecsSinceEpoch()))
        Log(kLogArea, 1,
            QString("Peer sockets at their ceiling of %1: each new connection closes the one idle longest, "
                    "or is closed itself while none has been idle for %2 ms")
                .arg(l_ceiling)
                .arg(m_roomIdleTime));
    // Our own sockets may have taken us past the ceiling: more than one may go.
    while (platform::HeldDescriptors::Count() + i_more > l_ceiling)
    {
        QTcpSocket* lp_idle = LongestIdleSocket(ip_except, l_now);
        if (lp_idle == nullptr)
            return false;
        DropForRoom(lp_idle);
    }
    return true;
}

QTcpSocket* PeerMessenger::LongestIdleSocket(const QTcpSocket* ip_except, const QDateTime& i_now)
{
    // A socket left closing is on its way out whatever it last received.
    QTcpSocket* lp_closing = nullptr;
    QDateTime l_closingSince;
    for (const auto& l_entry : m_closingSince)
        if (l_entry.first != ip_except && (lp_closing == nullptr || l_entry.second < l_closingSince))
        {
            lp_closing = l_entry.first;
            l_closingSince = l_entry.second;
        }
    if (lp_closing != nullptr)
        return lp_closing;
    QTcpSocket* lp_introduced = nullptr;
    QTcpSocket* lp_link = nullptr;
    QDateTime l_introducedSince;
    QDateTime l_linkSince;
    for (auto l_it = m_lastReceipt.begin(); l_it != m_lastReceipt.end();)
    {
        QTcpSocket* lp_socket = l_it->second.mp_socket.data();
        if (lp_socket == nullptr)
        {
            // Deleted by a message's handler: only its name was left.
            l_it = m_lastReceipt.erase(l_it);
            continue;
        }
        const QDateTime& l_time = l_it->second.m_time;
        ++l_it;
        if (lp_socket == ip_except || AgeOf(l_time, i_now) < m_roomIdleTime)
            continue;
        // Still in the first exchange, or still connecting to answer a relayed
        // request: neither a link nor handed on yet.
        if (m_handshakeStarts.count(lp_socket) != 0 || m_relayedSockets.count(lp_socket) != 0)
        {
            if (lp_introduced == nullptr || l_time < l_introducedSince)
            {
                lp_introduced = lp_socket;
                l_introducedSince = l_time;
            }
        }
        else if (!SocketItem(mp_peerSocketType, SocketKey(lp_socket)).IsNull() && (lp_link == nullptr || l_time < l_linkSince))
        {
            lp_link = lp_socket;
            l_linkSince = l_time;
        }
    }
    return lp_introduced != nullptr ? lp_introduced : lp_link;
}

void PeerMessenger::DropForRoom(QTcpSocket* ip_socket)
{
    // Nothing of it is to reach us again, and what it still had to send is dropped:
    // the descriptor is free before this returns.
    QObject::disconnect(ip_socket, nullptr, nullptr, nullptr);
    ip_socket->abort();
    m_quietDisposal = true;
    DisposeOfSocket(ip_socket);
    m_quietDisposal = false;
}

void PeerMessenger::NoteReceipt(QTcpSocket* ip_socket)
{
    m_lastReceipt[ip_socket] = LastReceipt{ip_socket, CurrentTime()};
}

QDateTime PeerMessenger::GetLastReceipt(QTcpSocket* ip_socket) const
{
    auto l_it = m_lastReceipt.find(ip_socket);
    return l_it == m_lastReceipt.end() ? QDateTime() : l_it->second.m_time;
}

void PeerMessenger::OnAcceptError(QAbstractSocket::SocketError i_error)
{
    // The server has paused itself, and nothing would resume it: one moment without
    // a free descriptor would end incoming connections for the rest of the run.
    // Paused, the listening socket that is still ready does not wake us over and over.
    m_server.pauseAccepting();
    if (m_acceptErrorBurst.Begins(CurrentTime().toMSecsSinceEpoch()))
        Log(kLogArea, 1,
            QString("Accepting a peer connection failed (%1), trying again every %2 ms while it fails")
                .arg(m_server.errorString())
                .arg(m_acceptRetryPause));
    // Out of descriptors although the count is below the ceiling (what else the
    // process opened took them): the socket idle longest gives its own back now, so
    // that the connection waiting is taken when listening resumes.
    if (i_error == QAbstractSocket::SocketResourceError)
        if (QTcpSocket* lp_idle = LongestIdleSocket(nullptr, CurrentTime()))
        {
            if (m_ceilingBurst.Begins(CurrentTime().toMSecsSinceEpoch()))
                Log(kLogArea, 1,
                    QString("No descriptor left to accept a peer connection: closing the socket idle longest, and so each "
                            "time accepting fails for want of one"));
            DropForRoom(lp_idle);
        }
    if (m_acceptRetryPending)
        return;
    m_acceptRetryPending = true;
    QTimer::singleShot(m_acceptRetryPause, this, [this] {
        m_acceptRetryPending = false;
        if (m_server.isListening())
            m_server.resumeAccepting();
    });
}
