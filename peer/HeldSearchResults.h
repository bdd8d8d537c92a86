#pragma once

// What the search results held in the graph say about the replies still to come:
// which files each user has reported in a reply still held (the repeat rule), and
// how many results each search, and each user's replies to it, hold (the bounds).
// Every run of one wish-list search (the wish-list requests with one search text)
// shows in the one tab of its wish item, so the runs count as one search: each run
// is a new request, and a bound per request would let a wish gather results
// without end. A reply asks once per file; nothing here walks the results held.
//
// The counts follow the graph's connection events, not the code that stores
// replies: every way a reply or a result leaves or changes (a view dropping it, a
// closed search, the sweep, items removed or relinked by anyone) is counted the
// moment it happens.

#include "data/Data.h"

#include <cstddef>
#include <functional>
#include <unordered_map>

class HeldSearchResults : public DataHandler
{
public:
    // Needs the search types of peer messaging declared.
    HeldSearchResults();

    // Some held `search_result` with this folder and name belongs to a reply that is
    // tied to this user. A null item holds nothing.
    bool IsReported(Item* ip_user, Item* ip_folder, Item* ip_name) const;
    // Results of the replies tied to the search (with every other run of its wish),
    // from any user, and from this user.
    std::size_t HeldFor(Item* ip_request) const;
    std::size_t HeldFor(Item* ip_request, Item* ip_user) const;
    // What the search's results are counted under: its `search_request_text` for a
    // wish-list search that has one, the request itself otherwise.
    Item* BoundOf(Item* ip_request) const;

private:
    // What one result counts towards: what its reply's search is counted under, the
    // reply's user, the result's folder and name (null where a link is missing).
    struct Place
    {
        Item* mp_search = nullptr;
        Item* mp_user = nullptr;
        Item* mp_folder = nullptr;
        Item* mp_name = nullptr;

        bool operator==(const Place& i_other) const
        {
            return mp_search == i_other.mp_search && mp_user == i_other.mp_user && mp_folder == i_other.mp_folder
                && mp_name == i_other.mp_name;
        }
        bool CountsAnything() const { return mp_search != nullptr || (mp_user != nullptr && mp_folder != nullptr && mp_name != nullptr); }
    };

    struct Key
    {
        Item* mp_first = nullptr;
        Item* mp_second = nullptr;
        Item* mp_third = nullptr;

        bool operator==(const Key& i_other) const
        {
            return mp_first == i_other.mp_first && mp_second == i_other.mp_second && mp_third == i_other.mp_third;
        }
    };
    struct KeyHash
    {
        std::size_t operator()(const Key& i_key) const
        {
            std::size_t l_hash = std::hash<Item*>()(i_key.mp_first);
            for (Item* lp_item : {i_key.mp_second, i_key.mp_third})
                l_hash = l_hash * 1000003u ^ std::hash<Item*>()(lp_item);
            return l_hash;
        }
    };
    using Counts = std::unordered_map<Key, std::size_t, KeyHash>;

    // A link of a `search_result` (the first item) changed.
    void OnResultLink(ConnectionInfo& i_info);
    // A link of a `search_results` (the first item) changed: all its results move.
    void OnReplyLink(ConnectionInfo& i_info);
    // The text or the wish-list flag of a `search_request` (the first item) changed:
    // the results of all its replies move.
    void OnRequestLink(ConnectionInfo& i_info);
    void UpdateResultsOf(Item* ip_reply);
    // Where the result counts now.
    Place PlaceOf(Item* ip_result) const;
    // Moves the result's counts from where it counted to where it counts now.
    void Update(Item* ip_result);
    static Key SearchKey(const Place& i_place);
    static Key SearchAndUserKey(const Place& i_place);
    static Key ReportedKey(const Place& i_place);
    static void Move(Counts& io_counts, const Key& i_from, const Key& i_to);
    static std::size_t Find(const Counts& i_counts, const Key& i_key);

    Type* mp_resultType;
    Type* mp_replyType;
    Type* mp_requestType;
    Type* mp_textType;
    Type* mp_wishListType;
    Type* mp_userType;
    Type* mp_folderType;
    Type* mp_nameType;
    // Every result that counts anywhere, with where it counts.
    std::unordered_map<Item*, Place> m_places;
    // By (user, folder, name); by (what the search is counted under); by (that,
    // user).
    Counts m_reported;
    Counts m_perSearch;
    Counts m_perSearchAndUser;
};
