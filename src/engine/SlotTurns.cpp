/*
 * Hands out per-slot tickets under one mutex and one condition variable; each Turn's destructor
 * advances its slot's serving counter and wakes all waiters.
 */
#include "engine/SlotTurns.h"

#include "foundation/CheckedLock.h"

namespace velt::ZRV480::BoardManager::Manager {

SlotTurns::Turn::~Turn() {
    if (owner != nullptr) {
        owner->release(key);
    }
}

SlotTurns::Turn::Turn(Turn&& other) noexcept
    : owner(std::exchange(other.owner, nullptr)), key(other.key) {}

SlotTurns::Turn SlotTurns::take(uint8_t address, uint8_t slot) {
    // Address 3, slot 5 gives key 0x0305.
    auto const key = static_cast<uint16_t>((address << 8) | slot);
    CheckedLock lock(mutex);
    Queue& queue = queues[key];
    uint64_t const ticket = queue.next++;
    // The predicate runs with the mutex held, which the analysis cannot see.
    lock.wait(turnEnded, [&] {
        mutex.assertHeld();
        return queue.serving == ticket;
    });
    return Turn(*this, key);
}

void SlotTurns::release(uint16_t key) {
    {
        CheckedLock lock(mutex);
        ++queues[key].serving;
    }
    // Notified after the lock is dropped; since all slots share this variable, every waiter
    // rechecks its own ticket.
    turnEnded.notify_all();
}

} // namespace velt::ZRV480::BoardManager::Manager
