/*
 * Keeps per-address request ids and progress steps in two maps under one mutex. claim, release and
 * finish touch only the ids; reach and end touch only the steps. Because of this split, a board's
 * step outlives its request. steps copies every step out for readers on other threads.
 */
#include "device/PendingUpgrades.h"

#include "foundation/CheckedLock.h"

namespace velt::ZRV480::BoardManager::Manager {

bool PendingUpgrades::claim(uint8_t address, std::string const& requestId) {
    CheckedLock lock(mutex);
    // emplace leaves an existing entry untouched and reports false, so a second claim for an
    // address that already has a pending id is refused.
    return requestIds.emplace(address, requestId).second;
}

void PendingUpgrades::release(uint8_t address, std::string const& requestId) {
    CheckedLock lock(mutex);
    auto const pending = requestIds.find(address);
    if (pending != requestIds.end() && pending->second == requestId) {
        requestIds.erase(pending);
    }
}

bool PendingUpgrades::reach(uint8_t address, float percent) {
    CheckedLock lock(mutex);
    // operator[] creates a step at 0 for an address not seen before, so any board that reports
    // progress gains an entry that steps() lists from then on.
    ProgressStep& step = progressSteps[address];
    step.restartIfEnded();
    return step.reach(percent).has_value();
}

void PendingUpgrades::end(uint8_t address, bool completed) {
    CheckedLock lock(mutex);
    // find rather than operator[], so an end for a board that never reported progress creates no
    // step.
    auto const step = progressSteps.find(address);
    if (step != progressSteps.end()) {
        step->second.end(completed);
    }
}

std::optional<std::string> PendingUpgrades::finish(uint8_t address) {
    CheckedLock lock(mutex);
    auto const pending = requestIds.find(address);
    if (pending == requestIds.end()) {
        return std::nullopt;
    }
    auto id = std::move(pending->second);
    requestIds.erase(pending);
    return id;
}

std::map<uint8_t, PendingUpgrades::Step> PendingUpgrades::steps() const {
    CheckedLock lock(mutex);
    std::map<uint8_t, Step> result;
    for (auto const& [address, step] : progressSteps) {
        result.emplace(address, Step{step.shown(), step.hasEnded()});
    }
    return result;
}

} // namespace velt::ZRV480::BoardManager::Manager
