#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

// Finds which of a set of texts occur in a name, in one pass over the name however
// many texts there are (an Aho-Corasick automaton): a search of thousands of "-"
// words costs each file its name's length, not the word count times that length.
// A few texts are looked for one after the other instead, which is quicker than a
// step of the automaton per byte.
class NameMatcher
{
public:
    explicit NameMatcher(const std::set<std::string>& i_texts);

    bool Empty() const { return m_textCount == 0; }
    // Whether at least one of the texts occurs in i_name.
    bool AnyIn(std::string_view i_name) const;
    // Whether every one of the texts occurs in i_name.
    bool AllIn(std::string_view i_name) const;

private:
    struct Node
    {
        // Children by byte, sorted.
        std::vector<std::pair<unsigned char, int>> m_children;
        int m_fail = 0;
        // The text that ends here, or -1; the nearest node on the fail chain where
        // one ends, or -1.
        int m_text = -1;
        int m_nextMatch = -1;
    };

    // Up to this many texts, none of them empty, are looked for one by one.
    static constexpr std::size_t FEW_TEXTS = 8;

    int Child(int i_node, unsigned char i_byte) const;
    int Step(int i_node, unsigned char i_byte) const;

    std::vector<Node> m_nodes;
    std::size_t m_textCount = 0;
    // The texts when they are few; the automaton is not built then.
    std::vector<std::string> m_fewTexts;
};
