#pragma once

// The typed item graph: types, items and their values, relations and connections,
// change events and their handlers, and the handle/set layer most code uses.
// Everything here lives on the GUI thread; nothing is locked.

#include <QMetaType>
#include <QVarLengthArray>
#include <QtGlobal>

#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "data/Utils.h"

class Data;
class Type;
class Item;
class ItemPtr;
class DataHandler;
class ItemNumbering;
class PathNode;

// ---------------------------------------------------------------------------
// Relations

enum OneOrMany
{
    One = 0,
    Many = 1
};

// One type's view of its relation to another type.
struct RelationInfo
{
    OneOrMany m_toType = Many; // how many items of this type one item of the other may hold
    OneOrMany m_typeTo = Many; // how many items of the other type one item of this may hold
    bool m_owner = false;      // this type owns the other
    bool m_owned = false;      // this type is owned by the other
};

// The pair handed to connection and disconnection handlers.
struct ConnectionInfo
{
    Item* mp_item1 = nullptr;
    Item* mp_item2 = nullptr;
};

// ---------------------------------------------------------------------------
// Handlers and events

class EventHandlerRoot
{
public:
    EventHandlerRoot() = default;
    EventHandlerRoot(const EventHandlerRoot&) = delete;
    EventHandlerRoot& operator=(const EventHandlerRoot&) = delete;
    virtual ~EventHandlerRoot();

    // Set when the subscriber goes away; the handler is never called again and is
    // deleted by the next notification that meets it.
    bool m_removed = false;

private:
    friend class DataHandler;
    // The subscriber that recorded this handler, while it lives. A handler deleted
    // before its subscriber takes itself out of the subscriber's set, so the
    // subscriber never touches freed handlers when it is destroyed later.
    DataHandler* mp_dataHandler = nullptr;
};

template <typename T>
class EventHandlerBase : public EventHandlerRoot
{
public:
    virtual void Handle(T i_argument) = 0;
};

template <typename Owner, typename Arg>
class EventHandler : public EventHandlerBase<Arg>
{
public:
    typedef void (Owner::*Function)(Arg);

    EventHandler(Owner* ip_object, Function ip_function) : mp_object(ip_object), mp_function(ip_function) {}

    void Handle(Arg i_argument) override { (mp_object->*mp_function)(i_argument); }

private:
    Owner* mp_object;
    Function mp_function;
};

// Work (deletes) that must wait until no walk that may still hold what it frees is
// running: Enter and Leave bracket each walk, and Run does the work at once outside
// any walk, else when the outermost one leaves. The graph keeps one for all its
// operations and events; an event of its own keeps its own.
class DeferredWork
{
public:
    DeferredWork() = default;
    DeferredWork(const DeferredWork&) = delete;
    DeferredWork& operator=(const DeferredWork&) = delete;
    ~DeferredWork() { RunAll(); }

    void Enter() { ++m_depth; }
    void Leave()
    {
        if (--m_depth == 0)
            RunAll();
    }
    void Run(std::function<void()> i_work)
    {
        if (m_depth == 0)
            i_work();
        else
            m_work.push_back(std::move(i_work));
    }
    int GetDepth() const { return m_depth; }

    // Work may hand over more work; it runs in the same pass, in the order given.
    void RunAll()
    {
        while (!m_work.empty())
        {
            std::vector<std::function<void()>> l_work;
            l_work.swap(m_work);
            for (std::function<void()>& l_step : l_work)
                l_step();
        }
    }

private:
    int m_depth = 0;
    std::vector<std::function<void()>> m_work;
};

template <typename T>
class Event
{
public:
    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // Nothing is called: the handlers still held are simply deleted.
    ~Event()
    {
        for (EventHandlerBase<T>* lp_handler : m_handlerSet)
            delete lp_handler;
    }

    // The event owns the handler from here on.
    void AddHandler(EventHandlerBase<T>* ip_handler) { m_handlerSet.insert(ip_handler); }

    // The events of the graph and of its types retire handlers through the graph's
    // deferred work, which outlives them.
    void UseDeferredWork(DeferredWork* ip_work) { mp_work = ip_work; }

    // Walks a copy of the handler set in address order, so a handler added during the
    // walk is first called by the next notification; a handler marked removed is taken
    // out and deleted instead of called.
    void Notify(T& i_argument)
    {
        if (m_handlerSet.empty())
            return;
        // The copy keeps the set's (address) order; small sets need no heap.
        QVarLengthArray<EventHandlerBase<T>*, 16> l_handlers(m_handlerSet.begin(), m_handlerSet.end());
        WalkGuard l_guard(*mp_work, m_walks);
        for (EventHandlerBase<T>* lp_handler : l_handlers)
        {
            if (lp_handler->m_removed)
            {
                // An outer walk may still hold it in its copy.
                if (m_handlerSet.erase(lp_handler) != 0)
                    mp_work->Run([lp_handler]() { delete lp_handler; });
            }
            else
                lp_handler->Handle(i_argument);
        }
    }

    std::size_t GetHandlerCount() const { return m_handlerSet.size(); }
    bool IsNotifying() const { return m_walks > 0; }

private:
    struct WalkGuard
    {
        WalkGuard(DeferredWork& io_work, int& io_walks) : m_work(io_work), m_walks(io_walks)
        {
            ++m_walks;
            m_work.Enter();
        }
        ~WalkGuard()
        {
            --m_walks;
            m_work.Leave();
        }
        DeferredWork& m_work;
        int& m_walks;
    };

    std::set<EventHandlerBase<T>*> m_handlerSet;
    int m_walks = 0;
    DeferredWork m_ownWork;
    DeferredWork* mp_work = &m_ownWork;
};

// Base of every object that subscribes to graph events. It records the handlers it
// made; it never deletes them (the events own them) and never unsubscribes one: its
// destructor marks them removed.
class DataHandler
{
public:
    DataHandler() = default;
    DataHandler(const DataHandler&) = delete;
    DataHandler& operator=(const DataHandler&) = delete;
    virtual ~DataHandler();

    // Records a handler of this subscriber and returns it, so a subscription is one
    // expression: d.ItemAddedEvent.AddHandler(AddDataHandler(new EventHandler<...>(...))).
    template <typename Handler>
    Handler* AddDataHandler(Handler* ip_handler)
    {
        RecordDataHandler(ip_handler);
        return ip_handler;
    }

    void RemoveDataHandlers();

private:
    friend class EventHandlerRoot;
    void RecordDataHandler(EventHandlerRoot* ip_handler);

    std::set<EventHandlerRoot*> m_handlerSet;
};

// ---------------------------------------------------------------------------
// Values

// An item's value as bytes. Numbers are decimal text; object addresses are the
// unsigned decimal text of the full pointer-width address.
class Value
{
public:
    Value(const char* ip_text) : m_value(ip_text) {}
    // Text, not an address: a writable buffer of characters is still text.
    Value(char* ip_text) : m_value(ip_text) {}
    Value(std::string i_text) : m_value(std::move(i_text)) {}
    Value(int i_number) : m_value(ToString(i_number)) {}
    Value(unsigned int i_number) : m_value(ToString(i_number)) {}
    Value(long i_number) : m_value(ToString(static_cast<long long>(i_number))) {}
    Value(unsigned long i_number) : m_value(ToString(static_cast<unsigned long long>(i_number))) {}
    Value(long long i_number) : m_value(ToString(i_number)) {}
    Value(unsigned long long i_number) : m_value(ToString(i_number)) {}
    template <typename T>
    Value(T* ip_object) : m_value(ToString(static_cast<unsigned long long>(reinterpret_cast<quintptr>(ip_object))))
    {
    }

    std::string m_value;
};

// ---------------------------------------------------------------------------
// Sets and handles

class ItemSet
{
public:
    ItemSet() = default;
    ItemSet(std::set<Item*> i_set) : set(std::move(i_set)) {}

    std::size_t size() const { return set.size(); }
    bool empty() const { return set.empty(); }
    std::set<Item*>::const_iterator begin() const { return set.begin(); }
    std::set<Item*>::const_iterator end() const { return set.end(); }

    // Null when empty, the member when there is one; two or more is a programming error.
    operator ItemPtr() const;

    void Add(const ItemSet& i_other);
    ItemSet operator+(const ItemSet& i_otherSet) const;
    ItemSet Common(const ItemSet& i_otherSet) const;

    ItemSet Connected(const ItemSet& i_otherSet) const;
    ItemSet NotConnected(const ItemSet& i_otherSet) const;
    ItemSet Connected(const char* ip_type) const;
    ItemSet NotConnected(const char* ip_type) const;
    ItemSet Connected(const char* ip_type, std::string ip_value) const;
    ItemSet NotConnected(const char* ip_type, std::string ip_value) const;
    ItemSet Connected(ItemPtr i_item) const;
    ItemSet NotConnected(ItemPtr i_item) const;

    ItemSet GetItems(const char* ip_typeName) const;
    void Disconnect(const char* ip_typeName);

    // Removes every member, in set order. The set then names removed items and is
    // only fit to be destroyed.
    void Remove();

    // The members as a list ordered by a key: their own value, or the value of their
    // connected item of ip_byType (members without one are left out). Numbers compare
    // as signed 64-bit integers, texts byte by byte; equal keys keep address order,
    // and a descending list is the exact reverse of the ascending one.
    std::list<Item*> SortNumeric(bool i_ascending) const;
    std::list<Item*> SortNumericBy(const char* ip_byType, bool i_ascending) const;
    std::list<Item*> SortAlphabetic(bool i_ascending) const;
    std::list<Item*> SortAlphabeticBy(const char* ip_byType, bool i_ascending) const;

    std::set<Item*> set;
};

// A nullable, non-owning handle to an item. Readers, HasItem, operator[] and
// GetItems accept a null handle; every other operation needs an item.
class ItemPtr
{
public:
    ItemPtr() = default;
    ItemPtr(Item* ip_item) : mp_item(ip_item) {}

    operator Item*() const { return mp_item; }
    Item* operator->() const { return mp_item; }
    bool IsNull() const { return mp_item == nullptr; }

    const char* AsCStr() const;
    std::string AsString() const;
    int AsInt() const;
    unsigned int AsUInt() const;
    long long AsInt64() const;
    // Full-width readers for object addresses.
    unsigned long long AsUInt64() const;
    template <typename T>
    T* AsPointer() const
    {
        return reinterpret_cast<T*>(static_cast<quintptr>(AsUInt64()));
    }

    ItemPtr HasItem(const char* ip_typeName) const;
    ItemPtr operator[](const char* ip_type) const;
    ItemPtr GetItem(const char* ip_typeName) const;
    ItemSet GetItems(const char* ip_typeName) const;
    void GetItems(const char* ip_typeName, ItemSet& o_items) const;
    bool IsConnected(const char* ip_type) const;
    bool IsConnected(ItemPtr i_item) const;
    ItemPtr NewItem(const char* ip_typeName) const;
    bool IsDisconnectedFromAll() const;

    ItemPtr Connect(ItemPtr i_item) const;
    ItemPtr operator+=(ItemPtr i_item) const;
    void Disconnect(ItemPtr i_item) const;
    void Disconnect(const char* ip_typeName) const;
    ItemPtr operator-=(ItemPtr i_item) const;

    // Removes the item; the handle dangles afterwards.
    void Remove() const;

    Item* mp_item = nullptr;
};

Q_DECLARE_METATYPE(ItemPtr)

typedef std::map<Type*, ItemSet> TypeItemsMap;
typedef std::map<Type*, RelationInfo> RelationMap;
typedef std::map<std::string, Type*> TypeMap;

// The types from a starting item to an item reached over single-valued links.
struct Path
{
    std::list<Type*> m_typeList;
};
typedef std::map<Item*, Path> ItemPathMap;

// ---------------------------------------------------------------------------
// Items

class Item
{
public:
    Item(const Item&) = delete;
    Item& operator=(const Item&) = delete;

    Type* GetType() const { return mp_type; }
    const std::string& GetValue() const { return m_value; }
    const TypeItemsMap& GetTypeItemsMap() const { return m_typeItemsMap; }
    void GetConnectedItems(TypeItemsMap& o_connectedItems) const { o_connectedItems = m_typeItemsMap; }
    bool IsDisconnectedFromAll() const { return m_typeItemsMap.empty(); }

    // Set from the start of Remove on: observers still see the item, filed and
    // connected, while they are told, but it gains no partners any more and a second
    // Remove does nothing.
    bool IsRemovalUnderway() const { return m_removalUnderway; }

    // Tells the observers, unlinks the item from every partner and deletes it. The
    // delete waits until the outermost graph operation or notification has returned,
    // so walks that still hold the item never meet freed memory.
    void Remove();

    // The items reached over links where this side holds at most One partner
    // (GetUniqueItems), or where each partner is held by this item alone
    // (GetUniqueToItems), each with the types along the way. The starting item is not
    // in the result; the map is not cleared first.
    void GetUniqueItems(ItemPathMap& o_map);
    void GetUniqueToItems(ItemPathMap& o_map);
    void GetUniqueItemsFromOrTo(Path i_path, ItemPathMap& o_map, bool i_from);

    // Connections. Connect returns its argument.
    Item* Connect(Item* ip_item);
    void Disconnect(Item* ip_item);
    bool IsConnected(Item* ip_item) const;

    // Look-ups by the connected type's name.
    ItemPtr HasItem(const char* ip_typeName) const;
    ItemPtr GetItem(const char* ip_typeName) const;
    void GetItems(const char* ip_typeName, ItemSet& o_items) const;
    bool IsConnected(const char* ip_typeName) const;
    Item* NewItem(const char* ip_typeName);
    void Disconnect(const char* ip_typeName);

    // The value as text and as numbers.
    const char* AsCStr() const { return m_value.c_str(); }
    std::string AsString() const { return m_value; }
    int AsInt() const;
    unsigned int AsUInt() const;
    long long AsInt64() const;
    unsigned long long AsUInt64() const;

private:
    template <typename T>
    T AsNumber() const;

    friend class Type;
    friend class Data;
    friend class ItemNumbering;

    Item(Type* ip_type, std::string i_value);
    ~Item() = default;

    void ConnectThisEnd(Item* ip_item, OneOrMany i_oneOrMany);
    void DisconnectThisEnd(Item* ip_item);
    bool EndHolds(Item* ip_item, OneOrMany i_oneOrMany) const;

    // Where the item stands in a running sweep.
    enum SweepMark : unsigned char
    {
        NotCandidate, // not swept: created during the sweep, or no sweep runs
        Unmarked,     // a candidate not reached yet
        Marked        // reached from a primary item
    };

    Type* mp_type;
    std::string m_value;
    TypeItemsMap m_typeItemsMap;
    bool m_removalUnderway = false;
    SweepMark m_sweepMark = NotCandidate;
    // Its place in its valued type's list of items.
    std::size_t m_place = 0;
    // The first of the path-type sets the sweep expanded this item with, or -1.
    int m_sweepExpansion = -1;
    // Its number in a running ItemNumbering, 0 when it has none.
    int m_number = 0;
};

// ---------------------------------------------------------------------------
// Types

class Type
{
public:
    Type(const Type&) = delete;
    Type& operator=(const Type&) = delete;

    Event<Item*> ItemAddedEvent;
    Event<Item*> ItemRemovedEvent;
    Event<ConnectionInfo> ItemsConnectedEvent;
    Event<ConnectionInfo> ItemsDisconnectedEvent;

    Data* GetData() const { return mp_data; }
    const std::string& GetName() const { return m_name; }
    bool IsPrimary() const { return m_primary; }
    bool IsNull() const { return m_null; }
    bool HasSpontaneousCreation() const { return m_spontaneousCreationPolicy; }

    // Relations.
    void RelateToType(Type* ip_type, OneOrMany i_toType, OneOrMany i_typeTo, bool i_owner);
    RelationInfo GetRelation(Type* ip_type) const;
    bool IsRelated(Type* ip_type) const;
    void GetRelatedTypes(RelationMap& o_relationMap) const { o_relationMap = m_relationMap; }

    // Items of a null type.
    Item* NewItem();
    Item* GetGlobalNullItem();

    // Items of a valued type, by value.
    Item* NewItem(Value i_value);
    Item* GetItem(Value i_value);
    ItemPtr operator[](Value i_value);
    ItemPtr HasItem(Value i_value) const;
    // Texts are looked up where they stand, without the copy a Value makes. A
    // literal 0 is still the number: only real strings and character pointers take
    // the text path.
    template <typename Text>
        requires std::is_same_v<Text, std::string>
    ItemPtr HasItem(const Text& i_value) const
    {
        return HasText(i_value);
    }
    template <typename Text>
        requires std::is_same_v<Text, const char*> || std::is_same_v<Text, char*>
    ItemPtr HasItem(Text ip_value) const
    {
        return HasText(std::string(ip_value));
    }

    ItemSet GetItems() const;
    void GetItems(ItemSet& o_items) const;
    // Whether the item is one of this type's items, judged by its address alone, so a
    // handle kept across passes of the event loop can be checked before it is read.
    // A look-up in a null type; valued types walk their items.
    bool Holds(const Item* ip_item) const;
    // Calls i_visit with every item, in no particular order and without copying the
    // set; i_visit must not add or remove items of this type.
    template <typename Visit>
    void ForEachItem(Visit&& i_visit) const
    {
        if (m_null)
            for (Item* lp_item : m_itemSet.set)
                i_visit(lp_item);
        else
            for (Item* lp_item : m_items)
                i_visit(lp_item);
    }
    std::size_t GetItemCount() const { return m_null ? m_itemSet.size() : m_items.size(); }

    // Removes every item, then the type: its name, the other types' records of their
    // relation to it and every handler registration that names it. The object itself
    // goes once no graph operation or notification is running.
    void Remove();

private:
    friend class Data;
    friend class Item;

    Type() = default;
    ~Type();

    Item* FileNewItem(std::string i_value);
    std::vector<Item*> ItemsInValueOrder() const;
    static std::size_t HashOf(const std::string& i_value);
    Item* FindValued(const std::string& i_value, std::size_t i_hash) const;
    ItemPtr HasText(const std::string& i_value) const;
    Item* FileValued(std::string i_value, std::size_t i_hash);
    void UnfileValued(Item* ip_item);
    void PlaceInIndex(std::size_t i_hash, Item* ip_item);

    Data* mp_data = nullptr;
    std::string m_name;
    bool m_primary = false;
    bool m_null = false;
    bool m_spontaneousCreationPolicy = false;
    RelationMap m_relationMap;
    // Valued items in the order they were made (a removed one's place goes to the
    // last one), and an index of them by value: open addressing with linear probing
    // on the value's hash, which each slot keeps. The few walks that must go in value
    // order sort first (ItemsInValueOrder).
    struct IndexSlot
    {
        std::size_t m_hash = 0;
        Item* mp_item = nullptr;
    };
    std::vector<Item*> m_items;
    std::vector<IndexSlot> m_index;
    ItemSet m_itemSet;
    // The type's bit in the sweep's path-type sets; -1 for types declared since the
    // last sweep began.
    int m_sweepIndex = -1;
    bool m_removalUnderway = false;
};

// ---------------------------------------------------------------------------
// Path handlers

// What a path node watches in its connection to its parent node. The triggering
// kinds call the handler when such a change happens; every other edge of the tree is
// a condition, checked when a triggering edge fires. The Newly kinds may only
// trigger: a tree with one has no other triggering edge.
enum PathNodeRelation : int
{
    Connected = 0,
    AlreadyConnected = 1,
    NewlyConnected = 2,
    Disconnected = 3,
    AlreadyDisconnected = 4,
    NewlyDisconnected = 5
};

typedef std::pair<PathNode*, PathNodeRelation> PathNodeInfo;

// One node of a watched pattern: a type, or one item of it, below its parent node.
// Sub-nodes enter themselves into their parent; deleting the root deletes the tree.
class PathNode
{
public:
    PathNode(Data* ip_data, const char* ip_type);
    explicit PathNode(Item* ip_item);
    PathNode(PathNode* ip_parent, const char* ip_type, PathNodeRelation i_relation);
    PathNode(PathNode* ip_parent, Item* ip_item, PathNodeRelation i_relation);
    ~PathNode();
    PathNode(const PathNode&) = delete;
    PathNode& operator=(const PathNode&) = delete;

    Data* mp_data;
    PathNodeInfo m_parentInfo;
    Type* mp_type;
    Item* mp_item;
    std::set<PathNodeInfo> m_subNodeInfoSet;
};

// ---------------------------------------------------------------------------
// The graph

class Data : public DataHandler
{
public:
    Data();
    ~Data() override;

    Event<Type*> NewTypeEvent;
    Event<Type*> TypeRemovedEvent;
    Event<Item*> ItemAddedEvent;
    Event<Item*> ItemRemovedEvent;
    Event<ConnectionInfo> ItemsConnectedEvent;
    Event<ConnectionInfo> ItemsDisconnectedEvent;

    // The registry of types.
    Type* NewType(std::string i_name, bool i_primary, bool i_null, bool i_spontaneousCreation);
    Type* GetType(std::string i_name) const;
    void GetTypes(TypeMap& o_typeMap) const { o_typeMap = m_typeMap; }

    // Handlers per ordered pair of types; Data owns them.
    void AddConnectionEventHandler(Type* ip_type1, Type* ip_type2, EventHandlerBase<ConnectionInfo&>* ip_handler);
    void AddDisconnectionEventHandler(Type* ip_type1, Type* ip_type2, EventHandlerBase<ConnectionInfo&>* ip_handler);
    void NotifyConnectionEventHandlers(Item* ip_item1, Item* ip_item2);
    void NotifyDisconnectionEventHandlers(Item* ip_item1, Item* ip_item2);

    // Queries.
    ItemSet GetItemSubset(const ItemSet& i_items, const char* ip_type);
    ItemSet GetItems(const ItemSet& i_items, const char* ip_type);
    ItemSet GetItems(ItemPtr i_item1, ItemPtr i_item2, const char* ip_type);
    ItemPtr GetItem(const ItemSet& i_items, const char* ip_type);
    ItemPtr GetItem(ItemPtr i_item1, ItemPtr i_item2, const char* ip_type);

    // The sweep: removes the items of owned types that lack a partner of an owning
    // type, then every item that no chain of connections reaches from an item of a
    // primary type. Returns how many items it removed; a sweep started from a handler
    // of a running sweep does nothing and returns 0.
    int RemoveDisconnectedItems();
    // Adds every type that owns ip_type to the set (which is not cleared first).
    void GetTypeOwningTypes(Type* ip_type, std::set<Type*>& o_owningTypes) const;
    bool IsSweeping() const { return m_sweeping; }

    // Path handlers. The registration owns the tree and the handler; the handler is
    // called with the root item of a match. A registration goes when its handler has
    // been marked removed and one of its triggering pairs fires next.
    typedef std::pair<Type*, Type*> TypePair;
    struct PathNodePairInfo
    {
        std::pair<PathNode*, PathNode*> m_nodePair; // parent node, sub-node
        PathNodeRelation m_relation = Connected;     // the sub-node's relation
    };
    typedef std::map<TypePair, PathNodePairInfo> PathNodePairMap;
    struct PathNodeHandlerInfo
    {
        PathNodePairMap m_pairMap;
        EventHandlerBase<Item*>* mp_handler = nullptr;
        PathNode* mp_pathNode = nullptr;
    };

    void AddPathEventHandler(PathNode* ip_node, EventHandlerBase<Item*>* ip_handler);
    void GetPathNodePairs(PathNode* ip_node, PathNodePairMap& o_pairMap);
    bool VerifyPathNodeSubNodeConnections(Item* ip_item, PathNode* ip_node, PathNode* ip_verifiedSubNode);
    bool VerifyPathNodeParentNodeConnections(Item* ip_item, PathNode* ip_node, PathNode* ip_verifiedSubNode, Item*& op_rootItem);

    // Depth of graph work in progress: notifications (events of Data and of its types,
    // type-pair walks) and the operations that walk items while handlers may run
    // (connecting, removing, sweeping). Work that must not happen while an outer level
    // may still use what it touches (deleting a handler, an item, a type or a path
    // registration) is handed to RunWhenNotificationsEnd: it runs at once at depth 0,
    // else when the outermost level returns.
    int GetNotificationDepth() const { return m_work.GetDepth(); }
    void RunWhenNotificationsEnd(std::function<void()> i_work);

    // Holds one level of that depth while it lives: for the span of one change's
    // notifications, or of a batch of changes made by code that keeps raw items
    // across them (loading the data file). Items that handlers remove meanwhile stay
    // allocated, marked IsRemovalUnderway(), until the outermost scope ends.
    class NotificationScope
    {
    public:
        explicit NotificationScope(Data& io_data);
        ~NotificationScope();
        NotificationScope(const NotificationScope&) = delete;
        NotificationScope& operator=(const NotificationScope&) = delete;

    private:
        Data& m_data;
    };

private:
    friend class Item;
    friend class Type;
    friend class ItemSet;

    typedef std::map<TypePair, std::set<EventHandlerBase<ConnectionInfo&>*>> PairHandlerMap;
    typedef std::map<TypePair, std::set<PathNodeHandlerInfo*>> PathRegistrationMap;
    typedef std::map<TypePair, EventHandler<Data, ConnectionInfo&>*> PathPairHandlerMap;

    // The types of a marking chain, one bit per type.
    class PathTypes
    {
    public:
        explicit PathTypes(int i_words) : m_words(static_cast<std::size_t>(i_words), 0) {}
        bool Has(int i_index) const { return (m_words[std::size_t(i_index) >> 6] >> (i_index & 63)) & 1u; }
        void Set(int i_index) { m_words[std::size_t(i_index) >> 6] |= quint64(1) << (i_index & 63); }
        void Clear(int i_index) { m_words[std::size_t(i_index) >> 6] &= ~(quint64(1) << (i_index & 63)); }
        // Whether every type of the given set is in this one.
        bool Includes(const quint64* ip_words) const
        {
            for (std::size_t l_word = 0; l_word < m_words.size(); ++l_word)
                if ((ip_words[l_word] & ~m_words[l_word]) != 0)
                    return false;
            return true;
        }
        const std::vector<quint64>& GetWords() const { return m_words; }

    private:
        std::vector<quint64> m_words;
    };

    void NotifyItemAdded(Item* ip_item);
    void NotifyItemRemoved(Item* ip_item);
    void NotifyConnected(Item* ip_item1, Item* ip_item2);
    void NotifyDisconnected(Item* ip_item1, Item* ip_item2);
    void NotifyPairHandlers(PairHandlerMap& io_map, Item* ip_item1, Item* ip_item2);
    void DeleteItemLater(Item* ip_item);

    // Sweep steps.
    bool HasEveryOwner(Item* lp_item, const std::set<Type*>& i_owningTypes) const;
    // Fills o_unreached with the candidates it did not reach.
    bool MarkBreadthFirst(std::vector<Item*>& o_unreached);
    void TypesReachableAvoiding(const Type* ip_avoided, std::vector<char>& o_reachable) const;
    void MarkItemConnections(Item* ip_item, PathTypes& i_processedTypes);

    // Path registrations.
    void OnPathNodeEventConnection(ConnectionInfo& i_info);
    void OnPathNodeEventDisconnection(ConnectionInfo& i_info);
    void OnPathNodeEvent(ConnectionInfo& i_info, PathRegistrationMap& io_registrations);
    void RemovePathEventHandler(PathNodeHandlerInfo* ip_info);
    void UnregisterPairHandler(PairHandlerMap& io_map, const TypePair& i_typePair, EventHandlerBase<ConnectionInfo&>* ip_handler);
    void ForgetType(Type* ip_type);

    TypeMap m_typeMap;
    PairHandlerMap m_connectionEventHandlerMap;
    PairHandlerMap m_disconnectionEventHandlerMap;
    PathRegistrationMap m_typePairConnectionHandlerInfoMap;
    PathPairHandlerMap m_typePairConnectionHandlerMap;
    PathRegistrationMap m_typePairDisconnectionHandlerInfoMap;
    PathPairHandlerMap m_typePairDisconnectionHandlerMap;

    // The sweep's working state: the candidates of the reachability pass (their
    // marks say which are still unreached), and the path-type sets each marked item
    // was expanded with, as a chain of records per item.
    bool m_sweeping = false;
    int m_sweepWords = 0;
    std::vector<Item*> m_sweepCandidates;
    // Per sweep index: the candidates the breadth-first walk has not reached yet.
    std::vector<std::size_t> m_sweepUnmarked;
    std::vector<quint64> m_sweepExpansionBits;
    std::vector<int> m_sweepExpansionNext;

    // Every delete that must wait for the outermost level: items, types, handlers
    // and path registrations, in the order they were handed over.
    DeferredWork m_work;
};

// The one graph of the program.
extern Data d;

// All items of a type, and the item of a type with a value (never created).
ItemSet g(const char* ip_type);
ItemSet i(const char* ip_type, std::string i_value);
