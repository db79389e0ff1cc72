#include "foundation/LogThrottles.h"

#include "foundation/CheckedLock.h"

#include <tuple>
#include <utility>

LogThrottle& LogThrottles::of(std::string const& kind) {
    CheckedLock lock(mutex);
    // A map's entries stay where they are: the throttle keeps its own lock.
    return throttles
        .emplace(std::piecewise_construct, std::forward_as_tuple(kind),
                 std::forward_as_tuple(LogThrottle::OncePer, LogThrottle::Interval))
        .first->second;
}

bool LogThrottles::admit(std::string const& kind, std::string& note,
                         LogThrottle::Clock::time_point now) {
    return of(kind).admit(note, now);
}
