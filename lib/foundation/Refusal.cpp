/*
 * Builds the JSON documents that refuse a request. `of` puts together the three members, and the
 * named builders fix the code and name for each kind of refusal. `listed` folds any number of
 * reasons into one short description.
 */
#include "foundation/Refusal.h"

nlohmann::json Refusal::of(int32_t code, std::string const& what, std::string const& description) {
    return {{"code", code}, {"what", what}, {"description", description}};
}

nlohmann::json Refusal::invalidParameter(std::string const& description) {
    return of(InvalidParameterCode, "InvalidParameter", description);
}

nlohmann::json Refusal::requestLimit(std::string const& description) {
    return of(RequestLimitCode, "RequestLimit", description);
}

std::string Refusal::listed(std::vector<std::string> const& reasons) {
    std::string text;
    // Example with seven reasons a to g: the loop joins the first five as "a; b; c; d; e", then
    // appends "; and 2 more". An empty list gives an empty string.
    for (size_t i = 0; i < reasons.size() && i < MaxListed; ++i) {
        text += (i == 0 ? "" : "; ") + reasons[i];
    }
    if (reasons.size() > MaxListed) {
        text += "; and " + std::to_string(reasons.size() - MaxListed) + " more";
    }
    return text;
}
