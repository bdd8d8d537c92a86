#pragma once

// The upload entries in line order, kept in step with the graph, so that placing a
// request and starting uploads never sort the whole queue: every entry that has a
// place (its effective_upload_order), whatever its status, and per user the queued
// ones among them. Places compare as signed 64-bit numbers and equal ones by entry
// address, the order the graph's numeric sorts give.
//
// It follows the links of upload entries to their place, status and user, so
// whoever changes them (the engine, a view, the data inspector) keeps it right.

#include "data/Data.h"

#include <map>
#include <set>
#include <unordered_map>
#include <utility>

class UploadQueueIndex : public DataHandler
{
public:
    // A place in line: its number, then the entry.
    using Place = std::pair<qint64, Item*>;
    using Places = std::set<Place>;

    // Needs the upload types declared; files the entries that exist already.
    UploadQueueIndex();

    // Every entry with a place.
    const Places& GetPlaced() const { return m_placed; }
    // The queued entries with a place, per user; users without one are absent.
    const std::map<Item*, Places>& GetQueuedByUser() const { return m_queuedByUser; }

private:
    void OnLinkChanged(ConnectionInfo& i_info);
    // Files the entry again from what the graph says of it now; an entry on its way
    // out is only taken out.
    void Refile(Item* ip_entry);
    Item* Partner(const Item* ip_entry, Type* ip_type) const;

    struct Filing
    {
        Place m_place;
        Item* mp_queuedUser = nullptr; // set when filed among that user's queued entries
    };

    Type* mp_entryType;
    Type* mp_placeType;
    Type* mp_statusType;
    Type* mp_userType;
    std::unordered_map<Item*, Filing> m_filings;
    Places m_placed;
    std::map<Item*, Places> m_queuedByUser;
};
