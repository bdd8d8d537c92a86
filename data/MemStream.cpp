#include "data/MemStream.h"

#include <climits>
#include <cstring>
#include <new>

MemStream::Buffer::Buffer()
    : m_readIndex(0), m_writeIndex(0), m_bufferSize(INITIAL_SIZE), mp_buffer(new char[INITIAL_SIZE])
{
}

MemStream::Buffer::~Buffer()
{
    delete[] mp_buffer;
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
        // Doubling keeps the copies few however a message is built up. The write
        // index stays strictly below the size after every write, so an array that a
        // receive filled to the last byte grows on the next write.
        long l_size = l_buffer.m_bufferSize;
        while (l_end >= l_size)
        {
            if (l_size > LONG_MAX / 2)
                return false;
            l_size *= 2;
        }
        char* l_array = new (std::nothrow) char[static_cast<unsigned long>(l_size)];
        if (l_array == nullptr)
            return false;
        if (l_buffer.m_writeIndex > 0)
            std::memcpy(l_array, l_buffer.mp_buffer, static_cast<unsigned long>(l_buffer.m_writeIndex));
        delete[] l_buffer.mp_buffer;
        l_buffer.mp_buffer = l_array;
        l_buffer.m_bufferSize = l_size;
    }
    if (i_bufferLength > 0)
        std::memcpy(l_buffer.mp_buffer + l_buffer.m_writeIndex, ip_buffer, i_bufferLength);
    l_buffer.m_writeIndex = l_end;
    return true;
}

// The caller has already placed i_count bytes at the write index. Counting bytes
// beyond the array as written would let every later read and frame run past the
// end of the heap block, so that is a programming error that stops the program.
void MemStream::AdvanceWriteIndex(long i_count)
{
    QF_ASSERT(i_count >= 0);
    Buffer& l_buffer = *mp_buffer;
    // Compared before adding, so that a huge count cannot wrap around and pass.
    if (i_count > l_buffer.m_bufferSize - l_buffer.m_writeIndex)
        l_buffer.m_writeIndex = l_buffer.m_bufferSize + 1;
    else
        l_buffer.m_writeIndex += i_count;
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
    char* l_array = new (std::nothrow) char[static_cast<unsigned long>(i_size)];
    if (l_array == nullptr)
        return false;
    delete[] l_buffer.mp_buffer;
    l_buffer.mp_buffer = l_array;
    l_buffer.m_bufferSize = i_size;
    return true;
}

void MemStream::ResetIndices()
{
    mp_buffer->m_readIndex = 0;
    mp_buffer->m_writeIndex = 0;
}
