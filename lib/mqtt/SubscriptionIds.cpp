#include "mqtt/SubscriptionIds.h"

#include <algorithm>

#include "foundation/CheckedLock.h"

int32_t SubscriptionIds::add(std::string const& filter) {
    CheckedLock lock(mutex);
    int32_t const had = filters.find(filter);
    if (had != 0) {
        return had;
    }
    overlaps += filters.overlapping(filter);
    filters.insert(filter, ++last);
    return last;
}

void SubscriptionIds::remove(std::string const& filter) {
    CheckedLock lock(mutex);
    if (filters.find(filter) == 0) {
        return;
    }
    overlaps -= filters.overlapping(filter);
    filters.erase(filter);
}

bool SubscriptionIds::keeps(std::string const& topic, std::vector<int32_t> const& carried) const {
    if (carried.empty()) {
        return true;
    }
    int32_t lowest;
    {
        CheckedLock lock(mutex);
        if (overlaps == 0) {
            return true;
        }
        lowest = filters.lowestMatching(topic);
    }
    return lowest == 0 || std::find(carried.begin(), carried.end(), lowest) != carried.end();
}
