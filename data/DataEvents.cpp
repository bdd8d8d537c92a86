// Change events and their handlers: subscribers, the notification depth and the
// one queue of work (deletes) that waits for the outermost level to end.

#include "data/Data.h"

#include "data/Assert.h"

// Every rule check of the graph reports as one source, whichever file it is in.
#undef QF_ASSERT_SOURCE
#define QF_ASSERT_SOURCE "Data"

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
// Data: notification

Data::NotificationScope::NotificationScope(Data& io_data) : m_data(io_data)
{
    m_data.m_work.Enter();
}

Data::NotificationScope::~NotificationScope()
{
    m_data.m_work.Leave();
}

void Data::RunWhenNotificationsEnd(std::function<void()> i_work)
{
    m_work.Run(std::move(i_work));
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

namespace
{
    // A change of the link between two items, told to the first item's type, to the
    // graph and to the second item's type, each seeing its own item first.
    void NotifyLinkEvents(Item* ip_item1, Item* ip_item2, Event<ConnectionInfo> Type::*ip_typeEvent, Event<ConnectionInfo>& io_dataEvent)
    {
        ConnectionInfo l_info1 = {ip_item1, ip_item2};
        (ip_item1->GetType()->*ip_typeEvent).Notify(l_info1);
        ConnectionInfo l_info2 = {ip_item1, ip_item2};
        io_dataEvent.Notify(l_info2);
        ConnectionInfo l_info3 = {ip_item2, ip_item1};
        (ip_item2->GetType()->*ip_typeEvent).Notify(l_info3);
    }
}

void Data::NotifyConnected(Item* ip_item1, Item* ip_item2)
{
    NotificationScope l_scope(*this);
    NotifyLinkEvents(ip_item1, ip_item2, &Type::ItemsConnectedEvent, ItemsConnectedEvent);
    NotifyConnectionEventHandlers(ip_item1, ip_item2);
}

void Data::NotifyDisconnected(Item* ip_item1, Item* ip_item2)
{
    NotificationScope l_scope(*this);
    NotifyLinkEvents(ip_item1, ip_item2, &Type::ItemsDisconnectedEvent, ItemsDisconnectedEvent);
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
