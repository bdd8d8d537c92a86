// The results of one decoded search reply: what the bounds and the repeat rule
// leave of its files becomes items tied to the search and the replying user.

#include "peer/PeerMessenger.h"
#include "peer/PeerMessengerInternal.h"
#include "data/Utils.h"
#include "peer/HeldSearchResults.h"
#include "peer/PeerCodec.h"

#include <algorithm>

using namespace PeerMessengerInternal;

PeerMessenger::SearchRoom PeerMessenger::RoomFor(ItemPtr i_request, ItemPtr i_user) const
{
    // What this user's earlier replies to this search hold counts against the bound,
    // so sending the same reply again and again fills nothing; what all replies to
    // it hold counts against the bound of the search, whatever names they came under.
    const std::size_t l_heldByUser = i_user.IsNull() ? 0 : mp_heldSearchResults->HeldFor(i_request, i_user);
    const std::size_t l_heldBySearch = mp_heldSearchResults->HeldFor(i_request);
    SearchRoom l_room;
    l_room.m_user = l_heldByUser < MAXIMUM_SEARCH_RESULTS_HELD ? MAXIMUM_SEARCH_RESULTS_HELD - l_heldByUser : 0;
    l_room.m_search = l_heldBySearch < m_maximumResultsPerSearch ? m_maximumResultsPerSearch - l_heldBySearch : 0;
    return l_room;
}

bool PeerMessenger::StoreSearchResults(const std::string& i_user, ItemPtr i_request, const PeerCodec::SearchReplyFiles& i_reply)
{
    ItemPtr l_user = d.GetType("user")->GetItem(i_user);
    const SearchRoom l_rooms = RoomFor(i_request, l_user);
    const std::size_t l_userRoom = l_rooms.m_user;
    const std::size_t l_searchRoom = l_rooms.m_search;
    const std::size_t l_room = l_rooms.Least();

    Type* lp_nameType = d.GetType("search_result_file_name");
    Type* lp_folderType = d.GetType("search_result_file_folder");
    ItemPtr l_results = d.GetType("search_results")->NewItem();
    std::size_t l_made = 0;
    std::size_t l_looked = 0;
    for (const FileInfo& l_file : i_reply.m_files)
    {
        if (l_made == l_room)
            break;
        ++l_looked;
        const std::string l_nameText = GetFileName(l_file.m_name);
        const std::string l_folderText = GetFolder(l_file.m_name);
        // A file the same user reported in a reply still held is not shown again;
        // this reply is not tied to the user yet, so its own repeats stay.
        ItemPtr l_name = lp_nameType->HasItem(l_nameText);
        ItemPtr l_folder = lp_folderType->HasItem(l_folderText);
        if (!l_name.IsNull() && !l_folder.IsNull() && mp_heldSearchResults->IsReported(l_user, l_folder, l_name))
            continue;
        if (l_name.IsNull())
            l_name = lp_nameType->GetItem(l_nameText);
        if (l_folder.IsNull())
            l_folder = lp_folderType->GetItem(l_folderText);

        ItemPtr l_result = d.GetType("search_result")->NewItem();
        for (const auto& l_attribute : l_file.m_attributeMap.m_map)
        {
            switch (l_attribute.first)
            {
            case ATTRIBUTE_BITRATE:
                l_result.Connect(ValueItem("bitrate", l_attribute.second));
                break;
            case ATTRIBUTE_LENGTH_SECONDS:
                l_result.Connect(ValueItem("length_seconds", l_attribute.second));
                break;
            case ATTRIBUTE_VBR:
                l_result.Connect(ValueItem("bitrate_mode", l_attribute.second != 0 ? "vbr" : "cbr"));
                break;
            default:
                break;
            }
        }
        l_result.Connect(l_results);
        l_result.Connect(l_name);
        l_result.Connect(l_folder);
        l_result.Connect(ValueItem("search_result_file_size", l_file.m_fileSize));
        ++l_made;
    }
    if (l_looked < i_reply.m_listed && l_userRoom <= l_searchRoom)
        Log(kLogArea, 1,
            QString("Search reply from user %1 lists %2 files, %3 of them left out: "
                    "at most %4 are taken from one reply or held for one search and user")
                .arg(Latin1(i_user))
                .arg(i_reply.m_listed)
                .arg(i_reply.m_listed - l_looked)
                .arg(MAXIMUM_SEARCH_RESULTS_HELD));
    // Said once, by the reply that fills the search; later ones find it full.
    if (l_searchRoom != 0 && l_made == l_searchRoom)
    {
        Item* lp_bound = mp_heldSearchResults->BoundOf(i_request);
        if (lp_bound != static_cast<Item*>(i_request))
            Log(kLogArea, 1,
                QString("Wish list search %1 holds %2 results over its runs, the most kept for one search: files of later replies "
                        "to it are left out")
                    .arg(Latin1(lp_bound->GetValue()))
                    .arg(m_maximumResultsPerSearch));
        else
            Log(kLogArea, 1,
                QString("Search %1 holds %2 results, the most kept for one search: files of later replies to it are left out")
                    .arg(Latin1(i_request->GetValue()))
                    .arg(m_maximumResultsPerSearch));
    }
    if (l_made == 0)
    {
        l_results.Remove();
        return true;
    }

    l_results.Connect(i_request);
    l_results.Connect(l_user);
    l_results.Connect(ValueItem("search_results_user_available", i_reply.m_freeSlot ? "yes" : "no"));
    l_results.Connect(ValueItem("search_results_user_speed", i_reply.m_speed));
    l_results.Connect(ValueItem("search_results_uploads_in_queue", i_reply.m_queued));
    emit SearchResults(l_results);
    return true;
}
