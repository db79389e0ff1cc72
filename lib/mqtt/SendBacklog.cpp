/*
 * Counts bytes awaiting sending against a limit, per connection generation, under one lock.
 */
#include "mqtt/SendBacklog.h"

#include "foundation/CheckedLock.h"

SendBacklog::SendBacklog(size_t bound) : limit(bound) {}

std::string SendBacklog::add(size_t bytes, Connection& connection) {
    CheckedLock lock(mutex);
    // total never exceeds limit, so limit - total cannot wrap the way total + bytes could.
    if (bytes > limit - total) {
        return std::to_string(total) + " bytes wait to be sent, at most " + std::to_string(limit);
    }
    total += bytes;
    connection = current;
    return "";
}

void SendBacklog::remove(size_t bytes, Connection connection) {
    CheckedLock lock(mutex);
    if (connection == current) {
        // The subtraction is clamped at zero, so an oversized report cannot wrap total.
        total -= bytes < total ? bytes : total;
    }
}

void SendBacklog::restart() {
    CheckedLock lock(mutex);
    total = 0;
    ++current;
}

size_t SendBacklog::bytes() const {
    CheckedLock lock(mutex);
    return total;
}
