#pragma once

#include <chrono>
#include <cstdint>

namespace velt::ZRV480::BoardManager::Manager {

// The initialisations of one board that failed in a row, and the pace at
// which a board whose attempts are used up is tried again: seldom enough
// that a board whose initialisation keeps failing does not cost the bus
// every cycle, often enough that a fault that has passed does not cost the
// board for good. A plain value, kept in the board's cache.
class InitAttempts {
public:
    using Clock = std::chrono::steady_clock;

    // Attempts in a row before the board is given up on.
    static constexpr uint32_t Limit = 5;

    // Whether an attempt may start at `now`: while fewer than Limit were
    // made, always; once they are used up, when the last one began `pace`
    // ago or longer, or at once after retryAtOnce.
    bool due(Clock::time_point now, Clock::duration pace) const;
    // Counts an attempt that starts at `now` when it is due; false (nothing
    // counted) when it is not.
    bool begin(Clock::time_point now, Clock::duration pace);
    // Forgets the failures: the board was initialised, or is to be tried afresh.
    void reset();
    // How the last attempt failed: on the wire (a reply lost or garbled)
    // or with the board answering cleanly.
    void fail(bool onTheWire);
    // Whether the last attempt failed on the wire: the pace is for a board
    // that answers cleanly, and such a board is tried again as soon as its
    // replies parse (retryAtOnce).
    bool failedOnTheWire() const { return wire; }
    // The next attempt is due at once, used up or not.
    void retryAtOnce();

    // Attempts made since the last reset.
    uint32_t count() const { return made; }
    bool usedUp() const { return made >= Limit; }
    // True the first time it is asked after the attempts were used up, until
    // the next reset: the giving up is announced once.
    bool takeGivingUp();

private:
    uint32_t made = 0;
    Clock::time_point lastBegun{};
    bool announced = false;
    bool wire = false;
    bool immediate = false;
};

} // namespace velt::ZRV480::BoardManager::Manager
