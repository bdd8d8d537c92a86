/*
 * Keeps settings and run-time values as key items connected to shared value items, and reads
 * numbers from their text. Readers go through ValueOf, which looks keys up without creating them.
 * Writers go through Store, which creates the key and connects it to the value item of the new
 * text. All numeric readers end in ReadLeading, which parses a leading decimal number at the width
 * of its output and fails instead of wrapping. NumberSetting adds the log line on failure and
 * NumberSettingOr adds the default.
 */
#include "server/Settings.h"

#include "data/Assert.h"
#include "data/DataSaver.h"
#include "data/Log.h"

#include <limits>
#include <type_traits>

namespace
{
    bool IsSpace(char i_char)
    {
        // Accepts the space plus the control characters tab through carriage return, the same set
        // isspace gives in the C locale, without consulting the locale.
        return i_char == ' ' || (i_char >= '\t' && i_char <= '\r');
    }

    bool IsDigit(char i_char)
    {
        return i_char >= '0' && i_char <= '9';
    }

    template <typename T>
    bool ReadLeading(const std::string& i_text, T& o_number)
    {
        const std::size_t l_size = i_text.size();
        std::size_t l_at = 0;
        while (l_at < l_size && IsSpace(i_text[l_at]))
            ++l_at;
        bool l_negative = false;
        if (l_at < l_size && (i_text[l_at] == '+' || i_text[l_at] == '-'))
            l_negative = i_text[l_at++] == '-';
        // A sign with no digit after it, or text with no digits at all, holds no number: "-" and
        // "abc" both fail here.
        if (l_at >= l_size || !IsDigit(i_text[l_at]))
            return false;

        // The magnitude, stopped as soon as it is past what any width here holds.
        constexpr unsigned long long l_limit = static_cast<unsigned long long>(std::numeric_limits<T>::max()) + 1u;
        // For quint16 the limit is 65536: "70000" passes 7000 and fails at 70000, before any later
        // digit could overflow. The limit also admits the magnitude of the most negative signed
        // value.
        unsigned long long l_magnitude = 0;
        for (; l_at < l_size && IsDigit(i_text[l_at]); ++l_at)
        {
            l_magnitude = l_magnitude * 10u + static_cast<unsigned long long>(i_text[l_at] - '0');
            if (l_magnitude > l_limit)
                return false;
        }
        if (l_negative)
        {
            // "-0" reads as zero at every width, unsigned widths included.
            if (l_magnitude == 0)
            {
                o_number = 0;
                return true;
            }
            // An unsigned width has no negative numbers; a signed one reaches one
            // further below zero than above it.
            if (!std::is_signed_v<T> || l_magnitude > l_limit)
                return false;
            // For int, "-2147483648" gives a magnitude equal to the limit, which negates within
            // long long and then fits.
            o_number = static_cast<T>(-static_cast<long long>(l_magnitude));
            return true;
        }
        // The positive side is one smaller than the limit: "65536" survives the loop for quint16
        // but fails here.
        if (l_magnitude > static_cast<unsigned long long>(std::numeric_limits<T>::max()))
            return false;
        o_number = static_cast<T>(l_magnitude);
        return true;
    }

    template <typename T>
    bool NumberSetting(const std::string& i_key, T& o_number, const char* ip_logArea)
    {
        ItemPtr l_value = GetSettingValue(i_key);
        if (l_value.IsNull())
            return false;
        const std::string& l_text = l_value->GetValue();
        // A missing or valueless setting returns false without a log line; only text that holds no
        // number is logged.
        if (ReadLeadingNumber(l_text, o_number))
            return true;
        Log(ip_logArea, 1,
            QString("Setting %1 holds \"%2\", which is not a number")
                .arg(QString::fromLatin1(i_key.data(), qsizetype(i_key.size())),
                     QString::fromLatin1(l_text.data(), qsizetype(l_text.size()))));
        return false;
    }

    template <typename T>
    T NumberSettingOr(const std::string& i_key, T i_default, const char* ip_logArea)
    {
        // ReadLeading writes its output only on success, yet the default is returned explicitly on
        // failure either way.
        T l_number = i_default;
        return NumberSetting(i_key, l_number, ip_logArea) ? l_number : i_default;
    }

    ItemPtr ValueOf(const char* ip_keyType, const std::string& i_key)
    {
        ItemPtr l_key = d.GetType(ip_keyType)->HasItem(i_key);
        // The value sits one connection away from the key and is found with HasItem, so reading
        // never creates it.
        return l_key.HasItem("global_value");
    }

    void Store(const char* ip_keyType, const std::string& i_key, const std::string& i_value)
    {
        ItemPtr l_key = d.GetType(ip_keyType)->GetItem(i_key);
        // The value item is found or created by its text, so two keys that hold the same text
        // share one item.
        l_key.Connect(d.GetType("global_value")->GetItem(i_value));
    }
}

void DeclareSettingsTypes()
{
    QF_ASSERT(dataSaver != nullptr);

    // global and vglobal have the same shape; only global is handed to the data saver below.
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

bool ReadLeadingNumber(const std::string& i_text, int& o_number)
{
    return ReadLeading(i_text, o_number);
}

bool ReadLeadingNumber(const std::string& i_text, unsigned int& o_number)
{
    return ReadLeading(i_text, o_number);
}

bool ReadLeadingNumber(const std::string& i_text, quint16& o_number)
{
    return ReadLeading(i_text, o_number);
}

bool ReadNumberSetting(const std::string& i_key, int& o_number, const char* ip_logArea)
{
    return NumberSetting(i_key, o_number, ip_logArea);
}

int GetNumberSetting(const std::string& i_key, int i_default, const char* ip_logArea)
{
    return NumberSettingOr(i_key, i_default, ip_logArea);
}

unsigned int GetNumberSetting(const std::string& i_key, unsigned int i_default, const char* ip_logArea)
{
    return NumberSettingOr(i_key, i_default, ip_logArea);
}

quint16 GetListeningPortSetting(bool* op_valid)
{
    // The flag is set to true first, so each return below leaves it defined. Only unparsable text
    // turns it false; a missing or valueless setting returns 0 and stays valid.
    if (op_valid != nullptr)
        *op_valid = true;
    ItemPtr l_value = GetSettingValue("listening_port");
    if (l_value.IsNull())
        return 0;
    quint16 l_port = 0;
    if (ReadLeadingNumber(l_value->GetValue(), l_port))
        return l_port;
    if (op_valid != nullptr)
        *op_valid = false;
    return DEFAULT_LISTENING_PORT;
}
