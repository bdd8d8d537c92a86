#include "data/MemStream.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

// The array is malloc'd so that growth can realloc it: a large message then grows in
// place or by remapping its pages rather than by copies into fresh memory.
MemStream::Buffer::Buffer()
    : m_readIndex(0), m_writeIndex(0), m_bufferSize(INITIAL_SIZE), mp_buffer(static_cast<char*>(std::malloc(INITIAL_SIZE)))
{
    if (mp_buffer == nullptr)
        throw std::bad_alloc();
}

MemStream::Buffer::~Buffer()
{
    std::free(mp_buffer);
}

MemStream::MemStream()
    : mp_buffer(new Buffer)
{
}

MemStream::~MemStream() = default;

bool MemStream::ReadBuffer(void* o_buffer, unsigned long i_bufferLength)
{
    Buffer& l_buffer = *mp_buffer;
    if (static_cast<unsigned long>(l_buffer.m_writeIndex - l_buffer.m_readIndex) < i_bufferLength)
        return false;
    if (i_bufferLength > 0)
        std::memcpy(o_buffer, l_buffer.mp_buffer + l_buffer.m_readIndex, i_bufferLength);
    l_buffer.m_readIndex += static_cast<long>(i_bufferLength);
    return true;
}

bool MemStream::WriteBuffer(const void* ip_buffer, unsigned long i_bufferLength)
{
    Buffer& l_buffer = *mp_buffer;
    if (i_bufferLength > static_cast<unsigned long>(LONG_MAX - l_buffer.m_writeIndex))
        return false;
    long l_end = l_buffer.m_writeIndex + static_cast<long>(i_bufferLength);
    if (l_end >= l_buffer.m_bufferSize)
    {
        // The write index stays strictly below the size after every write, so an
        // array that a receive filled to the last byte grows on the next write.
        long l_size = l_buffer.m_bufferSize;
        while (l_end >= l_size)
        {
            if (l_size > LONG_MAX / 2)
                return false;
            l_size *= 2;
        }
        char* l_array = static_cast<char*>(std::realloc(l_buffer.mp_buffer, static_cast<std::size_t>(l_size)));
        if (l_array == nullptr)
            return false;
        l_buffer.mp_buffer = l_array;
        l_buffer.m_bufferSize = l_size;
    }
    if (i_bufferLength > 0)
        std::memcpy(l_buffer.mp_buffer + l_buffer.m_writeIndex, ip_buffer, i_bufferLength);
    l_buffer.m_writeIndex = l_end;
    return true;
}

// The caller has already placed i_count bytes at the write index. Counting bytes
// beyond the array as written would let later reads and frames run off the heap
// block: a programming error.
void MemStream::AdvanceWriteIndex(long i_count)
{
    QF_ASSERT(i_count >= 0);
    // Compared before adding, so that a huge count cannot wrap around and pass.
    if (i_count > mp_buffer->m_bufferSize - mp_buffer->m_writeIndex)
        mp_buffer->m_writeIndex = mp_buffer->m_bufferSize + 1;
    else
        mp_buffer->m_writeIndex += i_count;
    QF_ASSERT(mp_buffer->m_writeIndex <= mp_buffer->m_bufferSize);
}

const char* MemStream::GetReadBuffer() const
{
    return mp_buffer->mp_buffer + mp_buffer->m_readIndex;
}

long MemStream::GetPendingReadLength() const
{
    return mp_buffer->m_writeIndex - mp_buffer->m_readIndex;
}

char* MemStream::GetBuffer()
{
    return mp_buffer->mp_buffer;
}

const char* MemStream::GetBuffer() const
{
    return mp_buffer->mp_buffer;
}

long MemStream::GetWriteIndex() const
{
    return mp_buffer->m_writeIndex;
}

long MemStream::GetBufferSize() const
{
    return mp_buffer->m_bufferSize;
}

bool MemStream::ReserveBuffer(long i_size)
{
    if (i_size < 0)
        return false;
    Buffer& l_buffer = *mp_buffer;
    if (l_buffer.m_writeIndex != 0 || i_size <= l_buffer.m_bufferSize)
        return true;
    // The size often comes from a peer's frame header: a failed allocation must
    // leave the stream usable rather than end the program.
    char* l_array = static_cast<char*>(std::malloc(static_cast<std::size_t>(i_size)));
    if (l_array == nullptr)
        return false;
    std::free(l_buffer.mp_buffer);
    l_buffer.mp_buffer = l_array;
    l_buffer.m_bufferSize = i_size;
    return true;
}

bool MemStream::GrowBuffer(long i_size)
{
    Buffer& l_buffer = *mp_buffer;
    if (i_size <= l_buffer.m_bufferSize)
        return true;
    char* l_array = static_cast<char*>(std::realloc(l_buffer.mp_buffer, static_cast<std::size_t>(i_size)));
    if (l_array == nullptr)
        return false;
    l_buffer.mp_buffer = l_array;
    l_buffer.m_bufferSize = i_size;
    return true;
}

void MemStream::ResetIndices()
{
    mp_buffer->m_readIndex = 0;
    mp_buffer->m_writeIndex = 0;
}
