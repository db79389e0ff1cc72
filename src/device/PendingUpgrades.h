#pragma once

#include "device/ProgressStep.h"
#include "foundation/CheckedMutex.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace velt::ZRV480::BoardManager::Manager {

// Firmware upgrades requested over MQTT, per board address: the request whose
// finished notice is still due, and the progress step of every board whose
// upload reported progress. A board's finished report consumes only its own
// request, so uploads of other boards or of the automatic run never take over
// a notice. Thread-safe: requests come from the MQTT receive thread, reports
// from the upload workers and the monitoring thread.
class PendingUpgrades {
public:
    // Makes the request pending for the board; false, changing nothing,
    // while the board has a pending request. The steps stay as they are
    // until the upload reports progress: a refused request changes nothing.
    bool claim(uint8_t address, std::string const& requestId);
    // Forgets a request that was refused after its claim, if still pending.
    void release(uint8_t address, std::string const& requestId);
    // Whether a progress report reaches the board's next step (a board
    // without a step, or whose last upload ended, starts at 0); the step
    // then shows the share reported, rounded down to a step.
    bool reach(uint8_t address, float percent);
    // The board's upload ended: its step, if it has one, shows where (see
    // ProgressStep::end).
    void end(uint8_t address, bool completed);
    // Once the end is shown: the pending request's id, if there was one, now
    // no longer pending. The board's step stays where the upload ended, as
    // for uploads that no request started: a failure goes on showing the
    // step it reached.
    std::optional<std::string> finish(uint8_t address);
    // Where a board's upload stands: the step last published of one in
    // progress, or where the last one ended.
    struct Step {
        uint8_t value = 0;
        bool ended = false;
    };
    // The step of every board that has one.
    std::map<uint8_t, Step> steps() const;

private:
    mutable CheckedMutex mutex;
    std::map<uint8_t, std::string> requestIds GUARDED_BY(mutex);
    std::map<uint8_t, ProgressStep> progressSteps GUARDED_BY(mutex);
};

} // namespace velt::ZRV480::BoardManager::Manager
