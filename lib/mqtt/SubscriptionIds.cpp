/*
 * Hands out subscription identifiers through a filter tree and tracks, per identifier, whether it
 * is held and carried. plan assigns identifiers and lists filters to renew, remove frees them, and
 * keeps picks the copy to keep.
 */
#include "mqtt/SubscriptionIds.h"

#include <algorithm>
#include <utility>

#include "foundation/CheckedLock.h"

bool SubscriptionIds::Renewal::operator==(Renewal const& other) const {
    return filter == other.filter && id == other.id && qos == other.qos;
}

SubscriptionIds::Plan SubscriptionIds::plan(std::string const& filter, int qos) {
    CheckedLock lock(mutex);
    FilterTree::Added added = filters.add(filter, last + 1);
    // A number other than the offered last + 1 means the tree already held the filter, so its old
    // identifier and status come back with no renewals.
    if (added.number != last + 1) {
        return {added.number, identified[static_cast<size_t>(added.number)], {}};
    }
    ++last;
    overlaps += added.overlapping.size();
    Plan made{last, !added.overlapping.empty(), {}};
    // Indexed by identifier, from 1: each new one is the next.
    held.resize(static_cast<size_t>(last));
    identified.resize(static_cast<size_t>(last));
    held.push_back(true);
    identified.push_back(made.identified);
    // Only unidentified filters above QoS 0 keep their QoS here, for a later renewal; an absent
    // entry means 0.
    if (!made.identified && qos != 0) {
        qualities[last] = qos;
    }
    for (FilterTree::Held& other : added.overlapping) {
        auto const id = static_cast<size_t>(other.number);
        if (!identified[id]) {
            identified[id] = true;
            auto const quality = qualities.find(other.number);
            made.renewed.push_back({std::move(other.filter), other.number,
                                    quality == qualities.end() ? 0 : quality->second});
        }
        // An overlapped filter now carries its identifier, so its stored QoS is no longer needed.
        qualities.erase(other.number);
    }
    return made;
}

int32_t SubscriptionIds::add(std::string const& filter) {
    return plan(filter).id;
}

void SubscriptionIds::remove(std::string const& filter) {
    CheckedLock lock(mutex);
    int32_t const id = filters.find(filter);
    if (id == 0) {
        return;
    }
    overlaps -= filters.overlapping(filter).size();
    filters.erase(filter);
    held[static_cast<size_t>(id)] = false;
    qualities.erase(id);
}

bool SubscriptionIds::keeps(std::string const& topic, std::vector<int32_t> const& carried) const {
    if (carried.empty()) {
        return true;
    }
    int32_t lowest;
    {
        CheckedLock lock(mutex);
        if (overlaps == 0 && allHeld(carried)) {
            return true;
        }
        lowest = filters.lowestMatching(topic);
    }
    // The lock is already released here; a lowest of 0 means no known filter matches, so the copy
    // is kept.
    return lowest == 0 || std::find(carried.begin(), carried.end(), lowest) != carried.end();
}

bool SubscriptionIds::allHeld(std::vector<int32_t> const& carried) const {
    for (int32_t const id : carried) {
        if (id <= 0 || id > last || !held[static_cast<size_t>(id)]) {
            return false;
        }
    }
    return true;
}
