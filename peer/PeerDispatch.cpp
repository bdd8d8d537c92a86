// Coded messages on a messaging link: each is answered, turned into items or
// handed to its owner through a signal; compressed bodies are inflated here.

#include "peer/PeerMessenger.h"
#include "peer/PeerMessengerInternal.h"
#include "data/Utils.h"
#include "peer/PeerCodec.h"
#include "shares/SharedFoldersManager.h"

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
    // A field that cannot be read drops the link; bytes after the last field read
    // are ignored.
    switch (l_code)
    {
    case PM_GET_SHARED_FILE_LIST:
        // Without a shared-folders manager there is nobody to answer for.
        if (sharedFoldersManager != nullptr)
        {
            MemStream l_reply = sharedFoldersManager->GetSharedFilesMessage(l_userName);
            SendMessage(ip_socket, l_reply);
        }
        return true;
    case PM_SHARED_FILE_LIST:
        return HandleSharedFileList(l_userName, i_message);
    case PM_FILE_SEARCH_RESULT:
        return HandleSearchReply(l_userName, i_message);
    case PM_GET_SHARED_FILES_IN_FOLDER:
    {
        PeerCodec::FolderRequest l_request;
        if (!PeerCodec::Read(i_message, l_request))
            return false;
        emit SharedFilesInFolderRequested(l_userName, l_request.m_request, l_request.m_folder);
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

InflateResult PeerMessenger::InflateMessage(const MemStream& i_message, MemStream& o_plain, InflateShare* op_share) const
{
    // Running out of memory is ours, not the peer's fault; it is told apart from
    // bad data, whichever way it shows.
    try
    {
        return m_inflater ? m_inflater(i_message, o_plain, m_maximumInflatedSize)
                          : InflateBody(i_message, o_plain, m_maximumInflatedSize, op_share);
    }
    catch (const std::bad_alloc&)
    {
        return InflateResult::OutOfMemory;
    }
}

bool PeerMessenger::InflateReceived(const std::string& i_user, MemStream& i_message, MemStream& o_plain, InflateShare& io_share,
                                    bool& o_keep) const
{
    switch (InflateMessage(i_message, o_plain, &io_share))
    {
    case InflateResult::Inflated:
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

bool PeerMessenger::HandleSharedFileList(const std::string& i_user, MemStream& i_message)
{
    // A list only ever answers our request; anything else is not even inflated,
    // however large. The link stays: the peer may still have an answer due.
    if (!m_expectedShareLists.Take(i_user, CurrentTime()))
    {
        Log(kLogArea, 1, QString("Share list from user %1 was not asked for, dropping it").arg(Latin1(i_user)));
        return true;
    }
    FileInfoMap l_share;
    AttributeTranslationTable l_table;
    {
        // The plain body and its share of the budget go before anyone hears of
        // the list.
        InflateShare l_budget;
        MemStream l_plain;
        bool l_keep = false;
        if (!InflateReceived(i_user, i_message, l_plain, l_budget, l_keep))
            return l_keep;
        if (!PeerCodec::ReadShareList(l_plain, l_share, l_table))
            return false;
    }
    emit UserShare(i_user, l_share, l_table);
    return true;
}

bool PeerMessenger::HandleSearchReply(const std::string& i_user, MemStream& i_message)
{
    std::optional<InflateShare> l_budget(std::in_place);
    MemStream l_plain;
    bool l_keep = false;
    if (!InflateReceived(i_user, i_message, l_plain, *l_budget, l_keep))
        return l_keep;

    PeerCodec::SearchReplyHead l_head;
    if (!PeerCodec::Read(l_plain, l_head) || l_head.m_user != i_user)
        return false;
    ItemPtr l_request = d.GetType("search_request")->HasItem(l_head.m_token);
    if (l_request.IsNull())
        return true; // an answer to no search of ours
    PeerCodec::SearchReplyFiles l_reply;
    if (!PeerCodec::Read(l_plain, l_reply, MAXIMUM_SEARCH_RESULTS_HELD))
        return false;
    // Everything is read: the plain body and its share of the budget go before the
    // graph work and anyone hears of the results.
    l_plain = MemStream();
    l_budget.reset();

    return StoreSearchResults(i_user, l_request, l_reply);
}
