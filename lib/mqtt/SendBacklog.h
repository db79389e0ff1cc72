#pragma once

#include <cstddef>

#include "foundation/CheckedMutex.h"

// The bytes of the publications handed to the library and not yet written
// to the broker's connection, so that the replies to a flood cannot pile up
// in memory without bound while the broker takes them slower than they come.
//
// A new connection starts from nothing, since the library drops what the
// last one left unsent whether or not it reports each; a late report of
// one of those takes off no more than there is. Threads: any; one lock.
class SendBacklog {
public:
    void add(size_t bytes);
    // A publication written, or given up on.
    void remove(size_t bytes);
    // A new connection.
    void restart();
    size_t bytes() const;

private:
    mutable CheckedMutex mutex;
    size_t total GUARDED_BY(mutex) = 0;
};
