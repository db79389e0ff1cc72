#include "device/ProgressStep.h"

#include <algorithm>

namespace velt::ZRV480::BoardManager::Manager {

std::optional<uint8_t> ProgressStep::reach(float percent) {
    // Written so that a report that is not a number counts as below the step;
    // past the last step while running, nothing is left to reach.
    if (next > LastRunning || !(percent >= next)) {
        return std::nullopt;
    }
    float const capped = std::min(percent, static_cast<float>(LastRunning));
    current = static_cast<uint8_t>(static_cast<unsigned>(capped) / Increment * Increment);
    next = current + Increment;
    return current;
}

void ProgressStep::end(bool completed) {
    restartIfEnded();
    if (completed) {
        current = Completed;
    }
    ended = true;
}

void ProgressStep::restartIfEnded() {
    if (ended) {
        reset();
    }
}

} // namespace velt::ZRV480::BoardManager::Manager
