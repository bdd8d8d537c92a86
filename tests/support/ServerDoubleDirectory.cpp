// The double's answers about the network as a whole rather than one conversation:
// the room list, searches passed on to everyone else, and user statistics.

#include "ServerDouble.h"

#include <map>

void ServerDouble::AddListedRoom(const QByteArray& i_room)
{
    if (!m_listedRooms.contains(i_room))
        m_listedRooms.append(i_room);
}

QList<QPair<QByteArray, int>> ServerDouble::ListedRooms() const
{
    // Listed rooms are entered first with 0 members, then the count from m_rooms overrides them,
    // and std::map keeps the names sorted: listed "b" with nobody in it and "a" holding sessions 1
    // and 2 give ("a", 2), ("b", 0).
    std::map<QByteArray, int> l_counts;
    for (const QByteArray& l_room : m_listedRooms)
        l_counts[l_room] = 0;
    for (const auto& [l_room, l_members] : m_rooms)
        l_counts[l_room] = static_cast<int>(l_members.size());
    QList<QPair<QByteArray, int>> l_rooms;
    for (const auto& [l_room, l_count] : l_counts)
        l_rooms.append({l_room, l_count});
    return l_rooms;
}

void ServerDouble::HandleRoomList(int i_session)
{
    QList<QByteArray> l_names;
    QList<qint32> l_counts;
    for (const auto& [l_room, l_count] : ListedRooms())
    {
        l_names.append(l_room);
        l_counts.append(l_count);
    }
    WireWriter l_reply;
    // Names and counts stay index-aligned because both come from the same pass over ListedRooms().
    l_reply.StringList(l_names).Int32List(l_counts);
    // The two further pairs of room lists, the set of names and the last list.
    l_reply.StringList({}).Int32List({}).StringList({}).Int32List({});
    l_reply.StringList({}).Int32List({});
    Send(i_session, ServerCode::RoomList, l_reply.Bytes());
}

void ServerDouble::HandleSearch(int i_session, const WireFrame& i_frame)
{
    WireReader l_reader = i_frame.Reader();
    quint32 l_token = 0;
    QByteArray l_query;
    // A frame whose token or query cannot be read is dropped without any relay or reply.
    if (!l_reader.UInt32(l_token) || !l_reader.String(l_query))
        return;
    // The 93 payload is built once and shared by every recipient; the searcher's name comes from
    // its last complete login.
    const QByteArray l_search = WireWriter()
                                    .UInt8(3)
                                    .UInt32(49)
                                    .String(Find(i_session)->info.user)
                                    .UInt32(l_token)
                                    .String(l_query)
                                    .Bytes();
    // The searching session is skipped, and so is any session not yet logged in.
    for (int l_other : OpenSessions())
        if (l_other != i_session && IsOpen(l_other) && Find(l_other)->info.loggedIn)
            Send(l_other, ServerCode::DNetMessage, l_search);
}

void ServerDouble::HandleUserStats(int i_session, const WireFrame& i_frame)
{
    QByteArray l_user;
    if (!i_frame.Reader().String(l_user))
        return;
    // The reply carries zeroed statistics whether or not the user is known.
    Send(i_session, ServerCode::GetUserStats, WireWriter().String(l_user).Stats(0, 0, 0, 0).Bytes());
}
