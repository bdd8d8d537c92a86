#include "data/Data.h"

#include <algorithm>
#include <locale>
#include <sstream>

#include "data/Assert.h"

Data d;

namespace
{
    // Lets signals carry item handles between threads.
    [[maybe_unused]] const int s_itemPtrMetaType = qRegisterMetaType<ItemPtr>("ItemPtr");

    const char s_emptyText[] = "";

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

    bool HasPartnerIn(const Item* ip_item, const std::set<Item*>& i_set)
    {
        for (const auto& l_entry : ip_item->GetTypeItemsMap())
            for (Item* lp_partner : l_entry.second.set)
                if (i_set.count(lp_partner) != 0)
                    return true;
        return false;
    }
}

// ---------------------------------------------------------------------------
// Handlers

EventHandlerRoot::~EventHandlerRoot()
{
    if (mp_dataHandler != nullptr)
        mp_dataHandler->m_handlerSet.erase(this);
}

DataHandler::~DataHandler()
{
    RemoveDataHandlers();
    for (EventHandlerRoot* lp_handler : m_handlerSet)
        lp_handler->mp_dataHandler = nullptr;
}

void DataHandler::RecordDataHandler(EventHandlerRoot* ip_handler)
{
    if (ip_handler->mp_dataHandler != nullptr && ip_handler->mp_dataHandler != this)
        ip_handler->mp_dataHandler->m_handlerSet.erase(ip_handler);
    ip_handler->mp_dataHandler = this;
    m_handlerSet.insert(ip_handler);
}

void DataHandler::RemoveDataHandlers()
{
    for (EventHandlerRoot* lp_handler : m_handlerSet)
        lp_handler->m_removed = true;
}

// ---------------------------------------------------------------------------
// Data: the registry of types

Data::~Data()
{
    // Nothing is notified on the way out: types delete their items and their events'
    // handlers, and the pair handlers go with the graph.
    RunDeferredWork();
    for (auto& l_entry : m_typeMap)
        delete l_entry.second;
    m_typeMap.clear();
    for (PairHandlerMap* lp_map : {&m_connectionEventHandlerMap, &m_disconnectionEventHandlerMap})
    {
        for (auto& l_entry : *lp_map)
            for (EventHandlerBase<ConnectionInfo&>* lp_handler : l_entry.second)
                delete lp_handler;
        lp_map->clear();
    }
}

Type* Data::NewType(std::string i_name, bool i_primary, bool i_null, bool i_spontaneousCreation)
{
    if (m_typeMap.find(i_name) != m_typeMap.end())
    {
        QF_ASSERT(false);
    }
    Type* lp_type = new Type;
    lp_type->m_name = i_name;
    lp_type->mp_data = this;
    lp_type->m_primary = i_primary;
    lp_type->m_null = i_null;
    lp_type->m_spontaneousCreationPolicy = i_spontaneousCreation;
    m_typeMap[i_name] = lp_type;
    {
        NotificationScope l_scope(*this);
        NewTypeEvent.Notify(lp_type);
    }
    return lp_type;
}

Type* Data::GetType(std::string i_name) const
{
    TypeMap::const_iterator l_it = m_typeMap.find(i_name);
    if (l_it == m_typeMap.end())
    {
        QF_ASSERT(false);
        return nullptr;
    }
    return l_it->second;
}

// ---------------------------------------------------------------------------
// Data: notification

Data::NotificationScope::NotificationScope(Data& io_data) : m_data(io_data)
{
    ++m_data.m_notificationDepth;
}

Data::NotificationScope::~NotificationScope()
{
    if (--m_data.m_notificationDepth == 0)
        m_data.RunDeferredWork();
}

void Data::RunWhenNotificationsEnd(std::function<void()> i_work)
{
    if (m_notificationDepth == 0)
        i_work();
    else
        m_deferredWork.push_back(std::move(i_work));
}

void Data::RunDeferredWork()
{
    while (!m_deferredWork.empty())
    {
        std::vector<std::function<void()>> l_work;
        l_work.swap(m_deferredWork);
        for (std::function<void()>& l_step : l_work)
            l_step();
    }
}

void Data::NotifyItemAdded(Item* ip_item)
{
    NotificationScope l_scope(*this);
    Item* lp_item = ip_item;
    ip_item->mp_type->ItemAddedEvent.Notify(lp_item);
    ItemAddedEvent.Notify(lp_item);
}

void Data::NotifyConnected(Item* ip_item1, Item* ip_item2)
{
    NotificationScope l_scope(*this);
    ConnectionInfo l_info1 = {ip_item1, ip_item2};
    ip_item1->mp_type->ItemsConnectedEvent.Notify(l_info1);
    ConnectionInfo l_info2 = {ip_item1, ip_item2};
    ItemsConnectedEvent.Notify(l_info2);
    ConnectionInfo l_info3 = {ip_item2, ip_item1};
    ip_item2->mp_type->ItemsConnectedEvent.Notify(l_info3);
    NotifyConnectionEventHandlers(ip_item1, ip_item2);
}

void Data::NotifyDisconnected(Item* ip_item1, Item* ip_item2)
{
    NotificationScope l_scope(*this);
    ConnectionInfo l_info1 = {ip_item1, ip_item2};
    ip_item1->mp_type->ItemsDisconnectedEvent.Notify(l_info1);
    ConnectionInfo l_info2 = {ip_item1, ip_item2};
    ItemsDisconnectedEvent.Notify(l_info2);
    ConnectionInfo l_info3 = {ip_item2, ip_item1};
    ip_item2->mp_type->ItemsDisconnectedEvent.Notify(l_info3);
    NotifyDisconnectionEventHandlers(ip_item1, ip_item2);
}

void Data::AddConnectionEventHandler(Type* ip_type1, Type* ip_type2, EventHandlerBase<ConnectionInfo&>* ip_handler)
{
    if (!ip_type1->IsRelated(ip_type2))
    {
        QF_ASSERT(false);
    }
    m_connectionEventHandlerMap[TypePair(ip_type1, ip_type2)].insert(ip_handler);
}

void Data::AddDisconnectionEventHandler(Type* ip_type1, Type* ip_type2, EventHandlerBase<ConnectionInfo&>* ip_handler)
{
    if (!ip_type1->IsRelated(ip_type2))
    {
        QF_ASSERT(false);
    }
    m_disconnectionEventHandlerMap[TypePair(ip_type1, ip_type2)].insert(ip_handler);
}

void Data::NotifyConnectionEventHandlers(Item* ip_item1, Item* ip_item2)
{
    NotificationScope l_scope(*this);
    NotifyPairHandlers(m_connectionEventHandlerMap, ip_item1, ip_item2);
    NotifyPairHandlers(m_connectionEventHandlerMap, ip_item2, ip_item1);
}

void Data::NotifyDisconnectionEventHandlers(Item* ip_item1, Item* ip_item2)
{
    NotificationScope l_scope(*this);
    NotifyPairHandlers(m_disconnectionEventHandlerMap, ip_item1, ip_item2);
    NotifyPairHandlers(m_disconnectionEventHandlerMap, ip_item2, ip_item1);
}

// Walks a copy of the pair's handler set, like Event::Notify. A handler that has left
// the pair's set meanwhile (taken out by a nested walk or unregistered) is skipped;
// deletes wait until no notification of the graph is running, since an outer walk
// of the same pair may still hold the handler.
void Data::NotifyPairHandlers(PairHandlerMap& io_map, Item* ip_item1, Item* ip_item2)
{
    const TypePair l_pair(ip_item1->mp_type, ip_item2->mp_type);
    PairHandlerMap::iterator l_it = io_map.find(l_pair);
    if (l_it == io_map.end() || l_it->second.empty())
        return;
    QVarLengthArray<EventHandlerBase<ConnectionInfo&>*, 16> l_handlers(l_it->second.begin(), l_it->second.end());
    for (EventHandlerBase<ConnectionInfo&>* lp_handler : l_handlers)
    {
        l_it = io_map.find(l_pair);
        if (l_it == io_map.end() || l_it->second.count(lp_handler) == 0)
            continue;
        if (lp_handler->m_removed)
        {
            l_it->second.erase(lp_handler);
            RunWhenNotificationsEnd([lp_handler]() { delete lp_handler; });
        }
        else
        {
            ConnectionInfo l_info = {ip_item1, ip_item2};
            lp_handler->Handle(l_info);
        }
    }
}

// ---------------------------------------------------------------------------
// Data: queries

ItemSet Data::GetItemSubset(const ItemSet& i_items, const char* ip_type)
{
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
    std::stable_sort(l_entries.begin(), l_entries.end(),
                     [](const std::set<Item*>* ip_a, const std::set<Item*>* ip_b) { return ip_a->size() < ip_b->size(); });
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
        if (l_candidates.empty())
            return ItemSet();
    }
    return l_candidates;
}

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

ItemSet Data::GetItems(ItemPtr i_item1, ItemPtr i_item2, const char* ip_type)
{
    ItemSet l_items;
    l_items.set.insert(i_item1.mp_item);
    l_items.set.insert(i_item2.mp_item);
    return GetItemSubset(l_items, ip_type);
}

ItemPtr Data::GetItem(const ItemSet& i_items, const char* ip_type)
{
    ItemSet l_items = GetItemSubset(i_items, ip_type);
    QF_ASSERT(l_items.size() <= 1);
    return l_items;
}

ItemPtr Data::GetItem(ItemPtr i_item1, ItemPtr i_item2, const char* ip_type)
{
    ItemSet l_items;
    l_items.set.insert(i_item1.mp_item);
    l_items.set.insert(i_item2.mp_item);
    return GetItem(l_items, ip_type);
}

ItemSet g(const char* ip_type)
{
    return d.GetType(ip_type)->GetItems();
}

ItemSet i(const char* ip_type, std::string i_value)
{
    ItemSet l_result;
    ItemPtr l_item = d.GetType(ip_type)->HasItem(std::move(i_value));
    if (!l_item.IsNull())
        l_result.set.insert(l_item.mp_item);
    return l_result;
}

// ---------------------------------------------------------------------------
// Type: relations

Type::~Type()
{
    for (auto& l_entry : m_itemMap)
        delete l_entry.second;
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
    Item* lp_item = new Item(this, std::move(i_value));
    if (m_null)
        m_itemSet.set.insert(lp_item);
    else
        m_itemMap[lp_item->m_value] = lp_item;
    // Filed first, so handlers find the item by value.
    mp_data->NotifyItemAdded(lp_item);
    return lp_item;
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
    std::map<std::string, Item*>::iterator l_it = m_itemMap.find(i_value.m_value);
    if (l_it != m_itemMap.end())
        return l_it->second;
    return FileNewItem(std::move(i_value.m_value));
}

Item* Type::GetItem(Value i_value)
{
    if (m_null)
    {
        QF_ASSERT(false);
    }
    std::map<std::string, Item*>::iterator l_it = m_itemMap.find(i_value.m_value);
    if (l_it != m_itemMap.end())
        return l_it->second;
    if (!m_spontaneousCreationPolicy)
        return nullptr;
    return FileNewItem(std::move(i_value.m_value));
}

ItemPtr Type::operator[](Value i_value)
{
    return GetItem(std::move(i_value));
}

ItemPtr Type::HasItem(Value i_value) const
{
    if (m_null)
    {
        QF_ASSERT(false);
    }
    std::map<std::string, Item*>::const_iterator l_it = m_itemMap.find(i_value.m_value);
    if (l_it == m_itemMap.end())
        return ItemPtr();
    return l_it->second;
}

ItemSet Type::GetItems() const
{
    ItemSet l_items;
    GetItems(l_items);
    return l_items;
}

void Type::GetItems(ItemSet& o_items) const
{
    if (m_null)
    {
        o_items = m_itemSet;
        return;
    }
    o_items.set.clear();
    for (const auto& l_entry : m_itemMap)
        o_items.set.insert(l_entry.second);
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
    // Handlers of a replacement at one end may disturb the other end (or this one);
    // both ends are settled again until each holds the new partner within its limit.
    do
    {
        ConnectThisEnd(ip_item, l_relation.m_typeTo);
        ip_item->ConnectThisEnd(this, l_relation.m_toType);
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
    ItemSet l_partners = l_entry->second;
    for (Item* lp_partner : l_partners.set)
        Disconnect(lp_partner);
}

// ---------------------------------------------------------------------------
// Item: numbers

int Item::AsInt() const
{
    QF_ASSERT(! mp_type->IsNull());
    int l_number;
    bool l_result = ReadNumber(m_value, l_number);
    QF_ASSERT(l_result);
    return l_number;
}

unsigned int Item::AsUInt() const
{
    QF_ASSERT(! mp_type->IsNull());
    unsigned int l_number;
    bool l_result = ReadNumber(m_value, l_number);
    QF_ASSERT(l_result);
    return l_number;
}

long long Item::AsInt64() const
{
    QF_ASSERT(! mp_type->IsNull());
    long long l_number;
    bool l_result = ReadNumber(m_value, l_number);
    QF_ASSERT(l_result);
    return l_number;
}

unsigned long long Item::AsUInt64() const
{
    QF_ASSERT(! mp_type->IsNull());
    unsigned long long l_number;
    bool l_result = ReadNumber(m_value, l_number);
    QF_ASSERT(l_result);
    return l_number;
}

// ---------------------------------------------------------------------------
// ItemPtr

const char* ItemPtr::AsCStr() const
{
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
    mp_item->Disconnect(i_item.mp_item);
    return i_item;
}

// ---------------------------------------------------------------------------
// ItemSet

ItemSet::operator ItemPtr() const
{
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
    std::set_intersection(set.begin(), set.end(), i_otherSet.set.begin(), i_otherSet.set.end(),
                          std::inserter(l_result.set, l_result.set.end()));
    return l_result;
}

ItemSet ItemSet::Connected(const ItemSet& i_otherSet) const
{
    ItemSet l_result;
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
    Type* lp_type = d.GetType(ip_type);
    ItemSet l_result;
    for (Item* lp_item : set)
        if (lp_item->GetTypeItemsMap().count(lp_type) != 0)
            l_result.set.insert(lp_item);
    return l_result;
}

ItemSet ItemSet::NotConnected(const char* ip_type) const
{
    Type* lp_type = d.GetType(ip_type);
    ItemSet l_result;
    for (Item* lp_item : set)
        if (lp_item->GetTypeItemsMap().count(lp_type) == 0)
            l_result.set.insert(lp_item);
    return l_result;
}

ItemSet ItemSet::Connected(const char* ip_type, std::string ip_value) const
{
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
    for (Item* lp_item : set)
        lp_item->Disconnect(ip_typeName);
}
