#pragma once

#include <stdexcept>
#include <string>

class LocalFile;

// A file that exists but cannot be read: no permission, an I/O error, a
// directory in its place. What it holds must not give way to defaults, so it
// is left as it is and the service stops, for the operator to mend it.
class UnreadableFile : public std::runtime_error {
public:
    // "Could not read '<path>': <why the file reader refused it>".
    explicit UnreadableFile(LocalFile const& file);

    std::string const path;
    int const reason; // an errno, as LocalFile::error gives it
};
