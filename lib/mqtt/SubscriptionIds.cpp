#include "mqtt/SubscriptionIds.h"

#include <algorithm>
#include <cstddef>

#include "foundation/CheckedLock.h"

namespace {

// A filter's levels before its first wildcard level, joined; the filter
// itself when it has none.
std::string literalPart(std::string const& filter) {
    size_t start = 0;
    while (start <= filter.size()) {
        size_t const end = std::min(filter.find('/', start), filter.size());
        std::string const level = filter.substr(start, end - start);
        if (level == "+" || level == "#") {
            return filter.substr(0, start == 0 ? 0 : start - 1);
        }
        start = end + 1;
    }
    return filter;
}

// The topic's level by level: "a/b" gives "", "a", "a/b".
std::vector<std::string> prefixes(std::string const& topic) {
    std::vector<std::string> found = {""};
    for (size_t at = topic.find('/'); at != std::string::npos; at = topic.find('/', at + 1)) {
        found.push_back(topic.substr(0, at));
    }
    found.push_back(topic);
    return found;
}

std::vector<std::string> levels(std::string const& text) {
    std::vector<std::string> split;
    size_t start = 0;
    while (true) {
        size_t const end = text.find('/', start);
        split.push_back(text.substr(start, end - start));
        if (end == std::string::npos) {
            return split;
        }
        start = end + 1;
    }
}

} // namespace

int32_t SubscriptionIds::add(std::string const& filter) {
    CheckedLock lock(mutex);
    auto const found = ids.find(filter);
    if (found != ids.end()) {
        return found->second;
    }
    std::string const literal = literalPart(filter);
    if (literal != filter) {
        wildcards.emplace(literal, filter);
    }
    return ids[filter] = ++last;
}

void SubscriptionIds::remove(std::string const& filter) {
    CheckedLock lock(mutex);
    if (ids.erase(filter) == 0) {
        return;
    }
    auto const [from, to] = wildcards.equal_range(literalPart(filter));
    auto const found =
        std::find_if(from, to, [&](auto const& entry) { return entry.second == filter; });
    if (found != to) {
        wildcards.erase(found);
    }
}

bool SubscriptionIds::keeps(std::string const& topic, std::vector<int32_t> const& carried) const {
    if (carried.empty()) {
        return true;
    }
    int32_t lowest;
    {
        CheckedLock lock(mutex);
        lowest = lowestMatching(topic);
    }
    return lowest == 0 || std::find(carried.begin(), carried.end(), lowest) != carried.end();
}

int32_t SubscriptionIds::lowestMatching(std::string const& topic) const {
    int32_t lowest = 0;
    auto const consider = [&](int32_t id) {
        if (lowest == 0 || id < lowest) {
            lowest = id;
        }
    };
    auto const exact = ids.find(topic);
    if (exact != ids.end()) {
        consider(exact->second);
    }
    for (auto const& prefix : prefixes(topic)) {
        auto const [from, to] = wildcards.equal_range(prefix);
        for (auto entry = from; entry != to; ++entry) {
            if (matches(topic, entry->second)) {
                consider(ids.at(entry->second));
            }
        }
    }
    return lowest;
}

bool SubscriptionIds::matches(std::string const& topic, std::string const& filter) {
    std::vector<std::string> const topicLevels = levels(topic);
    std::vector<std::string> const filterLevels = levels(filter);
    for (size_t i = 0; i < filterLevels.size(); ++i) {
        if (filterLevels[i] == "#") {
            return true;
        }
        if (i >= topicLevels.size() ||
            (filterLevels[i] != "+" && filterLevels[i] != topicLevels[i])) {
            return false;
        }
    }
    return topicLevels.size() == filterLevels.size();
}
