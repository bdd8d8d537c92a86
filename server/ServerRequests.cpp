/*
 * Turns the server connection's requests into protocol bodies: each method builds a body with
 * Request, code first and then the fields at their wire widths, and hands it to SendMessage with
 * false. Several methods first read or mark items of the graph so that repeated calls and the
 * server's replies agree: a pending address request, a tracked user, a room the client is in. The
 * indirect connection and search requests take tokens from the connection's counters and return
 * them, so that later messages can be matched to the request that caused them.
 */
#include "server/Server.h"

#include "data/Data.h"
#include "data/Log.h"
#include "server/ServerProtocol.h"

#include <string>

using namespace ServerProtocol;

namespace
{
    const char* const kLogArea = "server";
}

// Requests to the server. Each builds one body and sends it; while not logged in
// the message is dropped by SendMessage, never queued.

void Server::SetWaitPort(int i_port)
{
    // The port is cast to unsigned int because Request writes each field at its own type's width,
    // and this field is a uint32.
    MemStream l_body = Request(SM_SET_WAIT_PORT, static_cast<unsigned int>(i_port));
    SendMessage(l_body, false);
}

void Server::GetUserAddress(const std::string& i_user)
{
    ItemPtr l_user = User(i_user);
    // There is one pending request per user: the decoder of code 3 removes the user's
    // user_address_request items when the address arrives, which lets the next call through.
    if (l_user.IsConnected("user_address_request"))
        return;
    MemStream l_body = Request(SM_GET_USER_ADDRESS, i_user);
    SendMessage(l_body, false);
    // A request item of its own, not the type's shared one: the reply takes it away
    // from this user only.
    l_user.Connect(d.GetType("user_address_request")->NewItem());
}

void Server::AddUser(const std::string& i_user)
{
    MemStream l_body = Request(SM_ADD_USER, i_user);
    SendMessage(l_body, false);
}

void Server::UntrackUser(const std::string& i_user)
{
    ItemPtr l_user = User(i_user);
    if (!l_user.IsConnected("is_tracked"))
        return;
    l_user.Disconnect("is_tracked");
    MemStream l_body = Request(SM_UNTRACK_USER, i_user);
    SendMessage(l_body, false);
}

void Server::GetUserStatus(const std::string& i_user)
{
    MemStream l_body = Request(SM_GET_USER_STATUS, i_user);
    SendMessage(l_body, false);
}

void Server::TrackUser(const std::string& i_user)
{
    ItemPtr l_user = User(i_user);
    if (l_user.IsConnected("is_tracked"))
        return;
    // The is_tracked mark stops a second call from sending code 5 again. The reply's decoder then
    // sets is_online and the country code from what the server reports.
    l_user.NewItem("is_tracked");
    AddUser(i_user);
}

void Server::SendRoomChat(const std::string& i_room, const std::string& i_chat)
{
    MemStream l_body = Request(SM_ROOM_CHAT, i_room, i_chat);
    SendMessage(l_body, false);
}

void Server::EnterRoom(const std::string& i_room)
{
    MemStream l_body = Request(SM_ENTER_ROOM, i_room);
    SendMessage(l_body, false);
}

void Server::LeaveRoom(const std::string& i_room)
{
    // Only a room marked in_room is left. The decoder of code 15 clears that mark and the room's
    // users when the server's message arrives.
    if (!Room(i_room).IsConnected("in_room"))
        return;
    MemStream l_body = Request(SM_LEAVE_ROOM, i_room);
    SendMessage(l_body, false);
}

uint Server::SendIndirectConnectionRequest(const std::string& i_user, const std::string& i_connectionType)
{
    // The counter is post-incremented, so the first request gets the counter's starting value. The
    // token is returned so the caller can match it with what later comes back under that token.
    const unsigned int l_token = m_connectRequestCounter++;
    MemStream l_body = Request(SM_INDIRECT_CONNECTION_REQUEST, l_token, i_user, i_connectionType);
    SendMessage(l_body, false);
    Log(kLogArea, 1,
        QString("Sent indirect connection request to %1").arg(QString::fromLatin1(i_user.data(), qsizetype(i_user.size()))),
        User(i_user));
    return l_token;
}

void Server::SendPrivateChat(const std::string& i_user, const std::string& i_chat)
{
    MemStream l_body = Request(SM_PRIVATE_CHAT, i_user, i_chat);
    SendMessage(l_body, false);
}

uint Server::FileSearch(const std::string& i_search, bool i_wishList)
{
    // Normal and wish-list searches share one counter: a reply names its search by
    // the token alone.
    const unsigned int l_token = m_searchReqCounter++;
    MemStream l_body = Request(i_wishList ? SM_WISH_LIST_SEARCH : SM_FILE_SEARCH, l_token, i_search);
    SendMessage(l_body, false);

    // The search_request item is keyed by the token, so a reply that names the token finds the
    // search text and, for a wish-list search, the wishlist_search mark.
    ItemPtr l_request = d.GetType("search_request")->NewItem(l_token);
    l_request.Connect(ValueItem("search_request_text", i_search));
    if (i_wishList)
        l_request.NewItem("wishlist_search");
    emit SearchRequested(l_token, i_search, i_wishList);
    return l_token;
}

void Server::SendFilesFolders(int i_folderCount, int i_fileCount)
{
    MemStream l_body = Request(SM_FILES_FOLDERS, static_cast<unsigned int>(i_folderCount),
                               static_cast<unsigned int>(i_fileCount));
    SendMessage(l_body, false);
}

void Server::GetUserStats(const std::string& i_user)
{
    MemStream l_body = Request(SM_GET_USER_STATS, i_user);
    SendMessage(l_body, false);
}

void Server::GetRoomList()
{
    MemStream l_body = Request(SM_ROOM_LIST);
    SendMessage(l_body, false);
}

void Server::SendDNetHasParent(bool i_hasParent)
{
    MemStream l_body = Request(SM_DNET_HAS_PARENT, Flag(!i_hasParent));
    SendMessage(l_body, false);
}

void Server::SendDNetCanParent(bool i_canParent)
{
    MemStream l_body = Request(SM_DNET_CAN_PARENT, Flag(i_canParent));
    SendMessage(l_body, false);
}

void Server::SendUploadSpeed(int i_speed)
{
    MemStream l_body = Request(SM_UPLOAD_SPEED, static_cast<unsigned int>(i_speed));
    SendMessage(l_body, false);
}

void Server::SendDNetLevel(int i_level)
{
    MemStream l_body = Request(SM_DNET_LEVEL, i_level);
    SendMessage(l_body, false);
}

void Server::SendDNetGroupLeader(const std::string& i_leader)
{
    MemStream l_body = Request(SM_DNET_GROUP_LEADER, i_leader);
    SendMessage(l_body, false);
}

void Server::SendChildDepth(bool i_childDepth)
{
    MemStream l_body = Request(SM_DNET_CHILD_DEPTH, Flag(i_childDepth));
    SendMessage(l_body, false);
}

void Server::SendCantConnectToPeer(uint i_req, const std::string& i_user)
{
    // Code 1001 lies above the decoder table's range but is built and sent through the same
    // Request path as every other code.
    MemStream l_body = Request(SM_CANT_CONNECT_TO_PEER, static_cast<unsigned int>(i_req), i_user);
    SendMessage(l_body, false);
}
