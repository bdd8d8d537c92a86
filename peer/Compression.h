#pragma once

// The compressed bodies of peer messages (share lists, search replies, folder
// contents): the message code followed directly by one zlib stream of the plain
// body.

#include <cstddef>
#include <memory>

class OutputStream;
class MemStream;

// The most plain bytes one compressed body may inflate to. A peer decides how much
// its few compressed bytes expand to; without a ceiling a small message could claim
// all of our memory.
constexpr std::size_t MAXIMUM_INFLATED_SIZE = 256u * 1024u * 1024u;

// Compresses i_length plain bytes the way every sender of the protocol does
// (compress2 at level 9 into a buffer of twice the plain length plus 12 bytes) and
// appends exactly the bytes produced to o_message. Returns false, having appended
// nothing, when memory for the buffer is missing or zlib fails.
bool CompressBody(const char* ip_plain, std::size_t i_length, OutputStream& o_message);
// The written bytes of i_plain, from its first byte to its write position.
bool CompressBody(const MemStream& i_plain, OutputStream& o_message);

enum class InflateResult
{
    // The stream ended properly; its plain bytes were written.
    Inflated,
    // Empty, corrupt or truncated input, a preset dictionary, or more than the
    // allowed plain bytes: the peer sent something that no sound sender makes.
    NotInflated,
    // Our own memory ran out (zlib's state, or the output could not grow): the
    // message was not necessarily bad.
    OutOfMemory,
    // The output would have passed the budget shared by every body being inflated
    // at once: the message was not necessarily bad either.
    OverBudget,
    // BodyInflater only: the plain bytes asked for are all there and the stream
    // goes on past them; nothing past them was produced.
    Stopped
};

// One budget for the memory that plain bodies being inflated hold at once, across
// every link: each body takes a share as its output grows and gives it back when
// its share goes. Without it several peers, each within the ceiling, could
// together claim far more. By default one body at the ceiling fits (with the byte
// that shows an excess).
constexpr std::size_t DEFAULT_INFLATE_BUDGET = MAXIMUM_INFLATED_SIZE + 1;
void SetInflateBudget(std::size_t i_bytes);
std::size_t GetInflateBudget();
// What the shares hold now.
std::size_t GetInflateBudgetInUse();

// A body's share of the budget. Keep it as long as the plain body it paid for.
class InflateShare
{
public:
    InflateShare() = default;
    ~InflateShare();
    InflateShare(const InflateShare&) = delete;
    InflateShare& operator=(const InflateShare&) = delete;

    // False, taking nothing, when the budget would be passed.
    bool Take(std::size_t i_bytes);
    std::size_t Taken() const { return m_taken; }

private:
    std::size_t m_taken = 0;
};

// The most bytes zlib's compress2 makes of i_plainSize plain bytes, at any level: a
// sound sender's compressed body longer than this inflates to more than i_plainSize.
std::size_t CompressedBound(std::size_t i_plainSize);

// Inflates one zlib stream into o_plain, a chunk at a time, so that memory follows
// the bytes really produced and never a size the sender claims. More than
// i_maximumSize plain bytes is refused as soon as the excess appears; at most
// i_maximumSize bytes reach o_plain. Bytes after the end of the stream are ignored,
// as they are after the last field of any other message. On any result other than
// Inflated, what o_plain received is meaningless. A write that o_plain refuses, or
// an allocation failure it throws, is OutOfMemory.
InflateResult InflateBody(const char* ip_compressed, std::size_t i_length, OutputStream& o_plain,
                          std::size_t i_maximumSize = MAXIMUM_INFLATED_SIZE);
// The unread bytes of i_message (read position to write position), into a fresh
// stream o_plain, straight into its array; the read position of i_message does not
// move. The array grows by doubling but never past i_maximumSize + 1 bytes, and
// with op_share every step of growth is taken from the budget first.
InflateResult InflateBody(const MemStream& i_message, MemStream& o_plain,
                          std::size_t i_maximumSize = MAXIMUM_INFLATED_SIZE, InflateShare* op_share = nullptr);

// Inflates the unread bytes of a message (read position to write position; the
// read position does not move) into a fresh stream, as far as the reader asks each
// time, so that the first fields of a body can be judged before the rest of it is
// inflated. The stream's array grows as InflateBody's does, each step paid for from
// the budget first. Both streams must outlive the inflater.
class BodyInflater
{
public:
    BodyInflater(const MemStream& i_message, MemStream& o_plain, InflateShare* op_share = nullptr);
    ~BodyInflater();
    BodyInflater(const BodyInflater&) = delete;
    BodyInflater& operator=(const BodyInflater&) = delete;

    // Inflates on until the plain stream holds i_size bytes or the stream ends:
    // Inflated when it has ended, whole (at i_size exactly too); Stopped when i_size
    // bytes are there and it goes on. Any other result is final, as are Inflated and
    // a failure: later calls give it again. An allocation failure throws.
    InflateResult InflateTo(std::size_t i_size);
    // The plain bytes produced so far.
    std::size_t Produced() const { return m_produced; }
    // The compressed bytes ran out before the stream ended (a NotInflated result).
    bool RanOut() const { return m_ranOut; }

private:
    struct State;
    std::unique_ptr<State> mp_state;
    MemStream& m_plain;
    InflateShare* mp_share;
    std::size_t m_produced = 0;
    bool m_ranOut = false;
};
