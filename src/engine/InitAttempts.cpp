#include "engine/InitAttempts.h"

namespace velt::ZRV480::BoardManager::Manager {

bool InitAttempts::due(Clock::time_point now, Clock::duration pace) const {
    return !usedUp() || now - lastBegun >= pace;
}

bool InitAttempts::begin(Clock::time_point now, Clock::duration pace) {
    if (!due(now, pace)) {
        return false;
    }
    if (!usedUp()) {
        ++made;
    }
    lastBegun = now;
    return true;
}

void InitAttempts::reset() {
    made = 0;
    announced = false;
}

bool InitAttempts::takeGivingUp() {
    if (!usedUp() || announced) {
        return false;
    }
    announced = true;
    return true;
}

} // namespace velt::ZRV480::BoardManager::Manager
