/*
 * Keeps one firmware report per board address in a JSON file. load remembers the path, reads the
 * file and hands each member to parse, which maps the member's name back to an address and lets
 * parseBoard check and store the state and version. save writes toJson back to the remembered
 * path, so it returns false until load has run. nameOf and toJson produce the same names that
 * parse accepts.
 */
#include "engine/Firmwares.h"

#include "foundation/AtomicFile.h"
#include "foundation/JsonText.h"
#include "foundation/LocalFile.h"
#include "foundation/UnreadableFile.h"

#include <cerrno>
#include <cstring>
#include <optional>

namespace velt::ZRV480::BoardManager::Manager {

Firmwares::Firmwares(std::map<uint8_t, std::string> names)
    : Logger("Firmwares"), boardNames(std::move(names)) {}

Firmwares::~Firmwares() = default;

bool Firmwares::contains(uint8_t address) const {
    return reports.count(address) != 0;
}

Firmwares::iterator Firmwares::find(uint8_t address) {
    return reports.find(address);
}

Firmwares::const_iterator Firmwares::find(uint8_t address) const {
    return reports.find(address);
}

Firmwares::iterator Firmwares::begin() {
    return reports.begin();
}

Firmwares::iterator Firmwares::end() {
    return reports.end();
}

Firmwares::const_iterator Firmwares::begin() const {
    return reports.begin();
}

Firmwares::const_iterator Firmwares::end() const {
    return reports.end();
}

size_t Firmwares::size() const {
    return reports.size();
}

Firmwares::Firmware& Firmwares::operator[](uint8_t address) {
    return reports[address];
}

std::pair<Firmwares::iterator, bool>
Firmwares::insert(std::pair<uint8_t const, Firmware> const& report) {
    return reports.insert(report);
}

Firmwares::iterator Firmwares::insert(const_iterator hint,
                                      std::pair<uint8_t const, Firmware> const& report) {
    return reports.insert(hint, report);
}

Firmwares::iterator Firmwares::erase(const_iterator position) {
    return reports.erase(position);
}

Firmwares::iterator Firmwares::erase(const_iterator first, const_iterator last) {
    return reports.erase(first, last);
}

void Firmwares::clear() {
    reports.clear();
}

size_t Firmwares::erase(uint8_t address) {
    // The name lookup runs before the removal, so an address without a board name throws and its
    // report is kept.
    log(Log::Level::Info, "Erasing %s", boardNames.at(address).c_str());
    return reports.erase(address);
}

std::string Firmwares::nameOf(uint8_t address) const {
    // The service address is checked first, so it is named ServiceName even if the board names
    // also list 200.
    return address == AddressService ? std::string(ServiceName) : boardNames.at(address);
}

bool Firmwares::rebootRequired() const {
    for (auto const& entry : reports) {
        if (entry.second.state == State::pendingReboot) {
            return true;
        }
    }
    return false;
}

std::string Firmwares::stateToStr(State state) {
    switch (state) {
    case State::pendingInstallation:
        return "pendingInstallation";
    case State::installing:
        return "installing";
    case State::pendingReboot:
        return "pendingReboot";
    case State::failed:
        return "failed";
    }
    return "";
}

nlohmann::json Firmwares::toJson() const {
    nlohmann::json result = nlohmann::json::object();
    for (auto const& [address, report] : reports) {
        // Members follow ascending address order; when two addresses yield the same name, the
        // later one overwrites the earlier member.
        result[nameOf(address)] = {{"state", stateToStr(report.state)},
                                   {"version", report.version}};
    }
    return result;
}

void Firmwares::parse(nlohmann::json const& document) {
    // Reports already held are kept; a member that parses replaces the report at its own address,
    // and one that fails leaves it as it was.
    for (auto const& [key, value] : document.items()) {
        std::optional<uint8_t> address;
        // Board names are searched by value in ascending address order, so a name listed twice
        // resolves to the lower address, and a board named like ServiceName wins over the service
        // console.
        for (auto const& [candidate, boardName] : boardNames) {
            if (boardName == key) {
                address = candidate;
                break;
            }
        }
        if (!address && key == ServiceName) {
            address = AddressService;
        }
        if (!address) {
            log(Log::Level::Warning, "Board name '%s' not recognized", key.c_str());
            continue;
        }
        parseBoard(*address, value);
    }
}

void Firmwares::parseBoard(uint8_t address, nlohmann::json const& value) {
    // The const operator[] is reached only after contains has confirmed the key, so no missing key
    // is ever looked up.
    if (!value.is_object() || !value.contains("state") || !value["state"].is_string()) {
        log(Log::Level::Warning, "Could not parse board, state value must be string");
        return;
    }
    // Only non-negative integers pass: 3 is accepted, while -1, 3.0 and "3" are rejected.
    if (!value.contains("version") || !value["version"].is_number_unsigned()) {
        log(Log::Level::Warning, "Could not parse board, version value must be unsigned");
        return;
    }
    std::string const text = value["state"].get<std::string>();
    for (State state :
         {State::pendingInstallation, State::installing, State::pendingReboot, State::failed}) {
        if (stateToStr(state) == text) {
            // The version keeps only its low eight bits: 300 is stored as 44.
            reports[address] = {state, static_cast<uint8_t>(value["version"].get<uint64_t>())};
            return;
        }
    }
    log(Log::Level::Warning, "State value not recognized '%s'", text.c_str());
}

bool Firmwares::save() const {
    // load sets the path before reading, so even a load that returned false leaves a path for save
    // to write to.
    if (filePath.empty()) {
        return false;
    }
    log(Log::Level::Debug, "Writing '%s'", filePath.c_str());
    // An existing file keeps its owner, group and mode: a run as root leaves
    // it to the service's user.
    if (!AtomicFile::rewrite(
            filePath, toJson().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))) {
        log(Log::Level::Error, "Could not write file '%s': %s", filePath.c_str(),
            std::strerror(errno));
        return false;
    }
    return true;
}

bool Firmwares::load(std::string const& path) {
    filePath = path;
    std::string text;
    LocalFile file(path, LocalFile::SettingsMax);
    if (!file.read(text)) {
        // ENOENT is the only read error that returns false.
        if (file.error() != ENOENT) {
            log(Log::Level::Error, "Could not read '%s': %s", path.c_str(), file.reason().c_str());
            throw UnreadableFile(file);
        }
        log(Log::Level::Warning, "Could not open '%s'", path.c_str());
        return false;
    }
    nlohmann::json document;
    std::string const fault = JsonText::whole(text, document);
    if (!fault.empty()) {
        log(Log::Level::Warning, "Could not parse '%s': %s", path.c_str(), fault.c_str());
        return false;
    }
    // parse treats member names as board names, and only an object has member names.
    if (!document.is_object()) {
        log(Log::Level::Warning, "Could not parse '%s': not a json object", path.c_str());
        return false;
    }
    parse(document);
    // The count includes reports held before this load, since parse only adds and replaces.
    log(Log::Level::Info, "Parsed %zu firmware reports", reports.size());
    return true;
}

} // namespace velt::ZRV480::BoardManager::Manager
