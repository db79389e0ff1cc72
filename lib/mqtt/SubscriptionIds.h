#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "foundation/CheckedMutex.h"
#include "mqtt/FilterTree.h"

// Over MQTT 5 a broker hands a message on once for every subscription of the
// client that matches its topic (over MQTT 3.1.1 once in all), so a topic
// that two subscriptions match (say "resp/#" and "resp/do") would be handled
// twice. Every subscription gets an identifier, which each copy carries:
// only the copy that carries the lowest identifier of the subscriptions that
// match is kept. A message that carries an identifier costs the library a
// copy of its properties and more on every request, so a subscription
// carries its identifier only once another overlaps it: the service's own
// filters overlap none, and their copies carry none.
//
// Threads: any; one lock guards the table.
class SubscriptionIds {
public:
    // A filter to subscribe again with its identifier, at its QoS.
    struct Renewal {
        std::string filter;
        int32_t id;
        int qos;
        bool operator==(Renewal const& other) const;
    };
    // How to subscribe a filter at a QoS: its identifier (the one it had, or
    // a new one above every other, so a copy still in flight keeps its
    // meaning), whether the subscription carries it, and the filters
    // subscribed without theirs that it overlaps, to be subscribed again
    // with them.
    struct Plan {
        int32_t id;
        bool identified;
        std::vector<Renewal> renewed;
    };
    Plan plan(std::string const& filter, int qos = 0);
    // The filter's identifier, as plan gives it.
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
    // By identifier: whether its subscription is held, and whether it
    // carries the identifier (a bit each).
    std::vector<bool> held GUARDED_BY(mutex);
    std::vector<bool> identified GUARDED_BY(mutex);
    // The QoS of the filters subscribed above 0 without their identifier.
    std::map<int32_t, int> qualities GUARDED_BY(mutex);
};
