#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/SettingLimit.h"
#include "foundation/Logger.h"

namespace velt::ZRV480::BoardManager::Config {

// The one declaration of the settings of the "device" and "mqtt" sections
// and of the values that the service can run with, and of the sections of
// the document. A document is held against it before any owner applies it:
// a write is refused whole, a file read at start has each unusable value
// replaced by its default and each unknown member left out.
class SettingLimits {
public:
    // In the order of the README's table.
    static std::vector<SettingLimit> const& all();

    // Throws std::invalid_argument for a document that is no object, or
    // naming (the first few by name, the rest by their number: see
    // Refusal::listed) every setting of the document that is out of range or of the
    // wrong type, with what it takes, every section ("boards" and each
    // board's document among them) that is no object, and every member that
    // names no section nor setting here ("boards" is the schema's: its
    // owner knows its members). A board's document may be null, as the
    // service answers it for a board it holds no values for: nothing to
    // change for that board. No value is repeated, only its kind and size
    // (the refusal goes to the error topic and the log); a member's name is
    // cut after 64 bytes.
    static void check(nlohmann::json const& document);
    // What check refuses, one reason each, in the document's order; empty
    // when it refuses nothing.
    static std::vector<std::string> refusals(nlohmann::json const& document);
    // The document with each such setting at its default, such a section or
    // member left out; logs an error line through the logger for each,
    // quoting a value that is no secret.
    static nlohmann::json withDefaults(nlohmann::json const& document, Logger const& logger);
    // The refusal of an unknown member: what "name" is unknown.
    static std::string unknown(char const* what, std::string const& name);
};

} // namespace velt::ZRV480::BoardManager::Config
