/*
 * Keeps UploadQueueIndex's sorted sets in step with the graph by filing an upload entry again
 * whenever one of its links to a place, status or user is made or broken. The filing last made for
 * each entry is remembered in m_filings, so refiling first takes out exactly what was put in
 * before, then files the entry from the graph's present state. The constructor registers the
 * handlers and then files the entries that already exist.
 */
#include "transfers/UploadQueueIndex.h"

UploadQueueIndex::UploadQueueIndex()
    : mp_entryType(d.GetType("upload_entry")), mp_placeType(d.GetType("effective_upload_order")),
      mp_statusType(d.GetType("upload_entry_status")), mp_userType(d.GetType("user"))
{
    // A removed entry, place, status or user is unlinked first, so the
    // disconnections tell of removals as well.
    for (Type* lp_type : {mp_placeType, mp_statusType, mp_userType})
    {
        // One handler serves both events: Refile reads the graph afresh, so it need not know which
        // link changed or how.
        d.AddConnectionEventHandler(mp_entryType, lp_type,
                                    AddDataHandler(new EventHandler<UploadQueueIndex, ConnectionInfo&>(this, &UploadQueueIndex::OnLinkChanged)));
        d.AddDisconnectionEventHandler(mp_entryType, lp_type,
                                       AddDataHandler(new EventHandler<UploadQueueIndex, ConnectionInfo&>(this, &UploadQueueIndex::OnLinkChanged)));
    }
    mp_entryType->ForEachItem([this](Item* ip_entry) { Refile(ip_entry); });
}

void UploadQueueIndex::OnLinkChanged(ConnectionInfo& i_info)
{
    // Either side of the link may be reported as the first item, so the entry is whichever item
    // has the entry type.
    Refile(i_info.mp_item1->GetType() == mp_entryType ? i_info.mp_item1 : i_info.mp_item2);
}

Item* UploadQueueIndex::Partner(const Item* ip_entry, Type* ip_type) const
{
    const TypeItemsMap& l_links = ip_entry->GetTypeItemsMap();
    TypeItemsMap::const_iterator l_found = l_links.find(ip_type);
    // Only the first linked item of that type is used; no link gives null.
    return l_found == l_links.end() || l_found->second.empty() ? nullptr : *l_found->second.begin();
}

void UploadQueueIndex::Refile(Item* ip_entry)
{
    std::unordered_map<Item*, Filing>::iterator l_filed = m_filings.find(ip_entry);
    if (l_filed != m_filings.end())
    {
        const Filing& l_filing = l_filed->second;
        // The old filing is erased by its remembered Place, not the current one, because the place
        // number may already differ in the graph.
        m_placed.erase(l_filing.m_place);
        if (l_filing.mp_queuedUser != nullptr)
        {
            std::map<Item*, Places>::iterator l_user = m_queuedByUser.find(l_filing.mp_queuedUser);
            l_user->second.erase(l_filing.m_place);
            // A user's set is dropped once empty, so GetQueuedByUser lists only users with queued
            // entries.
            if (l_user->second.empty())
                m_queuedByUser.erase(l_user);
        }
        m_filings.erase(l_filed);
    }
    if (ip_entry->IsRemovalUnderway())
        return;
    Item* lp_place = Partner(ip_entry, mp_placeType);
    if (lp_place == nullptr)
        return;
    Filing l_filing;
    // Place 7 for entry E files as (7, E); two entries that share place 7 are ordered by address.
    l_filing.m_place = Place(lp_place->AsInt64(), ip_entry);
    m_placed.insert(l_filing.m_place);
    Item* lp_status = Partner(ip_entry, mp_statusType);
    Item* lp_user = Partner(ip_entry, mp_userType);
    // Only an entry with status "queued" and a user goes into the per-user sets; the rest are
    // filed only in m_placed.
    if (lp_status != nullptr && lp_status->GetValue() == "queued" && lp_user != nullptr)
    {
        l_filing.mp_queuedUser = lp_user;
        m_queuedByUser[lp_user].insert(l_filing.m_place);
    }
    m_filings.emplace(ip_entry, l_filing);
}
