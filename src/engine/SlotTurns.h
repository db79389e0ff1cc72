#pragma once

#include "foundation/CheckedMutex.h"
#include "foundation/ThreadSafety.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <utility>

namespace velt::ZRV480::BoardManager::Manager {

// The requests of one configuration slot (a write, a write-back, a read of
// the monitoring loop), one after the other in the order they came: each
// holds a turn from before it decides what to send until what it sent is
// cached and stored, so that the one answered last is what the board, the
// cache and the file hold. The bus serves requests in order but the threads
// that sent them store their outcomes in any order; a turn closes that gap.
// Its mutex guards the counters alone and is never held across a bus call.
class SlotTurns {
public:
    class Turn {
    public:
        ~Turn();
        Turn(Turn&& other) noexcept;
        Turn(Turn const&) = delete;
        Turn& operator=(Turn const&) = delete;
        Turn& operator=(Turn&&) = delete;

    private:
        friend class SlotTurns;
        Turn(SlotTurns& turns, uint16_t slotKey) : owner(&turns), key(slotKey) {}
        SlotTurns* owner;
        uint16_t key;
    };

    // Waits until every turn of the slot taken before has ended.
    Turn take(uint8_t address, uint8_t slot) EXCLUDES(mutex);

private:
    // Tickets of one slot: the next one handed out, the one served.
    struct Queue {
        uint64_t next = 0;
        uint64_t serving = 0;
    };
    void release(uint16_t key) EXCLUDES(mutex);

    CheckedMutex mutex;
    std::condition_variable turnEnded;
    std::map<uint16_t, Queue> queues GUARDED_BY(mutex);
};

} // namespace velt::ZRV480::BoardManager::Manager
