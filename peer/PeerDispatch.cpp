// Coded messages on a messaging link: each is answered, turned into items or
// handed to its owner through a signal; compressed bodies are inflated here.

#include "peer/PeerMessenger.h"
#include "peer/PeerMessengerInternal.h"
#include "data/Utils.h"
#include "peer/PeerCodec.h"
#include "shares/SharedFoldersManager.h"

#include <QtEndian>

#include <algorithm>
#include <cstdio>
#include <list>
#include <new>
#include <optional>

using namespace PeerMessengerInternal;

// Coded messages on a messaging link: each is answered, turned into items or
// handed to its owner through a signal.
bool PeerMessenger::HandleCodedMessage(QTcpSocket* ip_socket, ItemPtr i_peerSocket, MemStream& i_message)
{
    const std::string l_userName = i_peerSocket.HasItem("user").AsString();
    unsigned int l_code = 0;
    if (!i_message.Read(l_code))
    {
        Log(kLogArea, 1, QString("Could not read message code on connection to user %1, disposing of socket").arg(Latin1(l_userName)));
        return false;
    }

    Log(kLogArea, 1, QString("Received %1 message from user %2").arg(MessageCodeToString(int(l_code)), Latin1(l_userName)));
    // What the read loop settled when the code came in; the same rule when it did not.
    auto l_info = m_socketBufferInfoMap.find(ip_socket);
    BodyUse l_use = l_info == m_socketBufferInfoMap.end() ? BodyUse::Undecided : l_info->second.m_bodyUse;
    const bool l_cut = l_info != m_socketBufferInfoMap.end() && l_info->second.m_bodyCut;
    if (l_use == BodyUse::Undecided || l_use == BodyUse::Unjudged)
    {
        qint32 l_kept = 0;
        l_use = DecideBody(l_userName, l_code, i_message.GetWriteIndex(), l_kept);
    }
    // A field that cannot be read drops the link; bytes after the last field read
    // are ignored.
    switch (l_code)
    {
    case PM_GET_SHARED_FILE_LIST:
        // Without a shared-folders manager there is nobody to answer for.
        if (sharedFoldersManager != nullptr)
        {
            // Asked again before the last list went out: nothing is built for it.
            if (ShareListUnsent(ip_socket))
            {
                LogAnswerDropped(QString("Share list request from user %1 dropped: the last list sent on that link is "
                                         "still unsent")
                                     .arg(Latin1(l_userName)));
                return true;
            }
            MemStream l_reply = sharedFoldersManager->GetSharedFilesMessage(l_userName);
            WriteAnswer(ip_socket, l_reply.GetBuffer(), l_reply.GetWriteIndex(), l_userName);
        }
        return true;
    case PM_SHARED_FILE_LIST:
        return HandleSharedFileList(l_userName, i_message, l_use == BodyUse::Kept);
    case PM_FILE_SEARCH_RESULT:
        return HandleSearchReply(l_userName, i_message, l_cut);
    case PM_GET_SHARED_FILES_IN_FOLDER:
    {
        PeerCodec::FolderRequest l_request;
        if (!PeerCodec::Read(i_message, l_request))
            return false;
        if (FolderAnswerUnsent(ip_socket, l_request.m_folder))
        {
            LogAnswerDropped(QString("Folder contents request from user %1 dropped: the last answer about that folder "
                                     "sent on that link is still unsent")
                                 .arg(Latin1(l_userName)));
            return true;
        }
        // The answer, sent by name, is known by its folder on whatever link it takes.
        mp_answeringFolder = &l_request.m_folder;
        emit SharedFilesInFolderRequested(l_userName, l_request.m_request, l_request.m_folder);
        mp_answeringFolder = nullptr;
        return true;
    }
    case PM_TRANSFER_REQUEST:
    {
        PeerCodec::TransferRequest l_request;
        if (!PeerCodec::Read(i_message, l_request))
            return false;
        emit FileTransferRequested(l_userName, l_request.m_direction, l_request.m_token, l_request.m_file, l_request.m_size);
        return true;
    }
    case PM_TRANSFER_RESPONSE:
    {
        PeerCodec::TransferResponse l_response;
        if (!PeerCodec::Read(i_message, l_response))
            return false;
        emit FileTransferResponse(l_userName, l_response.m_token, l_response.m_accepted, l_response.m_sizeRead, l_response.m_size,
                                  l_response.m_reason);
        return true;
    }
    case PM_QUEUE_UPLOAD:
    case PM_UPLOAD_FAILED:
    {
        PeerCodec::FileMessage l_file;
        if (!PeerCodec::Read(i_message, l_file))
            return false;
        if (l_code == PM_QUEUE_UPLOAD)
            emit QueueUploadRequested(l_userName, l_file.m_file);
        else
            emit UploadFailed(l_userName, l_file.m_file);
        return true;
    }
    case PM_UPLOAD_PLACE_IN_LINE:
    {
        PeerCodec::PlaceInLine l_place;
        if (!PeerCodec::Read(i_message, l_place))
            return false;
        emit DownloadPlaceInLine(l_userName, l_place.m_file, l_place.m_place);
        return true;
    }
    case PM_UPLOAD_DENIED:
    {
        PeerCodec::UploadDenied l_denied;
        if (!PeerCodec::Read(i_message, l_denied))
            return false;
        emit UploadDenied(l_userName, l_denied.m_file, l_denied.m_reason);
        return true;
    }
    default:
        // Known or not, nothing else is acted on; the link stays.
        return true;
    }
}

QString PeerMessenger::MessageCodeToString(int i_code)
{
    switch (i_code)
    {
    case 1: return QStringLiteral("PM_SAY");
    case 4: return QStringLiteral("PM_GET_SHARED_FILE_LIST");
    case 5: return QStringLiteral("PM_SHARED_FILE_LIST");
    case 8: return QStringLiteral("PM_FILE_SEARCH_REQUEST");
    case 9: return QStringLiteral("PM_FILE_SEARCH_RESULT");
    case 10: return QStringLiteral("PM_INVITE_USER_TO_ROOM");
    case 14: return QStringLiteral("PM_CANCELLED_QUEUED_TRANSFER");
    case 15: return QStringLiteral("PM_USER_INFO_REQUEST");
    case 16: return QStringLiteral("PM_USER_INFO_REPLY");
    case 33: return QStringLiteral("PM_SEND_CONNECT_TOKEN");
    case 34: return QStringLiteral("PM_MOVE_DOWNLOAD_TO_TOP");
    case 36: return QStringLiteral("PM_GET_SHARED_FILES_IN_FOLDER");
    case 37: return QStringLiteral("PM_SHARED_FILES_IN_FOLDER");
    case 40: return QStringLiteral("PM_TRANSFER_REQUEST");
    case 41: return QStringLiteral("PM_TRANSFER_RESPONSE");
    case 42: return QStringLiteral("PM_PLACEHOLD_UPLOAD");
    case 43: return QStringLiteral("PM_QUEUE_UPLOAD");
    case 44: return QStringLiteral("PM_UPLOAD_PLACE_IN_LINE");
    case 46: return QStringLiteral("PM_UPLOAD_FAILED");
    case 47: return QStringLiteral("PM_EXACT_FILE_SEARCH_REQUEST");
    case 48: return QStringLiteral("PM_QUEUED_DOWNLOADS");
    case 49: return QStringLiteral("PM_INDIRECT_FILE_SEARCH_REQUEST");
    case 50: return QStringLiteral("PM_UPLOAD_DENIED");
    case 51: return QStringLiteral("PM_UPLOAD_PLACE_IN_LINE_REQUEST");
    case 52: return QStringLiteral("PM_NOTHING");
    default: return QString::number(i_code) + " (unknown)";
    }
}

PeerMessenger::BodyUse PeerMessenger::DecideBody(const std::string& i_user, unsigned int i_code, qint32 i_length, qint32& o_kept)
{
    o_kept = i_length;
    switch (i_code)
    {
    case PM_SHARED_FILE_LIST:
        // Settled as the list begins to arrive, so that a long list that started in
        // time is not refused for the time it took.
        if (m_expectedShareLists.Take(i_user, CurrentTime()))
            return BodyUse::Kept;
        break;
    case PM_FILE_SEARCH_RESULT:
    {
        // A sound sender compresses a plain body at the ceiling into no more than
        // this; any more can only be plain bytes past the ceiling, or bytes after
        // the stream that nobody reads.
        const std::size_t l_useful = 4 + CompressedBound(m_maximumSearchReplySize);
        if (l_useful < std::size_t(i_length))
            o_kept = qint32(l_useful);
        return BodyUse::Kept;
    }
    case PM_GET_SHARED_FILES_IN_FOLDER:
    case PM_TRANSFER_REQUEST:
    case PM_TRANSFER_RESPONSE:
    case PM_QUEUE_UPLOAD:
    case PM_UPLOAD_PLACE_IN_LINE:
    case PM_UPLOAD_FAILED:
    case PM_UPLOAD_DENIED:
        // No more than the largest well-formed body: the rest of a longer frame
        // can only follow the last field read.
        o_kept = std::min<qint32>(i_length, qint32(PeerCodec::LargestBody(i_code)));
        return BodyUse::Kept;
    default:
        // Code 4 is answered without reading on; no other code is read at all.
        break;
    }
    o_kept = std::min<qint32>(i_length, 4);
    return BodyUse::Dropped;
}

InflateResult PeerMessenger::InflateStretch(BodyInflater& io_inflater, std::size_t i_size)
{
    // Running out of memory is ours, not the peer's fault; it is told apart from
    // bad data, whichever way it shows.
    InflateResult l_result = InflateResult::OutOfMemory;
    try
    {
        l_result = m_inflater ? m_inflater(io_inflater, i_size) : io_inflater.InflateTo(i_size);
    }
    catch (const std::bad_alloc&)
    {
        l_result = InflateResult::OutOfMemory;
    }
    m_lastInflatedBody = io_inflater.Produced();
    return l_result;
}

bool PeerMessenger::HasPlainBody(const std::string& i_user, InflateResult i_result, bool& o_keep) const
{
    switch (i_result)
    {
    case InflateResult::Inflated:
    case InflateResult::Stopped:
        return true;
    case InflateResult::OutOfMemory:
        // One line on the standard output and the message dropped; the link stays.
        std::fputs("it's not the same", stdout);
        std::fflush(stdout);
        o_keep = true;
        return false;
    case InflateResult::OverBudget:
        Log(kLogArea, 1,
            QString("Compressed message from user %1 needs more than the %2 bytes allowed for inflating at once, dropping it")
                .arg(Latin1(i_user))
                .arg(GetInflateBudget()));
        o_keep = true;
        return false;
    case InflateResult::NotInflated:
        break;
    }
    // Corrupt, truncated, or more than we take: nothing of it can be read.
    o_keep = false;
    return false;
}

bool PeerMessenger::HandleSharedFileList(const std::string& i_user, MemStream& i_message, bool i_asked)
{
    // A list only ever answers our request; anything else is not even inflated,
    // however large. The link stays: the peer may still have an answer due.
    if (!i_asked)
    {
        Log(kLogArea, 1, QString("Share list from user %1 was not asked for, dropping it").arg(Latin1(i_user)));
        return true;
    }
    FileInfoMap l_share;
    AttributeTranslationTable l_table;
    std::size_t l_leftOut = 0;
    {
        // The plain body and its share of the budget go before anyone hears of
        // the list.
        InflateShare l_budget;
        MemStream l_plain;
        BodyInflater l_inflater(i_message, l_plain, &l_budget);
        InflateResult l_result = InflateStretch(l_inflater, m_maximumInflatedSize);
        // A list that goes on past the ceiling is not one we take.
        if (l_result == InflateResult::Stopped)
            l_result = InflateResult::NotInflated;
        bool l_keep = false;
        if (!HasPlainBody(i_user, l_result, l_keep))
            return l_keep;
        if (!PeerCodec::ReadShareList(l_plain, l_share, l_table, m_maximumShareListFiles, &l_leftOut))
            return false;
    }
    if (l_leftOut > 0)
        Log(kLogArea, 1,
            QString("Share list from user %1 lists more than the %2 files taken from one list, %3 left out")
                .arg(Latin1(i_user))
                .arg(m_maximumShareListFiles)
                .arg(l_leftOut));
    emit UserShare(i_user, l_share, l_table);
    return true;
}

bool PeerMessenger::HandleSearchReply(const std::string& i_user, MemStream& i_message, bool i_cut)
{
    std::optional<InflateShare> l_budget(std::in_place);
    MemStream l_plain;
    std::optional<BodyInflater> l_inflater(std::in_place, i_message, l_plain, &*l_budget);
    // Never past the ceiling. A frame cut to what a reply at the ceiling can need
    // runs out where the ceiling would have stopped it.
    auto l_inflateTo = [&](std::size_t i_size) {
        const InflateResult l_result = InflateStretch(*l_inflater, std::min(i_size, m_maximumSearchReplySize));
        return l_result == InflateResult::NotInflated && i_cut && l_inflater->RanOut() ? InflateResult::Stopped : l_result;
    };
    bool l_keep = false;

    // Only as far as the head first, the name's length and then the name and the
    // token: a reply from someone else, or to no search of ours, costs no more.
    InflateResult l_result = l_inflateTo(sizeof(quint32));
    if (!HasPlainBody(i_user, l_result, l_keep))
        return l_keep;
    if (l_result == InflateResult::Stopped && l_plain.GetPendingReadLength() >= long(sizeof(quint32)))
    {
        const quint32 l_nameLength = qFromLittleEndian<quint32>(l_plain.GetReadBuffer());
        // A longer name is refused by its read below, with nothing more inflated.
        if (l_nameLength <= InputStream::MAXIMUM_LENGTH)
        {
            l_result = l_inflateTo(sizeof(quint32) + l_nameLength + sizeof(quint32));
            if (!HasPlainBody(i_user, l_result, l_keep))
                return l_keep;
        }
    }
    PeerCodec::SearchReplyHead l_head;
    if (!PeerCodec::Read(l_plain, l_head) || l_head.m_user != i_user)
        return false;
    ItemPtr l_request = d.GetType("search_request")->HasItem(l_head.m_token);
    if (l_request.IsNull())
        return true; // an answer to no search of ours
    // A search that takes nothing more from this user, or from anyone, takes nothing
    // from this reply either: none of the rest is inflated or read. A full search
    // was named once, when it filled.
    const SearchRoom l_room = RoomFor(l_request, d.GetType("user")->HasItem(i_user));
    if (l_room.Least() == 0)
    {
        if (l_room.m_user == 0)
            Log(kLogArea, 1,
                QString("Search reply from user %1 to search %2 is dropped unread: that user holds %3 results for the search, "
                        "the most kept for one search and user")
                    .arg(Latin1(i_user), Latin1(l_request->GetValue()))
                    .arg(MAXIMUM_SEARCH_RESULTS_HELD));
        return true;
    }

    if (l_result == InflateResult::Stopped)
    {
        l_result = l_inflateTo(m_maximumSearchReplySize);
        if (!HasPlainBody(i_user, l_result, l_keep))
            return l_keep;
    }
    const bool l_cutShort = l_result == InflateResult::Stopped;
    if (l_cutShort)
        Log(kLogArea, 1,
            QString("Search reply from user %1 inflates to more than %2 bytes, only the files whole within them are read")
                .arg(Latin1(i_user))
                .arg(m_maximumSearchReplySize));
    PeerCodec::SearchReplyFiles l_reply;
    if (!PeerCodec::Read(l_plain, l_reply, MAXIMUM_SEARCH_RESULTS_HELD, l_cutShort))
        return false;
    // Everything is read: the plain body and its share of the budget go before the
    // graph work and anyone hears of the results.
    l_inflater.reset();
    l_plain = MemStream();
    l_budget.reset();

    return StoreSearchResults(i_user, l_request, l_reply);
}
