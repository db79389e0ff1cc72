#pragma once

#include "foundation/CheckedMutex.h"
#include "foundation/ThreadSafety.h"

#include <condition_variable>
#include <cstdint>

// A mutex that goes to its lockers in the order they came: each takes a
// ticket and waits until its number is served. A thread that lets it go and
// takes it again at once queues behind those already waiting, so none of
// them waits for more than the holders ahead of it when it came. Take it
// with a TicketLock.
class CAPABILITY("mutex") TicketMutex {
public:
    TicketMutex() = default;
    TicketMutex(TicketMutex const&) = delete;
    TicketMutex& operator=(TicketMutex const&) = delete;

    void lock() ACQUIRE();
    void unlock() RELEASE();

private:
    CheckedMutex queueMutex;
    std::condition_variable turn;
    uint64_t nextTicket GUARDED_BY(queueMutex) = 0;
    uint64_t serving GUARDED_BY(queueMutex) = 0;
};

// Holds a TicketMutex for its scope.
class SCOPED_CAPABILITY TicketLock {
public:
    explicit TicketLock(TicketMutex& mutex) ACQUIRE(mutex) : held(mutex) { held.lock(); }
    ~TicketLock() RELEASE() { held.unlock(); }
    TicketLock(TicketLock const&) = delete;
    TicketLock& operator=(TicketLock const&) = delete;

private:
    TicketMutex& held;
};
