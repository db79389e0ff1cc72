#pragma once

#include "foundation/Log.h"
#include "foundation/LogThrottle.h"

#include <string>

// Base of the classes that log under their own name: "[name] message".
class Logger {
public:
    explicit Logger(std::string name);
    virtual ~Logger();

    void log(Log::Level level, char const* format, ...) const __attribute__((format(printf, 3, 4)));
    // The line unless throttle holds it back (then false), with its note;
    // the throttle keeps it for a count held back after it.
    bool logThrottled(LogThrottle& throttle, Log::Level level, char const* format, ...) const
        __attribute__((format(printf, 4, 5)));

private:
    std::string name; // set once at construction, only read afterwards
};
