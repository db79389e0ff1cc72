#include "mqtt/RequestLoad.h"

#include "foundation/CheckedLock.h"

bool RequestLoad::refuses(std::string const& kind, Clock::time_point now) {
    CheckedLock lock(mutex);
    if (now - lastEnd >= Gap) {
        streakStart = now;
        costs.clear();
        totalSpent = {};
        return false;
    }
    auto const found = costs.find(kind);
    Clock::duration const stretch = now - streakStart;
    return found != costs.end() && found->second.count >= MinCount &&
           found->second.spent >= MaxCost && found->second.spent * 4 >= stretch &&
           totalSpent * 2 >= stretch;
}

void RequestLoad::handled(std::string const& kind, Clock::time_point start, Clock::time_point end) {
    CheckedLock lock(mutex);
    Cost& cost = costs[kind];
    cost.spent += end - start;
    ++cost.count;
    totalSpent += end - start;
    lastEnd = end;
}

bool RequestLoad::firstRefusal(std::string const& kind) {
    CheckedLock lock(mutex);
    Cost& cost = costs[kind];
    bool const first = !cost.refused;
    cost.refused = true;
    return first;
}
