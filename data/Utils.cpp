#include "data/Utils.h"

#include <QRegularExpression>
#include <utility>

namespace
{

bool IsSeparator(char i_character)
{
    return i_character == '\\' || i_character == '/';
}

const char* const kSeparators = "\\/";

std::string AsciiLower(std::string i_text)
{
    for (char& l_character : i_text)
    {
        if (l_character >= 'A' && l_character <= 'Z')
            l_character = char(l_character - 'A' + 'a');
    }
    return i_text;
}

} // namespace

bool GetBit(unsigned int i_value, int i_bit)
{
    // Shifting by 32 or more would be undefined; such bits simply do not exist.
    if (i_bit < 1 || i_bit > 32)
        return false;
    return ((i_value >> (i_bit - 1)) & 1u) != 0;
}

std::string ReversePathname(std::string i_path)
{
    std::string l_result;
    bool l_first = true;
    for (;;)
    {
        while (!i_path.empty() && IsSeparator(i_path.back()))
            i_path.pop_back();
        if (i_path.empty())
            return l_result;
        if (!l_first)
            l_result += '/';
        l_first = false;
        const std::size_t l_separator = i_path.find_last_of(kSeparators);
        if (l_separator == std::string::npos)
        {
            l_result += i_path;
            i_path.clear();
        }
        else
        {
            l_result.append(i_path, l_separator + 1, std::string::npos);
            i_path.erase(l_separator);
        }
    }
}

std::string GetFileExtension(std::string i_fileName)
{
    const std::size_t l_dot = i_fileName.rfind('.');
    if (l_dot == std::string::npos)
        return std::string();
    return AsciiLower(i_fileName.substr(l_dot + 1));
}

namespace
{
// The folder and the name of a path, split at its last separator once one
// trailing separator is dropped; a text without a separator is both.
std::pair<std::string, std::string> SplitAtLastSeparator(std::string i_path)
{
    if (!i_path.empty() && IsSeparator(i_path.back()))
        i_path.pop_back();
    const std::size_t l_separator = i_path.find_last_of(kSeparators);
    if (l_separator == std::string::npos)
        return {i_path, i_path};
    return {i_path.substr(0, l_separator), i_path.substr(l_separator + 1)};
}
}

std::string GetFileName(std::string i_fileName)
{
    return SplitAtLastSeparator(i_fileName).second;
}

std::string GetFolder(std::string i_fileName)
{
    return SplitAtLastSeparator(i_fileName).first;
}

std::string GetParentFolder(std::string i_folder)
{
    while (!i_folder.empty() && i_folder.back() == '\\')
        i_folder.pop_back();
    if (i_folder.empty())
        return std::string();
    return GetFolder(i_folder);
}

std::string GetAbsoluteFileName(std::string i_fileName)
{
    if (i_fileName.empty())
        return std::string();

    std::size_t l_position = 0;
    while (l_position < i_fileName.size())
    {
        if (!IsSeparator(i_fileName[l_position]))
        {
            ++l_position;
            continue;
        }
        std::size_t l_runEnd = l_position + 1;
        while (l_runEnd < i_fileName.size() && IsSeparator(i_fileName[l_runEnd]))
            ++l_runEnd;
        if (l_runEnd == i_fileName.size())
            break; // a run that ends the text is kept whole
        if (l_runEnd - l_position > 1)
            i_fileName.erase(l_position + 1, l_runEnd - l_position - 1);
        ++l_position;
    }

    if (i_fileName.back() == '\\' || i_fileName.back() == '/')
        i_fileName.pop_back();
    return AsciiLower(i_fileName);
}

QString CommafyNumber(long long i_number)
{
    if (i_number <= 0)
        return QString();
    const std::string l_digits = std::to_string(i_number);
    std::string l_result;
    l_result.reserve(l_digits.size() + l_digits.size() / 3);
    for (std::size_t l_index = 0; l_index < l_digits.size(); ++l_index)
    {
        if (l_index > 0 && (l_digits.size() - l_index) % 3 == 0)
            l_result += ',';
        l_result += l_digits[l_index];
    }
    return QString::fromLatin1(l_result.data(), qsizetype(l_result.size()));
}

std::string FormatSeconds(long i_seconds)
{
    // Built-in division truncates toward zero and the remainder takes the sign of
    // the dividend, so a negative duration shows negative parts ("-1m-1s").
    const long l_days = i_seconds / 86400;
    const long l_hours = (i_seconds / 3600) % 24;
    const long l_minutes = (i_seconds / 60) % 60;
    const long l_seconds = i_seconds % 60;

    std::string l_result;
    if (l_days != 0)
        l_result += ToString(l_days) + "d" + ToString(l_hours) + "h";
    else if (l_hours != 0)
        l_result += ToString(l_hours) + "h";
    l_result += ToString(l_minutes) + "m" + ToString(l_seconds) + "s";
    return l_result;
}

QString EscapeHTML(QString i_text)
{
    // Ampersands first, so that the entities written below are not escaped again.
    i_text.replace(QLatin1Char('&'), QLatin1String("&amp;"));
    i_text.replace(QLatin1Char('<'), QLatin1String("&lt;"));
    i_text.replace(QLatin1Char('>'), QLatin1String("&gt;"));
    return i_text;
}

QString ConvertLinks(QString i_text)
{
    // Unicode properties make "\b" treat every letter and digit as a word
    // character, not only ASCII ones, so "éhttp://x" is not taken for a link.
    static const QRegularExpression l_link(
        QStringLiteral("(\\bhttps?://[-a-zA-Z0-9+&@#/%?=~_|!:,.;]*[a-zA-Z0-9+&@#/%=~_|])"),
        QRegularExpression::UseUnicodePropertiesOption);
    i_text.replace(l_link, QStringLiteral("<a href=\"\\1\">\\1</a>"));
    return i_text;
}
