/*
 * Counts one board's failed initialisations in a row and gates new attempts. Attempts pass freely
 * until Limit is reached; after that they are paced by the time since the last one began, or let
 * through once by retryAtOnce.
 */
#include "engine/InitAttempts.h"

namespace velt::ZRV480::BoardManager::Manager {

bool InitAttempts::due(Clock::time_point now, Clock::duration pace) const {
    return !usedUp() || immediate || now - lastBegun >= pace;
}

bool InitAttempts::begin(Clock::time_point now, Clock::duration pace) {
    if (!due(now, pace)) {
        return false;
    }
    // Once the attempts are used up, made stays at Limit, so count never exceeds it.
    if (!usedUp()) {
        ++made;
    }
    lastBegun = now;
    immediate = false;
    return true;
}

void InitAttempts::reset() {
    made = 0;
    announced = false;
    wire = false;
    immediate = false;
}

void InitAttempts::fail(bool onTheWire) {
    wire = onTheWire;
}

void InitAttempts::retryAtOnce() {
    immediate = true;
}

bool InitAttempts::takeGivingUp() {
    if (!usedUp() || announced) {
        return false;
    }
    announced = true;
    return true;
}

} // namespace velt::ZRV480::BoardManager::Manager
