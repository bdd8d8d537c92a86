#pragma once

// What the answers to share-list and folder-contents requests keep between
// requests. Building a share list walks every visible file and compresses the lot
// at the highest level, which at tens of thousands of files takes a good part of a
// second; any peer may ask for it as often as it likes. So each list is built once
// per set of shared folders that its requesters may see and sent again byte for
// byte, and each folder's plain listing is kept for its folder-contents answers,
// which are compressed per request since the request's token lies inside the
// compressed stream.
//
// Everything a list is made of comes from links of the graph: a file with its
// folder, name, size, bitrate and bitrate mode, and a shared folder with the
// folders below it. Any change of those links (a rescan, a folder shared or
// unshared, a scan result arriving after the file was listed) drops every kept
// list and the listing of the file's folder; loading the data file drops all.
//
// Memory: a set of folders that a requester may see depends on the requester's
// place in the user list only (everyone else, strangers all, sees the public
// folders, or nothing when hidden), so the sets in use are few; at most
// MAXIMUM_KEPT_LISTS lists are kept, the one used longest ago going first. The
// listings together hold at most one plain copy of every own shared folder.

#include "data/Data.h"
#include "data/DataSaver.h"
#include "data/MemStream.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

class ShareListCache : public DataHandler, public DataLoadedEventHandler
{
public:
    static constexpr std::size_t MAXIMUM_KEPT_LISTS = 8;

    // Needs the shared-file types and the audio relations of shared files declared;
    // follows the data file's load when a data saver exists.
    ShareListCache();
    ~ShareListCache() override;
    ShareListCache(const ShareListCache&) = delete;
    ShareListCache& operator=(const ShareListCache&) = delete;

    // The kept message of a requester who may see i_visible; null when none is kept.
    // Valid until the next change of the graph or the next KeepList. Its copies
    // share its bytes: they are read and sent, never written to.
    const MemStream* FindList(const ItemSet& i_visible);
    // Keeps a copy of i_message; when there is no memory for it, nothing.
    void KeepList(const ItemSet& i_visible, const MemStream& i_message);

    // The kept plain listing of one shared_file_folder; null when none is kept.
    const QByteArray* FindListing(const Item* ip_folder) const;
    void KeepListing(const Item* ip_folder, QByteArray i_listing);

    // Drops every kept list and listing.
    void Forget();

    std::size_t GetKeptListCount() const { return m_lists.size(); }

    void DataLoaded() override { Forget(); }

private:
    void OnFileLinkChanged(ConnectionInfo& i_info);
    void OnFileFolderChanged(ConnectionInfo& i_info);
    void OnFileAttributeChanged(ConnectionInfo& i_info);
    void OnShareChanged(ConnectionInfo& i_info);
    void OnShareRemoved(Item* ip_share);
    void OnFolderRemoved(Item* ip_folder);

    struct KeptList
    {
        std::vector<Item*> m_visible;
        MemStream m_message;
        std::uint64_t m_lastUse = 0;
    };

    Type* mp_fileType;
    Type* mp_folderType;
    std::vector<KeptList> m_lists;
    std::uint64_t m_uses = 0;
    std::unordered_map<const Item*, QByteArray> m_listings;
};
