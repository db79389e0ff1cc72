#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

// JSON read from a file or a message that may hold a secret. The parser's
// own message quotes the text it read last (a password cut by a missing
// quote), so a failure is told here by its place and kind only, and that
// from the error's number and byte alone: whatever the parser's message
// says, none of it reaches the caller.
class JsonText {
public:
    // Each parses the text into value and gives what is wrong with it:
    // empty when it parsed, else "parse error at line 1, column 35: syntax
    // error", value then discarded.

    // The first JSON value of the text; what follows it is not examined.
    static std::string firstValue(std::string const& text, nlohmann::json& value);
    // The whole text as one JSON value.
    static std::string whole(std::string const& text, nlohmann::json& value);

    // What is said of an error the parser met at this byte of the text
    // (counted from 1): "parse error at line 2, column 6: number overflow".
    static std::string fault(std::string const& text, std::size_t byte,
                             nlohmann::json::exception const& error);

private:
    static std::string parse(std::string const& text, bool strict, nlohmann::json& value);
};
