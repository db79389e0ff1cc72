#include "mqtt/RequestLoad.h"

#include "foundation/CheckedLock.h"

bool RequestLoad::refuses(std::string const& kind, Clock::time_point now) {
    CheckedLock lock(mutex);
    if (now - lastEnd >= Gap) {
        streakStart = now;
        costs.clear();
        return false;
    }
    auto const found = costs.find(kind);
    return found != costs.end() && found->second.count >= MinCount &&
           found->second.spent >= MaxCost && found->second.spent * 4 >= now - streakStart;
}

void RequestLoad::handled(std::string const& kind, Clock::time_point start, Clock::time_point end) {
    CheckedLock lock(mutex);
    Cost& cost = costs[kind];
    cost.spent += end - start;
    ++cost.count;
    lastEnd = end;
}

bool RequestLoad::firstRefusal(std::string const& kind) {
    CheckedLock lock(mutex);
    Cost& cost = costs[kind];
    bool const first = !cost.refused;
    cost.refused = true;
    return first;
}
