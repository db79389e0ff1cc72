#pragma once

#include "foundation/CheckedMutex.h"
#include "foundation/Log.h"

#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <string>

// Holds back a log line that input from outside can repeat at will (a flood
// of datagrams, say): at most `perWindow` of its lines are written in any
// window of `window`, by default five a second. The next line written after
// some were held back tells how many; so does writeHeldBack, with the last
// line written, once the window has passed and no line came to tell it.
class LogThrottle {
public:
    using Clock = std::chrono::steady_clock;

    // For a condition that lasts as long as a fault does (a board that keeps
    // garbling, a bus that stays away): one line a minute, with the count.
    static constexpr unsigned OncePer = 1;
    static constexpr std::chrono::seconds Interval{60};

    explicit LogThrottle(unsigned perWindow = 5,
                         std::chrono::seconds window = std::chrono::seconds(1));
    ~LogThrottle();
    LogThrottle(LogThrottle const&) = delete;
    LogThrottle& operator=(LogThrottle const&) = delete;

    // Whether the line may be written at `now`. When it may, `note` is what
    // to append to it: " (N more in the last second)" (with a longer window,
    // " (N more since the last such line)") after N held-back lines, else
    // empty.
    bool admit(std::string& note, Clock::time_point now = Clock::now());
    // The line just written once admit let it through, whole but for its
    // note: the line that writeHeldBack repeats with a count held back
    // after it.
    void wrote(Log::Level level, std::string line);
    // Both: the line "<prefix><the format's text>" at level unless held back
    // (then false), with its note, kept for a count held back after it.
    bool write(Log::Level level, std::string const& prefix, char const* format, va_list args)
        __attribute__((format(printf, 4, 0)));
    // The count of lines held back since the last one written, forgotten
    // here: for a condition that ended, whose last count goes into the line
    // that says so rather than nowhere.
    size_t takeHeldBack();

    // For every throttle whose window has passed since its last line, with
    // lines held back since then: that line again with their count, which
    // then counts as the window's line. Run often (once a second): a count
    // is then told within a window and a run's pace, even when its kind
    // never comes again. No lock is held while the lines are written.
    static void writeHeldBack(Clock::time_point now = Clock::now());

private:
    struct Due {
        Log::Level level;
        std::string text;
    };

    // The line writeHeldBack writes for this throttle at now, if any, taken.
    bool takeDue(Clock::time_point now, Due& due);
    std::string noteOf(size_t count) const;

    unsigned const perWindow;
    std::chrono::seconds const window;
    CheckedMutex mutex;
    Clock::time_point windowStart GUARDED_BY(mutex);
    unsigned written GUARDED_BY(mutex) = 0; // in the window
    size_t heldBack GUARDED_BY(mutex) = 0;  // since the last written line
    Log::Level lastLevel GUARDED_BY(mutex) = Log::Level::Info;
    std::string lastLine GUARDED_BY(mutex); // empty until one is told
};
