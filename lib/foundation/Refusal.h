#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

// The document that answers a request the service did not carry out (or not
// wholly): {"code": <result code>, "what": <its name>, "description": <why>}.
class Refusal {
public:
    static nlohmann::json of(int32_t code, std::string const& what, std::string const& description);
    // The service's result code 22 (InvalidParameter): a request of the wrong form.
    static nlohmann::json invalidParameter(std::string const& description);
};
