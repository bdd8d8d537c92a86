/*
 * Keeps finished share-list messages keyed by the visible shared folders and plain folder listings
 * keyed by folder item, and drops them in response to graph events. The constructor registers one
 * handler per watched link, each for both connection and disconnection, plus item-removed handlers
 * for shares and folders. Every handler clears all kept lists, and those that can name an affected
 * folder also erase its listing. FindList and KeepList share one use counter, which decides what
 * is evicted.
 */
#include "shares/ShareListCache.h"

#include <algorithm>

namespace
{
    // Copies the members in the set's own iteration order; FindList compares kept lists in that
    // order, so two sets match only when they iterate identically.
    std::vector<Item*> Members(const ItemSet& i_set)
    {
        return std::vector<Item*>(i_set.begin(), i_set.end());
    }
}

ShareListCache::ShareListCache() : mp_fileType(d.GetType("shared_file")), mp_folderType(d.GetType("shared_file_folder"))
{
    // Registers the same member handler for both connecting and disconnecting the two types, each
    // through its own EventHandler passed to AddDataHandler.
    auto l_onLink = [this](Type* ip_type1, Type* ip_type2, void (ShareListCache::*ip_handler)(ConnectionInfo&)) {
        d.AddConnectionEventHandler(ip_type1, ip_type2,
                                    AddDataHandler(new EventHandler<ShareListCache, ConnectionInfo&>(this, ip_handler)));
        d.AddDisconnectionEventHandler(ip_type1, ip_type2,
                                       AddDataHandler(new EventHandler<ShareListCache, ConnectionInfo&>(this, ip_handler)));
    };
    // Folder contents carry the names and sizes; share lists these and the scan's
    // attributes too.
    for (const char* lp_type : {"shared_file_name", "shared_file_size"})
        l_onLink(mp_fileType, d.GetType(lp_type), &ShareListCache::OnFileLinkChanged);
    // A file joining or leaving a folder changes that folder's listing, which is the connection's
    // second item.
    l_onLink(mp_fileType, mp_folderType, &ShareListCache::OnFileFolderChanged);
    for (const char* lp_type : {"bitrate", "bitrate_mode"})
        l_onLink(mp_fileType, d.GetType(lp_type), &ShareListCache::OnFileAttributeChanged);
    Type* lp_shareType = d.GetType("shared_folder");
    l_onLink(lp_shareType, mp_folderType, &ShareListCache::OnShareChanged);

    // A removed item's address may come back as a new item: nothing is kept under it.
    lp_shareType->ItemRemovedEvent.AddHandler(
        AddDataHandler(new EventHandler<ShareListCache, Item*>(this, &ShareListCache::OnShareRemoved)));
    mp_folderType->ItemRemovedEvent.AddHandler(
        AddDataHandler(new EventHandler<ShareListCache, Item*>(this, &ShareListCache::OnFolderRemoved)));

    // Without a data saver there is no load to follow, so DataLoaded is not registered.
    if (dataSaver != nullptr)
        dataSaver->AddDataLoadedEventHandler(this);
}

ShareListCache::~ShareListCache()
{
    if (dataSaver != nullptr)
        dataSaver->RemoveDataLoadedEventHandler(this);
}

// A linear search over at most MAXIMUM_KEPT_LISTS entries. The size check comes first so that
// std::equal never reads past the end of i_visible. A hit is stamped with the next use number,
// which makes it the last candidate for eviction.
const MemStream* ShareListCache::FindList(const ItemSet& i_visible)
{
    for (KeptList& l_kept : m_lists)
        if (l_kept.m_visible.size() == i_visible.size() && std::equal(l_kept.m_visible.begin(), l_kept.m_visible.end(), i_visible.begin()))
        {
            l_kept.m_lastUse = ++m_uses;
            return &l_kept.m_message;
        }
    return nullptr;
}

void ShareListCache::KeepList(const ItemSet& i_visible, const MemStream& i_message)
{
    // At the limit, the entry with the smallest m_lastUse goes. With stamps 3, 7 and 5, the entry
    // stamped 3 is erased before the new one is added, so the count never exceeds
    // MAXIMUM_KEPT_LISTS.
    if (m_lists.size() >= MAXIMUM_KEPT_LISTS)
        m_lists.erase(std::min_element(m_lists.begin(), m_lists.end(),
                                       [](const KeptList& i_a, const KeptList& i_b) { return i_a.m_lastUse < i_b.m_lastUse; }));
    // A copy of exactly its size: a message grows by doubling while it is written.
    MemStream l_kept;
    const long l_length = i_message.GetWriteIndex();
    // If growing or copying fails, the list is not kept, although an entry may already have been
    // evicted above.
    if (!l_kept.GrowBuffer(l_length) || !l_kept.WriteBuffer(i_message.GetBuffer(), static_cast<unsigned long>(l_length)))
        return;
    // The new entry takes a fresh use number, so it ranks as the most recently used.
    m_lists.push_back(KeptList{Members(i_visible), l_kept, ++m_uses});
}

const QByteArray* ShareListCache::FindListing(const Item* ip_folder) const
{
    auto l_found = m_listings.find(ip_folder);
    return l_found == m_listings.end() ? nullptr : &l_found->second;
}

void ShareListCache::KeepListing(const Item* ip_folder, QByteArray i_listing)
{
    // Replaces any listing already kept for the folder.
    m_listings[ip_folder] = std::move(i_listing);
}

void ShareListCache::Forget()
{
    m_lists.clear();
    m_listings.clear();
}

void ShareListCache::OnFileLinkChanged(ConnectionInfo& i_info)
{
    // Name and size links hang off the file (mp_item1), so the folders still linked to it are
    // found through its type map.
    m_lists.clear();
    // A file that has left its folder already took that folder's listing with it.
    const TypeItemsMap& l_links = i_info.mp_item1->GetTypeItemsMap();
    auto l_folders = l_links.find(mp_folderType);
    if (l_folders != l_links.end())
        for (Item* lp_folder : l_folders->second)
            m_listings.erase(lp_folder);
}

void ShareListCache::OnFileFolderChanged(ConnectionInfo& i_info)
{
    m_lists.clear();
    m_listings.erase(i_info.mp_item2);
}

void ShareListCache::OnFileAttributeChanged(ConnectionInfo&)
{
    // Folder listings are built without audio attributes, so a bitrate change only affects lists.
    m_lists.clear();
}

void ShareListCache::OnShareChanged(ConnectionInfo&)
{
    // A share gaining or losing a folder changes what lists contain, but not any folder's own
    // files.
    m_lists.clear();
}

void ShareListCache::OnShareRemoved(Item*)
{
    m_lists.clear();
}

void ShareListCache::OnFolderRemoved(Item* ip_folder)
{
    // The removed folder's address may be reused, so its listing goes too.
    m_lists.clear();
    m_listings.erase(ip_folder);
}
