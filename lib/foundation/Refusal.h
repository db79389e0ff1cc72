#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// The document that answers a request the service did not carry out (or not
// wholly): {"code": <result code>, "what": <its name>, "description": <why>}.
class Refusal {
public:
    // The result codes of the refusals below, which the bus's ErrorCode
    // names too.
    static constexpr int32_t InvalidParameterCode = 22;
    static constexpr int32_t RequestLimitCode = 72;

    static nlohmann::json of(int32_t code, std::string const& what, std::string const& description);
    // InvalidParameter: a request of the wrong form.
    static nlohmann::json invalidParameter(std::string const& description);
    // RequestLimit: a request refused unread because the service holds as
    // much as it may.
    static nlohmann::json requestLimit(std::string const& description);
    // The reasons joined with "; ", the first MaxListed of them, then how
    // many more there are: a refusal stays short whatever a request names.
    static std::string listed(std::vector<std::string> const& reasons);
    static constexpr size_t MaxListed = 5;
};
