#include "mqtt/RequestLoad.h"

#include "foundation/CheckedLock.h"

bool RequestLoad::refuses(std::string const& kind, Clock::time_point now, bool waitedFor,
                          size_t bytes) {
    CheckedLock lock(mutex);
    return decide(kind, now, waitedFor && now - lastEnd >= (bytes <= WholeBytes ? ShortGap : Gap));
}

bool RequestLoad::refusesSeen(std::string const& kind, Clock::time_point now, size_t unread) {
    CheckedLock lock(mutex);
    // unread / (carriedBytes / carriedTime), the time the waiting bytes take
    // at the backlog's pace, compared without dividing.
    auto const taken = std::chrono::duration<double>(carriedTime).count();
    auto const catchUp = std::chrono::duration<double>(CatchUp).count();
    // Nothing carried out yet: no backlog has begun.
    bool const behind =
        unread > 0 && carriedBytes > 0 &&
        static_cast<double>(unread) * taken >= catchUp * static_cast<double>(carriedBytes);
    if (behind) {
        caughtUpSince.reset();
    } else if (!caughtUpSince) {
        caughtUpSince = lastEnd;
    }
    // Refusals empty the connection faster than the broker refills it from
    // what it holds: while a kind is refused, the service has caught up
    // only once it has stayed so for CatchUp.
    return decide(kind, now, !behind && (!refusing || now - *caughtUpSince >= CatchUp));
}

bool RequestLoad::decide(std::string const& kind, Clock::time_point now, bool startsBacklog) {
    if (startsBacklog) {
        backlogStart = now;
        carriedBytes = 0;
        carriedTime = {};
        costs.clear();
        refusing = false;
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
    refusing = refusing || cost.refusing;
    return cost.refusing;
}

void RequestLoad::handled(std::string const& kind, Clock::time_point start, Clock::time_point end,
                          size_t bytes, bool carriedOut) {
    CheckedLock lock(mutex);
    Cost& cost = costs[kind];
    // Within a backlog the time since the last end went on reading this one.
    Clock::duration const took = end - (start == backlogStart ? start : lastEnd);
    cost.spent += took;
    if (carriedOut) {
        carriedBytes += bytes;
        carriedTime += took;
    }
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
