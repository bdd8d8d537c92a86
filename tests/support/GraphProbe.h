#pragma once

// Helpers for tests of the item graph: handlers that run a test's own step, and a
// check that the graph's links are whole.

#include <QString>

#include <functional>
#include <set>
#include <string>
#include <utility>

#include "data/Data.h"

// A type name no earlier call gave: type names resolve through the global graph,
// which lives as long as the process, so each test declares names of its own.
inline std::string UniqueTypeName(const char* ip_prefix)
{
    static int s_counter = 0;
    return std::string(ip_prefix) + "_" + std::to_string(++s_counter);
}

// A handler that runs a function; it can count its own deletion.
template <typename Arg>
class FunctionHandler : public EventHandlerBase<Arg>
{
public:
    explicit FunctionHandler(std::function<void(Arg)> i_step) : m_step(std::move(i_step)) {}
    ~FunctionHandler() override
    {
        if (mp_deletions != nullptr)
            ++*mp_deletions;
    }

    void Handle(Arg i_argument) override
    {
        // A copy: the step may destroy the subscriber or replace the step.
        std::function<void(Arg)> l_step = m_step;
        l_step(i_argument);
    }

    std::function<void(Arg)> m_step;
    int* mp_deletions = nullptr;
};

// A subscriber whose handlers run the steps a test gives them.
class Probe : public DataHandler
{
public:
    template <typename Arg>
    FunctionHandler<Arg>* On(std::function<void(Arg)> i_step, int* op_deletions = nullptr)
    {
        FunctionHandler<Arg>* lp_handler = AddDataHandler(new FunctionHandler<Arg>(std::move(i_step)));
        lp_handler->mp_deletions = op_deletions;
        return lp_handler;
    }
};

// Empty when every filed item is live and every link is present at both ends and
// names a filed item; otherwise what is wrong.
inline QString GraphFault(Data& i_data)
{
    TypeMap l_types;
    i_data.GetTypes(l_types);
    std::set<Type*> l_typeSet;
    std::set<Item*> l_filed;
    for (const auto& l_entry : l_types)
    {
        l_typeSet.insert(l_entry.second);
        ItemSet l_items = l_entry.second->GetItems();
        l_filed.insert(l_items.set.begin(), l_items.set.end());
    }
    for (Item* lp_item : l_filed)
    {
        QString l_name = QString::fromStdString(lp_item->GetType()->GetName() + ":" + lp_item->GetValue());
        if (lp_item->IsRemovalUnderway())
            return l_name + " is filed after its removal";
        for (const auto& l_entry : lp_item->GetTypeItemsMap())
        {
            if (l_entry.second.empty())
                return l_name + " has an empty partner entry";
            if (l_typeSet.count(l_entry.first) == 0)
                return l_name + " is linked to a type that is gone";
            for (Item* lp_partner : l_entry.second.set)
            {
                if (l_filed.count(lp_partner) == 0)
                    return l_name + " is linked to an item that is not filed";
                if (!lp_partner->IsConnected(lp_item))
                    return l_name + " has a one-sided link";
            }
        }
    }
    return QString();
}
