#pragma once

#include "bus/ErrorCode.h"

#include <cstdint>
#include <map>

namespace velt::ZRV480::BoardManager::Manager {

// What applying the firmware upgrades did. `code` is Success only when every
// board that waited for its reboot was seen to restart on its new version;
// otherwise it is the code of the last one that was not (150 when the power
// supply stayed up on batteries, 1 when a board was not seen to restart
// within the wait, 100 when it restarted on another version), or why nothing
// was tried. `notApplied` names each of those boards (200: the service
// console) with its code: one not seen to restart still waits for its
// reboot, one back on another version has its report failed.
struct ApplyOutcome {
    Bus::Common::ErrorCode code = Bus::Common::ErrorCode::Success;
    std::map<uint8_t, Bus::Common::ErrorCode> notApplied;
};

} // namespace velt::ZRV480::BoardManager::Manager
