#include "foundation/UnreadableFile.h"

#include <cstring>

UnreadableFile::UnreadableFile(std::string const& file, int error)
    : std::runtime_error("Could not read '" + file + "': " + std::strerror(error)), path(file),
      reason(error) {}
