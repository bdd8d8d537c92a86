#pragma once

// What the parts of the server connection share: the message codes of the central
// server's protocol (the same number names a request and the server's message about
// the same thing), the way a request body is built, and the items that messages
// name. Only the server connection's own sources include it.

#include "data/Data.h"
#include "data/MemStream.h"

#include <QtGlobal>

#include <string>
#include <utility>

namespace ServerProtocol
{
    enum : quint32
    {
        SM_LOGIN = 1,
        SM_SET_WAIT_PORT = 2,
        SM_GET_USER_ADDRESS = 3,
        SM_ADD_USER = 5,
        SM_UNTRACK_USER = 6,
        SM_GET_USER_STATUS = 7,
        SM_ROOM_CHAT = 13,
        SM_ENTER_ROOM = 14,
        SM_LEAVE_ROOM = 15,
        SM_USER_ENTERED_ROOM = 16,
        SM_USER_LEFT_ROOM = 17,
        SM_INDIRECT_CONNECTION_REQUEST = 18,
        SM_PRIVATE_CHAT = 22,
        SM_PRIVATE_CHAT_ACK = 23,
        SM_FILE_SEARCH = 26,
        SM_FILES_FOLDERS = 35,
        SM_GET_USER_STATS = 36,
        SM_ROOM_LIST = 64,
        SM_PRIVILEGED_USERS = 69,
        SM_DNET_HAS_PARENT = 71,
        SM_DNET_PARENT_MIN_SPEED = 83,
        SM_DNET_PARENT_SPEED_CONNECTION_RATIO = 84,
        SM_DNET_MESSAGE = 93,
        SM_DNET_CAN_PARENT = 100,
        SM_DNET_POSSIBLE_PARENTS = 102,
        SM_WISH_LIST_SEARCH = 103,
        SM_WISH_LIST_WAIT = 104,
        SM_UPLOAD_SPEED = 121,
        SM_DNET_LEVEL = 126,
        SM_DNET_GROUP_LEADER = 127,
        SM_DNET_DELIVERY_REPORT = 128,
        SM_DNET_CHILD_DEPTH = 129,
        SM_DNET_RESET = 130,
        SM_CANT_CONNECT_TO_PEER = 1001,
    };


    // A request body: the code, then each field in order with the common encoding.
    // Every field is given at the width the message defines (unsigned int for uint32,
    // int for int32, unsigned char for uint8, std::string for a string).
    template <typename... Fields>
    MemStream Request(quint32 i_code, const Fields&... i_fields)
    {
        MemStream l_body;
        l_body.Write(static_cast<unsigned int>(i_code));
        (l_body.Write(i_fields), ...);
        return l_body;
    }

    inline unsigned char Flag(bool i_value)
    {
        return i_value ? 1 : 0;
    }

    inline ItemPtr User(const std::string& i_name)
    {
        return d.GetType("user")->GetItem(i_name);
    }

    inline ItemPtr Room(const std::string& i_name)
    {
        return d.GetType("room")->GetItem(i_name);
    }

    // The item of a value type that holds this value, created when missing.
    inline ItemPtr ValueItem(const char* ip_type, Value i_value)
    {
        return d.GetType(ip_type)->GetItem(std::move(i_value));
    }
}
