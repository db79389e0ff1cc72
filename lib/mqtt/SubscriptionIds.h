#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "foundation/CheckedMutex.h"

// Over MQTT 5 a broker hands a message on once for every subscription of the
// client that matches its topic (over MQTT 3.1.1 once in all), so a topic
// that two subscriptions match (say "resp/#" and "resp/do") would be handled
// twice. Every subscription gets an identifier, which each copy carries:
// only the copy that carries the lowest identifier of the subscriptions that
// match is kept.
//
// Threads: any; one lock guards the tables.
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

    // MQTT's own rule: '+' takes one level, a trailing '#' any number (the
    // parent level too).
    static bool matches(std::string const& topic, std::string const& filter);

private:
    // The lowest identifier of a subscription whose filter matches topic; 0
    // when none does.
    int32_t lowestMatching(std::string const& topic) const REQUIRES(mutex);

    mutable CheckedMutex mutex;
    std::map<std::string, int32_t> ids GUARDED_BY(mutex);
    // The filters with a wildcard by their levels before the first one, so
    // a message looks only at those whose literal part it starts with.
    std::multimap<std::string, std::string> wildcards GUARDED_BY(mutex);
    int32_t last GUARDED_BY(mutex) = 0;
};
