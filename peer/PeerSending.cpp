// Sending: the framing writer, messages to a user with the queue of unsent ones,
// the senders of the messenger's own messages and the port reported at login.

#include "peer/PeerMessenger.h"
#include "peer/PeerMessengerInternal.h"
#include "server/Server.h"
#include "server/Settings.h"

#include <QtEndian>

#include <algorithm>
#include <list>

using namespace PeerMessengerInternal;

void PeerMessenger::OnConnectedToServer()
{
    // Where peers really reach us: with port 0 stored the system chose the port.
    gp_server->SetWaitPort(m_server.isListening() ? m_server.serverPort() : ReadListeningPort());
}

bool PeerMessenger::SendMessage(QTcpSocket* ip_socket, MemStream& i_message)
{
    return WriteFrame(ip_socket, i_message.GetBuffer(), i_message.GetWriteIndex());
}

bool PeerMessenger::WriteFrame(QTcpSocket* ip_socket, const char* ip_body, long i_length)
{
    // The frame is put together whole before a byte goes out: a length written
    // without its body would put the peer's reader out of step for good.
    MemStream l_frame;
    const bool l_built = i_length >= 0 && static_cast<unsigned long>(i_length) <= 0xFFFFFFFFul
                         && l_frame.ReserveBuffer(i_length + 5) && l_frame.Write(static_cast<unsigned int>(i_length))
                         && l_frame.WriteBuffer(ip_body, static_cast<unsigned long>(i_length));
    if (!l_built)
    {
        Log(kLogArea, 1, QString("Could not build a frame of %1 bytes, message not sent").arg(i_length));
        return false;
    }
    if (ip_socket->write(l_frame.GetBuffer(), l_frame.GetWriteIndex()) != l_frame.GetWriteIndex())
    {
        Log(kLogArea, 1, QString("Error writing message to socket: %1").arg(ip_socket->errorString()));
        return false;
    }
    // Where the link's answers stand in what it has been given to send.
    if (auto l_backlog = m_answerBacklogs.find(ip_socket); l_backlog != m_answerBacklogs.end())
        l_backlog->second.m_written += l_frame.GetWriteIndex();
    return true;
}

void PeerMessenger::SendMessage(std::string i_user, MemStream& i_message)
{
    ItemPtr l_user = d.GetType("user")->GetItem(i_user);

    unsigned char l_codeBytes[4] = {0, 0, 0, 0};
    std::copy_n(i_message.GetBuffer(), std::min<long>(4, std::max<long>(0, i_message.GetWriteIndex())),
                reinterpret_cast<char*>(l_codeBytes));
    const int l_code = qFromLittleEndian<qint32>(l_codeBytes);
    Log(kLogArea, 1, QString("Send %1 message to user %2").arg(MessageCodeToString(l_code), Latin1(i_user)));

    const ItemSet l_links = l_user.GetItems("peer_socket");
    if (!l_links.empty())
    {
        ItemPtr l_chosen;
        if (l_links.size() == 1)
        {
            Log(kLogArea, 2, "Found one existing messaging connection to user");
            l_chosen = *l_links.begin();
        }
        else
        {
            Log(kLogArea, 2, QString("Found %1 existing messaging connections to user, picking latest").arg(l_links.size()));
            QDateTime l_latest;
            for (Item* lp_link : l_links)
            {
                const QDateTime l_opened =
                    QDateTime::fromString(QString::fromLatin1(ItemPtr(lp_link).HasItem("connection_open_time").AsCStr()), Qt::TextDate);
                if (l_chosen.IsNull())
                {
                    l_chosen = lp_link;
                    l_latest = l_opened;
                    Log(kLogArea, 3, QString("First connection opened %1").arg(l_opened.toString(Qt::TextDate)));
                }
                else if (l_opened > l_latest)
                {
                    l_chosen = lp_link;
                    l_latest = l_opened;
                    Log(kLogArea, 3, QString("Found connection opened %1, exchanging").arg(l_opened.toString(Qt::TextDate)));
                }
            }
        }
        // A message whose write fails is lost, not queued.
        if (QTcpSocket* lp_socket = FindSocket(l_chosen))
        {
            if (IsAnswer(i_message.GetBuffer(), i_message.GetWriteIndex()))
                WriteAnswer(lp_socket, i_message.GetBuffer(), i_message.GetWriteIndex(), i_user);
            else
                SendMessage(lp_socket, i_message);
        }
        return;
    }

    if (IsAnswer(i_message.GetBuffer(), i_message.GetWriteIndex()))
    {
        QueueAnswer(i_user, l_user, i_message);
        return;
    }

    // A copy of the bytes, not a second handle on the sender's stream: what the
    // sender writes into its stream afterwards must not change the queued message.
    QueueUnsent(l_user, QByteArray(i_message.GetBuffer(), qsizetype(std::max<long>(0, i_message.GetWriteIndex()))), false);
    // A message of the user's own makes the attempt the user's, whatever it was
    // started for.
    for (Item* lp_request : l_user.GetItems("connect_to_peer_request").Connected(ValueItem("peer_connection_type", "P")))
        m_answerAttempts.erase(lp_request);
    ConnectToUser(i_user, "P");
}

void PeerMessenger::SendUnsentMessages(std::string i_user)
{
    ItemPtr l_user = d.GetType("user")->GetItem(i_user);
    const ItemSet l_links = l_user.GetItems("peer_socket");
    if (l_links.empty())
        return;
    QTcpSocket* lp_socket = FindSocket(ItemPtr(*l_links.begin()));
    const ItemSet l_unsent = l_user.GetItems("unsent_message");
    if (l_unsent.empty() || lp_socket == nullptr)
        return;

    const std::list<Item*> l_ordered = l_unsent.SortNumericBy("send_order", true);
    Log(kLogArea, 1, QString("Sending %1 pending peer messages to user %2").arg(l_ordered.size()).arg(Latin1(i_user)));
    for (Item* lp_item : l_ordered)
    {
        ItemPtr l_item(lp_item);
        auto l_it = m_unsentMessages.find(l_item->GetValue());
        if (l_it != m_unsentMessages.end())
        {
            const QByteArray& l_bytes = l_it->second->m_bytes;
            // An answer the link cannot take now is dropped, like one sent on it.
            if (l_it->second->m_answer)
                WriteAnswer(lp_socket, l_bytes.constData(), long(l_bytes.size()), i_user);
            // The rest waits for the next link, or for its time to run out.
            else if (!WriteFrame(lp_socket, l_bytes.constData(), long(l_bytes.size())))
                return;
        }
        // Frees the copy too.
        l_item.Remove();
    }
}

void PeerMessenger::OnUnsentMessageItemRemoved(Item* ip_item)
{
    auto l_it = m_unsentMessages.find(ip_item->GetValue());
    if (l_it == m_unsentMessages.end())
        return;
    if (l_it->second->m_answer)
        m_queuedAnswerBytes -= qint64(l_it->second->m_bytes.size());
    m_unsentMessages.erase(l_it);
}

void PeerMessenger::GetUserSharedFiles(std::string i_user)
{
    // Stamped now, not when the request goes out: it may wait for a link.
    m_expectedShareLists.Expect(i_user, CurrentTime());
    MemStream l_message = PeerCodec::GetSharedFileList();
    SendMessage(i_user, l_message);
}

void PeerMessenger::QueueDownload(std::string i_user, std::string i_file)
{
    MemStream l_message = PeerCodec::QueueUpload(i_file);
    SendMessage(i_user, l_message);
}

unsigned int PeerMessenger::RequestUpload(std::string i_user, std::string i_fileName, long long i_fileSize)
{
    // A broken stored counter must not stop uploads: it starts again at its default.
    const unsigned int l_token = GetNumberSetting("transfer_req_counter", 1u, kLogArea);
    // Wraps around after 4294967295, as the 32-bit field does.
    SetSetting("transfer_req_counter", std::to_string(l_token + 1u));
    MemStream l_message = PeerCodec::TransferRequestToUpload(l_token, i_fileName, i_fileSize);
    SendMessage(i_user, l_message);
    return l_token;
}

void PeerMessenger::AcceptTransferRequest(std::string i_user, unsigned int i_req, bool i_sendFileSize, long long i_fileSize)
{
    MemStream l_message = PeerCodec::TransferAccepted(i_req, i_sendFileSize, i_fileSize);
    SendMessage(i_user, l_message);
}

void PeerMessenger::DenyTransferRequest(std::string i_user, unsigned int i_req, std::string i_reason)
{
    MemStream l_message = PeerCodec::TransferDenied(i_req, i_reason);
    SendMessage(i_user, l_message);
}

void PeerMessenger::DenyUpload(std::string i_user, std::string i_file, std::string i_reason)
{
    MemStream l_message = PeerCodec::UploadDeniedMessage(i_file, i_reason);
    SendMessage(i_user, l_message);
}

void PeerMessenger::QueueUnsent(ItemPtr i_userItem, QByteArray i_bytes, bool i_answer)
{
    Log(kLogArea, 2, "Did not find messaging connection to user, queueing unsent message");
    auto lp_copy = std::make_unique<QueuedMessage>(QueuedMessage{std::move(i_bytes), i_answer});
    ItemPtr l_unsent = ValueItem("unsent_message", lp_copy.get());
    m_unsentMessages[l_unsent->GetValue()] = std::move(lp_copy);
    i_userItem.Connect(l_unsent);
    l_unsent.Connect(ValueItem("send_order", m_sendOrder));
    ++m_sendOrder;
    l_unsent.Connect(TimeItem("send_time"));
}
