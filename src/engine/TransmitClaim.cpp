/*
 * A compare-and-swap from false to true claims the shared flag; release clears it only if this
 * object set it, so a refused claim never frees another send's.
 */
#include "engine/TransmitClaim.h"

namespace velt::ZRV480::BoardManager::Manager {

namespace {

bool claim(std::atomic<bool>& slot) {
    bool idle = false;
    return slot.compare_exchange_strong(idle, true);
}

} // namespace

TransmitClaim::TransmitClaim(std::atomic<bool>& transmitSlot)
    : slot(transmitSlot), claimed(claim(transmitSlot)) {}

TransmitClaim::~TransmitClaim() {
    release();
}

void TransmitClaim::release() {
    if (claimed) {
        claimed = false;
        slot = false;
    }
}

} // namespace velt::ZRV480::BoardManager::Manager
