#pragma once

#include <cstdint>
#include <optional>

namespace velt::ZRV480::BoardManager::Manager {

// Progress is published in steps of 5 percentage points: a report at or above
// the next step publishes that step (not the report) once and raises it by 5,
// up to 100. A jump of the reports is thus caught up one step per report, and
// once at 100 every further report of 100 publishes 100 again.
class ProgressStep {
public:
    // The step to publish for this report, if it reaches the next step; the
    // step is then raised.
    std::optional<uint8_t> reach(float percent);
    // The two halves of reach, for a publication that shows the step reached.
    bool reaches(float percent) const;
    void advance();
    // The transfer ended: a completed one stands at 100, another at the last
    // step it published (0 after none since the previous end), until the
    // next transfer's first report.
    void end(bool completed);
    // Starts again at 0 if the transfer ended: a report after an end is the
    // next transfer's.
    void restartIfEnded();
    // The step the next publication waits for.
    uint8_t next() const { return step; }
    // The transfer ended and no other has reported since.
    bool hasEnded() const { return ended; }
    void reset() {
        step = reached = 0;
        ended = false;
    }

private:
    static constexpr uint8_t Increment = 5;
    static constexpr uint8_t Last = 100;

    uint8_t step = 0;
    uint8_t reached = 0;
    bool ended = false;
};

} // namespace velt::ZRV480::BoardManager::Manager
