// The counts of held search results, kept in step with the graph's links.

#include "peer/HeldSearchResults.h"

namespace
{
    // The partner of that type (the links counted here hold one at most), or null.
    Item* PartnerOf(const Item* ip_item, Type* ip_type)
    {
        const TypeItemsMap& l_links = ip_item->GetTypeItemsMap();
        const auto l_entry = l_links.find(ip_type);
        return l_entry == l_links.end() || l_entry->second.set.empty() ? nullptr : *l_entry->second.set.begin();
    }
}

HeldSearchResults::HeldSearchResults()
    : mp_resultType(d.GetType("search_result")),
      mp_replyType(d.GetType("search_results")),
      mp_requestType(d.GetType("search_request")),
      mp_textType(d.GetType("search_request_text")),
      mp_wishListType(d.GetType("wishlist_search")),
      mp_userType(d.GetType("user")),
      mp_folderType(d.GetType("search_result_file_folder")),
      mp_nameType(d.GetType("search_result_file_name"))
{
    // Handlers run after the link has been made or cut, so the graph they read is
    // already the new one; a removal cuts every link of the item first.
    for (Type* lp_other : {mp_replyType, mp_folderType, mp_nameType})
    {
        d.AddConnectionEventHandler(mp_resultType, lp_other,
                                    AddDataHandler(new EventHandler<HeldSearchResults, ConnectionInfo&>(this, &HeldSearchResults::OnResultLink)));
        d.AddDisconnectionEventHandler(
            mp_resultType, lp_other, AddDataHandler(new EventHandler<HeldSearchResults, ConnectionInfo&>(this, &HeldSearchResults::OnResultLink)));
    }
    for (Type* lp_other : {mp_requestType, mp_userType})
    {
        d.AddConnectionEventHandler(mp_replyType, lp_other,
                                    AddDataHandler(new EventHandler<HeldSearchResults, ConnectionInfo&>(this, &HeldSearchResults::OnReplyLink)));
        d.AddDisconnectionEventHandler(
            mp_replyType, lp_other, AddDataHandler(new EventHandler<HeldSearchResults, ConnectionInfo&>(this, &HeldSearchResults::OnReplyLink)));
    }
    for (Type* lp_other : {mp_textType, mp_wishListType})
    {
        d.AddConnectionEventHandler(mp_requestType, lp_other,
                                    AddDataHandler(new EventHandler<HeldSearchResults, ConnectionInfo&>(this, &HeldSearchResults::OnRequestLink)));
        d.AddDisconnectionEventHandler(
            mp_requestType, lp_other, AddDataHandler(new EventHandler<HeldSearchResults, ConnectionInfo&>(this, &HeldSearchResults::OnRequestLink)));
    }
}

bool HeldSearchResults::IsReported(Item* ip_user, Item* ip_folder, Item* ip_name) const
{
    return Find(m_reported, {ip_user, ip_folder, ip_name}) != 0;
}

std::size_t HeldSearchResults::HeldFor(Item* ip_request) const
{
    return Find(m_perSearch, {BoundOf(ip_request), nullptr, nullptr});
}

std::size_t HeldSearchResults::HeldFor(Item* ip_request, Item* ip_user) const
{
    return Find(m_perSearchAndUser, {BoundOf(ip_request), ip_user, nullptr});
}

Item* HeldSearchResults::BoundOf(Item* ip_request) const
{
    if (ip_request == nullptr || PartnerOf(ip_request, mp_wishListType) == nullptr)
        return ip_request;
    Item* lp_text = PartnerOf(ip_request, mp_textType);
    return lp_text != nullptr ? lp_text : ip_request;
}

void HeldSearchResults::OnResultLink(ConnectionInfo& i_info)
{
    Update(i_info.mp_item1);
}

void HeldSearchResults::OnReplyLink(ConnectionInfo& i_info)
{
    UpdateResultsOf(i_info.mp_item1);
}

void HeldSearchResults::OnRequestLink(ConnectionInfo& i_info)
{
    const TypeItemsMap& l_links = i_info.mp_item1->GetTypeItemsMap();
    const auto l_replies = l_links.find(mp_replyType);
    if (l_replies == l_links.end())
        return;
    for (Item* lp_reply : l_replies->second.set)
        UpdateResultsOf(lp_reply);
}

void HeldSearchResults::UpdateResultsOf(Item* ip_reply)
{
    const TypeItemsMap& l_links = ip_reply->GetTypeItemsMap();
    const auto l_results = l_links.find(mp_resultType);
    if (l_results == l_links.end())
        return;
    // Updating reads the graph only; the set cannot change under the walk.
    for (Item* lp_result : l_results->second.set)
        Update(lp_result);
}

// A result on its way out, or whose reply is, counts nowhere: its links go one by
// one, and it must not count in between.
HeldSearchResults::Place HeldSearchResults::PlaceOf(Item* ip_result) const
{
    Place l_place;
    if (ip_result->IsRemovalUnderway())
        return l_place;
    Item* lp_reply = PartnerOf(ip_result, mp_replyType);
    if (lp_reply == nullptr || lp_reply->IsRemovalUnderway())
        return l_place;
    l_place.mp_search = BoundOf(PartnerOf(lp_reply, mp_requestType));
    l_place.mp_user = PartnerOf(lp_reply, mp_userType);
    l_place.mp_folder = PartnerOf(ip_result, mp_folderType);
    l_place.mp_name = PartnerOf(ip_result, mp_nameType);
    return l_place;
}

void HeldSearchResults::Update(Item* ip_result)
{
    const Place l_now = PlaceOf(ip_result);
    const auto l_before = m_places.find(ip_result);
    const Place l_was = l_before == m_places.end() ? Place() : l_before->second;
    if (l_was == l_now)
        return;
    Move(m_perSearch, SearchKey(l_was), SearchKey(l_now));
    Move(m_perSearchAndUser, SearchAndUserKey(l_was), SearchAndUserKey(l_now));
    Move(m_reported, ReportedKey(l_was), ReportedKey(l_now));
    if (!l_now.CountsAnything())
    {
        if (l_before != m_places.end())
            m_places.erase(l_before);
    }
    else if (l_before == m_places.end())
        m_places.emplace(ip_result, l_now);
    else
        l_before->second = l_now;
}

// The key a place counts under in each of the three counts; a null first item
// when it counts in none.
HeldSearchResults::Key HeldSearchResults::SearchKey(const Place& i_place)
{
    return {i_place.mp_search, nullptr, nullptr};
}

HeldSearchResults::Key HeldSearchResults::SearchAndUserKey(const Place& i_place)
{
    if (i_place.mp_user == nullptr)
        return {};
    return {i_place.mp_search, i_place.mp_user, nullptr};
}

HeldSearchResults::Key HeldSearchResults::ReportedKey(const Place& i_place)
{
    if (i_place.mp_folder == nullptr || i_place.mp_name == nullptr)
        return {};
    return {i_place.mp_user, i_place.mp_folder, i_place.mp_name};
}

void HeldSearchResults::Move(Counts& io_counts, const Key& i_from, const Key& i_to)
{
    if (i_from == i_to)
        return;
    if (i_from.mp_first != nullptr)
    {
        // An entry goes with its last count, so no item that has left the graph
        // stays behind as a key.
        const auto l_entry = io_counts.find(i_from);
        if (l_entry != io_counts.end() && --l_entry->second == 0)
            io_counts.erase(l_entry);
    }
    if (i_to.mp_first != nullptr)
        ++io_counts[i_to];
}

std::size_t HeldSearchResults::Find(const Counts& i_counts, const Key& i_key)
{
    const auto l_entry = i_counts.find(i_key);
    return l_entry == i_counts.end() ? 0 : l_entry->second;
}
