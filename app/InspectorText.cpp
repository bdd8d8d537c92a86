/*
 * Turns graph bytes into inspector text and labels a connected item with its type.
 */
#include "app/InspectorText.h"

#include "data/Data.h"

QString InspectorText(const std::string& i_bytes)
{
    return QString::fromLatin1(i_bytes.data(), static_cast<qsizetype>(i_bytes.size()));
}

QString InspectorNodeText(Item* ip_item)
{
    Type* lp_type = ip_item->GetType();
    // A null-type item shows no value, only its type name.
    if (lp_type->IsNull())
        return "[" + InspectorText(lp_type->GetName()) + ", null]";
    return "[" + InspectorText(lp_type->GetName()) + "] " + InspectorText(ip_item->GetValue());
}
