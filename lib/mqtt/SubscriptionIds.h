#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/CheckedMutex.h"
#include "mqtt/FilterTree.h"

// Over MQTT 5 a broker hands a message on once for every subscription of the
// client that matches its topic (over MQTT 3.1.1 once in all), so a topic
// that two subscriptions match (say "resp/#" and "resp/do") would be handled
// twice. Every subscription gets an identifier, which each copy carries:
// only the copy that carries the lowest identifier of the subscriptions that
// match is kept.
//
// Threads: any; one lock guards the table.
class SubscriptionIds {
public:
    // The identifier to subscribe the filter with: the one it had, or a new
    // one above every other, so a copy still in flight keeps its meaning.
    int32_t add(std::string const& filter);
    void remove(std::string const& filter);
    // Whether the copy of a message on topic that carries these
    // identifiers is the one to keep: also when it carries none, or when no
    // known subscription matches.
    bool keeps(std::string const& topic, std::vector<int32_t> const& carried) const;

private:
    bool allHeld(std::vector<int32_t> const& carried) const REQUIRES(mutex);

    mutable CheckedMutex mutex;
    FilterTree filters GUARDED_BY(mutex);
    int32_t last GUARDED_BY(mutex) = 0;
    // The pairs of filters that some topic matches both: while there are
    // none, which is the service's own case, a copy for a subscription still
    // held is the only one and keeps walks no tree. A copy for one removed
    // may still be in flight beside the copy for another: that one is
    // walked.
    size_t overlaps GUARDED_BY(mutex) = 0;
    // By identifier: whether its subscription is held (a bit each).
    std::vector<bool> held GUARDED_BY(mutex);
};
