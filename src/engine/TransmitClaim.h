#pragma once

#include <atomic>

namespace velt::ZRV480::BoardManager::Manager {

// The main board takes one file at a time: a send claims the single
// transmit slot before it starts and holds it for the claim's scope, so that
// a throw in between never leaves every later send refused.
class TransmitClaim {
public:
    // Claims the slot unless another send holds it (held() is false then).
    explicit TransmitClaim(std::atomic<bool>& slot);
    ~TransmitClaim();
    TransmitClaim(TransmitClaim const&) = delete;
    TransmitClaim& operator=(TransmitClaim const&) = delete;

    bool held() const { return claimed; }
    // Lets go before the scope ends; nothing when not held.
    void release();

private:
    std::atomic<bool>& slot;
    bool claimed;
};

} // namespace velt::ZRV480::BoardManager::Manager
