/*
 * Turns a LocalFile that could not be read into an exception carrying its path and errno.
 */
#include "foundation/UnreadableFile.h"

#include "foundation/LocalFile.h"

UnreadableFile::UnreadableFile(LocalFile const& file)
    : std::runtime_error("Could not read '" + file.path() + "': " + file.reason()),
      path(file.path()), reason(file.error()) {}
