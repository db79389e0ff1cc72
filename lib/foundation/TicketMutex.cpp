#include "foundation/TicketMutex.h"

#include "foundation/CheckedLock.h"

// queueMutex is held only to take a ticket or to serve the next one, never
// for the turn itself.
void TicketMutex::lock() {
    CheckedLock queue(queueMutex);
    uint64_t const ticket = nextTicket++;
    queue.wait(turn, [&] {
        queueMutex.assertHeld(); // the predicate runs with the lock held
        return serving == ticket;
    });
}

void TicketMutex::unlock() {
    {
        CheckedLock queue(queueMutex);
        ++serving;
    }
    // Every waiter looks: only the next ticket goes on.
    turn.notify_all();
}
