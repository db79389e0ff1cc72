#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "foundation/CheckedMutex.h"
#include "foundation/TaskThread.h"

// Gives the heap's free pages back to the system after a burst of traffic:
// the allocator keeps what a flood of large requests and replies freed, and
// the process would stay at the flood's peak size. A second after the
// traffic noted passes `threshold` bytes, the heap is trimmed, and again
// each second while as much comes or what the burst left is still being let
// go, so that a trim follows the burst's end. `waiting` gives the bytes it
// left (its replies waiting to be sent, say): they are being let go while
// at least `DrainingBytes` wait and fewer than at the last trim. Bytes that
// stay (a broker away for long) cost no trim a second. Threads: note from
// any; trims and calls waiting on a thread of its own.
class HeapTrim {
public:
    static constexpr size_t DrainingBytes = 1u << 20;

    explicit HeapTrim(
        std::function<size_t()> waiting = [] { return size_t(0); }, size_t threshold = 4u << 20,
        std::chrono::milliseconds pause = std::chrono::seconds(1));
    HeapTrim(HeapTrim const&) = delete;
    HeapTrim& operator=(HeapTrim const&) = delete;

    void note(size_t bytes);
    // Trims done so far.
    size_t trims() const;

private:
    void trim();
    // Whether what the burst left is being let go; on the trims' thread.
    bool draining();

    std::function<size_t()> const waiting;
    size_t const threshold;
    std::chrono::milliseconds const pause;
    mutable CheckedMutex mutex;
    size_t traffic GUARDED_BY(mutex) = 0; // since the last trim was planned
    bool planned GUARDED_BY(mutex) = false;
    size_t done GUARDED_BY(mutex) = 0;
    // What waited at the last trim; none counted before a burst's first.
    size_t lastWaiting GUARDED_BY(mutex) = SIZE_MAX;
    // Last member: joined before the fields go.
    TaskThread thread;
};
