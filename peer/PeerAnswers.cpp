// What answers to peers may hold: the unsent bytes of a link that an answer may
// join, the budget of every unsent answer, and the connections made only to deliver
// answers. A peer asks for as many answers as it likes and need not read them; a
// search names any searcher it likes, so each search can make us connect to a new
// third party. The user's own messages and attempts are never held back here.

#include "peer/PeerMessenger.h"
#include "peer/PeerMessengerInternal.h"
#include "platform/HeldDescriptors.h"

#include <QtEndian>

#include <algorithm>
#include <list>

using namespace PeerMessengerInternal;

bool PeerMessenger::IsAnswer(const char* ip_message, long i_length)
{
    if (i_length < 4)
        return false;
    const quint32 l_code = qFromLittleEndian<quint32>(ip_message);
    switch (l_code)
    {
    case PM_SHARED_FILE_LIST:
    case PM_FILE_SEARCH_RESULT:
    case PM_SHARED_FILES_IN_FOLDER:
    case PM_UPLOAD_DENIED:
        return true;
    case PM_TRANSFER_RESPONSE:
        // Token, then the accepted byte: a refusal answers the peer's offer, an
        // acceptance is for a download of ours.
        return i_length >= 9 && ip_message[8] == 0;
    default:
        return false;
    }
}

void PeerMessenger::LogAnswerDropped(const QString& i_text)
{
    if (m_answerDropBurst.Begins(CurrentTime().toMSecsSinceEpoch()))
        Log(kLogArea, 1, i_text + " (logged once while such answers keep being dropped)");
}

qint64 PeerMessenger::RefreshAnswerBacklog(QTcpSocket* ip_socket, AnswerBacklog& io_backlog)
{
    const qint64 l_sent = io_backlog.m_written - ip_socket->bytesToWrite();
    while (!io_backlog.m_answers.empty() && io_backlog.m_answers.front().first <= l_sent)
    {
        io_backlog.m_answerBytes -= io_backlog.m_answers.front().second;
        io_backlog.m_answers.pop_front();
    }
    if (io_backlog.m_answers.empty())
        return 0;
    // Answers follow one another in what was written, so only the first one left
    // can be partly out.
    const auto& [l_end, l_size] = io_backlog.m_answers.front();
    return io_backlog.m_answerBytes - (l_size - std::min(l_size, l_end - l_sent));
}

qint64 PeerMessenger::GetUnsentAnswerBytesOnLinks()
{
    qint64 l_total = 0;
    for (auto l_it = m_answerBacklogs.begin(); l_it != m_answerBacklogs.end();)
    {
        const qint64 l_unsent = RefreshAnswerBacklog(l_it->first, l_it->second);
        // Every answer of the link is out, and with them whatever a repeated request
        // would wait for.
        if (l_it->second.m_answers.empty())
            l_it = m_answerBacklogs.erase(l_it);
        else
        {
            l_total += l_unsent;
            ++l_it;
        }
    }
    return l_total;
}

bool PeerMessenger::MakeRoomForAnswer(qint64 i_more)
{
    for (;;)
    {
        const qint64 l_onLinks = GetUnsentAnswerBytesOnLinks();
        if (l_onLinks + m_queuedAnswerBytes + i_more <= m_unsentAnswersBudget)
            return true;
        QTcpSocket* lp_most = nullptr;
        qint64 l_most = 0;
        for (auto& [lp_socket, l_backlog] : m_answerBacklogs)
        {
            const qint64 l_unsent = RefreshAnswerBacklog(lp_socket, l_backlog);
            if (l_unsent > l_most)
            {
                lp_most = lp_socket;
                l_most = l_unsent;
            }
        }
        const bool l_logs = m_answerBudgetBurst.Begins(CurrentTime().toMSecsSinceEpoch());
        if (lp_most == nullptr)
        {
            // What is over is queued for users without a link: the newcomer goes.
            if (l_logs)
                Log(kLogArea, 1,
                    QString("Unsent answers to peers at their budget of %1 bytes: answers for users without a link are "
                            "dropped while it is full")
                        .arg(m_unsentAnswersBudget));
            return false;
        }
        if (l_logs)
            Log(kLogArea, 1,
                QString("Unsent answers to peers at their budget of %1 bytes: the link holding the most, %2 bytes, is "
                        "closed (logged once while it stays full)")
                    .arg(m_unsentAnswersBudget)
                    .arg(l_most));
        // Closed at once, even under its own reader, which finds its read state gone.
        m_answerBacklogs.erase(lp_most);
        DropForRoom(lp_most);
    }
}

bool PeerMessenger::WriteAnswer(QTcpSocket* ip_socket, const char* ip_body, long i_length, const std::string& i_user)
{
    // What the system takes now does not count as unsent.
    ip_socket->flush();
    const qint64 l_pending = ip_socket->bytesToWrite();
    const qint64 l_frame = qint64(i_length) + 4;
    const quint32 l_code = i_length >= 4 ? qFromLittleEndian<quint32>(ip_body) : 0;
    if (l_pending > 0 && l_pending + l_frame > m_linkAnswerBacklog)
    {
        LogAnswerDropped(QString("%1 to user %2 dropped: the link holds %3 unsent bytes, and answers join no more than %4")
                             .arg(MessageCodeToString(int(l_code)), Latin1(i_user))
                             .arg(l_pending)
                             .arg(m_linkAnswerBacklog));
        return false;
    }
    auto l_it = m_answerBacklogs.find(ip_socket);
    if (l_it == m_answerBacklogs.end())
    {
        l_it = m_answerBacklogs.emplace(ip_socket, AnswerBacklog()).first;
        l_it->second.m_written = l_pending;
    }
    if (!WriteFrame(ip_socket, ip_body, i_length))
    {
        if (l_it->second.m_answers.empty())
            m_answerBacklogs.erase(l_it);
        return false;
    }
    AnswerBacklog& l_backlog = l_it->second;
    l_backlog.m_answers.emplace_back(l_backlog.m_written, l_frame);
    l_backlog.m_answerBytes += l_frame;
    if (l_code == PM_SHARED_FILE_LIST)
        l_backlog.m_shareListEnd = l_backlog.m_written;
    else if (l_code == PM_SHARED_FILES_IN_FOLDER && mp_answeringFolder != nullptr)
        l_backlog.m_folderEnds[*mp_answeringFolder] = l_backlog.m_written;
    // Past the budget the link holding the most goes, this one too.
    MakeRoomForAnswer(0);
    return true;
}

bool PeerMessenger::ShareListUnsent(QTcpSocket* ip_socket)
{
    auto l_it = m_answerBacklogs.find(ip_socket);
    if (l_it == m_answerBacklogs.end() || l_it->second.m_shareListEnd < 0)
        return false;
    ip_socket->flush();
    return l_it->second.m_shareListEnd > l_it->second.m_written - ip_socket->bytesToWrite();
}

bool PeerMessenger::FolderAnswerUnsent(QTcpSocket* ip_socket, const std::string& i_folder)
{
    auto l_it = m_answerBacklogs.find(ip_socket);
    if (l_it == m_answerBacklogs.end())
        return false;
    auto l_folder = l_it->second.m_folderEnds.find(i_folder);
    if (l_folder == l_it->second.m_folderEnds.end())
        return false;
    ip_socket->flush();
    if (l_folder->second > l_it->second.m_written - ip_socket->bytesToWrite())
        return true;
    l_it->second.m_folderEnds.erase(l_folder);
    return false;
}

void PeerMessenger::QueueAnswer(const std::string& i_user, ItemPtr i_userItem, MemStream& i_message)
{
    const long l_length = std::max<long>(0, i_message.GetWriteIndex());
    const quint32 l_code = qFromLittleEndian<quint32>(i_message.GetBuffer());
    ItemPtr l_type = ValueItem("peer_connection_type", "P");
    const bool l_underWay = !i_userItem.GetItems("connect_to_peer_request").Connected(l_type).empty();
    if (!l_underWay)
    {
        // Refused before anything goes to the server for it.
        QString l_why;
        if (m_answerAttempts.size() >= m_maximumAnswerAttempts)
            l_why = QString("%1 connections made only to answer are under way, the most at once").arg(m_answerAttempts.size());
        else if (platform::HeldDescriptors::Count() >= GetSocketCeiling())
            l_why = QString("peer sockets are at their ceiling of %1").arg(GetSocketCeiling());
        if (!l_why.isEmpty())
        {
            if (m_answerAttemptBurst.Begins(CurrentTime().toMSecsSinceEpoch()))
                Log(kLogArea, 1,
                    QString("%1 to user %2 without a link dropped: %3 (logged once while answers keep being dropped)")
                        .arg(MessageCodeToString(int(l_code)), Latin1(i_user), l_why));
            return;
        }
    }

    // The oldest answers of the user make way.
    std::list<Item*> l_answers;
    for (Item* lp_item : i_userItem.GetItems("unsent_message").SortNumericBy("send_order", true))
    {
        auto l_it = m_unsentMessages.find(lp_item->GetValue());
        if (l_it != m_unsentMessages.end() && l_it->second->m_answer)
            l_answers.push_back(lp_item);
    }
    while (!l_answers.empty() && l_answers.size() >= m_maximumQueuedAnswersPerUser)
    {
        ItemPtr(l_answers.front()).Remove();
        l_answers.pop_front();
    }
    if (m_maximumQueuedAnswersPerUser == 0 || !MakeRoomForAnswer(l_length + 4))
        return;

    m_queuedAnswerBytes += l_length;
    QueueUnsent(i_userItem, QByteArray(i_message.GetBuffer(), qsizetype(l_length)), true);
    if (!l_underWay)
        ConnectToUserFor(i_user, "P", AttemptPurpose::Answers);
}

void PeerMessenger::DropQueuedAnswers(ItemPtr i_user)
{
    if (i_user.IsNull())
        return;
    for (Item* lp_item : i_user.GetItems("unsent_message"))
    {
        auto l_it = m_unsentMessages.find(lp_item->GetValue());
        if (l_it != m_unsentMessages.end() && l_it->second->m_answer)
            ItemPtr(lp_item).Remove();
    }
}

void PeerMessenger::DropAnswerAttempt(ItemPtr i_request, const char* ip_why)
{
    ItemPtr l_user = i_request.HasItem("user");
    if (m_answerAttemptBurst.Begins(CurrentTime().toMSecsSinceEpoch()))
        Log(kLogArea, 1,
            QString("Connection to user %1 made only to answer dropped with its answers: %2 (logged once while answers keep "
                    "being dropped)")
                .arg(Latin1(l_user.AsString()), ip_why));
    // A relayed answer to it now names no request, and is refused as any unknown one.
    for (Item* lp_indirect : i_request.GetItems("indirect_connect_to_peer_request"))
        ItemPtr(lp_indirect).Remove();
    i_request.Remove();
    if (l_user.GetItems("peer_socket").empty())
        DropQueuedAnswers(l_user);
}

void PeerMessenger::OnConnectRequestItemRemoved(Item* ip_item)
{
    m_answerAttempts.erase(ip_item);
}
