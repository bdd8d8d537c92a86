/*
 * Sends a peer message to a user by name over the user's peer_socket link with the latest
 * connection_open_time. Nothing is queued and no connection is opened: with no messenger, no link
 * or no socket for the chosen link, the message is dropped.
 */
#include "peer/UserMessageBridge.h"

#include "data/Log.h"
#include "peer/PeerMessenger.h"

#include <QDateTime>
#include <QtEndian>

namespace
{
    QString Latin1(const std::string& i_text)
    {
        return QString::fromLatin1(i_text.data(), qsizetype(i_text.size()));
    }
}

void SendMessageToUser(const std::string& i_user, MemStream& i_message)
{
    const char* const kLogArea = "Peer Messenger";
    if (peerMessenger == nullptr)
        return;
    ItemPtr l_user = d.GetType("user")->GetItem(i_user);
    // The first four bytes, read little-endian, give the message code for the log line; a message
    // shorter than four bytes logs as code -1.
    const int l_code = i_message.GetWriteIndex() >= 4 ? qFromLittleEndian<qint32>(i_message.GetBuffer()) : -1;
    Log(kLogArea, 1, QString("Send %1 message to user %2").arg(PeerMessenger::MessageCodeToString(l_code), Latin1(i_user)));

    ItemSet l_links = l_user.GetItems("peer_socket");
    if (l_links.empty())
    {
        Log(kLogArea, 2, "Did not find messaging connection to user, message dropped");
        return;
    }
    // The newest link; of links opened in the same second, the first met.
    Item* lp_chosen = nullptr;
    QDateTime l_chosenTime;
    for (Item* lp_link : l_links)
    {
        const QDateTime l_time =
            QDateTime::fromString(QString::fromLatin1(ItemPtr(lp_link).HasItem("connection_open_time").AsCStr()), Qt::TextDate);
        if (lp_chosen == nullptr || l_time > l_chosenTime)
        {
            lp_chosen = lp_link;
            l_chosenTime = l_time;
        }
    }
    // When FindSocket gives no socket for the chosen link, the message is dropped with no log line
    // of its own.
    if (QTcpSocket* lp_socket = peerMessenger->FindSocket(ItemPtr(lp_chosen)))
        peerMessenger->SendMessage(lp_socket, i_message);
}
