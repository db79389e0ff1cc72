#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velt::ZRV480::BoardManager::Config {

// An owner of sections of the configuration document.
class Configurable {
public:
    // A member of its sections that names nothing it has, and the refusal
    // that names it (never its value).
    struct Unknown {
        nlohmann::json::json_pointer where;
        std::string reason;
    };

    virtual ~Configurable() = default;

    // Takes the sections it owns from the whole document and ignores the rest.
    virtual void onConfigSet(nlohmann::json const& document) = 0;
    // An object holding the owner's sections under their names, nothing else.
    virtual nlohmann::json onConfigGet() const = 0;
    // The members of the document that its sections cannot hold, beyond
    // what SettingLimits declares; none by default.
    virtual std::vector<Unknown> unknownMembers(nlohmann::json const& /*document*/) const {
        return {};
    }
};

} // namespace velt::ZRV480::BoardManager::Config
