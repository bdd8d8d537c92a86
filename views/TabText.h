#pragma once

#include <QString>

// Tab titles and toolbar buttons read "&" as a shortcut mark; a search text shows
// every one of its characters.
inline QString LiteralTabText(QString i_text)
{
    return i_text.replace('&', "&&");
}
