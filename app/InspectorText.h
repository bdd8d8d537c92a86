#pragma once

#include <QString>

#include <string>

class Item;

// The inspector's texts. Graph bytes become window text one byte a character, so
// a UTF-8 path shows its bytes.
QString InspectorText(const std::string& i_bytes);

// A connected item under another: "[type] value", or "[type, null]" for a flag.
QString InspectorNodeText(Item* ip_item);
