#pragma once

class QSharedMemory;

namespace platform
{
    // Creates the one-byte segment that marks the running instance; false when
    // another live instance holds it (or it cannot be made at all). On this system a
    // segment outlives a process that crashed: such an orphan, with nobody attached,
    // is cleared first, so that a crash does not block every later start.
    bool AcquireSingleInstance(QSharedMemory& io_segment);
}
