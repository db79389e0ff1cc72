/*
 * Keeps a registry of every live throttle, which the constructor fills and the destructor empties,
 * so that the static writeHeldBack can visit them all. For each line, admit decides within the
 * current window whether it goes out and counts the ones held back. write joins admit, formatting
 * and Log::print, then wrote keeps the line for a later repeat. writeHeldBack takes due lines
 * under the registry lock and then each throttle's own lock, and writes them only after both are
 * released.
 */
#include "foundation/LogThrottle.h"

#include "foundation/CheckedLock.h"
#include "foundation/String.h"

#include <set>
#include <utility>
#include <vector>

namespace {

// Every throttle that exists, for writeHeldBack. Its lock comes before a
// throttle's own.
struct Throttles {
    CheckedMutex mutex;
    std::set<LogThrottle*> all GUARDED_BY(mutex);
};

Throttles& throttles() {
    static Throttles registry;
    return registry;
}

void enroll(LogThrottle* throttle) {
    Throttles& registry = throttles();
    CheckedLock lock(registry.mutex);
    registry.all.insert(throttle);
}

void withdraw(LogThrottle* throttle) {
    Throttles& registry = throttles();
    CheckedLock lock(registry.mutex);
    registry.all.erase(throttle);
}

} // namespace

LogThrottle::LogThrottle(unsigned limit, std::chrono::seconds span)
    : perWindow(limit), window(span) {
    enroll(this);
}

LogThrottle::~LogThrottle() {
    withdraw(this);
}

bool LogThrottle::admit(std::string& note, Clock::time_point now) {
    CheckedLock lock(mutex);
    // A window opens at the first line when none was written or once `window` has passed since
    // windowStart; e.g. five a second: lines at 0.0 to 0.4s pass, a sixth at 0.5s is held back,
    // and one at 1.0s opens a new window carrying " (1 more in the last second)".
    if (written == 0 || now - windowStart >= window) {
        windowStart = now;
        written = 0;
    }
    if (written >= perWindow) {
        ++heldBack;
        return false;
    }
    ++written;
    note = heldBack == 0 ? std::string() : noteOf(heldBack);
    heldBack = 0;
    return true;
}

void LogThrottle::wrote(Log::Level level, std::string line) {
    CheckedLock lock(mutex);
    lastLevel = level;
    lastLine = std::move(line);
}

bool LogThrottle::write(Log::Level level, std::string const& prefix, char const* format,
                        va_list args) {
    std::string note;
    // The level is tested first, so a suppressed line is neither counted as held back nor
    // formatted.
    if (!Log::isEnabled(level) || !admit(note)) {
        return false;
    }
    std::string line = prefix + String::vformat(format, args);
    Log::print(level, line + note);
    // The note is left out of the kept line, so a later repeat does not carry a stale count.
    wrote(level, std::move(line));
    return true;
}

size_t LogThrottle::takeHeldBack() {
    CheckedLock lock(mutex);
    size_t const count = heldBack;
    heldBack = 0;
    return count;
}

void LogThrottle::writeHeldBack(Clock::time_point now) {
    std::vector<Due> due;
    {
        Throttles& registry = throttles();
        CheckedLock lock(registry.mutex);
        for (LogThrottle* throttle : registry.all) {
            Due line;
            // takeDue takes the throttle's lock inside the registry's, the order the registry
            // requires.
            if (throttle->takeDue(now, line)) {
                due.push_back(std::move(line));
            }
        }
    }
    for (Due const& line : due) {
        Log::print(line.level, line.text);
    }
}

bool LogThrottle::takeDue(Clock::time_point now, Due& due) {
    CheckedLock lock(mutex);
    // Nothing is due while the window is still open, when no line was ever kept, or when nothing
    // was held back.
    if (heldBack == 0 || lastLine.empty() || now - windowStart < window) {
        return false;
    }
    due = {lastLevel, lastLine + noteOf(heldBack)};
    heldBack = 0;
    windowStart = now;
    // The repeat counts as the window's line, so with OncePer another line within the minute is
    // held back.
    written = 1;
    return true;
}

std::string LogThrottle::noteOf(size_t count) const {
    char const* const format = window == std::chrono::seconds(1)
                                   ? " (%zu more in the last second)"
                                   : " (%zu more since the last such line)";
    return String::format(format, count);
}
