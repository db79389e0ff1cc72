#pragma once

#include <cstdint>
#include <optional>

namespace velt::ZRV480::BoardManager::Manager {

// Progress is published in steps of 5 percentage points: a report at or above
// the next step publishes the share it reports, rounded down to a step (so
// 33.3 publishes 30), once, and the next step is 5 above that. While the
// transfer runs the steps stop at 95, however much it reports: its end may
// still fail after the last segment, and a failure never reads as complete.
// 100 is only shown by a completed end.
class ProgressStep {
public:
    // The step to publish for this report, if it reaches the next step.
    std::optional<uint8_t> reach(float percent);
    // The transfer ended: a completed one stands at 100, another at the last
    // step it published (0 after none since the previous end), until the
    // next transfer's first report.
    void end(bool completed);
    // Starts again at 0 if the transfer ended: a report after an end is the
    // next transfer's.
    void restartIfEnded();
    // The step last published (0 before any), or where the transfer ended.
    uint8_t shown() const { return current; }
    // The transfer ended and no other has reported since.
    bool hasEnded() const { return ended; }
    void reset() {
        current = next = 0;
        ended = false;
    }

private:
    static constexpr uint8_t Increment = 5;
    static constexpr uint8_t LastRunning = 95;
    static constexpr uint8_t Completed = 100;

    uint8_t current = 0;
    uint8_t next = 0;
    bool ended = false;
};

} // namespace velt::ZRV480::BoardManager::Manager
