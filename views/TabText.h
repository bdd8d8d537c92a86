#pragma once

#include <QString>

// Tab titles, toolbar buttons, menu entries and group box titles read "&" as a
// shortcut mark; a name or a search text shows every one of its characters.
inline QString LiteralTabText(QString i_text)
{
    return i_text.replace('&', "&&");
}
