#include "mqtt/SendBacklog.h"

#include "foundation/CheckedLock.h"

void SendBacklog::add(size_t bytes) {
    CheckedLock lock(mutex);
    total += bytes;
}

void SendBacklog::remove(size_t bytes) {
    CheckedLock lock(mutex);
    total -= bytes < total ? bytes : total;
}

void SendBacklog::restart() {
    CheckedLock lock(mutex);
    total = 0;
}

size_t SendBacklog::bytes() const {
    CheckedLock lock(mutex);
    return total;
}
