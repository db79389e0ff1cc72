/*
 * Guards one pending request id and one progress step with a single mutex. claim and release
 * manage only the id, and progress feeds reports to the step. finish ends the step and clears
 * both, handing back what they held.
 */
#include "device/PendingTransfer.h"

#include "foundation/CheckedLock.h"

namespace velt::ZRV480::BoardManager::Manager {

bool PendingTransfer::claim(std::string const& id) {
    CheckedLock lock(mutex);
    if (requestId) {
        return false;
    }
    requestId = id;
    step.reset();
    return true;
}

void PendingTransfer::release(std::string const& id) {
    CheckedLock lock(mutex);
    if (requestId == id) {
        requestId.reset();
    }
}

std::optional<uint8_t> PendingTransfer::progress(float percent) {
    CheckedLock lock(mutex);
    return step.reach(percent);
}

PendingTransfer::Finished PendingTransfer::finish(bool completed) {
    CheckedLock lock(mutex);
    step.end(completed);
    // Built before the resets because requestId is moved out here; the step is read after end, so
    // a completed transfer yields 100.
    Finished finished{completed ? std::optional<uint8_t>(step.shown()) : std::nullopt,
                      std::move(requestId)};
    step.reset();
    requestId.reset();
    return finished;
}

} // namespace velt::ZRV480::BoardManager::Manager
