#include "foundation/LogThrottle.h"

#include "foundation/CheckedLock.h"
#include "foundation/String.h"

LogThrottle::LogThrottle(unsigned limit, std::chrono::seconds span)
    : perWindow(limit), window(span) {}

bool LogThrottle::admit(std::string& note, Clock::time_point now) {
    CheckedLock lock(mutex);
    if (written == 0 || now - windowStart >= window) {
        windowStart = now;
        written = 0;
    }
    if (written >= perWindow) {
        ++heldBack;
        return false;
    }
    ++written;
    char const* const format = window == std::chrono::seconds(1)
                                   ? " (%zu more in the last second)"
                                   : " (%zu more since the last such line)";
    note = heldBack == 0 ? std::string() : String::format(format, heldBack);
    heldBack = 0;
    return true;
}

size_t LogThrottle::takeHeldBack() {
    CheckedLock lock(mutex);
    size_t const count = heldBack;
    heldBack = 0;
    return count;
}
