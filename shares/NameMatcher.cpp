/*
 * Builds a trie of the texts' bytes, then fail and next-match links breadth first, so a name is
 * scanned once, byte by byte, with Step following fail links on a miss. AnyIn stops at the first
 * node where a text ends; AllIn marks each text found along the next-match chain. With at most
 * FEW_TEXTS texts, none of them empty, the constructor just stores them, and both queries fall
 * back to plain substring searches.
 */
#include "shares/NameMatcher.h"

#include <algorithm>
#include <deque>

NameMatcher::NameMatcher(const std::set<std::string>& i_texts) : m_nodes(1), m_textCount(i_texts.size())
{
    // An empty text always goes through the automaton. It ends at the root, which every next-match
    // chain reaches, so it counts as found at a name's first byte.
    if (m_textCount <= FEW_TEXTS && std::none_of(i_texts.begin(), i_texts.end(), [](const std::string& i_text) { return i_text.empty(); }))
    {
        m_fewTexts.assign(i_texts.begin(), i_texts.end());
        return;
    }
    // Texts are numbered in the set's sorted order. The set rules out duplicates, so each end node
    // gets exactly one text.
    int l_textIndex = 0;
    for (const std::string& l_text : i_texts)
    {
        int l_node = 0;
        for (unsigned char l_byte : l_text)
        {
            int l_child = Child(l_node, l_byte);
            if (l_child < 0)
            {
                l_child = int(m_nodes.size());
                // The child list is updated before emplace_back, which may reallocate m_nodes and
                // invalidate this reference.
                std::vector<std::pair<unsigned char, int>>& l_children = m_nodes[std::size_t(l_node)].m_children;
                l_children.insert(std::lower_bound(l_children.begin(), l_children.end(), std::make_pair(l_byte, 0)),
                                  std::make_pair(l_byte, l_child));
                m_nodes.emplace_back();
            }
            l_node = l_child;
        }
        m_nodes[std::size_t(l_node)].m_text = l_textIndex++;
    }

    // Fail links breadth first: a node's fail target is shallower, so it is done.
    std::deque<int> l_queue;
    // Depth-one nodes keep the default fail target, the root.
    for (const auto& l_child : m_nodes[0].m_children)
        l_queue.push_back(l_child.second);
    while (!l_queue.empty())
    {
        const int l_node = l_queue.front();
        l_queue.pop_front();
        Node& l_current = m_nodes[std::size_t(l_node)];
        const Node& l_fail = m_nodes[std::size_t(l_current.m_fail)];
        // Example with texts ab and b: node ab fails to node b, where b ends, so its next match is
        // b and reading ab reports both texts.
        l_current.m_nextMatch = l_fail.m_text >= 0 ? l_current.m_fail : l_fail.m_nextMatch;
        for (const auto& l_child : l_current.m_children)
        {
            // Finds the longest proper suffix of the child's path that is also a trie path. It
            // walks the parent's fail chain until a node has a child on the same byte, or it
            // reaches the root.
            int l_target = l_current.m_fail;
            while (l_target != 0 && Child(l_target, l_child.first) < 0)
                l_target = m_nodes[std::size_t(l_target)].m_fail;
            const int l_next = Child(l_target, l_child.first);
            m_nodes[std::size_t(l_child.second)].m_fail = l_next >= 0 && l_next != l_child.second ? l_next : 0;
            l_queue.push_back(l_child.second);
        }
    }
}

int NameMatcher::Child(int i_node, unsigned char i_byte) const
{
    const std::vector<std::pair<unsigned char, int>>& l_children = m_nodes[std::size_t(i_node)].m_children;
    const auto l_found = std::lower_bound(l_children.begin(), l_children.end(), std::make_pair(i_byte, 0));
    return l_found != l_children.end() && l_found->first == i_byte ? l_found->second : -1;
}

int NameMatcher::Step(int i_node, unsigned char i_byte) const
{
    for (;;)
    {
        const int l_child = Child(i_node, i_byte);
        if (l_child >= 0)
            return l_child;
        if (i_node == 0)
            return 0;
        i_node = m_nodes[std::size_t(i_node)].m_fail;
    }
}

bool NameMatcher::AnyIn(std::string_view i_name) const
{
    if (!m_fewTexts.empty())
        return std::any_of(m_fewTexts.begin(), m_fewTexts.end(), [i_name](const std::string& i_text) { return i_name.find(i_text) != std::string_view::npos; });
    int l_node = 0;
    for (unsigned char l_byte : i_name)
    {
        l_node = Step(l_node, l_byte);
        const Node& l_current = m_nodes[std::size_t(l_node)];
        if (l_current.m_text >= 0 || l_current.m_nextMatch >= 0)
            return true;
    }
    return false;
}

bool NameMatcher::AllIn(std::string_view i_name) const
{
    if (m_textCount == 0)
        return true;
    if (!m_fewTexts.empty())
        return std::all_of(m_fewTexts.begin(), m_fewTexts.end(), [i_name](const std::string& i_text) { return i_name.find(i_text) != std::string_view::npos; });
    std::vector<bool> l_found(m_textCount, false);
    std::size_t l_foundCount = 0;
    int l_node = 0;
    for (unsigned char l_byte : i_name)
    {
        l_node = Step(l_node, l_byte);
        // Every node on this chain is a text ending at the current byte. The bool vector counts
        // each text once, however often it recurs.
        for (int l_match = m_nodes[std::size_t(l_node)].m_text >= 0 ? l_node : m_nodes[std::size_t(l_node)].m_nextMatch;
             l_match >= 0; l_match = m_nodes[std::size_t(l_match)].m_nextMatch)
        {
            const int l_text = m_nodes[std::size_t(l_match)].m_text;
            if (!l_found[std::size_t(l_text)])
            {
                l_found[std::size_t(l_text)] = true;
                if (++l_foundCount == m_textCount)
                    return true;
            }
        }
    }
    return false;
}
