#include "server/Settings.h"

#include <charconv>

#include "data/Assert.h"
#include "data/DataSaver.h"

namespace
{
    ItemPtr ValueOf(const char* ip_keyType, const std::string& i_key)
    {
        ItemPtr l_key = d.GetType(ip_keyType)->HasItem(i_key);
        return l_key.HasItem("global_value");
    }

    void Store(const char* ip_keyType, const std::string& i_key, const std::string& i_value)
    {
        ItemPtr l_key = d.GetType(ip_keyType)->GetItem(i_key);
        l_key.Connect(d.GetType("global_value")->GetItem(i_value));
    }
}

void DeclareSettingsTypes()
{
    QF_ASSERT(dataSaver != nullptr);

    Type* lp_global = d.NewType("global", true, false, true);
    Type* lp_vglobal = d.NewType("vglobal", true, false, true);
    Type* lp_globalValue = d.NewType("global_value", false, false, true);
    // One value per key; a value item is shared by every key that holds its text.
    lp_global->RelateToType(lp_globalValue, Many, One, false);
    lp_vglobal->RelateToType(lp_globalValue, Many, One, false);

    Type* lp_wishListItem = d.NewType("wish_list_item", true, false, true);
    Type* lp_wishListItemEnabled = d.NewType("wish_list_item_enabled", false, true, true);
    lp_wishListItem->RelateToType(lp_wishListItemEnabled, Many, One, false);

    dataSaver->AddSavedType("global");
    // Only the values that a setting holds: values of run-time keys stay behind.
    dataSaver->AddSavedByConnectionType("global_value", "global");
    dataSaver->AddSavedType("wish_list_item");
    dataSaver->AddSavedType("wish_list_item_enabled");
}

bool HasSetting(const std::string& i_key)
{
    return !d.GetType("global")->HasItem(i_key).IsNull();
}

ItemPtr GetSettingValue(const std::string& i_key)
{
    return ValueOf("global", i_key);
}

std::string GetSetting(const std::string& i_key)
{
    return ValueOf("global", i_key).AsString();
}

bool IsSettingOn(const std::string& i_key)
{
    return GetSetting(i_key) == "yes";
}

void SetSetting(const std::string& i_key, const std::string& i_value)
{
    Store("global", i_key, i_value);
}

bool HasRunTimeValue(const std::string& i_key)
{
    return !d.GetType("vglobal")->HasItem(i_key).IsNull();
}

std::string GetRunTimeValue(const std::string& i_key)
{
    return ValueOf("vglobal", i_key).AsString();
}

void SetRunTimeValue(const std::string& i_key, const std::string& i_value)
{
    Store("vglobal", i_key, i_value);
}

quint16 GetListeningPortSetting(bool* op_valid)
{
    if (op_valid != nullptr)
        *op_valid = true;
    ItemPtr l_value = GetSettingValue("listening_port");
    if (l_value.IsNull())
        return 0;
    const std::string& l_text = l_value->GetValue();
    int l_port = -1;
    auto l_result = std::from_chars(l_text.data(), l_text.data() + l_text.size(), l_port);
    if (l_result.ec == std::errc() && l_result.ptr == l_text.data() + l_text.size() && l_port >= 0 && l_port <= 65535)
        return quint16(l_port);
    if (op_valid != nullptr)
        *op_valid = false;
    return DEFAULT_LISTENING_PORT;
}
