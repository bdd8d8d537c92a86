// Removing items and types, and the sweep of unreachable items.

#include "data/Data.h"

#include <algorithm>

#include "data/Assert.h"

// Every rule check of the graph reports as one source, whichever file it is in.
#undef QF_ASSERT_SOURCE
#define QF_ASSERT_SOURCE "Data"

// ---------------------------------------------------------------------------
// Item: removal

void Item::Remove()
{
    if (m_removalUnderway)
        return;
    m_removalUnderway = true;
    Data* lp_data = mp_type->mp_data;
    Data::NotificationScope l_scope(*lp_data);
    // Observers see the item still filed, valued and connected.
    lp_data->NotifyItemRemoved(this);
    // One disconnection per partner, this item first, in the order of its
    // connections (by type, then by partner). Handlers may disconnect or remove
    // partners meanwhile (those are not met again) but cannot add any, so taking
    // the first partner left each time keeps that order and ends with none left.
    while (!m_typeItemsMap.empty())
        Disconnect(*m_typeItemsMap.begin()->second.set.begin());
    if (mp_type->m_null)
        mp_type->m_itemSet.set.erase(this);
    else
        mp_type->UnfileValued(this);
    lp_data->DeleteItemLater(this);
}

// ---------------------------------------------------------------------------
// Type: removal

void Type::Remove()
{
    if (m_removalUnderway)
        return;
    m_removalUnderway = true;
    Data* lp_data = mp_data;
    Data::NotificationScope l_scope(*lp_data);
    // Handlers may add items of this type while it is emptied; those go as well, so
    // no item outlives its type. Items whose removal is already running further up
    // the stack finish it there, before the type object is freed.
    for (;;)
    {
        std::vector<Item*> l_items;
        if (m_null)
        {
            for (Item* lp_item : m_itemSet.set)
                if (!lp_item->m_removalUnderway)
                    l_items.push_back(lp_item);
        }
        else
        {
            for (Item* lp_item : ItemsInValueOrder())
                if (!lp_item->m_removalUnderway)
                    l_items.push_back(lp_item);
        }
        if (l_items.empty())
            break;
        for (Item* lp_item : l_items)
            lp_item->Remove();
    }
    TypeMap::iterator l_named = lp_data->m_typeMap.find(m_name);
    if (l_named != lp_data->m_typeMap.end() && l_named->second == this)
        lp_data->m_typeMap.erase(l_named);
    lp_data->ForgetType(this);
    Type* lp_type = this;
    lp_data->TypeRemovedEvent.Notify(lp_type);
    // Its events may be notifying further up the stack.
    lp_data->RunWhenNotificationsEnd([lp_type]() { delete lp_type; });
}

// ---------------------------------------------------------------------------
// Data: forgetting a removed type

// Drops everything that names a removed type: the other types' records of their
// relation to it, the path registrations with an edge on it and the type-pair handlers
// of its pairs, so none of them is used once the type is gone.
void Data::ForgetType(Type* ip_type)
{
    for (auto& l_entry : ip_type->m_relationMap)
        if (l_entry.first != ip_type)
            l_entry.first->m_relationMap.erase(ip_type);

    std::set<PathNodeHandlerInfo*> l_registrations;
    for (PathRegistrationMap* lp_map : {&m_typePairConnectionHandlerInfoMap, &m_typePairDisconnectionHandlerInfoMap})
        for (auto& l_entry : *lp_map)
            if (l_entry.first.first == ip_type || l_entry.first.second == ip_type)
                l_registrations.insert(l_entry.second.begin(), l_entry.second.end());
    for (PathNodeHandlerInfo* lp_info : l_registrations)
        RemovePathEventHandler(lp_info);

    for (PairHandlerMap* lp_map : {&m_connectionEventHandlerMap, &m_disconnectionEventHandlerMap})
    {
        for (PairHandlerMap::iterator l_it = lp_map->begin(); l_it != lp_map->end();)
        {
            if (l_it->first.first != ip_type && l_it->first.second != ip_type)
            {
                ++l_it;
                continue;
            }
            for (EventHandlerBase<ConnectionInfo&>* lp_handler : l_it->second)
                RunWhenNotificationsEnd([lp_handler]() { delete lp_handler; });
            l_it = lp_map->erase(l_it);
        }
    }
}

// ---------------------------------------------------------------------------
// Data: the sweep

void Data::GetTypeOwningTypes(Type* ip_type, std::set<Type*>& o_owningTypes) const
{
    for (const auto& l_entry : ip_type->m_relationMap)
        if (l_entry.second.m_owned)
            o_owningTypes.insert(l_entry.first);
}

// An owned item needs a partner of every type that owns its type.
bool Data::HasEveryOwner(Item* lp_item, const std::set<Type*>& i_owningTypes) const
{
    for (std::set<Type*>::const_iterator l_typeIterator = i_owningTypes.begin(); l_typeIterator != i_owningTypes.end();
         ++l_typeIterator)
    {
        if (lp_item->m_typeItemsMap.find(*l_typeIterator) == lp_item->m_typeItemsMap.end())
            return false;
        QF_ASSERT(lp_item->m_typeItemsMap[*l_typeIterator].size() > 0);
    }
    return true;
}

namespace
{
    // Removes the items in address order and counts them; an item that a handler of
    // an earlier removal removed meanwhile is not this sweep's.
    int RemoveInAddressOrder(std::vector<Item*>& io_items)
    {
        std::sort(io_items.begin(), io_items.end(), std::less<Item*>());
        int l_removed = 0;
        for (Item* lp_item : io_items)
        {
            if (lp_item->IsRemovalUnderway())
                continue;
            lp_item->Remove();
            ++l_removed;
        }
        return l_removed;
    }
}

int Data::RemoveDisconnectedItems()
{
    if (m_sweeping)
        return 0;
    m_sweeping = true;
    // Items removed on the way stay allocated until the sweep is over, so its
    // working sets never name freed items.
    NotificationScope l_scope(*this);

    int l_typeCount = 0;
    for (auto& l_entry : m_typeMap)
        l_entry.second->m_sweepIndex = l_typeCount++;
    m_sweepWords = std::max(1, (l_typeCount + 63) / 64);

    // Owner pass, decided in full before anything is removed. Items already on their
    // way out are no candidates.
    std::vector<Item*> l_removals;
    m_sweepUnmarked.assign(static_cast<std::size_t>(l_typeCount), 0);
    for (auto& l_entry : m_typeMap)
    {
        Type* lp_type = l_entry.second;
        const std::size_t l_candidatesBefore = m_sweepCandidates.size();
        std::set<Type*> l_owningTypes;
        GetTypeOwningTypes(lp_type, l_owningTypes);
        auto l_decide = [&](Item* ip_item) {
            if (ip_item->m_removalUnderway)
                return;
            if (HasEveryOwner(ip_item, l_owningTypes))
            {
                ip_item->m_sweepMark = Item::Unmarked;
                m_sweepCandidates.push_back(ip_item);
            }
            else
                l_removals.push_back(ip_item);
        };
        lp_type->ForEachItem(l_decide);
        m_sweepUnmarked[static_cast<std::size_t>(lp_type->m_sweepIndex)] = m_sweepCandidates.size() - l_candidatesBefore;
    }

    int l_removed = RemoveInAddressOrder(l_removals);

    // Reachability pass: no handler runs while marking. The breadth-first walk
    // settles nearly every graph; when it cannot rule out an item that only a
    // chain it did not follow might reach, the exact walk decides from scratch.
    std::vector<Item*> l_unreached;
    if (!MarkBreadthFirst(l_unreached))
    {
        for (Item* lp_item : m_sweepCandidates)
        {
            if (lp_item->m_sweepMark == Item::Marked)
                lp_item->m_sweepMark = Item::Unmarked;
            lp_item->m_sweepExpansion = -1;
        }
        m_sweepExpansionBits.clear();
        for (auto& l_entry : m_typeMap)
        {
            Type* lp_type = l_entry.second;
            if (!lp_type->m_primary)
                continue;
            PathTypes l_pathTypes(m_sweepWords);
            lp_type->ForEachItem([&](Item* ip_item) { MarkItemConnections(ip_item, l_pathTypes); });
        }
        l_unreached.clear();
        for (Item* lp_item : m_sweepCandidates)
            if (lp_item->m_sweepMark == Item::Unmarked && !lp_item->m_removalUnderway)
                l_unreached.push_back(lp_item);
    }
    l_removed += RemoveInAddressOrder(l_unreached);

    for (Item* lp_item : m_sweepCandidates)
    {
        lp_item->m_sweepMark = Item::NotCandidate;
        lp_item->m_sweepExpansion = -1;
    }
    std::vector<Item*>().swap(m_sweepCandidates);
    std::vector<std::size_t>().swap(m_sweepUnmarked);
    std::vector<quint64>().swap(m_sweepExpansionBits);
    std::vector<int>().swap(m_sweepExpansionNext);
    m_sweeping = false;
    return l_removed;
}

// Breadth first from every primary item at once, each item reached once, along the
// first chain that reaches it; an item's record is the set of types of that chain
// (primary types left out: no chain ever enters one). Partners whose type is already
// on the chain are refused there, without being looked at. Every item reached is
// reached rightly. An item that some right chain reaches, but that is not reached,
// makes the first unreached item of that chain one whose predecessor is marked and
// of a type that a right chain avoiding the unreached item's own type can reach. So
// when no unreached candidate has a marked partner of such a type, the marks are
// exact; otherwise false.
bool Data::MarkBreadthFirst(std::vector<Item*>& o_unreached)
{
    const std::size_t l_words = static_cast<std::size_t>(m_sweepWords);
    std::vector<Item*> l_queue;
    l_queue.reserve(m_sweepCandidates.size());
    m_sweepExpansionBits.clear();
    m_sweepExpansionBits.reserve(m_sweepCandidates.size() * l_words);
    auto l_reach = [&](Item* ip_item, const quint64* ip_chain) {
        ip_item->m_sweepMark = Item::Marked;
        --m_sweepUnmarked[static_cast<std::size_t>(ip_item->mp_type->m_sweepIndex)];
        ip_item->m_sweepExpansion = static_cast<int>(m_sweepExpansionBits.size() / l_words);
        const std::size_t l_at = m_sweepExpansionBits.size();
        m_sweepExpansionBits.resize(l_at + l_words, 0);
        if (ip_chain != nullptr)
            std::copy(ip_chain, ip_chain + l_words, m_sweepExpansionBits.begin() + static_cast<std::ptrdiff_t>(l_at));
        if (!ip_item->mp_type->m_primary)
        {
            const int l_index = ip_item->mp_type->m_sweepIndex;
            m_sweepExpansionBits[l_at + (std::size_t(l_index) >> 6)] |= quint64(1) << (l_index & 63);
        }
        l_queue.push_back(ip_item);
    };
    for (auto& l_entry : m_typeMap)
    {
        if (!l_entry.second->m_primary || l_entry.second->m_sweepIndex < 0)
            continue;
        l_entry.second->ForEachItem([&](Item* ip_item) {
            if (ip_item->m_sweepMark == Item::Unmarked && !ip_item->m_removalUnderway)
                l_reach(ip_item, nullptr);
        });
    }

    QVarLengthArray<quint64, 4> l_chain(static_cast<qsizetype>(l_words));
    for (std::size_t l_head = 0; l_head < l_queue.size(); ++l_head)
    {
        Item* lp_item = l_queue[l_head];
        const quint64* lp_bits = &m_sweepExpansionBits[static_cast<std::size_t>(lp_item->m_sweepExpansion) * l_words];
        std::copy(lp_bits, lp_bits + l_words, l_chain.begin());
        for (const auto& l_entry : lp_item->m_typeItemsMap)
        {
            const Type* lp_type = l_entry.first;
            const int l_index = lp_type->m_sweepIndex;
            if (lp_type->m_primary || l_index < 0)
                continue;
            // A type whose candidates are all reached has nothing left to give.
            if ((l_chain[std::size_t(l_index) >> 6] >> (l_index & 63)) & 1u || m_sweepUnmarked[static_cast<std::size_t>(l_index)] == 0)
                continue;
            for (Item* lp_partner : l_entry.second.set)
                if (lp_partner->m_sweepMark == Item::Unmarked && !lp_partner->m_removalUnderway)
                    l_reach(lp_partner, l_chain.constData());
        }
    }

    // Per type of an unreached item: the types that a chain from a primary item,
    // through items of other types than that one, can reach.
    for (Item* lp_item : m_sweepCandidates)
        if (lp_item->m_sweepMark == Item::Unmarked && !lp_item->m_removalUnderway)
            o_unreached.push_back(lp_item);
    std::map<const Type*, std::vector<char>> l_reachableAvoiding;
    for (Item* lp_item : o_unreached)
    {
        std::vector<char>& l_reachable = l_reachableAvoiding[lp_item->mp_type];
        if (l_reachable.empty())
            TypesReachableAvoiding(lp_item->mp_type, l_reachable);
        for (const auto& l_entry : lp_item->m_typeItemsMap)
        {
            const int l_index = l_entry.first->m_sweepIndex;
            if (l_entry.first->m_primary || l_index < 0 || !l_reachable[static_cast<std::size_t>(l_index)])
                continue;
            for (Item* lp_partner : l_entry.second.set)
                if (lp_partner->m_sweepMark == Item::Marked)
                    return false;
        }
    }
    return true;
}

// Over the relations between types: from every primary type, through non-primary
// types other than ip_avoided. One flag per sweep index.
void Data::TypesReachableAvoiding(const Type* ip_avoided, std::vector<char>& o_reachable) const
{
    // Indices were given when the sweep began; types removed since leave gaps.
    o_reachable.assign(static_cast<std::size_t>(m_sweepWords) * 64, 0);
    std::vector<const Type*> l_queue;
    for (const auto& l_entry : m_typeMap)
        if (l_entry.second->m_primary && l_entry.second->m_sweepIndex >= 0)
            l_queue.push_back(l_entry.second);
    for (std::size_t l_head = 0; l_head < l_queue.size(); ++l_head)
    {
        for (const auto& l_relation : l_queue[l_head]->m_relationMap)
        {
            const Type* lp_type = l_relation.first;
            const int l_index = lp_type->m_sweepIndex;
            if (lp_type == ip_avoided || lp_type->m_primary || l_index < 0 || o_reachable[static_cast<std::size_t>(l_index)])
                continue;
            o_reachable[static_cast<std::size_t>(l_index)] = 1;
            l_queue.push_back(lp_type);
        }
    }
}

// The exact walk: depth first from a primary item. A chain never repeats a type and never passes
// through an item of a primary type. An item already reached is expanded again when
// the chain that reaches it now carries types that none of its earlier expansions
// was free of: the new chain may continue where the earlier ones were blocked.
void Data::MarkItemConnections(Item* ip_item, PathTypes& i_processedTypes)
{
    if (ip_item->m_sweepMark == Item::NotCandidate || ip_item->m_removalUnderway)
        return;
    const int l_index = ip_item->mp_type->m_sweepIndex;
    if (l_index < 0 || i_processedTypes.Has(l_index))
        return;
    if (ip_item->m_sweepMark == Item::Marked)
    {
        for (int l_record = ip_item->m_sweepExpansion; l_record >= 0;
             l_record = m_sweepExpansionNext[static_cast<std::size_t>(l_record)])
        {
            if (i_processedTypes.Includes(&m_sweepExpansionBits[static_cast<std::size_t>(l_record) * m_sweepWords]))
                return;
        }
    }
    ip_item->m_sweepMark = Item::Marked;
    const int l_record = static_cast<int>(m_sweepExpansionNext.size());
    m_sweepExpansionNext.push_back(ip_item->m_sweepExpansion);
    m_sweepExpansionBits.insert(m_sweepExpansionBits.end(), i_processedTypes.GetWords().begin(), i_processedTypes.GetWords().end());
    ip_item->m_sweepExpansion = l_record;

    // A primary type on the chain blocks nothing: no chain enters a primary item.
    // Leaving it out of the records lets later chains find them included.
    const bool l_primary = ip_item->mp_type->m_primary;
    if (!l_primary)
        i_processedTypes.Set(l_index);
    for (const auto& l_entry : ip_item->m_typeItemsMap)
    {
        if (l_entry.first->m_primary)
            continue;
        for (Item* lp_partner : l_entry.second.set)
            MarkItemConnections(lp_partner, i_processedTypes);
    }
    if (!l_primary)
        i_processedTypes.Clear(l_index);
}
