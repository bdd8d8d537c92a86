#pragma once

#include <sstream>
#include <string>

#include <QString>

// Decimal text of a number, exactly as a default-formatted output string stream
// writes it. Item values hold numbers and live-object addresses in this form;
// addresses use the pointer-width unsigned instance (quintptr), since they do not
// fit 32 bits here.
template <typename T>
std::string ToString(T i_value)
{
    std::ostringstream l_stream;
    l_stream << i_value;
    return l_stream.str();
}

// True when bit i_bit of i_value is set; bit 1 is the least significant, bit 32
// the most significant. Any other bit number is never set.
bool GetBit(unsigned int i_value, int i_bit);

// Path helpers. Both "\" and "/" separate components, mixed freely; neither is ever
// rewritten as the other.

// The components in reverse order joined by "/", empty components left out:
// "C:\Music\Track.mp3" -> "Track.mp3/Music/C:".
std::string ReversePathname(std::string i_path);

// Lower-cased (ASCII only) text after the last "." anywhere in the text, or "".
std::string GetFileExtension(std::string i_fileName);

// Last component, after dropping one trailing separator.
std::string GetFileName(std::string i_fileName);

// All but the last component, after dropping one trailing separator; a text
// without separator comes back unchanged.
std::string GetFolder(std::string i_fileName);

// GetFolder of the folder once every trailing backslash is gone.
std::string GetParentFolder(std::string i_folder);

// Comparison key of a path: inner runs of separators collapsed to their first
// character, one trailing separator dropped, ASCII letters lower-cased.
std::string GetAbsoluteFileName(std::string i_fileName);

// Display helpers.

// "1,234,567"; zero and negative numbers give the empty text.
QString CommafyNumber(long long i_number);

// "1d2h3m4s" style duration; days and hours only when they are not zero (hours
// always follow days), minutes and seconds always.
std::string FormatSeconds(long i_seconds);

// Escapes "&", "<" and ">" for rich text (ampersands first).
QString EscapeHTML(QString i_text);

// Turns every http:// or https:// link into an anchor; trailing punctuation stays
// outside it.
QString ConvertLinks(QString i_text);
