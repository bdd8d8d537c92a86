/*
 * Scans the text left to right, routing each token into one of three sets by its prefix. Any
 * malformed token returns false at once and leaves the tokens before it in their sets.
 */
#include "shares/SearchParser.h"

bool SearchParser::SetSearchText(std::string i_text)
{
    return Tokenize(std::move(i_text));
}

bool SearchParser::Tokenize(std::string i_string)
{
    std::string::size_type l_position = 0;
    for (;;)
    {
        l_position = i_string.find_first_not_of(Whitespace(), l_position);
        // A text with only excluded tokens, or with no tokens at all, returns false.
        if (l_position == std::string::npos)
            return !m_includedTokenSet.empty() || !m_includedPartTokenSet.empty();

        TokenSet* lp_set = &m_includedTokenSet;
        // "-" is looked at first, so "-*x" excludes the text "*x".
        if (i_string[l_position] == '-' || i_string[l_position] == '*')
        {
            lp_set = i_string[l_position] == '-' ? &m_excludedTokenSet : &m_includedPartTokenSet;
            ++l_position;
            // A lone prefix at the end is malformed. A prefix followed by a space yields an empty
            // token below, which also returns false.
            if (l_position == i_string.size())
                return false;
        }

        std::string l_token;
        if (i_string[l_position] == '"')
        {
            const std::string::size_type l_close = i_string.find('"', l_position + 1);
            if (l_close == std::string::npos)
            {
                // An unclosed quote takes the rest of the text as the token, spaces included.
                l_token = i_string.substr(l_position + 1);
                l_position = i_string.size();
            }
            else
            {
                l_token = i_string.substr(l_position + 1, l_close - l_position - 1);
                l_position = l_close + 1;
            }
        }
        else
        {
            std::string::size_type l_end = i_string.find_first_of(Whitespace(), l_position);
            if (l_end == std::string::npos)
                l_end = i_string.size();
            l_token = i_string.substr(l_position, l_end - l_position);
            l_position = l_end;
        }

        // Empty quotes are rejected, and so is an unquoted token with a quote inside, such as
        // ab"c. A repeated token is absorbed by the set.
        if (l_token.empty() || l_token.find('"') != std::string::npos)
            return false;
        lp_set->insert(std::move(l_token));
    }
}
