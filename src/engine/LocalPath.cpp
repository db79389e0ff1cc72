#include "engine/LocalPath.h"

namespace velt::ZRV480::BoardManager::Manager::LocalPath {

Bus::Common::ErrorCode check(Logger const& logger, std::string const& path) {
    if (path.find('\0') == std::string::npos) {
        return Bus::Common::ErrorCode::Success;
    }
    // The text before the zero byte is all the log can show of it.
    logger.log(Log::Level::Warning, "Local path '%s' refused: it holds a zero byte", path.c_str());
    return Bus::Common::ErrorCode::MalformedRequest;
}

} // namespace velt::ZRV480::BoardManager::Manager::LocalPath
