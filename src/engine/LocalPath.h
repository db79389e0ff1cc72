#pragma once

#include "bus/ErrorCode.h"
#include "foundation/Logger.h"

#include <string>

// A local path given in a request. The system reads a path up to its first
// zero byte, so a path holding one would name another file than the one
// asked for.
namespace velt::ZRV480::BoardManager::Manager::LocalPath {

// Success, or MalformedRequest with a warning naming the path for one that
// holds a zero byte.
Bus::Common::ErrorCode check(Logger const& logger, std::string const& path);

} // namespace velt::ZRV480::BoardManager::Manager::LocalPath
