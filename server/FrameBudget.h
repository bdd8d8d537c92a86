#pragma once

// One budget for the bytes that partly received frames hold on every link to another
// client: peer messaging's links and the sockets still waiting for their first
// message, and the distributed network's links. Each frame has a ceiling of its own,
// but a stranger multiplies it by opening more links and sending each frame slowly;
// the budget bounds the sum. It lives beside the distributed-network node, the lower
// of the two libraries that read such frames, so that both reach it.
//
// Each link keeps one FrameHold and tells it how many bytes its partial frame holds.
// What lies past the floor is paid from the budget. When a link needs more than is
// left, the link that holds the most is closed to make room (its own drop call does
// that, with its log line), so strangers who fill the budget cannot keep an honest
// frame out; when the growing link itself holds the most, its Hold fails and its
// caller closes it. A share list we asked for is paid for like any frame but never
// closed to make room.
//
// GUI thread only, like every socket it stands for.

#include <cstddef>
#include <functional>
#include <utility>

// The most bytes the partial frames of all links hold past their floors together.
constexpr std::size_t DEFAULT_FRAME_BUDGET = 64u * 1024u * 1024u;
// What each link may hold outside the budget: every frame an honest peer sends fits
// in it, but share lists, search replies and upload refusals with long names.
constexpr std::size_t FRAME_BUDGET_FLOOR = 64u * 1024u;

// A new budget starts the count of links closed for it, and a new burst of them.
void SetFrameBudget(std::size_t i_bytes);
std::size_t GetFrameBudget();
// What the holds pay past their floors now.
std::size_t GetFrameBudgetInUse();

// Links closed for the budget come in bursts when strangers fill it from many links
// at once; one line in the log each would flood it. Each closing is noted here,
// whichever log its link belongs to: true when it begins a burst and is the one to
// log, with the count of closings so far.
bool NoteFrameBudgetDrop();
// The links closed for the budget since it was set.
std::size_t GetFrameBudgetDrops();
// Closings closer together than this belong to one burst. A new quiet time starts
// a new burst.
void SetFrameBudgetQuietTime(long long i_milliseconds);
long long GetFrameBudgetQuietTime();

class FrameHold
{
public:
    // Closes the link, which holds i_held bytes, to make room for another. Called
    // after the hold has given back what it held; it may destroy the hold.
    using Drop = std::function<void(std::size_t i_held)>;

    FrameHold() = default;
    ~FrameHold();
    FrameHold(const FrameHold&) = delete;
    FrameHold& operator=(const FrameHold&) = delete;

    bool HasDrop() const { return static_cast<bool>(m_drop); }
    void SetDrop(Drop i_drop) { m_drop = std::move(i_drop); }
    // A spared hold is never closed to make room for another; when nothing else can
    // give way it is paid for past the budget.
    void SetSpared(bool i_spared) { m_spared = i_spared; }

    // The link holds i_bytes from now on. When more must be paid than the budget has
    // left, the other holds that are not spared and hold the most are dropped, one
    // after another, as long as each holds at least i_bytes; false, changing
    // nothing, once this link would hold the most.
    bool Hold(std::size_t i_bytes);
    // Holds nothing; the budget gets back what was paid.
    void Release();
    std::size_t Held() const { return m_held; }

private:
    void Charge(std::size_t i_held, std::size_t i_charged);

    std::size_t m_held = 0;
    // What is paid from the budget: the bytes held past the floor.
    std::size_t m_charged = 0;
    bool m_spared = false;
    Drop m_drop;
};
