// Types, items and their values; relations and connections; look-ups by type name.

#include "data/Data.h"

#include <algorithm>
#include <locale>
#include <sstream>

#include "data/Assert.h"

// Every rule check of the graph reports as one source, whichever file it is in.
#undef QF_ASSERT_SOURCE
#define QF_ASSERT_SOURCE "Data"

namespace
{
    // Formatted extraction from a string stream: leading white space skipped, an
    // optional sign, digits up to the first character that cannot continue the
    // number, the rest ignored. A failed extraction (no digits, out of range) is
    // reported through the result.
    template <typename Number>
    bool ReadNumber(const std::string& i_text, Number& o_number)
    {
        std::istringstream l_stream(i_text);
        l_stream.imbue(std::locale::classic());
        o_number = 0;
        return static_cast<bool>(l_stream >> o_number);
    }
}

// ---------------------------------------------------------------------------
// Type: relations

Type::~Type()
{
    for (Item* lp_item : m_items)
        delete lp_item;
    for (Item* lp_item : m_itemSet.set)
        delete lp_item;
}

void Type::RelateToType(Type* ip_type, OneOrMany i_toType, OneOrMany i_typeTo, bool i_owner)
{
    if (m_relationMap.find(ip_type) != m_relationMap.end())
    {
        QF_ASSERT(false);
    }
    RelationInfo& l_here = m_relationMap[ip_type];
    l_here.m_toType = i_toType;
    l_here.m_typeTo = i_typeTo;
    l_here.m_owner = i_owner;
    l_here.m_owned = false;
    RelationInfo& l_there = ip_type->m_relationMap[this];
    l_there.m_toType = i_typeTo;
    l_there.m_typeTo = i_toType;
    l_there.m_owner = false;
    l_there.m_owned = i_owner;
}

RelationInfo Type::GetRelation(Type* ip_type) const
{
    RelationMap::const_iterator l_it = m_relationMap.find(ip_type);
    if (l_it == m_relationMap.end())
    {
        QF_ASSERT(false);
        return RelationInfo();
    }
    return l_it->second;
}

bool Type::IsRelated(Type* ip_type) const
{
    return m_relationMap.find(ip_type) != m_relationMap.end();
}

// ---------------------------------------------------------------------------
// Type: items

Item* Type::FileNewItem(std::string i_value)
{
    if (!m_null)
        return FileValued(std::move(i_value), HashOf(i_value));
    Item* lp_item = new Item(this, std::move(i_value));
    m_itemSet.set.insert(lp_item);
    mp_data->NotifyItemAdded(lp_item);
    return lp_item;
}

std::vector<Item*> Type::ItemsInValueOrder() const
{
    std::vector<Item*> l_items(m_items);
    std::sort(l_items.begin(), l_items.end(), [](const Item* ip_a, const Item* ip_b) { return ip_a->m_value < ip_b->m_value; });
    return l_items;
}

std::size_t Type::HashOf(const std::string& i_value)
{
    return std::hash<std::string>()(i_value);
}

Item* Type::FindValued(const std::string& i_value, std::size_t i_hash) const
{
    if (m_index.empty())
        return nullptr;
    const std::size_t l_mask = m_index.size() - 1;
    for (std::size_t l_slot = i_hash & l_mask; m_index[l_slot].mp_item != nullptr; l_slot = (l_slot + 1) & l_mask)
        if (m_index[l_slot].m_hash == i_hash && m_index[l_slot].mp_item->m_value == i_value)
            return m_index[l_slot].mp_item;
    return nullptr;
}

void Type::PlaceInIndex(std::size_t i_hash, Item* ip_item)
{
    const std::size_t l_mask = m_index.size() - 1;
    std::size_t l_slot = i_hash & l_mask;
    while (m_index[l_slot].mp_item != nullptr)
        l_slot = (l_slot + 1) & l_mask;
    m_index[l_slot] = {i_hash, ip_item};
}

// Filed first, so handlers find the item by value.
Item* Type::FileValued(std::string i_value, std::size_t i_hash)
{
    // At most half full, so probes stay short.
    if ((m_items.size() + 1) * 2 > m_index.size())
    {
        std::vector<IndexSlot> l_old;
        l_old.swap(m_index);
        m_index.resize(std::max<std::size_t>(16, l_old.size() * 2));
        for (const IndexSlot& l_slot : l_old)
            if (l_slot.mp_item != nullptr)
                PlaceInIndex(l_slot.m_hash, l_slot.mp_item);
    }
    Item* lp_item = new Item(this, std::move(i_value));
    lp_item->m_place = m_items.size();
    m_items.push_back(lp_item);
    PlaceInIndex(i_hash, lp_item);
    mp_data->NotifyItemAdded(lp_item);
    return lp_item;
}

// Takes the slot out and moves later slots of the same probe run back, so no probe
// ever meets a hole before its item.
void Type::UnfileValued(Item* ip_item)
{
    if (m_index.empty())
        return;
    const std::size_t l_mask = m_index.size() - 1;
    const std::size_t l_hash = HashOf(ip_item->m_value);
    std::size_t l_hole = l_hash & l_mask;
    while (m_index[l_hole].mp_item != ip_item)
    {
        if (m_index[l_hole].mp_item == nullptr)
            return;
        l_hole = (l_hole + 1) & l_mask;
    }
    for (std::size_t l_next = (l_hole + 1) & l_mask; m_index[l_next].mp_item != nullptr; l_next = (l_next + 1) & l_mask)
    {
        const std::size_t l_home = m_index[l_next].m_hash & l_mask;
        // The slot may stay when its home lies cyclically in (hole, next].
        const bool l_stays = l_hole <= l_next ? (l_hole < l_home && l_home <= l_next) : (l_hole < l_home || l_home <= l_next);
        if (l_stays)
            continue;
        m_index[l_hole] = m_index[l_next];
        l_hole = l_next;
    }
    m_index[l_hole] = IndexSlot();

    Item* lp_last = m_items.back();
    m_items[ip_item->m_place] = lp_last;
    lp_last->m_place = ip_item->m_place;
    m_items.pop_back();
}

Item* Type::NewItem()
{
    if (!m_null)
    {
        QF_ASSERT(false);
    }
    return FileNewItem(std::string());
}

Item* Type::GetGlobalNullItem()
{
    if (!m_null)
    {
        QF_ASSERT(false);
    }
    if (!m_itemSet.empty())
        return *m_itemSet.set.begin();
    return NewItem();
}

Item* Type::NewItem(Value i_value)
{
    if (m_null)
    {
        QF_ASSERT(false);
    }
    const std::size_t l_hash = HashOf(i_value.m_value);
    if (Item* lp_item = FindValued(i_value.m_value, l_hash))
        return lp_item;
    return FileValued(std::move(i_value.m_value), l_hash);
}

Item* Type::GetItem(Value i_value)
{
    if (m_spontaneousCreationPolicy)
        return NewItem(std::move(i_value));
    return HasItem(std::move(i_value));
}

ItemPtr Type::operator[](Value i_value)
{
    return GetItem(std::move(i_value));
}

ItemPtr Type::HasItem(Value i_value) const
{
    return HasText(i_value.m_value);
}

ItemPtr Type::HasText(const std::string& i_value) const
{
    if (m_null)
    {
        QF_ASSERT(false);
    }
    return FindValued(i_value, HashOf(i_value));
}

ItemSet Type::GetItems() const
{
    ItemSet l_items;
    GetItems(l_items);
    return l_items;
}

bool Type::Holds(const Item* ip_item) const
{
    Item* lp_item = const_cast<Item*>(ip_item);
    if (m_null)
        return m_itemSet.set.count(lp_item) != 0;
    return std::find(m_items.begin(), m_items.end(), lp_item) != m_items.end();
}

void Type::GetItems(ItemSet& o_items) const
{
    if (m_null)
    {
        o_items = m_itemSet;
        return;
    }
    o_items.set.clear();
    for (Item* lp_item : m_items)
        o_items.set.insert(lp_item);
}

// ---------------------------------------------------------------------------
// Item: connections

Item::Item(Type* ip_type, std::string i_value) : mp_type(ip_type), m_value(std::move(i_value))
{
}

bool Item::IsConnected(Item* ip_item) const
{
    TypeItemsMap::const_iterator l_entry = m_typeItemsMap.find(ip_item->mp_type);
    return l_entry != m_typeItemsMap.end() && l_entry->second.set.count(ip_item) != 0;
}

// At a One end, the previous partner is disconnected completely (both ends, all
// events) before the new one is inserted. A handler of that disconnection may give
// this end a partner again, so the end is emptied until only the new partner, if
// anything, is left.
void Item::ConnectThisEnd(Item* ip_item, OneOrMany i_oneOrMany)
{
    Type* lp_type = ip_item->mp_type;
    if (i_oneOrMany == One)
    {
        for (;;)
        {
            TypeItemsMap::iterator l_entry = m_typeItemsMap.find(lp_type);
            if (l_entry == m_typeItemsMap.end())
                break;
            Item* lp_previous = nullptr;
            for (Item* lp_partner : l_entry->second.set)
            {
                if (lp_partner != ip_item)
                {
                    lp_previous = lp_partner;
                    break;
                }
            }
            if (lp_previous == nullptr)
                break;
            Disconnect(lp_previous);
        }
    }
    m_typeItemsMap[lp_type].set.insert(ip_item);
}

void Item::DisconnectThisEnd(Item* ip_item)
{
    TypeItemsMap::iterator l_entry = m_typeItemsMap.find(ip_item->mp_type);
    if (l_entry == m_typeItemsMap.end())
        return;
    l_entry->second.set.erase(ip_item);
    if (l_entry->second.empty())
        m_typeItemsMap.erase(l_entry);
}

bool Item::EndHolds(Item* ip_item, OneOrMany i_oneOrMany) const
{
    TypeItemsMap::const_iterator l_entry = m_typeItemsMap.find(ip_item->mp_type);
    if (l_entry == m_typeItemsMap.end() || l_entry->second.set.count(ip_item) == 0)
        return false;
    return i_oneOrMany == Many || l_entry->second.size() == 1;
}

Item* Item::Connect(Item* ip_item)
{
    RelationInfo l_relation = mp_type->GetRelation(ip_item->mp_type);
    if (IsConnected(ip_item))
        return ip_item;
    // An item on its way out gains no partners: the removal could not unlink them.
    if (m_removalUnderway || ip_item->m_removalUnderway)
        return ip_item;
    Data::NotificationScope l_scope(*mp_type->mp_data);
    // Without a partner to replace at a One end no handler runs before the link is
    // announced: both ends take the new partner as they are.
    const bool l_replaces = (l_relation.m_typeTo == One && m_typeItemsMap.count(ip_item->mp_type) != 0) ||
                            (l_relation.m_toType == One && ip_item->m_typeItemsMap.count(mp_type) != 0);
    if (!l_replaces)
    {
        m_typeItemsMap[ip_item->mp_type].set.insert(ip_item);
        ip_item->m_typeItemsMap[mp_type].set.insert(this);
        mp_type->mp_data->NotifyConnected(this, ip_item);
        return ip_item;
    }
    // Handlers of a replacement at one end may disturb the other end (or this one);
    // both ends are settled again until each holds the new partner within its limit.
    // They may also remove either item; the half-made link, never announced, is then
    // taken back quietly.
    do
    {
        ConnectThisEnd(ip_item, l_relation.m_typeTo);
        if (!m_removalUnderway && !ip_item->m_removalUnderway)
            ip_item->ConnectThisEnd(this, l_relation.m_toType);
        if (m_removalUnderway || ip_item->m_removalUnderway)
        {
            DisconnectThisEnd(ip_item);
            ip_item->DisconnectThisEnd(this);
            return ip_item;
        }
    } while (!EndHolds(ip_item, l_relation.m_typeTo) || !ip_item->EndHolds(this, l_relation.m_toType));
    mp_type->mp_data->NotifyConnected(this, ip_item);
    return ip_item;
}

// Neither looks the relation up nor tests the connection: disconnecting two items that
// are not connected still tells every observer.
void Item::Disconnect(Item* ip_item)
{
    DisconnectThisEnd(ip_item);
    ip_item->DisconnectThisEnd(this);
    mp_type->mp_data->NotifyDisconnected(this, ip_item);
}

// ---------------------------------------------------------------------------
// Item: look-ups by type name

ItemPtr Item::HasItem(const char* ip_typeName) const
{
    Type* lp_type = d.GetType(ip_typeName);
    RelationInfo l_relation = mp_type->GetRelation(lp_type);
    QF_ASSERT(l_relation.m_typeTo == One);
    TypeItemsMap::const_iterator l_entry = m_typeItemsMap.find(lp_type);
    if (l_entry == m_typeItemsMap.end())
        return ItemPtr();
    return *l_entry->second.set.begin();
}

ItemPtr Item::GetItem(const char* ip_typeName) const
{
    Type* lp_type = d.GetType(ip_typeName);
    RelationInfo l_relation = mp_type->GetRelation(lp_type);
    if (l_relation.m_typeTo != One)
    {
        QF_ASSERT(false);
    }
    TypeItemsMap::const_iterator l_entry = m_typeItemsMap.find(lp_type);
    if (l_entry == m_typeItemsMap.end())
        return ItemPtr();
    return *l_entry->second.set.begin();
}

void Item::GetItems(const char* ip_typeName, ItemSet& o_items) const
{
    Type* lp_type = d.GetType(ip_typeName);
    mp_type->GetRelation(lp_type);
    TypeItemsMap::const_iterator l_entry = m_typeItemsMap.find(lp_type);
    if (l_entry == m_typeItemsMap.end())
        o_items.set.clear();
    else
        o_items = l_entry->second;
}

bool Item::IsConnected(const char* ip_typeName) const
{
    return m_typeItemsMap.find(d.GetType(ip_typeName)) != m_typeItemsMap.end();
}

Item* Item::NewItem(const char* ip_typeName)
{
    Type* lp_type = d.GetType(ip_typeName);
    RelationInfo l_relation = mp_type->GetRelation(lp_type);
    if (!lp_type->IsNull())
    {
        QF_ASSERT(false);
    }
    if (l_relation.m_typeTo == Many)
        return Connect(lp_type->NewItem());
    TypeItemsMap::const_iterator l_entry = m_typeItemsMap.find(lp_type);
    if (l_entry != m_typeItemsMap.end())
        return *l_entry->second.set.begin();
    if (l_relation.m_toType == Many)
        return Connect(lp_type->GetGlobalNullItem());
    return Connect(lp_type->NewItem());
}

void Item::Disconnect(const char* ip_typeName)
{
    TypeItemsMap::const_iterator l_entry = m_typeItemsMap.find(d.GetType(ip_typeName));
    if (l_entry == m_typeItemsMap.end())
        return;
    Data::NotificationScope l_scope(*mp_type->mp_data);
    ItemSet l_partners = l_entry->second;
    for (Item* lp_partner : l_partners.set)
    {
        // A partner that a handler removed meanwhile has already left this item.
        if (lp_partner->m_removalUnderway && !IsConnected(lp_partner))
            continue;
        Disconnect(lp_partner);
    }
}

// ---------------------------------------------------------------------------
// Item: traversals over single-valued links

void Item::GetUniqueItems(ItemPathMap& o_map)
{
    GetUniqueItemsFromOrTo(Path(), o_map, true);
    o_map.erase(this);
}

void Item::GetUniqueToItems(ItemPathMap& o_map)
{
    GetUniqueItemsFromOrTo(Path(), o_map, false);
    o_map.erase(this);
}

void Item::GetUniqueItemsFromOrTo(Path i_path, ItemPathMap& o_map, bool i_from)
{
    i_path.m_typeList.push_back(mp_type);
    o_map[this] = i_path;
    for (const auto& l_entry : m_typeItemsMap)
    {
        RelationInfo l_relation = mp_type->GetRelation(l_entry.first);
        if (i_from)
        {
            // This item holds at most one partner of the type.
            if (l_relation.m_typeTo != One)
                continue;
            Item* lp_partner = *l_entry.second.set.begin();
            if (o_map.find(lp_partner) == o_map.end())
                lp_partner->GetUniqueItemsFromOrTo(i_path, o_map, i_from);
        }
        else
        {
            // Each partner of the type is held by this item alone.
            if (l_relation.m_toType != One)
                continue;
            for (Item* lp_partner : l_entry.second.set)
                if (o_map.find(lp_partner) == o_map.end())
                    lp_partner->GetUniqueItemsFromOrTo(i_path, o_map, i_from);
        }
    }
}

// ---------------------------------------------------------------------------
// Item: numbers

// Numbers are read as a standard input string stream reads them; text that does
// not hold one is a programming error.
template <typename T>
T Item::AsNumber() const
{
    QF_ASSERT(! mp_type->IsNull());
    T l_number;
    bool l_result = ReadNumber(m_value, l_number);
    QF_ASSERT(l_result);
    return l_number;
}

int Item::AsInt() const
{
    return AsNumber<int>();
}

unsigned int Item::AsUInt() const
{
    return AsNumber<unsigned int>();
}

long long Item::AsInt64() const
{
    return AsNumber<long long>();
}

unsigned long long Item::AsUInt64() const
{
    return AsNumber<unsigned long long>();
}
