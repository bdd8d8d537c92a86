#pragma once

// How many descriptors this process may hold open, as the system says, and the
// first descriptor that select() cannot wait on. The limit is only read, never
// raised: a desktop session chose it.
namespace platform
{
    // The soft open-file limit of this process (RLIMIT_NOFILE) as found; INT_MAX
    // when it is unlimited, and the usual desktop figure of 1024 when it cannot be
    // read.
    int OpenFileLimit();

    // select() sees no descriptor from this number up (FD_SETSIZE); a library that
    // waits with it needs every descriptor of the process below.
    extern const int SELECT_DESCRIPTOR_LIMIT;
}
