#pragma once

#include <sstream>
#include <string>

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
