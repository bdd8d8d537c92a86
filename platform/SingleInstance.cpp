#include "platform/SingleInstance.h"

#include <QSharedMemory>

namespace platform
{
    bool AcquireSingleInstance(QSharedMemory& io_segment)
    {
        // The last process to detach removes the segment: for an orphan that is us,
        // while a live holder keeps it in place.
        if (io_segment.attach(QSharedMemory::ReadOnly))
            io_segment.detach();
        return io_segment.create(1, QSharedMemory::ReadWrite);
    }
}
