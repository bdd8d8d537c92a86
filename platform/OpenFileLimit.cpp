// The open-file limit through getrlimit, so the rest of the program names no
// system call.

#include "platform/OpenFileLimit.h"

#include <sys/resource.h>
#include <sys/select.h>

#include <climits>

namespace platform
{
    const int SELECT_DESCRIPTOR_LIMIT = FD_SETSIZE;

    int OpenFileLimit()
    {
        rlimit l_limit{};
        if (getrlimit(RLIMIT_NOFILE, &l_limit) != 0)
            return 1024;
        if (l_limit.rlim_cur == RLIM_INFINITY || l_limit.rlim_cur > rlim_t(INT_MAX))
            return INT_MAX;
        return int(l_limit.rlim_cur);
    }
}
