// Handlers on paths of relations: the trees of path nodes, their registrations per
// pair of types, and the check of a tree against a change.

#include "data/Data.h"

#include "data/Assert.h"

// Every rule check of the graph reports as one source, whichever file it is in.
#undef QF_ASSERT_SOURCE
#define QF_ASSERT_SOURCE "Data"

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

    // A pair gets the graph's own handler with its first registration.
    auto l_register = [&](const TypePair& i_typePair, PathRegistrationMap& io_registrations, PathPairHandlerMap& io_pairHandlers,
                          void (Data::*ip_onEvent)(ConnectionInfo&),
                          void (Data::*ip_addHandler)(Type*, Type*, EventHandlerBase<ConnectionInfo&>*)) {
        if (io_registrations.find(i_typePair) == io_registrations.end())
        {
            EventHandler<Data, ConnectionInfo&>* lp_handler = AddDataHandler(new EventHandler<Data, ConnectionInfo&>(this, ip_onEvent));
            (this->*ip_addHandler)(i_typePair.first, i_typePair.second, lp_handler);
            io_pairHandlers[i_typePair] = lp_handler;
        }
        io_registrations[i_typePair].insert(lp_info);
    };
    bool l_watched = false;
    for (const auto& l_edge : lp_info->m_pairMap)
    {
        switch (l_edge.second.m_relation)
        {
        case Connected:
        case NewlyConnected:
            l_register(l_edge.first, m_typePairConnectionHandlerInfoMap, m_typePairConnectionHandlerMap, &Data::OnPathNodeEventConnection,
                       &Data::AddConnectionEventHandler);
            l_watched = true;
            break;
        case Disconnected:
        case NewlyDisconnected:
            l_register(l_edge.first, m_typePairDisconnectionHandlerInfoMap, m_typePairDisconnectionHandlerMap,
                       &Data::OnPathNodeEventDisconnection, &Data::AddDisconnectionEventHandler);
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
    // Takes the registration out of the pair's set; the pair's own handler goes with
    // the last registration of the pair.
    auto l_unregister = [&](const TypePair& i_typePair, PathRegistrationMap& io_registrations,
                            PathPairHandlerMap& io_pairHandlers, PairHandlerMap& io_handlers) {
        PathRegistrationMap::iterator l_set = io_registrations.find(i_typePair);
        if (l_set == io_registrations.end())
            return;
        l_set->second.erase(ip_info);
        if (!l_set->second.empty())
            return;
        QF_ASSERT(io_pairHandlers.find(i_typePair) != io_pairHandlers.end());
        UnregisterPairHandler(io_handlers, i_typePair, io_pairHandlers[i_typePair]);
        io_pairHandlers.erase(i_typePair);
        io_registrations.erase(l_set);
    };
    for (const auto& l_edge : ip_info->m_pairMap)
    {
        switch (l_edge.second.m_relation)
        {
        case Connected:
        case NewlyConnected:
            l_unregister(l_edge.first, m_typePairConnectionHandlerInfoMap, m_typePairConnectionHandlerMap, m_connectionEventHandlerMap);
            break;
        case Disconnected:
        case NewlyDisconnected:
            l_unregister(l_edge.first, m_typePairDisconnectionHandlerInfoMap, m_typePairDisconnectionHandlerMap,
                         m_disconnectionEventHandlerMap);
            break;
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
