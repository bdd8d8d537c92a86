#pragma once

// Broken rules of the program's own making stop the program. The report names the
// expression, the source file without folder and extension, and the line.
// A class spread over several files names itself as the source by redefining
// QF_ASSERT_SOURCE after this header.
#ifndef QF_ASSERT_SOURCE
#define QF_ASSERT_SOURCE __FILE__
#endif
#define QF_ASSERT(expression) \
    ((expression) ? static_cast<void>(0) : ::AssertionFailed(#expression, QF_ASSERT_SOURCE, __LINE__))

[[noreturn]] void AssertionFailed(const char* i_expression, const char* i_file, int i_line);
