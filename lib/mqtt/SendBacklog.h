#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/CheckedMutex.h"

// The bytes of the publications handed to the library and not yet written
// to the broker's connection, so that the replies to a flood cannot pile up
// in memory without bound while the broker takes them slower than they come.
// The bound is checked and the bytes counted in one step, so that threads
// publishing at once cannot pass it together.
//
// A new connection starts from nothing, since the library drops what the
// last one left unsent whether or not it reports each: a publication is
// counted under its connection, and a late report of one of the last
// connection's takes nothing off the new one's. Threads: any; one lock.
class SendBacklog {
public:
    // The connection a publication was counted under.
    using Connection = uint64_t;

    explicit SendBacklog(size_t limit);

    // Counts a publication of `bytes` (topic and payload) and gives its
    // connection, unless the bytes waiting would then pass the limit: then
    // returns why, "<n> bytes wait to be sent, at most <limit>".
    std::string add(size_t bytes, Connection& connection);
    // A publication written, or given up on.
    void remove(size_t bytes, Connection connection);
    // A new connection.
    void restart();
    size_t bytes() const;

private:
    size_t const limit;
    mutable CheckedMutex mutex;
    size_t total GUARDED_BY(mutex) = 0;
    Connection current GUARDED_BY(mutex) = 0;
};
