#pragma once

#include "data/Stream.h"
#include "data/rcptr.h"

// A growable byte buffer that is read and written with the common encoding; every
// message is built in one before it is sent and read from one after it arrives.
// Copies share one buffer, bytes and both positions alike, so a copy is a cheap
// handle on the same message.
class MemStream : public virtual InputStream, public virtual OutputStream
{
public:
    struct Buffer
    {
        Buffer();
        ~Buffer();
        Buffer(const Buffer&) = delete;
        Buffer& operator=(const Buffer&) = delete;

        // Bytes [0, m_writeIndex) are written, [m_readIndex, m_writeIndex) unread.
        long m_readIndex;
        long m_writeIndex;
        long m_bufferSize;
        char* mp_buffer;
    };

    static constexpr long INITIAL_SIZE = 256;

    MemStream();
    MemStream(const MemStream& i_other) = default;
    MemStream& operator=(const MemStream& i_other) = default;
    ~MemStream() override;

    // Fails, consuming nothing, when fewer than i_bufferLength bytes are unread.
    bool ReadBuffer(void* o_buffer, unsigned long i_bufferLength) override;
    // Grows the array by doubling. Fails only when no array that large can exist.
    bool WriteBuffer(const void* ip_buffer, unsigned long i_bufferLength) override;

    // The first unread byte; valid until a write has to grow the array.
    const char* GetReadBuffer() const;
    long GetPendingReadLength() const;

    // Framing: byte 0 of the array and the number of bytes written so far, whatever
    // has been read.
    char* GetBuffer();
    const char* GetBuffer() const;
    long GetWriteIndex() const;
    long GetBufferSize() const;

    // Receiving straight into the array: while nothing has been written, replaces a
    // smaller array by one of exactly i_size bytes (the old contents are dropped);
    // otherwise leaves the array as it is. Returns false, changing nothing, when
    // i_size is negative or the array cannot be allocated.
    bool ReserveBuffer(long i_size);
    // Makes the array at least i_size bytes, keeping everything written, without the
    // doubling of WriteBuffer: for a writer that knows how far it may grow. Returns
    // false, changing nothing, when the array cannot be grown.
    bool GrowBuffer(long i_size);
    // Counts i_count bytes placed at the write index as written; stepping past the
    // end of the array is a programming error.
    void AdvanceWriteIndex(long i_count);
    // Starts over for the next message, keeping the array.
    void ResetIndices();

private:
    rcptr<Buffer> mp_buffer;
};
