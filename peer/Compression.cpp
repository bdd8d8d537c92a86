#include "peer/Compression.h"

#include "data/MemStream.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>
#include <new>
#include <optional>

namespace
{
    // Output is produced into a buffer of this size and handed on chunk by chunk.
    constexpr std::size_t INFLATE_CHUNK = 64 * 1024;

    // Ends the zlib state however the inflate loop is left.
    class InflateStream
    {
    public:
        InflateStream() = default;
        InflateStream(const InflateStream&) = delete;
        InflateStream& operator=(const InflateStream&) = delete;
        ~InflateStream()
        {
            if (m_initialized)
                inflateEnd(&m_stream);
        }

        int Init()
        {
            int l_result = inflateInit(&m_stream);
            m_initialized = l_result == Z_OK;
            return l_result;
        }

        z_stream m_stream{};

    private:
        bool m_initialized = false;
    };

    // zlib takes its input in slices of at most UINT_MAX bytes.
    void FeedInput(z_stream& io_stream, const unsigned char*& io_next, std::size_t& io_remaining)
    {
        if (io_stream.avail_in != 0 || io_remaining == 0)
            return;
        std::size_t l_slice = std::min<std::size_t>(io_remaining, UINT_MAX);
        io_stream.next_in = const_cast<unsigned char*>(io_next);
        io_stream.avail_in = static_cast<uInt>(l_slice);
        io_next += l_slice;
        io_remaining -= l_slice;
    }

    std::atomic<std::size_t> g_inflateBudget{DEFAULT_INFLATE_BUDGET};
    std::atomic<std::size_t> g_inflateInUse{0};

    // What a result of inflate() means once the output has been taken.
    std::optional<InflateResult> Outcome(int i_result)
    {
        switch (i_result)
        {
        case Z_STREAM_END:
            return InflateResult::Inflated;
        case Z_OK:
            return std::nullopt;
        case Z_BUF_ERROR:
            // No progress although there was room for output and every byte left
            // was offered: the input ended before the stream did.
            return InflateResult::NotInflated;
        case Z_MEM_ERROR:
            return InflateResult::OutOfMemory;
        default: // Z_DATA_ERROR, Z_NEED_DICT, Z_STREAM_ERROR
            return InflateResult::NotInflated;
        }
    }

    // Starts a zlib stream; a result when it cannot start.
    std::optional<InflateResult> Start(InflateStream& io_inflate, std::size_t i_length)
    {
        if (i_length == 0)
            return InflateResult::NotInflated;
        switch (io_inflate.Init())
        {
        case Z_OK:
            return std::nullopt;
        case Z_MEM_ERROR:
            return InflateResult::OutOfMemory;
        default:
            return InflateResult::NotInflated;
        }
    }

    InflateResult Inflate(const char* ip_compressed, std::size_t i_length, OutputStream& o_plain, std::size_t i_maximumSize)
    {
        InflateStream l_inflate;
        if (std::optional<InflateResult> l_failed = Start(l_inflate, i_length))
            return *l_failed;
        z_stream& l_stream = l_inflate.m_stream;

        std::unique_ptr<unsigned char[]> l_chunk(new unsigned char[INFLATE_CHUNK]);
        const unsigned char* l_next = reinterpret_cast<const unsigned char*>(ip_compressed);
        std::size_t l_remaining = i_length;
        std::size_t l_total = 0;
        for (;;)
        {
            FeedInput(l_stream, l_next, l_remaining);
            // One byte more than the allowance is room enough to see the excess, so
            // nothing past the ceiling is ever produced, let alone kept.
            std::size_t l_allowance = i_maximumSize - l_total;
            std::size_t l_room = l_allowance >= INFLATE_CHUNK ? INFLATE_CHUNK : l_allowance + 1;
            l_stream.next_out = l_chunk.get();
            l_stream.avail_out = static_cast<uInt>(l_room);
            int l_result = inflate(&l_stream, Z_NO_FLUSH);
            std::size_t l_produced = l_room - l_stream.avail_out;
            if (l_produced > l_allowance)
                return InflateResult::NotInflated;
            l_total += l_produced;
            if (l_produced > 0 && !o_plain.WriteBuffer(l_chunk.get(), static_cast<unsigned long>(l_produced)))
                return InflateResult::OutOfMemory;
            if (std::optional<InflateResult> l_outcome = Outcome(l_result))
                return *l_outcome;
        }
    }
}

void SetInflateBudget(std::size_t i_bytes)
{
    g_inflateBudget = i_bytes;
}

std::size_t GetInflateBudget()
{
    return g_inflateBudget;
}

std::size_t GetInflateBudgetInUse()
{
    return g_inflateInUse;
}

InflateShare::~InflateShare()
{
    g_inflateInUse -= m_taken;
}

bool InflateShare::Take(std::size_t i_bytes)
{
    std::size_t l_inUse = g_inflateInUse;
    do
    {
        if (i_bytes > g_inflateBudget || l_inUse > g_inflateBudget - i_bytes)
            return false;
    } while (!g_inflateInUse.compare_exchange_weak(l_inUse, l_inUse + i_bytes));
    m_taken += i_bytes;
    return true;
}

bool CompressBody(const char* ip_plain, std::size_t i_length, OutputStream& o_message)
{
    // Twice the input plus 12 is always more than compress2 needs at level 9, so a
    // failure below is a failure of memory, never of room.
    if (i_length > (static_cast<std::size_t>(ULONG_MAX) - 12) / 2)
        return false;
    uLongf l_capacity = static_cast<uLongf>(i_length * 2 + 12);
    std::unique_ptr<Bytef[]> l_buffer(new (std::nothrow) Bytef[l_capacity]);
    if (!l_buffer)
        return false;
    if (compress2(l_buffer.get(), &l_capacity, reinterpret_cast<const Bytef*>(ip_plain), static_cast<uLong>(i_length), 9) != Z_OK)
        return false;
    return o_message.WriteBuffer(l_buffer.get(), static_cast<unsigned long>(l_capacity));
}

bool CompressBody(const MemStream& i_plain, OutputStream& o_message)
{
    return CompressBody(i_plain.GetBuffer(), static_cast<std::size_t>(i_plain.GetWriteIndex()), o_message);
}

InflateResult InflateBody(const char* ip_compressed, std::size_t i_length, OutputStream& o_plain, std::size_t i_maximumSize)
{
    // The receiver follows a rule of its own here: running out of memory drops the
    // one message and keeps the link, so it must be told apart from bad data.
    try
    {
        return Inflate(ip_compressed, i_length, o_plain, i_maximumSize);
    }
    catch (const std::bad_alloc&)
    {
        return InflateResult::OutOfMemory;
    }
}

InflateResult InflateBody(const MemStream& i_message, MemStream& o_plain, std::size_t i_maximumSize, InflateShare* op_share)
{
    try
    {
        BodyInflater l_inflater(i_message, o_plain, op_share);
        const InflateResult l_result = l_inflater.InflateTo(i_maximumSize);
        // More than the ceiling is not a body we take.
        return l_result == InflateResult::Stopped ? InflateResult::NotInflated : l_result;
    }
    catch (const std::bad_alloc&)
    {
        return InflateResult::OutOfMemory;
    }
}

std::size_t CompressedBound(std::size_t i_plainSize)
{
    return static_cast<std::size_t>(compressBound(static_cast<uLong>(i_plainSize)));
}

struct BodyInflater::State
{
    InflateStream m_inflate;
    const unsigned char* mp_next = nullptr;
    std::size_t m_remaining = 0;
    bool m_started = false;
    // Once the stream has ended or failed, what every later call gives.
    std::optional<InflateResult> m_final;
};

BodyInflater::BodyInflater(const MemStream& i_message, MemStream& o_plain, InflateShare* op_share)
    : mp_state(std::make_unique<State>()), m_plain(o_plain), mp_share(op_share)
{
    const long l_pending = i_message.GetPendingReadLength();
    mp_state->mp_next = reinterpret_cast<const unsigned char*>(i_message.GetReadBuffer());
    mp_state->m_remaining = l_pending > 0 ? static_cast<std::size_t>(l_pending) : 0;
}

BodyInflater::~BodyInflater() = default;

InflateResult BodyInflater::InflateTo(std::size_t i_size)
{
    State& l_state = *mp_state;
    if (l_state.m_final)
        return *l_state.m_final;
    if (!l_state.m_started)
    {
        l_state.m_started = true;
        l_state.m_final = Start(l_state.m_inflate, l_state.m_remaining);
        if (l_state.m_final)
            return *l_state.m_final;
    }
    z_stream& l_stream = l_state.m_inflate.m_stream;
    for (;;)
    {
        FeedInput(l_stream, l_state.mp_next, l_state.m_remaining);
        if (m_produced >= i_size)
        {
            // Whether the stream ends right here: zlib reads on to the end of the
            // stream without room for output as long as it meets no more output.
            unsigned char l_none = 0;
            l_stream.next_out = &l_none;
            l_stream.avail_out = 0;
            const int l_result = inflate(&l_stream, Z_NO_FLUSH);
            if (l_result == Z_STREAM_END)
                return *(l_state.m_final = InflateResult::Inflated);
            if (l_result == Z_MEM_ERROR)
                return *(l_state.m_final = InflateResult::OutOfMemory);
            // Anything else lies past what was asked for and is judged when more is.
            return InflateResult::Stopped;
        }
        const std::size_t l_allowance = i_size - m_produced;
        const std::size_t l_wanted = std::min(l_allowance, INFLATE_CHUNK);
        const std::size_t l_used = static_cast<std::size_t>(m_plain.GetWriteIndex());
        std::size_t l_room = static_cast<std::size_t>(m_plain.GetBufferSize()) - l_used;
        if (l_room < l_wanted)
        {
            // By doubling, but never past what was asked for.
            const std::size_t l_size = static_cast<std::size_t>(m_plain.GetBufferSize());
            const std::size_t l_largest = static_cast<std::size_t>(LONG_MAX);
            const std::size_t l_ceiling = l_allowance >= l_largest - l_used ? l_largest : l_used + l_allowance;
            const std::size_t l_grown = std::min(std::max(l_size * 2, l_used + INFLATE_CHUNK), l_ceiling);
            if (mp_share != nullptr && !mp_share->Take(l_grown - l_size))
                return *(l_state.m_final = InflateResult::OverBudget);
            if (!m_plain.GrowBuffer(static_cast<long>(l_grown)))
                return *(l_state.m_final = InflateResult::OutOfMemory);
            l_room = l_grown - l_used;
        }
        l_room = std::min({l_room, l_allowance, static_cast<std::size_t>(UINT_MAX)});
        l_stream.next_out = reinterpret_cast<unsigned char*>(m_plain.GetBuffer()) + l_used;
        l_stream.avail_out = static_cast<uInt>(l_room);
        const int l_result = inflate(&l_stream, Z_NO_FLUSH);
        const std::size_t l_produced = l_room - l_stream.avail_out;
        m_produced += l_produced;
        m_plain.AdvanceWriteIndex(static_cast<long>(l_produced));
        if (std::optional<InflateResult> l_outcome = Outcome(l_result))
        {
            m_ranOut = l_result == Z_BUF_ERROR;
            return *(l_state.m_final = *l_outcome);
        }
    }
}
