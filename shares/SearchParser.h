#pragma once

#include <set>
#include <string>

// Splits another user's search text into the tokens that must be indexed words of a
// file, those that must occur in its name ("*" prefix) and those that must not ("-"
// prefix). Bytes are taken as they come: no letter case is changed.
class SearchParser
{
public:
    typedef std::set<std::string> TokenSet;

    // Adds the tokens of i_text; false when the text is malformed or holds no plain
    // or "*" token. The sets are never cleared, so a second text adds to the first.
    bool SetSearchText(std::string i_text);
    bool Tokenize(std::string i_string);

    const TokenSet& GetIncludedTokenSet() const { return m_includedTokenSet; }
    const TokenSet& GetIncludedPartTokenSet() const { return m_includedPartTokenSet; }
    const TokenSet& GetExcludedTokenSet() const { return m_excludedTokenSet; }

    static const char* Whitespace() { return " \t"; }

private:
    TokenSet m_includedTokenSet;
    TokenSet m_includedPartTokenSet;
    TokenSet m_excludedTokenSet;
};
