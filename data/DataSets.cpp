// The handle and set layer most code uses: ItemPtr, ItemSet with its set
// operations and sorts, and the whole-graph queries.

#include "data/Data.h"

#include <algorithm>
#include <iterator>

#include "data/Assert.h"

// Every rule check of the graph reports as one source, whichever file it is in.
#undef QF_ASSERT_SOURCE
#define QF_ASSERT_SOURCE "Data"

namespace
{
    const char s_emptyText[] = "";

    bool HasPartnerIn(const Item* ip_item, const std::set<Item*>& i_set)
    {
        for (const auto& l_entry : ip_item->GetTypeItemsMap())
            for (Item* lp_partner : l_entry.second.set)
                if (i_set.count(lp_partner) != 0)
                    return true;
        return false;
    }

    // The members that are (i_connected) or are not connected to an item of the type.
    ItemSet MembersConnectedToType(const std::set<Item*>& i_members, Type* ip_type, bool i_connected)
    {
        ItemSet l_result;
        for (Item* lp_item : i_members)
            if ((lp_item->GetTypeItemsMap().count(ip_type) != 0) == i_connected)
                l_result.set.insert(lp_item);
        return l_result;
    }

    ItemSet SetOfTwo(ItemPtr i_item1, ItemPtr i_item2)
    {
        ItemSet l_items;
        l_items.set.insert(i_item1.mp_item);
        l_items.set.insert(i_item2.mp_item);
        return l_items;
    }
}

// ---------------------------------------------------------------------------
// Data: queries

ItemSet Data::GetItemSubset(const ItemSet& i_items, const char* ip_type)
{
    // An empty input gives an empty result, not every item of the type. Otherwise the result is
    // the items of the type that are connected to every member. Each member's partner set of that
    // type is looked up, and a member with no such partner ends the query at once with an empty
    // set.
    if (i_items.empty())
        return ItemSet();
    Type* lp_type = GetType(ip_type);
    std::vector<const std::set<Item*>*> l_entries;
    l_entries.reserve(i_items.size());
    for (Item* lp_item : i_items.set)
    {
        TypeItemsMap::const_iterator l_entry = lp_item->m_typeItemsMap.find(lp_type);
        if (l_entry == lp_item->m_typeItemsMap.end())
            return ItemSet();
        l_entries.push_back(&l_entry->second.set);
    }
    // Intersecting from the smallest partner set keeps the work small. If member A has 2 partners
    // of the type and B has 50, only A's 2 candidates are looked up in B's set. The stable sort
    // keeps the input order among sets of equal size.
    std::stable_sort(l_entries.begin(), l_entries.end(),
                     [](const std::set<Item*>* ip_a, const std::set<Item*>* ip_b) { return ip_a->size() < ip_b->size(); });
    // There is at least one entry here, because i_items was not empty and every member either
    // added one or returned.
    ItemSet l_candidates(*l_entries.front());
    for (std::size_t l_index = 1; l_index < l_entries.size(); ++l_index)
    {
        const std::set<Item*>& l_entry = *l_entries[l_index];
        for (std::set<Item*>::iterator l_it = l_candidates.set.begin(); l_it != l_candidates.set.end();)
        {
            if (l_entry.count(*l_it) == 0)
                l_it = l_candidates.set.erase(l_it);
            else
                ++l_it;
        }
        // Once no candidate is left, the sets still unchecked cannot add any, so the loop stops
        // early.
        if (l_candidates.empty())
            return ItemSet();
    }
    return l_candidates;
}

// Unlike GetItemSubset, this gives the union of all the members' partners of the type. A member
// with no such partner adds nothing.
ItemSet Data::GetItems(const ItemSet& i_items, const char* ip_type)
{
    Type* lp_type = GetType(ip_type);
    ItemSet l_result;
    for (Item* lp_item : i_items.set)
    {
        lp_item->mp_type->GetRelation(lp_type);
        TypeItemsMap::const_iterator l_entry = lp_item->m_typeItemsMap.find(lp_type);
        if (l_entry != lp_item->m_typeItemsMap.end())
            l_result.Add(l_entry->second);
    }
    return l_result;
}

// If both handles name the same item, the set holds it once, and the result is just that item's
// partners of the type.
ItemSet Data::GetItems(ItemPtr i_item1, ItemPtr i_item2, const char* ip_type)
{
    return GetItemSubset(SetOfTwo(i_item1, i_item2), ip_type);
}

ItemPtr Data::GetItem(const ItemSet& i_items, const char* ip_type)
{
    // At most one item may be connected to all the members. The returned set becomes a handle
    // through ItemSet's conversion, which gives a null handle when it is empty.
    ItemSet l_items = GetItemSubset(i_items, ip_type);
    QF_ASSERT(l_items.size() <= 1);
    return l_items;
}

ItemPtr Data::GetItem(ItemPtr i_item1, ItemPtr i_item2, const char* ip_type)
{
    return GetItem(SetOfTwo(i_item1, i_item2), ip_type);
}

ItemSet g(const char* ip_type)
{
    return d.GetType(ip_type)->GetItems();
}

// HasItem only looks for an item with this value and makes none, so an unknown value gives an
// empty set.
ItemSet i(const char* ip_type, std::string i_value)
{
    ItemSet l_result;
    ItemPtr l_item = d.GetType(ip_type)->HasItem(std::move(i_value));
    if (!l_item.IsNull())
        l_result.set.insert(l_item.mp_item);
    return l_result;
}

// ---------------------------------------------------------------------------
// ItemPtr

const char* ItemPtr::AsCStr() const
{
    // A null handle yields an empty string or zero here instead of reaching the item. The empty
    // text is a static array, so the returned pointer stays valid after the call.
    return mp_item == nullptr ? s_emptyText : mp_item->AsCStr();
}

std::string ItemPtr::AsString() const
{
    return mp_item == nullptr ? std::string() : mp_item->AsString();
}

int ItemPtr::AsInt() const
{
    return mp_item == nullptr ? 0 : mp_item->AsInt();
}

unsigned int ItemPtr::AsUInt() const
{
    return mp_item == nullptr ? 0 : mp_item->AsUInt();
}

long long ItemPtr::AsInt64() const
{
    return mp_item == nullptr ? 0 : mp_item->AsInt64();
}

unsigned long long ItemPtr::AsUInt64() const
{
    return mp_item == nullptr ? 0 : mp_item->AsUInt64();
}

ItemPtr ItemPtr::HasItem(const char* ip_typeName) const
{
    return mp_item == nullptr ? ItemPtr() : mp_item->HasItem(ip_typeName);
}

ItemPtr ItemPtr::operator[](const char* ip_type) const
{
    return HasItem(ip_type);
}

ItemPtr ItemPtr::GetItem(const char* ip_typeName) const
{
    // From here on, mp_item is used without a check, so the handle must not be null.
    return mp_item->GetItem(ip_typeName);
}

ItemSet ItemPtr::GetItems(const char* ip_typeName) const
{
    ItemSet l_items;
    GetItems(ip_typeName, l_items);
    return l_items;
}

void ItemPtr::GetItems(const char* ip_typeName, ItemSet& o_items) const
{
    // A null handle clears o_items, so a set that is used again never keeps members from an
    // earlier call.
    if (mp_item == nullptr)
        o_items.set.clear();
    else
        mp_item->GetItems(ip_typeName, o_items);
}

bool ItemPtr::IsConnected(const char* ip_type) const
{
    return mp_item->IsConnected(ip_type);
}

bool ItemPtr::IsConnected(ItemPtr i_item) const
{
    return mp_item->IsConnected(i_item.mp_item);
}

ItemPtr ItemPtr::NewItem(const char* ip_typeName) const
{
    return mp_item->NewItem(ip_typeName);
}

bool ItemPtr::IsDisconnectedFromAll() const
{
    return mp_item->IsDisconnectedFromAll();
}

ItemPtr ItemPtr::Connect(ItemPtr i_item) const
{
    // Returning the argument lets calls chain along a path: a.Connect(b).Connect(c) connects a to
    // b and then b to c.
    mp_item->Connect(i_item.mp_item);
    return i_item;
}

ItemPtr ItemPtr::operator+=(ItemPtr i_item) const
{
    return Connect(i_item);
}

void ItemPtr::Disconnect(ItemPtr i_item) const
{
    mp_item->Disconnect(i_item.mp_item);
}

void ItemPtr::Disconnect(const char* ip_typeName) const
{
    mp_item->Disconnect(ip_typeName);
}

ItemPtr ItemPtr::operator-=(ItemPtr i_item) const
{
    // Like operator+=, this returns the argument rather than this handle.
    mp_item->Disconnect(i_item.mp_item);
    return i_item;
}

void ItemPtr::Remove() const
{
    mp_item->Remove();
}

// ---------------------------------------------------------------------------
// ItemSet

ItemSet::operator ItemPtr() const
{
    // An empty set converts to a null handle. A set of two or more trips the assertion; otherwise
    // the result is its only member.
    if (set.empty())
        return ItemPtr();
    QF_ASSERT(size() == 1);
    return *set.begin();
}

void ItemSet::Add(const ItemSet& i_other)
{
    set.insert(i_other.set.begin(), i_other.set.end());
}

ItemSet ItemSet::operator+(const ItemSet& i_otherSet) const
{
    ItemSet l_result(*this);
    l_result.Add(i_otherSet);
    return l_result;
}

ItemSet ItemSet::Common(const ItemSet& i_otherSet) const
{
    ItemSet l_result;
    // std::set keeps its members in pointer order, which is the sorted input that set_intersection
    // needs.
    std::set_intersection(set.begin(), set.end(), i_otherSet.set.begin(), i_otherSet.set.end(),
                          std::inserter(l_result.set, l_result.set.end()));
    return l_result;
}

ItemSet ItemSet::Connected(const ItemSet& i_otherSet) const
{
    ItemSet l_result;
    // The loop walks whichever side is smaller. If this set is smaller, each member's partners are
    // checked against the other set. Otherwise the other set's items are walked, and each of their
    // partners that is a member here is kept.
    if (size() < i_otherSet.size())
    {
        for (Item* lp_item : set)
            if (HasPartnerIn(lp_item, i_otherSet.set))
                l_result.set.insert(lp_item);
    }
    else
    {
        for (Item* lp_other : i_otherSet.set)
            for (const auto& l_entry : lp_other->GetTypeItemsMap())
                for (Item* lp_partner : l_entry.second.set)
                    if (set.count(lp_partner) != 0)
                        l_result.set.insert(lp_partner);
    }
    return l_result;
}

// If i_otherSet is empty, no member has a partner in it, so every member is returned.
ItemSet ItemSet::NotConnected(const ItemSet& i_otherSet) const
{
    ItemSet l_result;
    for (Item* lp_item : set)
        if (!HasPartnerIn(lp_item, i_otherSet.set))
            l_result.set.insert(lp_item);
    return l_result;
}

ItemSet ItemSet::Connected(const char* ip_type) const
{
    return MembersConnectedToType(set, d.GetType(ip_type), true);
}

ItemSet ItemSet::NotConnected(const char* ip_type) const
{
    return MembersConnectedToType(set, d.GetType(ip_type), false);
}

ItemSet ItemSet::Connected(const char* ip_type, std::string ip_value) const
{
    // If the type has no item with this value, HasItem gives a null handle and the result is
    // empty. NotConnected below then returns the whole set.
    return Connected(d.GetType(ip_type)->HasItem(std::move(ip_value)));
}

ItemSet ItemSet::NotConnected(const char* ip_type, std::string ip_value) const
{
    return NotConnected(d.GetType(ip_type)->HasItem(std::move(ip_value)));
}

ItemSet ItemSet::Connected(ItemPtr i_item) const
{
    ItemSet l_result;
    if (i_item.IsNull())
        return l_result;
    for (Item* lp_item : set)
        if (lp_item->IsConnected(i_item.mp_item))
            l_result.set.insert(lp_item);
    return l_result;
}

ItemSet ItemSet::NotConnected(ItemPtr i_item) const
{
    // A null handle is connected to nothing, so every member qualifies.
    if (i_item.IsNull())
        return *this;
    ItemSet l_result;
    for (Item* lp_item : set)
        if (!lp_item->IsConnected(i_item.mp_item))
            l_result.set.insert(lp_item);
    return l_result;
}

ItemSet ItemSet::GetItems(const char* ip_typeName) const
{
    return d.GetItems(*this, ip_typeName);
}

void ItemSet::Disconnect(const char* ip_typeName)
{
    // The Data object is reached through the first member's type, so an empty set has none to open
    // the scope on. There is nothing to do anyway.
    if (set.empty())
        return;
    // One scope covers the whole walk, so the events that the disconnections fire are batched
    // until every member is done.
    Data::NotificationScope l_scope(*(*set.begin())->GetType()->GetData());
    for (Item* lp_item : set)
        lp_item->Disconnect(ip_typeName);
}

void ItemSet::Remove()
{
    if (set.empty())
        return;
    // Members removed by a handler on the way are kept alive (and skipped) until the
    // walk is over.
    Data::NotificationScope l_scope(*(*set.begin())->GetType()->GetData());
    for (Item* lp_item : set)
        lp_item->Remove();
}

// ---------------------------------------------------------------------------
// ItemSet: sorts

namespace
{
    // The map gives its keys in ascending order. A descending list pushes each item to the front,
    // which reverses the order within each key as well. For keys 1:[a,b] and 2:[c], ascending
    // gives a,b,c and descending gives c,b,a.
    template <typename Key>
    std::list<Item*> ListByKey(const std::map<Key, std::vector<Item*>>& i_keyed, bool i_ascending)
    {
        std::list<Item*> l_list;
        for (const auto& l_entry : i_keyed)
        {
            for (Item* lp_item : l_entry.second)
            {
                if (i_ascending)
                    l_list.push_back(lp_item);
                else
                    l_list.push_front(lp_item);
            }
        }
        return l_list;
    }
}

// The members are taken in address order, so each key's vector is in address order.
std::list<Item*> ItemSet::SortNumeric(bool i_ascending) const
{
    std::map<long long, std::vector<Item*>> l_keyed;
    for (Item* lp_item : set)
        l_keyed[lp_item->AsInt64()].push_back(lp_item);
    return ListByKey(l_keyed, i_ascending);
}

// A member with no partner of ip_byType has no key and is left out of the list. The list can
// therefore be shorter than the set.
std::list<Item*> ItemSet::SortNumericBy(const char* ip_byType, bool i_ascending) const
{
    std::map<long long, std::vector<Item*>> l_keyed;
    for (Item* lp_item : set)
    {
        ItemPtr l_key = lp_item->HasItem(ip_byType);
        if (!l_key.IsNull())
            l_keyed[l_key->AsInt64()].push_back(lp_item);
    }
    return ListByKey(l_keyed, i_ascending);
}

// Values are compared as std::string, byte by byte, so "10" sorts before "9". Members with equal
// values share one key and stay in address order.
std::list<Item*> ItemSet::SortAlphabetic(bool i_ascending) const
{
    std::map<std::string, std::vector<Item*>> l_keyed;
    for (Item* lp_item : set)
        l_keyed[lp_item->GetValue()].push_back(lp_item);
    return ListByKey(l_keyed, i_ascending);
}

std::list<Item*> ItemSet::SortAlphabeticBy(const char* ip_byType, bool i_ascending) const
{
    std::map<std::string, std::vector<Item*>> l_keyed;
    for (Item* lp_item : set)
    {
        ItemPtr l_key = lp_item->HasItem(ip_byType);
        if (!l_key.IsNull())
            l_keyed[l_key->GetValue()].push_back(lp_item);
    }
    return ListByKey(l_keyed, i_ascending);
}
