#pragma once

#include "foundation/CheckedMutex.h"

#include <chrono>
#include <cstddef>
#include <string>

// Holds back a log line that input from outside can repeat at will (a flood
// of datagrams, say): at most `perWindow` of its lines are written in any
// window of `window`, by default five a second. The next line written after
// some were held back tells how many, so that only the tail of the last
// burst goes untold.
class LogThrottle {
public:
    using Clock = std::chrono::steady_clock;

    // For a condition that lasts as long as a fault does (a board that keeps
    // garbling, a bus that stays away): one line a minute, with the count.
    static constexpr unsigned OncePer = 1;
    static constexpr std::chrono::seconds Interval{60};

    explicit LogThrottle(unsigned perWindow = 5,
                         std::chrono::seconds window = std::chrono::seconds(1));
    LogThrottle(LogThrottle const&) = delete;
    LogThrottle& operator=(LogThrottle const&) = delete;

    // Whether the line may be written at `now`. When it may, `note` is what
    // to append to it: " (N more in the last second)" (with a longer window,
    // " (N more since the last such line)") after N held-back lines, else
    // empty.
    bool admit(std::string& note, Clock::time_point now = Clock::now());
    // The count of lines held back since the last one written, forgotten
    // here: for a condition that ended, whose last count goes into the line
    // that says so rather than nowhere.
    size_t takeHeldBack();

private:
    unsigned const perWindow;
    std::chrono::seconds const window;
    CheckedMutex mutex;
    Clock::time_point windowStart GUARDED_BY(mutex);
    unsigned written GUARDED_BY(mutex) = 0; // in the window
    size_t heldBack GUARDED_BY(mutex) = 0;  // since the last written line
};
