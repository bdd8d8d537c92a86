#pragma once

#include "data/Data.h"

#include <vector>

// Numbers items for one walk over the graph. The numbers live in the items
// themselves, so looking one up is a read of the item the walk already holds; they
// are cleared when the numbering ends. One numbering at a time; nothing that runs
// handlers may happen while it lives.
class ItemNumbering
{
public:
    ItemNumbering() = default;
    ItemNumbering(const ItemNumbering&) = delete;
    ItemNumbering& operator=(const ItemNumbering&) = delete;
    ~ItemNumbering()
    {
        for (Item* lp_item : m_numbered)
            lp_item->m_number = 0;
    }

    void Reserve(std::size_t i_count) { m_numbered.reserve(i_count); }
    // i_number must not be 0.
    void Add(Item* ip_item, int i_number)
    {
        ip_item->m_number = i_number;
        m_numbered.push_back(ip_item);
    }
    // 0 for an item this numbering did not number.
    static int Find(const Item* ip_item) { return ip_item->m_number; }

private:
    std::vector<Item*> m_numbered;
};
