/*
 * Path and file helpers over POSIX calls: the executable's directory from the auxiliary vector,
 * joining and splitting paths, a glob matcher for '*' and '?', a directory listing filtered by
 * that matcher, and existence and process-id queries.
 */
#include "foundation/Utils.h"

#include <dirent.h>
#include <libgen.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cstdlib>

namespace {

std::string::size_type lastSeparator(std::string const& path) {
    // Both '/' and '\\' count as separators.
    return path.find_last_of("/\\");
}

bool matchFrom(std::string const& text, std::size_t t, std::string const& pattern, std::size_t p) {
    for (; p < pattern.size(); ++p, ++t) {
        char const wanted = pattern[p];
        // A '*' tries each later text position against the rest of the pattern. Example: "a*c"
        // against "abc" fails from "bc" and succeeds from "c".
        if (wanted == '*') {
            if (p + 1 == pattern.size() || t == text.size()) {
                return true;
            }
            for (std::size_t from = t; from < text.size(); ++from) {
                if (matchFrom(text, from, pattern, p + 1)) {
                    return true;
                }
            }
            return false;
        }
        if (t == text.size()) {
            return false;
        }
        if (wanted != '?' && wanted != text[t]) {
            return false;
        }
    }
    return t == text.size();
}

} // namespace

std::string Utils::getAppPath() {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): getauxval returns the address as an integer.
    char const* executed = reinterpret_cast<char const*>(getauxval(AT_EXECFN));
    if (executed == nullptr) {
        return std::string();
    }
    // dirname may modify its argument: work on a copy.
    std::string copy = executed;
    // AT_EXECFN is the path the program was started by. realpath makes its directory absolute and
    // returns malloc'd memory, which is freed once copied. Any failure gives an empty string.
    char* resolved = realpath(dirname(&copy[0]), nullptr);
    if (resolved == nullptr) {
        return std::string();
    }
    std::string directory = resolved;
    std::free(resolved);
    return directory;
}

std::string Utils::combinePath(std::string const& first, std::string const& second) {
    // One leading '/' of second is dropped. Examples: ("a/", "/b") and ("a", "b") both give "a/b",
    // and ("", "/b") gives "b".
    std::string tail = (!second.empty() && second[0] == '/') ? second.substr(1) : second;
    if (first.empty()) {
        return tail;
    }
    if (second.empty()) {
        return first;
    }
    return first.back() == '/' ? first + tail : first + '/' + tail;
}

std::string Utils::getFilenameFromFilepath(std::string const& path) {
    std::string::size_type const separator = lastSeparator(path);
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

std::string Utils::getPathFromFilepath(std::string const& path) {
    std::string::size_type const separator = lastSeparator(path);
    // Without a separator the whole path comes back, just as getFilenameFromFilepath returns it.
    return separator == std::string::npos ? path : path.substr(0, separator);
}

std::string Utils::getFileExtension(std::string const& path) {
    std::string::size_type const dot = path.rfind('.');
    // The result includes the dot: "a.tar.gz" gives ".gz".
    return dot == std::string::npos ? std::string() : path.substr(dot);
}

bool Utils::match(std::string const& text, std::string const& pattern) {
    return matchFrom(text, 0, pattern, 0);
}

std::list<std::string> Utils::listAll(std::string const& directory, std::string const& pattern) {
    std::list<std::string> entries;
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) {
        return entries;
    }
    // Every name is taken, one that cannot be looked at (a broken link) too.
    while (struct dirent* entry = readdir(dir)) {
        std::string const name = entry->d_name;
        // A leading '.' skips hidden entries, "." and ".." among them. An empty pattern keeps
        // every other name. Paths come back in readdir's order.
        if (name[0] != '.' && (pattern.empty() || match(name, pattern))) {
            entries.push_back(combinePath(directory, name));
        }
    }
    closedir(dir);
    return entries;
}

bool Utils::fileExists(std::string const& path) {
    return access(path.c_str(), F_OK) == 0;
}

std::string Utils::getProcessId() {
    return std::to_string(getpid());
}
