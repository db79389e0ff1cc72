#include "mqtt/RequestLoad.h"

#include "foundation/CheckedLock.h"

bool RequestLoad::refuses(std::string const& kind, Clock::time_point now, bool waitedFor,
                          size_t bytes) {
    CheckedLock lock(mutex);
    if (waitedFor && now - lastEnd >= (bytes <= WholeBytes ? ShortGap : Gap)) {
        backlogStart = now;
        costs.clear();
        return false;
    }
    auto const found = costs.find(kind);
    if (found == costs.end()) {
        return false;
    }
    Cost& cost = found->second;
    Clock::duration const backlog = now - backlogStart;
    cost.refusing = cost.refusing ||
                    (backlog >= MaxWait && cost.count >= MinCount && cost.spent * 4 >= backlog);
    return cost.refusing;
}

void RequestLoad::handled(std::string const& kind, Clock::time_point start, Clock::time_point end) {
    CheckedLock lock(mutex);
    Cost& cost = costs[kind];
    // Within a backlog the time since the last end went on reading this one.
    cost.spent += end - (start == backlogStart ? start : lastEnd);
    ++cost.count;
    lastEnd = end;
}

bool RequestLoad::firstRefusal(std::string const& kind) {
    CheckedLock lock(mutex);
    Cost& cost = costs[kind];
    bool const first = !cost.told;
    cost.told = true;
    return first;
}
