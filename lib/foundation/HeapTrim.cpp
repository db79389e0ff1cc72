/*
 * Traffic reaching the threshold posts one trim to the object's own thread after the pause. Each
 * trim posts the next while traffic refills or the waiting bytes shrink, and planned keeps one
 * chain at a time.
 */
#include "foundation/HeapTrim.h"

#include <malloc.h>

#include <utility>

#include "foundation/CheckedLock.h"

HeapTrim::HeapTrim(std::function<size_t()> waitingBytes, size_t bytes,
                   std::chrono::milliseconds wait)
    : waiting(std::move(waitingBytes)), threshold(bytes), pause(wait) {}

void HeapTrim::note(size_t bytes) {
    {
        CheckedLock lock(mutex);
        traffic += bytes;
        if (planned || traffic < threshold) {
            return;
        }
        planned = true;
        traffic = 0;
        // No count yet, so a burst's first trim cannot read as draining.
        lastWaiting = SIZE_MAX;
    }
    thread.post(pause, [this] { trim(); });
}

void HeapTrim::trim() {
    malloc_trim(0);
    bool const more = draining();
    {
        CheckedLock lock(mutex);
        ++done;
        if (traffic < threshold && !more) {
            planned = false;
            return;
        }
        traffic = 0;
    }
    thread.post(pause, [this] { trim(); });
}

bool HeapTrim::draining() {
    size_t const now = waiting();
    CheckedLock lock(mutex);
    // 3 MiB waiting, then 2 MiB: draining; 2 MiB twice, or under 1 MiB: not.
    bool const shrinking = now >= DrainingBytes && now < lastWaiting;
    lastWaiting = now;
    return shrinking;
}

size_t HeapTrim::trims() const {
    CheckedLock lock(mutex);
    return done;
}
