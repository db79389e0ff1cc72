#include "foundation/HeapTrim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using std::chrono::milliseconds;

// Waits (bounded) until the trims reach `count`.
bool trimsReach(HeapTrim const& heap, size_t count) {
    for (int i = 0; i < 200 && heap.trims() < count; ++i) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    return heap.trims() >= count;
}

// Small traffic costs no trim; a burst is followed by one after its end,
// however long it lasts, and then nothing until the next burst.
TEST(HeapTrim, ABurstIsFollowedByATrimAfterItsEnd) {
    HeapTrim heap([] { return size_t(0); }, 1000, milliseconds(50));
    heap.note(999);
    std::this_thread::sleep_for(milliseconds(150));
    EXPECT_EQ(heap.trims(), 0u);

    // A burst of 300 ms: trims along it, and one once it has ended.
    auto const end = std::chrono::steady_clock::now() + milliseconds(300);
    while (std::chrono::steady_clock::now() < end) {
        heap.note(500);
        std::this_thread::sleep_for(milliseconds(5));
    }
    size_t const atEnd = heap.trims();
    EXPECT_GE(atEnd, 2u);
    EXPECT_TRUE(trimsReach(heap, atEnd + 1));
    std::this_thread::sleep_for(milliseconds(200));
    size_t const settled = heap.trims();
    EXPECT_LE(settled, atEnd + 2);
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(heap.trims(), settled);

    heap.note(1000);
    EXPECT_TRUE(trimsReach(heap, settled + 1));
}

// What a burst left may be let go of later (its replies still being sent):
// the trims go on while it shrinks, and one follows its end. Bytes that stay
// where they are (a broker away for long) are not let go: no trim a second
// for them.
TEST(HeapTrim, TrimsGoOnWhileWhatABurstLeftShrinksAndNotWhileItStays) {
    std::atomic<size_t> waiting{100 * HeapTrim::DrainingBytes};
    HeapTrim heap([&waiting] { return waiting.fetch_sub(HeapTrim::DrainingBytes); }, 1000,
                  milliseconds(50));
    heap.note(1000);
    EXPECT_TRUE(trimsReach(heap, 3));

    waiting = 2 * HeapTrim::DrainingBytes;
    HeapTrim stuck([&waiting] { return waiting.load(); }, 1000, milliseconds(50));
    stuck.note(1000);
    EXPECT_TRUE(trimsReach(stuck, 1));
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_LE(stuck.trims(), 2u);
}

} // namespace
