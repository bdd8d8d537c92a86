#include "server/ServerMessages.h"

#include "data/Data.h"
#include "data/MemStream.h"
#include "data/UserStats.h"
#include "server/Server.h"
#include "server/ServerProtocol.h"

#include <array>
#include <list>
#include <set>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

using namespace ServerProtocol;

namespace
{
    // The items of one value type by value, found or created once each and then
    // kept for the rest of one message: nothing removes value items while a message
    // is decoded.
    template <typename Key>
    class ValueItems
    {
    public:
        explicit ValueItems(Type* ip_type) : mp_type(ip_type) {}

        Item* operator[](const Key& i_value)
        {
            Item*& lp_item = m_items[i_value];
            if (lp_item == nullptr)
            {
                if constexpr (std::is_same_v<Key, std::string>)
                    lp_item = mp_type->GetItem(i_value);
                else
                    lp_item = mp_type->GetItem(std::to_string(i_value));
            }
            return lp_item;
        }

    private:
        Type* mp_type;
        std::unordered_map<Key, Item*> m_items;
    };

    // A user's address and port, as codes 3 and 18 report them; peer messaging acts
    // once a user holds both.
    void StoreAddress(ItemPtr i_user, unsigned int i_address, int i_port)
    {
        i_user.Connect(ValueItem("user_address", i_address));
        i_user.Connect(ValueItem("user_port", i_port));
    }

    void DecodeUserAddress(Server&, MemStream& i_message)
    {
        std::string l_user;
        unsigned int l_address = 0;
        int l_port = 0;
        i_message.Read(l_user);
        i_message.Read(l_address);
        i_message.Read(l_port);
        ItemPtr l_item = User(l_user);
        StoreAddress(l_item, l_address, l_port);
        l_item.GetItems("user_address_request").Remove();
    }

    void DecodeIndirectConnectionRequest(Server&, MemStream& i_message)
    {
        std::string l_user;
        std::string l_kind;
        unsigned int l_address = 0;
        int l_port = 0;
        unsigned int l_token = 0;
        unsigned char l_privileged = 0;
        i_message.Read(l_user);
        i_message.Read(l_kind);
        i_message.Read(l_address);
        i_message.Read(l_port);
        i_message.Read(l_token);
        i_message.Read(l_privileged);
        ItemPtr l_item = User(l_user);
        // Peer messaging acts on a request once it is complete, so the order of
        // these connections is the order in which it sees the request fill up. The
        // address comes first: a user we knew at another address would otherwise
        // complete the request with the old one, and be answered there.
        StoreAddress(l_item, l_address, l_port);
        ItemPtr l_request = d.GetType("peer_connection_request")->NewItem();
        l_request.Connect(ValueItem("peer_connection_request_id", l_token));
        l_request.Connect(ValueItem("peer_connection_type", l_kind));
        l_request.Connect(l_item);
        if (l_privileged != 0)
            l_item.NewItem("is_privileged");
    }

    void DecodeUserStatus(Server&, MemStream& i_message)
    {
        std::string l_user;
        int l_status = 0;
        unsigned char l_privileged = 0;
        i_message.Read(l_user);
        i_message.Read(l_status);
        i_message.Read(l_privileged);
        ItemPtr l_item = User(l_user);
        if (l_status > 0)
            l_item.NewItem("is_online");
        else
            l_item.Disconnect("is_online");
        // The server never takes privileges away here.
        if (l_privileged != 0)
            l_item.NewItem("is_privileged");
    }

    void DecodeRoomChat(Server& io_server, MemStream& i_message)
    {
        std::string l_room;
        std::string l_user;
        std::string l_text;
        i_message.Read(l_room);
        i_message.Read(l_user);
        i_message.Read(l_text);
        emit io_server.RoomChat(l_room, l_user, l_text);
    }

    void DecodeLeaveRoom(Server&, MemStream& i_message)
    {
        std::string l_room;
        i_message.Read(l_room);
        ItemPtr l_item = Room(l_room);
        if (!l_item.IsConnected("in_room"))
            return;
        l_item.Disconnect("in_room");
        l_item.Disconnect("user");
    }

    void DecodeUserEnteredRoom(Server&, MemStream& i_message)
    {
        std::string l_room;
        std::string l_user;
        int l_status = 0;
        UserStats l_stats;
        int l_unused = 0;
        std::string l_country;
        i_message.Read(l_room);
        i_message.Read(l_user);
        i_message.Read(l_status);
        i_message.Read(l_stats);
        i_message.Read(l_unused);
        i_message.Read(l_country);
        ItemPtr l_item = User(l_user);
        Room(l_room).Connect(l_item);
        l_item.Connect(ValueItem("average_download_speed", l_stats.m_averageDownloadSpeed));
        l_item.Connect(ValueItem("shared_files_count", l_stats.m_sharedFilesNumber));
        l_item.Connect(ValueItem("country_code", l_country));
    }

    void DecodeUserLeftRoom(Server&, MemStream& i_message)
    {
        std::string l_room;
        std::string l_user;
        i_message.Read(l_room);
        i_message.Read(l_user);
        Room(l_room).Disconnect(User(l_user));
    }

    void DecodeUserStats(Server& io_server, MemStream& i_message)
    {
        std::string l_user;
        UserStats l_stats;
        i_message.Read(l_user);
        i_message.Read(l_stats);
        emit io_server.ReceivedUserStats(l_user, l_stats);
    }

    void DecodePrivilegedUsers(Server&, MemStream& i_message)
    {
        std::set<std::string> l_users;
        i_message.Read(l_users);
        for (const std::string& l_user : l_users)
            User(l_user).NewItem("is_privileged");
    }

    // A message of one number, handed on by a signal.
    template <typename Number, void (Server::*Signal)(Number)>
    void DecodeNumber(Server& io_server, MemStream& i_message)
    {
        Number l_value = 0;
        i_message.Read(l_value);
        emit(io_server.*Signal)(l_value);
    }

    void DecodeAddUserReply(Server& io_server, MemStream& i_message)
    {
        std::string l_user;
        unsigned char l_exists = 0;
        int l_status = 0;
        UserStats l_stats;
        std::string l_country;
        i_message.Read(l_user);
        i_message.Read(l_exists);
        if (l_exists != 0)
        {
            i_message.Read(l_status);
            i_message.Read(l_stats);
            // Only a user who is online has a country in this message.
            if (l_status > 0)
                i_message.Read(l_country);
        }

        emit io_server.AddUserResponse(l_user, l_exists != 0);
        if (l_exists == 0)
            return;
        ItemPtr l_item = User(l_user);
        if (l_status > 0)
        {
            l_item.NewItem("is_online");
            l_item.Connect(ValueItem("country_code", l_country));
        }
        else
            l_item.Disconnect("is_online");
    }

    void DecodeEnterRoom(Server&, MemStream& i_message)
    {
        std::string l_roomName;
        std::list<std::string> l_users;
        std::list<int> l_statuses;
        // At most 131,072 records, and only those that arrived whole.
        std::list<UserStats> l_stats;
        std::list<int> l_unused;
        std::list<std::string> l_countries;
        i_message.Read(l_roomName);
        i_message.Read(l_users);
        i_message.Read(l_statuses);
        i_message.Read(l_stats);
        i_message.Read(l_unused);
        i_message.Read(l_countries);

        ItemPtr l_room = Room(l_roomName);

        // Owner and operators come only with some rooms; without them the room keeps the
        // ones it had.
        std::string l_ownerName;
        if (i_message.Read(l_ownerName))
        {
            std::set<std::string> l_operators;
            i_message.Read(l_operators);
            l_room.NewItem("room_owner").Connect(User(l_ownerName));
            // An operator item stands for one room's operator: replaced, it goes, so that
            // nothing names its user an operator of the room any more.
            l_room.GetItems("room_operator").Remove();
            Type* lp_operatorType = d.GetType("room_operator");
            for (const std::string& l_operatorName : l_operators)
            {
                ItemPtr l_operator = lp_operatorType->NewItem();
                l_room.Connect(l_operator);
                l_operator.Connect(User(l_operatorName));
            }
        }

        l_room.NewItem("in_room");
        l_room.Disconnect("user");
        // A room may hold thousands: each type is looked up once, each user once.
        Type* lp_userType = d.GetType("user");
        std::vector<ItemPtr> l_members;
        l_members.reserve(l_users.size());
        for (const std::string& l_name : l_users)
        {
            ItemPtr l_user = lp_userType->GetItem(l_name);
            l_room.Connect(l_user);
            l_members.push_back(l_user);
        }

        // The lists pair up by position; a list shorter than the names leaves the users
        // past its end as they were.
        // Many users share a value: each value item is looked up once per message.
        ValueItems<int> l_speeds(d.GetType("average_download_speed"));
        ValueItems<int> l_files(d.GetType("shared_files_count"));
        ValueItems<std::string> l_countryCodes(d.GetType("country_code"));
        std::list<UserStats>::const_iterator l_stat = l_stats.begin();
        std::list<std::string>::const_iterator l_country = l_countries.begin();
        for (ItemPtr l_user : l_members)
        {
            if (l_stat == l_stats.end() && l_country == l_countries.end())
                break;
            if (l_stat != l_stats.end())
            {
                l_user.Connect(l_speeds[l_stat->m_averageDownloadSpeed]);
                l_user.Connect(l_files[l_stat->m_sharedFilesNumber]);
                ++l_stat;
            }
            if (l_country != l_countries.end())
            {
                l_user.Connect(l_countryCodes[*l_country]);
                ++l_country;
            }
        }
    }

    void DecodeRoomList(Server&, MemStream& i_message)
    {
        for (int l_pair = 0; l_pair < 3; ++l_pair)
        {
            std::list<std::string> l_rooms;
            std::list<int> l_counts;
            i_message.Read(l_rooms);
            i_message.Read(l_counts);
            // Rooms past the end of a shorter count list keep the count they had.
            std::list<int>::const_iterator l_count = l_counts.begin();
            for (const std::string& l_name : l_rooms)
            {
                if (l_count == l_counts.end())
                    break;
                Room(l_name).Connect(ValueItem("user_count", *l_count));
                ++l_count;
            }
        }
        std::set<std::string> l_unusedRooms;
        std::list<int> l_unusedCounts;
        i_message.Read(l_unusedRooms);
        i_message.Read(l_unusedCounts);
    }

    void DecodePrivateChat(Server& io_server, MemStream& i_message)
    {
        unsigned int l_id = 0;
        unsigned int l_time = 0;
        std::string l_user;
        std::string l_text;
        unsigned char l_spontaneous = 0;
        i_message.Read(l_id);
        i_message.Read(l_time);
        i_message.Read(l_user);
        i_message.Read(l_text);
        i_message.Read(l_spontaneous);

        // Built first, sent once every receiver has seen the message; it goes out only
        // while logged in.
        MemStream l_ack = Request(SM_PRIVATE_CHAT_ACK, l_id);
        // The time is read unsigned: a time past 2038 stays a time, not a negative one.
        emit io_server.PrivateChat(l_user, l_text, static_cast<time_t>(l_time), l_spontaneous != 0);
        io_server.SendMessage(l_ack, false);
    }

    void DecodePossibleParents(Server& io_server, MemStream& i_message)
    {
        std::list<std::pair<std::string, TCPAddress>> l_parents;
        unsigned int l_count = 0;
        if (i_message.Read(l_count) && l_count <= InputStream::MAXIMUM_LENGTH)
        {
            for (unsigned int l_index = 0; l_index < l_count; ++l_index)
            {
                std::pair<std::string, TCPAddress> l_entry;
                l_entry.second = TCPAddress(0, 0);
                if (!i_message.Read(l_entry.first) || !i_message.Read(l_entry.second.first)
                    || !i_message.Read(l_entry.second.second))
                    break;
                l_parents.push_back(std::move(l_entry));
            }
        }
        emit io_server.DNetPossibleParents(l_parents);
    }

    void DecodeDNetMessage(Server& io_server, MemStream& i_message)
    {
        // The rest of the body is the node's to read.
        emit io_server.DNetMessage(i_message);
    }

    void DecodeDNetReset(Server& io_server, MemStream&)
    {
        emit io_server.DNetReset();
    }

    // Every code below this has its place in the table; 1001 is the only one above.
    constexpr quint32 kTableSize = 131;

    std::array<ServerMessageDecoder, kTableSize> MakeTable()
    {
        std::array<ServerMessageDecoder, kTableSize> l_table{};
        l_table[SM_GET_USER_ADDRESS] = DecodeUserAddress;
        l_table[SM_ADD_USER] = DecodeAddUserReply;
        l_table[SM_GET_USER_STATUS] = DecodeUserStatus;
        l_table[SM_ROOM_CHAT] = DecodeRoomChat;
        l_table[SM_ENTER_ROOM] = DecodeEnterRoom;
        l_table[SM_LEAVE_ROOM] = DecodeLeaveRoom;
        l_table[SM_USER_ENTERED_ROOM] = DecodeUserEnteredRoom;
        l_table[SM_USER_LEFT_ROOM] = DecodeUserLeftRoom;
        l_table[SM_INDIRECT_CONNECTION_REQUEST] = DecodeIndirectConnectionRequest;
        l_table[SM_PRIVATE_CHAT] = DecodePrivateChat;
        l_table[SM_GET_USER_STATS] = DecodeUserStats;
        l_table[SM_ROOM_LIST] = DecodeRoomList;
        l_table[SM_PRIVILEGED_USERS] = DecodePrivilegedUsers;
        l_table[SM_DNET_PARENT_MIN_SPEED] = DecodeNumber<int, &Server::DNetParentMinSpeed>;
        l_table[SM_DNET_PARENT_SPEED_CONNECTION_RATIO] = DecodeNumber<int, &Server::DNetParentSpeedConnectionRatio>;
        l_table[SM_DNET_MESSAGE] = DecodeDNetMessage;
        l_table[SM_DNET_POSSIBLE_PARENTS] = DecodePossibleParents;
        l_table[SM_WISH_LIST_WAIT] = DecodeNumber<uint, &Server::WishListWait>;
        l_table[SM_DNET_DELIVERY_REPORT] = DecodeNumber<int, &Server::DNetDeliveryReport>;
        l_table[SM_DNET_RESET] = DecodeDNetReset;
        return l_table;
    }
}

ServerMessageDecoder FindServerMessageDecoder(quint32 i_code)
{
    static const std::array<ServerMessageDecoder, kTableSize> s_table = MakeTable();
    if (i_code < kTableSize)
        return s_table[i_code];
    return i_code == SM_CANT_CONNECT_TO_PEER ? DecodeNumber<uint, &Server::IndirectPeerConnectionFailure> : nullptr;
}
