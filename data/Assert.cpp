/*
 * Prints a failed rule check to stderr as the expression, the source file's name without folder or
 * extension, and the line, then aborts the process.
 */
#include "data/Assert.h"

#include <cstdio>
#include <cstdlib>
#include <string>

void AssertionFailed(const char* i_expression, const char* i_file, int i_line)
{
    std::string l_stem = i_file;
    std::string::size_type l_slash = l_stem.find_last_of("/\\");
    if (l_slash != std::string::npos)
        l_stem.erase(0, l_slash + 1);
    // Cuts at the first dot, not the last, so "social/UserListForm.cpp" reports as "UserListForm"
    // and "a.b.cpp" as "a".
    std::string::size_type l_dot = l_stem.find('.');
    if (l_dot != std::string::npos)
        l_stem.erase(l_dot);
    std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", i_expression, l_stem.c_str(), i_line);
    std::fflush(stderr);
    std::abort();
}
