/*
 * Prefixes each line with "[name] " and hands it to Log. log folds the prefix into the format
 * string, while logThrottled passes it to LogThrottle::write as a separate text.
 */
#include "foundation/Logger.h"

#include <utility>

Logger::Logger(std::string loggerName) : name(std::move(loggerName)) {}

Logger::~Logger() = default;

void Logger::log(Log::Level level, char const* format, ...) const {
    // Tested before building the line, so a suppressed level costs no string work.
    if (!Log::isEnabled(level)) {
        return;
    }
    // The name becomes part of the format, so its '%' must not start a conversion.
    std::string line = "[";
    for (char c : name) {
        line += c;
        // e.g. the name "50%" becomes "[50%%] " in the format, which prints as "[50%]".
        if (c == '%') {
            line += '%';
        }
    }
    line += "] ";
    line += format;

    va_list args;
    va_start(args, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    Log::vprint(level, line.c_str(), args);
#pragma GCC diagnostic pop
    va_end(args);
}

bool Logger::logThrottled(LogThrottle& throttle, Log::Level level, char const* format, ...) const {
    va_list args;
    va_start(args, format);
    // No doubling here: the prefix is joined to the formatted text, not formatted itself.
    bool const written = throttle.write(level, "[" + name + "] ", format, args);
    va_end(args);
    return written;
}
