#include "mqtt/SubscriptionIds.h"

#include <algorithm>

#include "foundation/CheckedLock.h"

int32_t SubscriptionIds::add(std::string const& filter) {
    CheckedLock lock(mutex);
    FilterTree::Added const added = filters.add(filter, last + 1);
    if (added.number != last + 1) {
        return added.number;
    }
    ++last;
    overlaps += added.overlapping;
    held.resize(static_cast<size_t>(last) + 1);
    held[static_cast<size_t>(last)] = true;
    return last;
}

void SubscriptionIds::remove(std::string const& filter) {
    CheckedLock lock(mutex);
    int32_t const id = filters.find(filter);
    if (id == 0) {
        return;
    }
    overlaps -= filters.overlapping(filter);
    filters.erase(filter);
    held[static_cast<size_t>(id)] = false;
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
