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
    // handlers, and the pair handlers and path registrations go with the graph.
    RunDeferredWork();
    std::set<PathNodeHandlerInfo*> l_registrations;
    for (PathRegistrationMap* lp_map : {&m_typePairConnectionHandlerInfoMap, &m_typePairDisconnectionHandlerInfoMap})
    {
        for (auto& l_entry : *lp_map)
            l_registrations.insert(l_entry.second.begin(), l_entry.second.end());
        lp_map->clear();
    }
    for (PathNodeHandlerInfo* lp_info : l_registrations)
    {
        delete lp_info->mp_handler;
        delete lp_info->mp_pathNode;
        delete lp_info;
    }
    m_typePairConnectionHandlerMap.clear();
    m_typePairDisconnectionHandlerMap.clear();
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
    // Work may hand over more work; it runs in the same pass.
    while (!m_deferredWork.empty())
    {
        std::vector<std::function<void()>> l_work;
        l_work.swap(m_deferredWork);
        for (std::function<void()>& l_step : l_work)
            l_step();
    }
}

// Removed items are unfiled and unlinked, but callers up the stack may still hold
// them in their copies; they are freed when the outermost level returns.
void Data::DeleteItemLater(Item* ip_item)
{
    RunWhenNotificationsEnd([ip_item]() { delete ip_item; });
}

void Data::NotifyItemAdded(Item* ip_item)
{
    NotificationScope l_scope(*this);
    Item* lp_item = ip_item;
    ip_item->mp_type->ItemAddedEvent.Notify(lp_item);
    ItemAddedEvent.Notify(lp_item);
}

void Data::NotifyItemRemoved(Item* ip_item)
{
    NotificationScope l_scope(*this);
    Item* lp_item = ip_item;
    ip_item->mp_type->ItemRemovedEvent.Notify(lp_item);
    ItemRemovedEvent.Notify(lp_item);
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
    for (auto& l_entry : m_typeMap)
    {
        Type* lp_type = l_entry.second;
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
        if (lp_type->m_null)
            for (Item* lp_item : lp_type->m_itemSet.set)
                l_decide(lp_item);
        else
            for (auto& l_filed : lp_type->m_itemMap)
                l_decide(l_filed.second);
    }

    int l_removed = 0;
    std::sort(l_removals.begin(), l_removals.end(), std::less<Item*>());
    for (Item* lp_item : l_removals)
    {
        if (lp_item->m_removalUnderway)
            continue;
        lp_item->Remove();
        ++l_removed;
    }

    // Reachability pass: no handler runs while marking.
    for (auto& l_entry : m_typeMap)
    {
        Type* lp_type = l_entry.second;
        if (!lp_type->m_primary)
            continue;
        PathTypes l_pathTypes(m_sweepWords);
        if (lp_type->m_null)
            for (Item* lp_item : lp_type->m_itemSet.set)
                MarkItemConnections(lp_item, l_pathTypes);
        else
            for (auto& l_filed : lp_type->m_itemMap)
                MarkItemConnections(l_filed.second, l_pathTypes);
    }

    std::vector<Item*> l_unreached;
    for (Item* lp_item : m_sweepCandidates)
        if (lp_item->m_sweepMark == Item::Unmarked && !lp_item->m_removalUnderway)
            l_unreached.push_back(lp_item);
    std::sort(l_unreached.begin(), l_unreached.end(), std::less<Item*>());
    for (Item* lp_item : l_unreached)
    {
        // Removed meanwhile by a handler of an earlier removal: not this sweep's.
        if (lp_item->m_removalUnderway)
            continue;
        lp_item->Remove();
        ++l_removed;
    }

    for (Item* lp_item : m_sweepCandidates)
    {
        lp_item->m_sweepMark = Item::NotCandidate;
        lp_item->m_sweepExpansion = -1;
    }
    std::vector<Item*>().swap(m_sweepCandidates);
    std::vector<quint64>().swap(m_sweepExpansionBits);
    std::vector<int>().swap(m_sweepExpansionNext);
    m_sweeping = false;
    return l_removed;
}

// Depth first from a primary item. A chain never repeats a type and never passes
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

    i_processedTypes.Set(l_index);
    for (const auto& l_entry : ip_item->m_typeItemsMap)
    {
        if (l_entry.first->m_primary)
            continue;
        for (Item* lp_partner : l_entry.second.set)
            MarkItemConnections(lp_partner, i_processedTypes);
    }
    i_processedTypes.Clear(l_index);
}

// ---------------------------------------------------------------------------
// Path handlers

PathNode::PathNode(Data* ip_data, const char* ip_type)
    : mp_data(ip_data), m_parentInfo(nullptr, Connected), mp_type(ip_data->GetType(ip_type)), mp_item(nullptr)
{
}

PathNode::PathNode(Item* ip_item)
    : mp_data(ip_item->GetType()->GetData()), m_parentInfo(nullptr, Connected), mp_type(ip_item->GetType()), mp_item(ip_item)
{
}

PathNode::PathNode(PathNode* ip_parent, const char* ip_type, PathNodeRelation i_relation)
    : mp_data(ip_parent->mp_data), m_parentInfo(ip_parent, i_relation), mp_type(ip_parent->mp_data->GetType(ip_type)),
      mp_item(nullptr)
{
    ip_parent->m_subNodeInfoSet.insert(PathNodeInfo(this, i_relation));
}

PathNode::PathNode(PathNode* ip_parent, Item* ip_item, PathNodeRelation i_relation)
    : mp_data(ip_parent->mp_data), m_parentInfo(ip_parent, i_relation), mp_type(ip_item->GetType()), mp_item(ip_item)
{
    ip_parent->m_subNodeInfoSet.insert(PathNodeInfo(this, i_relation));
}

PathNode::~PathNode()
{
    for (const PathNodeInfo& l_nodeInfo : m_subNodeInfoSet)
        delete l_nodeInfo.first;
}

void Data::AddPathEventHandler(PathNode* ip_node, EventHandlerBase<Item*>* ip_handler)
{
    QF_ASSERT(ip_node->m_parentInfo.first == 0);
    PathNodeHandlerInfo* lp_info = new PathNodeHandlerInfo;
    lp_info->mp_handler = ip_handler;
    lp_info->mp_pathNode = ip_node;
    GetPathNodePairs(ip_node, lp_info->m_pairMap);

    bool l_watched = false;
    for (const auto& l_edge : lp_info->m_pairMap)
    {
        const TypePair& l_typePair = l_edge.first;
        switch (l_edge.second.m_relation)
        {
        case Connected:
        case NewlyConnected:
            if (m_typePairConnectionHandlerInfoMap.find(l_typePair) == m_typePairConnectionHandlerInfoMap.end())
            {
                EventHandler<Data, ConnectionInfo&>* lp_handler =
                    AddDataHandler(new EventHandler<Data, ConnectionInfo&>(this, &Data::OnPathNodeEventConnection));
                AddConnectionEventHandler(l_typePair.first, l_typePair.second, lp_handler);
                m_typePairConnectionHandlerMap[l_typePair] = lp_handler;
            }
            m_typePairConnectionHandlerInfoMap[l_typePair].insert(lp_info);
            l_watched = true;
            break;
        case Disconnected:
        case NewlyDisconnected:
            if (m_typePairDisconnectionHandlerInfoMap.find(l_typePair) == m_typePairDisconnectionHandlerInfoMap.end())
            {
                EventHandler<Data, ConnectionInfo&>* lp_handler =
                    AddDataHandler(new EventHandler<Data, ConnectionInfo&>(this, &Data::OnPathNodeEventDisconnection));
                AddDisconnectionEventHandler(l_typePair.first, l_typePair.second, lp_handler);
                m_typePairDisconnectionHandlerMap[l_typePair] = lp_handler;
            }
            m_typePairDisconnectionHandlerInfoMap[l_typePair].insert(lp_info);
            l_watched = true;
            break;
        default:
            // A condition only.
            break;
        }
    }
    if (!l_watched)
    {
        // Nothing can ever call it: without a triggering edge the registration would
        // only sit in memory until the graph goes.
        delete lp_info->mp_handler;
        delete lp_info->mp_pathNode;
        delete lp_info;
    }
}

void Data::GetPathNodePairs(PathNode* ip_node, PathNodePairMap& o_pairMap)
{
    for (const PathNodeInfo& l_nodeInfo : ip_node->m_subNodeInfoSet)
    {
        TypePair l_typePair(ip_node->mp_type, l_nodeInfo.first->mp_type);
        QF_ASSERT(o_pairMap.find (l_typePair) == o_pairMap.end ());
        PathNodePairInfo& l_edge = o_pairMap[l_typePair];
        l_edge.m_nodePair = std::make_pair(ip_node, l_nodeInfo.first);
        l_edge.m_relation = l_nodeInfo.second;
        GetPathNodePairs(l_nodeInfo.first, o_pairMap);
    }
}

void Data::UnregisterPairHandler(PairHandlerMap& io_map, const TypePair& i_typePair, EventHandlerBase<ConnectionInfo&>* ip_handler)
{
    PairHandlerMap::iterator l_it = io_map.find(i_typePair);
    if (l_it != io_map.end())
    {
        l_it->second.erase(ip_handler);
        if (l_it->second.empty())
            io_map.erase(l_it);
    }
    // It may be the very handler that is running.
    RunWhenNotificationsEnd([ip_handler]() { delete ip_handler; });
}

void Data::RemovePathEventHandler(PathNodeHandlerInfo* ip_info)
{
    for (const auto& l_edge : ip_info->m_pairMap)
    {
        const TypePair& l_typePair = l_edge.first;
        switch (l_edge.second.m_relation)
        {
        case Connected:
        case NewlyConnected:
        {
            PathRegistrationMap::iterator l_set = m_typePairConnectionHandlerInfoMap.find(l_typePair);
            if (l_set == m_typePairConnectionHandlerInfoMap.end())
                break;
            l_set->second.erase(ip_info);
            if (!l_set->second.empty())
                break;
            QF_ASSERT(m_typePairConnectionHandlerMap.find(l_typePair) != m_typePairConnectionHandlerMap.end ());
            UnregisterPairHandler(m_connectionEventHandlerMap, l_typePair, m_typePairConnectionHandlerMap[l_typePair]);
            m_typePairConnectionHandlerMap.erase(l_typePair);
            m_typePairConnectionHandlerInfoMap.erase(l_set);
            break;
        }
        case Disconnected:
        case NewlyDisconnected:
        {
            PathRegistrationMap::iterator l_set = m_typePairDisconnectionHandlerInfoMap.find(l_typePair);
            if (l_set == m_typePairDisconnectionHandlerInfoMap.end())
                break;
            l_set->second.erase(ip_info);
            if (!l_set->second.empty())
                break;
            QF_ASSERT(m_typePairDisconnectionHandlerMap.find(l_typePair) != m_typePairDisconnectionHandlerMap.end ());
            UnregisterPairHandler(m_disconnectionEventHandlerMap, l_typePair, m_typePairDisconnectionHandlerMap[l_typePair]);
            m_typePairDisconnectionHandlerMap.erase(l_typePair);
            m_typePairDisconnectionHandlerInfoMap.erase(l_set);
            break;
        }
        default:
            break;
        }
    }
    // An outer walk of the same pair may still hold the registration in its copy; it
    // finds it gone from the live set and skips it, and the memory stays valid (and
    // unused by anything new) until that walk is over.
    RunWhenNotificationsEnd([ip_info]() {
        delete ip_info->mp_handler;
        delete ip_info->mp_pathNode;
        delete ip_info;
    });
}

void Data::OnPathNodeEventConnection(ConnectionInfo& i_info)
{
    TypePair l_typePair(i_info.mp_item1->mp_type, i_info.mp_item2->mp_type);
    QF_ASSERT(m_typePairConnectionHandlerInfoMap.find (l_typePair) != m_typePairConnectionHandlerInfoMap.end ());
    OnPathNodeEvent(i_info, m_typePairConnectionHandlerInfoMap);
}

void Data::OnPathNodeEventDisconnection(ConnectionInfo& i_info)
{
    TypePair l_typePair(i_info.mp_item1->mp_type, i_info.mp_item2->mp_type);
    QF_ASSERT(m_typePairDisconnectionHandlerInfoMap.find (l_typePair) != m_typePairDisconnectionHandlerInfoMap.end ());
    OnPathNodeEvent(i_info, m_typePairDisconnectionHandlerInfoMap);
}

// Checks every registration of the pair, each at most once, in the order of the
// registration set. Handlers may change the graph and so drop registrations of this
// very pair through a nested walk: each registration is looked up in the live set
// before it is used.
void Data::OnPathNodeEvent(ConnectionInfo& i_info, PathRegistrationMap& io_registrations)
{
    const TypePair l_typePair(i_info.mp_item1->mp_type, i_info.mp_item2->mp_type);
    PathRegistrationMap::iterator l_set = io_registrations.find(l_typePair);
    QVarLengthArray<PathNodeHandlerInfo*, 8> l_infos(l_set->second.begin(), l_set->second.end());
    for (PathNodeHandlerInfo* lp_info : l_infos)
    {
        l_set = io_registrations.find(l_typePair);
        if (l_set == io_registrations.end() || l_set->second.count(lp_info) == 0)
            continue;
        QF_ASSERT(lp_info->m_pairMap.find (l_typePair) != lp_info->m_pairMap.end ());
        if (lp_info->mp_handler->m_removed)
        {
            RemovePathEventHandler(lp_info);
            continue;
        }
        const PathNodePairInfo& l_edge = lp_info->m_pairMap.find(l_typePair)->second;
        Item* lp_rootItem = nullptr;
        if (!VerifyPathNodeParentNodeConnections(i_info.mp_item1, l_edge.m_nodePair.first, l_edge.m_nodePair.second, lp_rootItem))
            continue;
        if (!VerifyPathNodeSubNodeConnections(i_info.mp_item2, l_edge.m_nodePair.second, nullptr))
            continue;
        // A Disconnected node below the root can hold without reaching a root item;
        // there is nobody to tell then.
        if (lp_rootItem != nullptr)
            lp_info->mp_handler->Handle(lp_rootItem);
    }
}

bool Data::VerifyPathNodeSubNodeConnections(Item* ip_item, PathNode* ip_node, PathNode* ip_verifiedSubNode)
{
    if (ip_node->mp_item != nullptr && ip_item != ip_node->mp_item)
        return false;
    for (const PathNodeInfo& l_nodeInfo : ip_node->m_subNodeInfoSet)
    {
        if (l_nodeInfo.first == ip_verifiedSubNode)
            continue;
        QF_ASSERT(l_nodeInfo.second != NewlyConnected);
        QF_ASSERT(l_nodeInfo.second != NewlyDisconnected);
        PathNode* lp_subNode = l_nodeInfo.first;
        TypeItemsMap::const_iterator l_partners = ip_item->m_typeItemsMap.find(lp_subNode->mp_type);
        switch (l_nodeInfo.second)
        {
        case Connected:
        case AlreadyConnected:
        {
            if (l_partners == ip_item->m_typeItemsMap.end())
                return false;
            bool l_found = false;
            for (Item* lp_partner : l_partners->second.set)
            {
                if (VerifyPathNodeSubNodeConnections(lp_partner, lp_subNode, nullptr))
                {
                    l_found = true;
                    break;
                }
            }
            if (!l_found)
                return false;
            break;
        }
        case Disconnected:
        case AlreadyDisconnected:
        {
            if (l_partners == ip_item->m_typeItemsMap.end())
                break;
            bool l_oneFails = false;
            for (Item* lp_partner : l_partners->second.set)
            {
                if (!VerifyPathNodeSubNodeConnections(lp_partner, lp_subNode, nullptr))
                {
                    l_oneFails = true;
                    break;
                }
            }
            if (!l_oneFails)
                return false;
            break;
        }
        default:
            QF_ASSERT(false);
        }
    }
    return true;
}

bool Data::VerifyPathNodeParentNodeConnections(Item* ip_item, PathNode* ip_node, PathNode* ip_verifiedSubNode, Item*& op_rootItem)
{
    if (ip_node->mp_item != nullptr && ip_item != ip_node->mp_item)
        return false;
    if (!VerifyPathNodeSubNodeConnections(ip_item, ip_node, ip_verifiedSubNode))
        return false;
    PathNode* lp_parent = ip_node->m_parentInfo.first;
    if (lp_parent == nullptr)
    {
        op_rootItem = ip_item;
        return true;
    }
    PathNodeRelation l_parentRelation = ip_node->m_parentInfo.second;
    QF_ASSERT(l_parentRelation != NewlyConnected);
    QF_ASSERT(l_parentRelation != NewlyDisconnected);
    TypeItemsMap::const_iterator l_partners = ip_item->m_typeItemsMap.find(lp_parent->mp_type);
    switch (l_parentRelation)
    {
    case Connected:
    case AlreadyConnected:
        if (l_partners == ip_item->m_typeItemsMap.end())
            return false;
        for (Item* lp_partner : l_partners->second.set)
            if (VerifyPathNodeParentNodeConnections(lp_partner, lp_parent, ip_node, op_rootItem))
                return true;
        return false;
    case Disconnected:
    case AlreadyDisconnected:
    {
        if (l_partners == ip_item->m_typeItemsMap.end())
            return true;
        // A partner that passes reaches a root through a link this node must not
        // have; it does not name the root of this match.
        Item* lp_ignoredRoot = nullptr;
        for (Item* lp_partner : l_partners->second.set)
            if (!VerifyPathNodeParentNodeConnections(lp_partner, lp_parent, ip_node, lp_ignoredRoot))
                return true;
        return false;
    }
    default:
        return false;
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

std::vector<Item*> Type::ItemsInValueOrder() const
{
    std::vector<Item*> l_items;
    l_items.reserve(m_itemMap.size());
    for (const auto& l_entry : m_itemMap)
        l_items.push_back(l_entry.second);
    std::sort(l_items.begin(), l_items.end(), [](const Item* ip_a, const Item* ip_b) { return ip_a->m_value < ip_b->m_value; });
    return l_items;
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
    auto l_it = m_itemMap.find(i_value.m_value);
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
    auto l_it = m_itemMap.find(i_value.m_value);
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
    auto l_it = m_itemMap.find(i_value.m_value);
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
    // An item on its way out gains no partners: the removal could not unlink them.
    if (m_removalUnderway || ip_item->m_removalUnderway)
        return ip_item;
    Data::NotificationScope l_scope(*mp_type->mp_data);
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
    // One disconnection per partner, this item first. Handlers may disconnect or
    // remove partners meanwhile (those are skipped) but cannot add any, so the loop
    // ends with no partner left.
    while (!m_typeItemsMap.empty())
    {
        TypeItemsMap l_connections = m_typeItemsMap;
        for (const auto& l_entry : l_connections)
        {
            for (Item* lp_partner : l_entry.second.set)
            {
                TypeItemsMap::const_iterator l_live = m_typeItemsMap.find(l_entry.first);
                if (l_live == m_typeItemsMap.end() || l_live->second.set.count(lp_partner) == 0)
                    continue;
                Disconnect(lp_partner);
            }
        }
    }
    if (mp_type->m_null)
        mp_type->m_itemSet.set.erase(this);
    else
    {
        auto l_filed = mp_type->m_itemMap.find(m_value);
        if (l_filed != mp_type->m_itemMap.end() && l_filed->second == this)
            mp_type->m_itemMap.erase(l_filed);
    }
    lp_data->DeleteItemLater(this);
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

void ItemPtr::Remove() const
{
    mp_item->Remove();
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
    if (set.empty())
        return;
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
