#include "foundation/Refusal.h"

nlohmann::json Refusal::of(int32_t code, std::string const& what, std::string const& description) {
    return {{"code", code}, {"what", what}, {"description", description}};
}

nlohmann::json Refusal::invalidParameter(std::string const& description) {
    constexpr int32_t InvalidParameter = 22;
    return of(InvalidParameter, "InvalidParameter", description);
}
