// The results of one decoded search reply: what the bounds and the repeat rule
// leave of its files becomes items tied to the search and the replying user.

#include "peer/PeerMessenger.h"
#include "peer/PeerMessengerInternal.h"
#include "data/Utils.h"
#include "peer/PeerCodec.h"

using namespace PeerMessengerInternal;

bool PeerMessenger::StoreSearchResults(const std::string& i_user, ItemPtr i_request, const PeerCodec::SearchReplyFiles& i_reply)
{
    ItemPtr l_user = d.GetType("user")->GetItem(i_user);
    // What this user's earlier replies to this search hold counts against the bound,
    // so sending the same reply again and again fills nothing.
    std::size_t l_held = 0;
    Type* lp_resultType = d.GetType("search_result");
    for (Item* lp_held : d.GetItems(i_request, l_user, "search_results"))
    {
        const TypeItemsMap& l_links = lp_held->GetTypeItemsMap();
        const auto l_results = l_links.find(lp_resultType);
        if (l_results != l_links.end())
            l_held += l_results->second.size();
    }
    const std::size_t l_room = l_held < MAXIMUM_SEARCH_RESULTS_HELD ? MAXIMUM_SEARCH_RESULTS_HELD - l_held : 0;

    ItemPtr l_results = d.GetType("search_results")->NewItem();
    std::size_t l_made = 0;
    std::size_t l_looked = 0;
    for (const FileInfo& l_file : i_reply.m_files)
    {
        if (l_made == l_room)
            break;
        ++l_looked;
        ItemPtr l_name = ValueItem("search_result_file_name", GetFileName(l_file.m_name));
        ItemPtr l_folder = ValueItem("search_result_file_folder", GetFolder(l_file.m_name));
        // A file the same user reported in a reply still held is not shown again;
        // this reply is not tied to the user yet, so its own repeats stay.
        if (!l_name.GetItems("search_result").Connected(l_folder).GetItems("search_results").Connected(l_user).empty())
            continue;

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
    if (l_looked < i_reply.m_listed)
        Log(kLogArea, 1,
            QString("Search reply from user %1 lists %2 files, %3 of them left out: "
                    "at most %4 are taken from one reply or held for one search and user")
                .arg(Latin1(i_user))
                .arg(i_reply.m_listed)
                .arg(i_reply.m_listed - l_looked)
                .arg(MAXIMUM_SEARCH_RESULTS_HELD));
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
