#pragma once

#include "bus/ErrorCode.h"

#include <cstdint>
#include <map>

namespace velt::ZRV480::BoardManager::Manager {

// What applying the firmware upgrades did. `code` is Success only when every
// board that waited for its reboot was rebooted; otherwise it is why the
// last of them was not (150 when the power supply stayed up on batteries),
// or why nothing was tried. `notRebooted` names each board (200: the
// service console) that still waits, with why.
struct ApplyOutcome {
    Bus::Common::ErrorCode code = Bus::Common::ErrorCode::Success;
    std::map<uint8_t, Bus::Common::ErrorCode> notRebooted;
};

} // namespace velt::ZRV480::BoardManager::Manager
