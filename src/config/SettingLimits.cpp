#include "config/SettingLimits.h"

#include "bus/Config.h"
#include "foundation/Refusal.h"
#include "foundation/Secrets.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velt::ZRV480::BoardManager::Config {

using nlohmann::json;
using Kind = SettingLimit::Kind;

namespace {

char const* const RestartsMonitoring = "restarts the monitoring thread";
char const* const ReopensSocket = "reopens the bus socket";
char const* const Reconnects = "reconnects the MQTT client";

// The objects that hold settings, and the sections of the document. A
// member that none of them declares is refused: it may be a misspelt
// password, which must not be kept, published or written back.
char const* const Sections[] = {"device", "device/socket", "mqtt", "mqtt/log"};
char const* const TopLevel[] = {"device", "mqtt", "boards"};

// What is wrong at a place of the document, and what a file read at start
// holds there instead (nothing: the member is left out).
struct Fault {
    json::json_pointer where;
    std::string reason;
    std::optional<json> replacement;
};

json::json_pointer pointerTo(std::string const& path) {
    json::json_pointer pointer;
    for (size_t from = 0; from <= path.size();) {
        size_t const slash = std::min(path.find('/', from), path.size());
        pointer /= path.substr(from, slash - from);
        from = slash + 1;
    }
    return pointer;
}

SettingLimit const* limitAt(std::string const& path) {
    for (auto const& limit : SettingLimits::all()) {
        if (limit.path == path) {
            return &limit;
        }
    }
    return nullptr;
}

template <size_t N> bool listed(char const* const (&names)[N], std::string const& name) {
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// A 16 MB value or name is not repeated whole in a reply or a log line. The
// cut falls between two characters, so that the text stays valid UTF-8.
std::string cut(std::string const& text) {
    size_t size = 64;
    if (text.size() <= size) {
        return text;
    }
    while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) {
        --size;
    }
    return text.substr(0, size) + "...";
}

std::string shown(json const& value) {
    return cut(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

// How a refusal tells the value it refuses: a write's refusal is published
// on the error topic and logged, so it gives the value's kind and size only
// (Secrets::described); the error line of a file read at start quotes it.
using Show = std::string (*)(json const&);

void collectMembers(char const* section, json const& members, Show show,
                    std::vector<Fault>& faults) {
    json::json_pointer const where = pointerTo(section);
    for (auto const& [name, value] : members.items()) {
        std::string const path = std::string(section) + "/" + name;
        if (listed(Sections, path)) {
            continue;
        }
        // A name holding '/' would reach into the settings below a member.
        SettingLimit const* limit = name.find('/') == std::string::npos ? limitAt(path) : nullptr;
        if (!limit) {
            faults.push_back({where / name, SettingLimits::unknown("setting", path), std::nullopt});
        } else if (!limit->accepts(value)) {
            std::string reason = "setting \"" + path + "\" must be " + limit->allowed() + ", got ";
            reason += limit->secret ? Secrets::described(value) : show(value);
            faults.push_back({where / name, reason, limit->defaultValue});
        }
    }
}

Fault notAnObject(json::json_pointer const& where, std::string const& path, json const& value) {
    // Only the kind: a section may hold a secret wherever it was put.
    return {where,
            "section \"" + cut(path) + "\" must be an object, got " + Secrets::described(value),
            std::nullopt};
}

// One object per board, by name. The service answers null for a board it has
// no values for, so a file or a write may hold that: nothing for that board.
void collectBoards(json const& boards, std::vector<Fault>& faults) {
    json::json_pointer const where = pointerTo("boards");
    if (!boards.is_object()) {
        faults.push_back(notAnObject(where, "boards", boards));
        return;
    }
    for (auto const& [name, document] : boards.items()) {
        if (!document.is_object() && !document.is_null()) {
            faults.push_back(notAnObject(where / name, "boards/" + name, document));
        }
    }
}

std::vector<Fault> faultsOf(json const& document, Show show) {
    std::vector<Fault> faults;
    if (!document.is_object()) {
        return faults;
    }
    for (auto const& [name, section] : document.items()) {
        if (!listed(TopLevel, name)) {
            faults.push_back({json::json_pointer() / name, SettingLimits::unknown("section", name),
                              std::nullopt});
        }
    }
    for (char const* section : Sections) {
        json::json_pointer const where = pointerTo(section);
        if (!document.contains(where)) {
            continue; // absent, or below a section that is no object
        }
        json const& members = document.at(where);
        if (members.is_object()) {
            collectMembers(section, members, show, faults);
        } else {
            faults.push_back(notAnObject(where, section, members));
        }
    }
    if (document.contains("boards")) {
        collectBoards(document.at("boards"), faults);
    }
    return faults;
}

} // namespace

std::vector<SettingLimit> const& SettingLimits::all() {
    static std::vector<SettingLimit> const limits = {
        {"device/statusPeriod", Kind::Integer, 10, 3600000, 5000, RestartsMonitoring},
        {"device/timeoutMs", Kind::Integer, 10, 10000, 500, RestartsMonitoring},
        {"device/retransmissions", Kind::Integer, 0, 10, 2, RestartsMonitoring},
        {"device/cacheBatchSize", Kind::Integer, 1, 256, 20, RestartsMonitoring},
        {"device/socket/address", Kind::Address, 0, 0, "10.10.10.4", ReopensSocket},
        {"device/socket/port", Kind::Integer, Bus::Config::PortMin, Bus::Config::PortMax, 10000,
         ReopensSocket},
        {"device/socket/timeoutMs", Kind::Integer, Bus::Config::TimeoutMin, Bus::Config::TimeoutMax,
         100, ReopensSocket},
        {"mqtt/url", Kind::BrokerUrl, 1, 256, "127.0.0.1:1883", Reconnects},
        {"mqtt/username", Kind::Text, 0, 256, "", Reconnects},
        {"mqtt/password", Kind::Text, 0, 65535, "", Reconnects, true},
        {"mqtt/clientId", Kind::Text, 0, 128, "", Reconnects},
        {"mqtt/base", Kind::Topic, 0, 256, "velt/zrv/boardman", Reconnects},
        {"mqtt/keepAliveSec", Kind::Integer, 1, 3600, 20, Reconnects},
        {"mqtt/log/payload", Kind::Boolean, 0, 1, false, Reconnects},
        {"mqtt/log/published", Kind::Boolean, 0, 1, false, Reconnects},
        {"mqtt/log/received", Kind::Boolean, 0, 1, false, Reconnects},
        {"mqtt/log/subscriptions", Kind::Boolean, 0, 1, false, Reconnects},
    };
    return limits;
}

std::string SettingLimits::unknown(char const* what, std::string const& name) {
    return std::string(what) + " \"" + cut(name) + "\" is unknown";
}

std::vector<std::string> SettingLimits::refusals(json const& document) {
    if (!document.is_object()) {
        return {"the configuration must be a JSON object of sections, got " +
                Secrets::described(document)};
    }
    std::vector<std::string> reasons;
    for (auto& fault : faultsOf(document, Secrets::described)) {
        reasons.push_back(std::move(fault.reason));
    }
    return reasons;
}

void SettingLimits::check(json const& document) {
    std::vector<std::string> const reasons = refusals(document);
    if (!reasons.empty()) {
        throw std::invalid_argument(Refusal::listed(reasons));
    }
}

json SettingLimits::withDefaults(json const& document, Logger const& logger) {
    json result = document;
    for (auto const& fault : faultsOf(document, shown)) {
        if (fault.replacement) {
            result[fault.where] = *fault.replacement;
            logger.log(Log::Level::Error, "Config file: %s; using the default %s",
                       fault.reason.c_str(), fault.replacement->dump().c_str());
        } else {
            result[fault.where.parent_pointer()].erase(fault.where.back());
            logger.log(Log::Level::Error, "Config file: %s; left out", fault.reason.c_str());
        }
    }
    return result;
}

} // namespace velt::ZRV480::BoardManager::Config
