#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "foundation/CheckedMutex.h"
#include "foundation/TaskThread.h"

// Gives the heap's free pages back to the system after a burst of traffic:
// the allocator keeps what a flood of large requests and replies freed, and
// the process would stay at the flood's peak size. A second after the
// traffic noted passes `threshold` bytes, the heap is trimmed, and again
// each second while as much comes or `draining` says that what the burst
// left is still being let go (its replies still being sent, say), so that
// a trim follows the burst's end. Threads: note from any; trims and calls
// draining on a thread of its own.
class HeapTrim {
public:
    explicit HeapTrim(
        std::function<bool()> draining = [] { return false; }, size_t threshold = 4u << 20,
        std::chrono::milliseconds pause = std::chrono::seconds(1));
    HeapTrim(HeapTrim const&) = delete;
    HeapTrim& operator=(HeapTrim const&) = delete;

    void note(size_t bytes);
    // Trims done so far.
    size_t trims() const;

private:
    void trim();

    std::function<bool()> const draining;
    size_t const threshold;
    std::chrono::milliseconds const pause;
    mutable CheckedMutex mutex;
    size_t traffic GUARDED_BY(mutex) = 0; // since the last trim was planned
    bool planned GUARDED_BY(mutex) = false;
    size_t done GUARDED_BY(mutex) = 0;
    // Last member: joined before the fields go.
    TaskThread thread;
};
