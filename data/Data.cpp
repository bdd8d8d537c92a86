// The one graph of the program and its registry of types.

#include "data/Data.h"

#include "data/Assert.h"

// Every rule check of the graph reports as one source, whichever file it is in.
#undef QF_ASSERT_SOURCE
#define QF_ASSERT_SOURCE "Data"

Data d;

namespace
{
    // Lets signals carry item handles between threads.
    [[maybe_unused]] const int s_itemPtrMetaType = qRegisterMetaType<ItemPtr>("ItemPtr");
}

// ---------------------------------------------------------------------------
// Data: the registry of types

Data::Data()
{
    for (Event<Type*>* lp_event : {&NewTypeEvent, &TypeRemovedEvent})
        lp_event->UseDeferredWork(&m_work);
    for (Event<Item*>* lp_event : {&ItemAddedEvent, &ItemRemovedEvent})
        lp_event->UseDeferredWork(&m_work);
    for (Event<ConnectionInfo>* lp_event : {&ItemsConnectedEvent, &ItemsDisconnectedEvent})
        lp_event->UseDeferredWork(&m_work);
}

Data::~Data()
{
    // Nothing is notified on the way out: types delete their items and their events'
    // handlers, and the pair handlers and path registrations go with the graph.
    m_work.RunAll();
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
    for (Event<Item*>* lp_event : {&lp_type->ItemAddedEvent, &lp_type->ItemRemovedEvent})
        lp_event->UseDeferredWork(&m_work);
    for (Event<ConnectionInfo>* lp_event : {&lp_type->ItemsConnectedEvent, &lp_type->ItemsDisconnectedEvent})
        lp_event->UseDeferredWork(&m_work);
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
