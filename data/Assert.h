#pragma once

// Broken rules of the program's own making stop the program. The report names the
// expression, the source file without folder and extension, and the line.
#define QF_ASSERT(expression) \
    ((expression) ? static_cast<void>(0) : ::AssertionFailed(#expression, __FILE__, __LINE__))

[[noreturn]] void AssertionFailed(const char* i_expression, const char* i_file, int i_line);
