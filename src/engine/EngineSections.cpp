#include "engine/Engine.h"

#include "bus/ErrorCode.h"
#include "bus/Parser.h"
#include "foundation/Secrets.h"

namespace velt::ZRV480::BoardManager::Manager {

using Bus::Common::ec2str;
using Bus::Common::ErrorCode;
using nlohmann::json;

// What was written through the configuration is logged by its member names,
// a refused value by its kind: a value may have been written in the wrong
// place, a secret among them.

json Engine::getDeviceConfig() const {
    log(Log::Level::Debug, "boardConfigGet()");
    json device;
    state.with([&](EngineState const& s) { device = s.config.toJson(); });
    device["socket"] = parser.socketConfigGet();
    return device;
}

void Engine::setDeviceConfig(json const& device) {
    log(Log::Level::Debug, "setDeviceConfig(%s)", Secrets::namesText(device).c_str());
    if (device.is_object() && device.contains("socket")) {
        parser.socketConfigSet(device.at("socket"));
    }
    json settings = device;
    Bus::Parser::Config bus;
    bool const changed = state.with([&](EngineState& s) {
        json const known = s.config.toJson();
        // Anything but an object, null or an empty array fails here, before
        // anything is merged.
        for (auto it = settings.begin(); it != settings.end();) {
            it = known.contains(it.key()) ? std::next(it) : settings.erase(it);
        }
        if (settings.empty()) {
            return false;
        }
        s.config.fromJson(settings);
        bus = {static_cast<int64_t>(s.config.getUdpTimeoutMs()), s.config.getRetransmit()};
        // Only a value that differs from the one in effect: a write of the
        // values as read costs the loop nothing.
        return s.config.toJson() != known;
    });
    if (!changed) {
        return;
    }
    parser.configSet(bus);
    requestMonitorRestart();
}

json Engine::getBoardsConfig() const {
    log(Log::Level::Debug, "getBoardsConfig()");
    json result;
    for (auto const& [address, board] : boards) {
        json document;
        std::map<uint8_t, json> last;
        bool initialized = false;
        state.with([&, address = address](EngineState const& s) {
            document = s.config.getBoardConfig(address);
            BoardCache const& cache = s.boardCaches.at(address);
            last = cache.lastConfigs;
            initialized = cache.initialized;
        });
        for (auto const& [slot, slotConfig] : board.getConfigs()) {
            std::string const& option = slotConfig.name;
            if (document.is_object() && document.contains(option)) {
                continue; // a stored value wins
            }
            // An uninitialised board has no cached value.
            json value;
            ErrorCode const readResult =
                initialized ? boardConfigGet(address, slot, value) : ErrorCode::Timeout;
            if (readResult == ErrorCode::Success) {
                document[option] = value;
                continue;
            }
            if (initialized) {
                logThrottled(configOptionLines, Log::Level::Warning,
                             "Could not get config option '%s' from '%s': %s", option.c_str(),
                             board.getName().c_str(), ec2str(readResult).c_str());
            }
            auto const held = last.find(slot);
            if (held != last.end()) {
                document[option] = held->second; // the board's last value stays in the file
            }
        }
        result[board.getName()] = document;
    }
    return result;
}

std::map<std::string, ErrorCode> Engine::setBoardsConfig(json const& boardsSection) {
    log(Log::Level::Debug, "setBoardsConfig(%s)", Secrets::namesText(boardsSection).c_str());
    std::map<std::string, ErrorCode> notApplied;
    if (!boardsSection.is_object()) {
        return notApplied;
    }
    for (auto const& [address, board] : boards) {
        std::string const& boardName = board.getName();
        auto const member = boardsSection.find(boardName);
        // Null is what a read answers for a board without values: nothing to change.
        if (member == boardsSection.end() || member->is_null()) {
            continue;
        }
        if (!member->is_object()) {
            log(Log::Level::Warning, "Could not set %s config: json field is not an object",
                boardName.c_str());
            continue;
        }
        json const document = writeBoardDocument(address, *member, notApplied);
        log(Log::Level::Debug, "Final %s config is %s", boardName.c_str(),
            Secrets::namesText(document).c_str());
    }
    return notApplied;
}

bool Engine::boardHolds(uint8_t address, uint8_t slot, json const& value) const {
    return readCache(state, address, [&](BoardCache const& cache) {
        auto const& entry = cache.configs.at(slot);
        return entry.first == ErrorCode::Success && entry.second == value;
    });
}

json Engine::writeBoardDocument(uint8_t address, json const& member,
                                std::map<std::string, ErrorCode>& notApplied) {
    Bus::Board const& board = boards.at(address);
    // What a write on the board's own topic answers.
    ErrorCode const refusal = writable(address);
    bool const sendable = refusal == ErrorCode::Success;
    // Only a board away since the start takes the stored values at its
    // initialisation; any other gets its cached ones back then, so a value
    // it could not take now is not kept.
    bool const keptForItsStart = !sendable && !isBoardOnline(address) &&
                                 readCache(state, address, [](BoardCache const& cache) {
                                     return !cache.initialized && !cache.configLoaded;
                                 });
    json document = json::object();
    for (auto const& [slot, slotConfig] : board.getConfigs()) {
        auto const value = member.find(slotConfig.name);
        if (value == member.end()) {
            continue;
        }
        json echoed = *value;
        // Written and stored in one turn, so that the write answered last
        // is the one kept.
        SlotTurns::Turn const turn = monitor.takeTurn(address, slot);
        // Kept for the initialisation only when it could be sent then. One
        // the board holds as given is not sent again.
        bool const held = sendable && boardHolds(address, slot, echoed);
        ErrorCode const code = held              ? ErrorCode::Success
                               : sendable        ? writeConfigAsAnswered(address, slot, echoed)
                               : keptForItsStart ? Bus::Parser::configValueFits(board, slot, echoed)
                                                 : refusal;
        if (code == ErrorCode::Success) {
            storeAcceptedConfig(address, slot, echoed);
            document[slotConfig.name] = echoed;
            continue;
        }
        log(Log::Level::Error, "Config for %s on slot '%d' failed with %s: %s",
            board.getName().c_str(), slot, Secrets::described(*value).c_str(),
            ec2str(code).c_str());
        notApplied[board.getName() + "/" + slotConfig.name] = code;
    }
    return document;
}

} // namespace velt::ZRV480::BoardManager::Manager
