#pragma once

#include "foundation/CheckedMutex.h"
#include "foundation/LogThrottle.h"

#include <map>
#include <string>

// One once-a-minute throttle per kind of line, so that a flood of one kind
// does not hide the first line of another. Kinds are the callers' own fixed
// names, never text from outside: their number stays bounded.
class LogThrottles {
public:
    LogThrottles() = default;
    LogThrottles(LogThrottles const&) = delete;
    LogThrottles& operator=(LogThrottles const&) = delete;

    // The throttle of this kind's line.
    LogThrottle& of(std::string const& kind);
    // As LogThrottle::admit, for the line of this kind.
    bool admit(std::string const& kind, std::string& note,
               LogThrottle::Clock::time_point now = LogThrottle::Clock::now());

private:
    CheckedMutex mutex;
    std::map<std::string, LogThrottle> throttles GUARDED_BY(mutex);
};
