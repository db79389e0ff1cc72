#pragma once

#include <list>
#include <string>

// Stateless path and file-system helpers. Failures give false, an empty or
// unchanged result; nothing throws and nothing is logged.
class Utils {
public:
    // Joins with one '/', dropping one leading '/' of second.
    static std::string combinePath(std::string const& first, std::string const& second);
    // '/' and '\' both separate here.
    static std::string getFilenameFromFilepath(std::string const& path);
    static std::string getPathFromFilepath(std::string const& path);
    // From the last '.' of the whole path on, dot included.
    static std::string getFileExtension(std::string const& path);
    // Glob match with '*' and '?', case-sensitive.
    static bool match(std::string const& text, std::string const& pattern);

    // The full paths of every entry whose name matches pattern (an empty one
    // matches all), names starting with '.' skipped, in directory order,
    // whatever it is: directories, devices, sockets and links to nothing too.
    static std::list<std::string> listAll(std::string const& directory, std::string const& pattern);

    static bool fileExists(std::string const& path);

    // The executable's directory, absolute; empty when it cannot be resolved.
    static std::string getAppPath();
    static std::string getProcessId();
};
