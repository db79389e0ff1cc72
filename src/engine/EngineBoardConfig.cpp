/*
 * Keeps each board's configuration in step across three places: the stored config document keyed
 * by option name, the engine's per-board cache of slot values, and the board itself over the bus.
 * Values from the document enter the cache only after the parser says they fit the slot. Writes
 * are checked against the board's echo, and when the reply is lost the value the configuration
 * showed is written back. Accepted and copied values flow into the document, refused ones are
 * removed from it, and failed slots are refilled from the document or the board's last answer.
 * Shared state is reached through state.with or changeCache, and the saver callback is guarded by
 * saverMutex.
 */
#include "engine/Engine.h"

#include "bus/Parser.h"
#include "bus/SlotType.h"
#include "foundation/String.h"

#include <cmath>
#include <map>
#include <optional>
#include <utility>

namespace velt::ZRV480::BoardManager::Manager {

using Bus::Parser;
using Bus::Common::ec2str;
using Bus::Common::ErrorCode;
using Bus::Common::lostOnTheWire;

// Always returns Success: a non-object document or a missing option only logs a warning and skips
// that slot, whose cache entry keeps what it held.
ErrorCode Engine::boardConfigCacheFromConfigFile(uint8_t address) {
    Bus::Board const& board = boards.at(address);
    char const* const boardName = board.getName().c_str();
    log(Log::Level::Info, "Loading %s configuration from config file", boardName);
    nlohmann::json document;
    // The document is copied out under the state lock, so the loop below runs without holding it.
    state.with([&](EngineState const& s) { document = s.config.getBoardConfig(address); });
    for (auto const& [slot, slotConfig] : board.getConfigs()) {
        char const* const optionName = slotConfig.name.c_str();
        if (!document.is_object() || !document.contains(slotConfig.name)) {
            log(Log::Level::Warning, "Could not load %s option %s: Not found in config file",
                boardName, optionName);
            continue;
        }
        // The result is not checked here, because storeLoadedConfig logs a rejection itself.
        storeLoadedConfig(address, slot, document[slotConfig.name],
                          std::string(boardName) + " option " + slotConfig.name);
    }
    return ErrorCode::Success;
}

// On success the slot's cache entry is overwritten with Success and the value, replacing a failed
// entry too; on a parser refusal the cache is left untouched.
bool Engine::storeLoadedConfig(uint8_t address, uint8_t slot, nlohmann::json const& value,
                               std::string const& what) {
    // Only a value that would be sent: the board is given what is cached.
    ErrorCode const code = Parser::configValueFits(boards.at(address), slot, value);
    if (code != ErrorCode::Success) {
        log(Log::Level::Warning, "Could not load %s: %s", what.c_str(), ec2str(code).c_str());
        return false;
    }
    state.with([&](EngineState& s) {
        s.boardCaches.at(address).configs[slot] = {ErrorCode::Success, value};
    });
    return true;
}

// Looks in order at the stored document's option, then the cache entry if it succeeded, then the
// board's last answered value; nullopt when none exists or the slot is not configured on the
// board.
std::optional<nlohmann::json> Engine::configuredValue(uint8_t address, uint8_t slot) const {
    auto const& configs = boards.at(address).getConfigs();
    auto const found = configs.find(slot);
    if (found == configs.end()) {
        return std::nullopt;
    }
    std::string const& option = found->second.name;
    return state.with([&](EngineState const& s) -> std::optional<nlohmann::json> {
        nlohmann::json const stored = s.config.getBoardConfig(address);
        if (stored.is_object() && stored.contains(option)) {
            return stored.at(option);
        }
        BoardCache const& cache = s.boardCaches.at(address);
        // at() throws if the slot has no cache entry.
        auto const& entry = cache.configs.at(slot);
        if (entry.first == ErrorCode::Success) {
            return entry.second;
        }
        auto const last = cache.lastConfigs.find(slot);
        return last == cache.lastConfigs.end() ? std::nullopt
                                               : std::optional<nlohmann::json>(last->second);
    });
}

// value is in and out: on return it holds what the board echoed, or what readBack found it holds.
ErrorCode Engine::writeConfigAsAnswered(uint8_t address, uint8_t slot, nlohmann::json& value) {
    // Refused unsent: nothing reaches the board, so nothing is to be
    // written back.
    ErrorCode code = writable(address);
    if (code != ErrorCode::Success) {
        return code;
    }
    // Taken before the write, which may change what the cache shows.
    std::optional<nlohmann::json> const before = configuredValue(address, slot);
    // Kept apart because writeBoardConfig replaces value with the board's echo.
    nlohmann::json const sent = value;
    code = writeBoardConfig(address, slot, value);
    // The board is read back only when the write succeeded but its echo is a different value.
    if (code == ErrorCode::Success && !echoMatches(address, slot, sent, value)) {
        code = readBack(address, slot, sent, value);
    }
    // A reply lost or garbled: the board may or may not have taken the value.
    if (!before || !lostOnTheWire(code)) {
        return code;
    }
    // Answered as failed: the board is given back the value the
    // configuration showed, now or, when it does not take it now, by the
    // monitoring loop once it answers.
    Bus::Board const& board = boards.at(address);
    logThrottled(
        writeBackLines, Log::Level::Warning,
        "%s option %s: whether the board took the value written is unknown (%s): writing back '%s'",
        board.getName().c_str(), board.getConfigs().at(slot).name.c_str(), ec2str(code).c_str(),
        String::clip(before->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
            .c_str());
    // Recorded before the attempt below, so the entry exists even when that write fails; its
    // result is ignored and the first code is returned.
    changeCache(state, address, [&](BoardCache& cache) { cache.writeBacks[slot] = *before; });
    // A copy, since writeBoardConfig takes a mutable value and may overwrite it.
    nlohmann::json previous = *before;
    writeBoardConfig(address, slot, previous);
    return code;
}

bool Engine::echoMatches(uint8_t address, uint8_t slot, nlohmann::json const& sent,
                         nlohmann::json const& echo) const {
    Bus::Board::Config const& slotConfig = boards.at(address).getConfigs().at(slot);
    // Slots of other types, or non-numeric values, must match exactly.
    if (slotConfig.type != Bus::SlotType::Double || !sent.is_number() || !echo.is_number()) {
        return sent == echo;
    }
    // A number goes out in whole steps of its multiplier: only another step differs.
    double const steps = slotConfig.multiplier;
    // Example with multiplier 10: sent 1.27 gives trunc(12.7) = 12; an echo of 1.2 rounds to 12
    // and matches, while 1.3 gives 13 and does not. A multiplier of 0 makes any two numbers match.
    return std::trunc(sent.get<double>() * steps) == std::round(echo.get<double>() * steps);
}

ErrorCode Engine::readBack(uint8_t address, uint8_t slot, nlohmann::json const& sent,
                           nlohmann::json& value) {
    // The read result's code is passed to cacheConfigEcho whether or not the read succeeded, and
    // that call's code is what readBack returns.
    std::pair<ErrorCode, nlohmann::json> const read = monitor.readConfig(address, slot);
    Bus::Board const& board = boards.at(address);
    auto const text = [](nlohmann::json const& json) {
        return String::clip(json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    };
    std::string const held =
        read.first == ErrorCode::Success ? "'" + text(read.second) + "'" : ec2str(read.first);
    log(Log::Level::Warning, "%s option %s: the board echoed '%s' for '%s'; it holds %s",
        board.getName().c_str(), board.getConfigs().at(slot).name.c_str(), text(value).c_str(),
        text(sent).c_str(), held.c_str());
    if (read.first == ErrorCode::Success) {
        value = read.second;
    }
    return cacheConfigEcho(address, slot, read.first, value);
}

void Engine::setBoardConfigSaver(BoardConfigSaver saver) {
    // Taken under saverMutex so saveBoardConfig sees either the old saver or the new one.
    CheckedLock lock(saverMutex);
    boardConfigSaver = std::move(saver);
}

std::string Engine::saveBoardConfig(uint8_t address) {
    BoardConfigSaver saver;
    {
        CheckedLock lock(saverMutex);
        // Copied under the lock and called outside it, so the callback does not run while
        // saverMutex is held.
        saver = boardConfigSaver;
    }
    // An empty string when no saver is set; boardConfigStored is emitted in both cases.
    std::string notSaved = saver ? saver(address) : "";
    boardConfigStored.emit(address);
    return notSaved;
}

void Engine::storeAcceptedConfig(uint8_t address, uint8_t slot, nlohmann::json const& value) {
    std::string const& optionName = boards.at(address).getConfigs().at(slot).name;
    // The option and the written mark change under one lock, so nothing else sees one without the
    // other.
    state.with([&](EngineState& s) {
        nlohmann::json document = s.config.getBoardConfig(address);
        if (!document.is_object()) {
            // A missing or non-object document is replaced by an empty object before the option is
            // set.
            document = nlohmann::json::object();
        }
        document[optionName] = value;
        s.config.setBoardConfig(address, document);
        s.boardCaches.at(address).written.insert(slot);
    });
}

bool Engine::storeCopiedConfigs(uint8_t address) {
    Bus::Board const& board = boards.at(address);
    return state.with([&](EngineState& s) {
        BoardCache& cache = s.boardCaches.at(address);
        nlohmann::json document = s.config.getBoardConfig(address);
        if (!document.is_object()) {
            document = nlohmann::json::object();
        }
        bool changed = false;
        // exchange empties the copied set even when nothing ends up changing.
        for (uint8_t const slot : std::exchange(cache.copied, {})) {
            auto const& entry = cache.configs.at(slot);
            std::string const& option = board.getConfigs().at(slot).name;
            if (entry.first == ErrorCode::Success &&
                document.value(option, nlohmann::json()) != entry.second) {
                document[option] = entry.second;
                changed = true;
            }
        }
        if (changed) {
            // The document is rewritten only when some option actually changed, and the return
            // value reports that.
            s.config.setBoardConfig(address, document);
        }
        return changed;
    });
}

void Engine::restoreFailedConfigs(uint8_t address) {
    Bus::Board const& board = boards.at(address);
    nlohmann::json stored;
    // Each slot that failed, with the last value the board answered, if any.
    std::map<uint8_t, std::optional<nlohmann::json>> failed;
    // Everything is gathered under one lock; storeLoadedConfig below takes the lock itself.
    state.with([&](EngineState const& s) {
        stored = s.config.getBoardConfig(address);
        BoardCache const& cache = s.boardCaches.at(address);
        for (auto const& [slot, entry] : cache.configs) {
            if (entry.first != ErrorCode::Success) {
                auto const last = cache.lastConfigs.find(slot);
                failed[slot] = last == cache.lastConfigs.end()
                                   ? std::nullopt
                                   : std::optional<nlohmann::json>(last->second);
            }
        }
    });
    // The stored value wins; the board's last one stands in for it.
    for (auto const& [slot, slotConfig] : board.getConfigs()) {
        auto const failure = failed.find(slot);
        if (failure == failed.end()) {
            continue;
        }
        std::optional<nlohmann::json> const& last = failure->second;
        bool const isStored = stored.is_object() && stored.contains(slotConfig.name);
        if (isStored || last) {
            storeLoadedConfig(address, slot, isStored ? stored.at(slotConfig.name) : *last,
                              board.getName() + " option " + slotConfig.name);
        }
    }
}

ErrorCode Engine::boardConfigCacheApply(uint8_t address) {
    Bus::Board const& board = boards.at(address);
    log(Log::Level::Debug, "boardConfigCacheApply(%s)", board.getName().c_str());
    // Decide from a snapshot, so the writes below do not change which way a
    // later slot goes.
    BoardCache const snapshot = getBoardCache(address);
    ErrorCode result = ErrorCode::Success;
    bool dropped = false;
    for (auto const& entry : board.getConfigs()) {
        auto const cached = snapshot.configs.find(entry.first);
        if (cached == snapshot.configs.end()) {
            continue;
        }
        if (cached->second.first != ErrorCode::Success) {
            // A failed entry is not written but handed to the monitor.
            monitor.cacheConfig(address, entry.first);
            continue;
        }
        nlohmann::json value = cached->second.second;
        ErrorCode const code = [&] {
            // The turn lives only inside the lambda, so it covers just the write and not the
            // handling below.
            SlotTurns::Turn const turn = monitor.takeTurn(address, entry.first);
            return writeBoardConfig(address, entry.first, value);
        }();
        if (code != ErrorCode::Success) {
            // The result is the code of the last slot that failed, or Success.
            result = code;
        }
        // Only these two codes are taken as the board refusing the value.
        if (code == ErrorCode::BusInvalidValue || code == ErrorCode::InvalidParameter) {
            dropped =
                dropRefusedConfig(address, entry.first, cached->second.second, code) || dropped;
        }
    }
    if (dropped) {
        // Emitted once per apply, however many options were dropped.
        boardConfigRefused.emit(address);
    }
    return result;
}

bool Engine::dropRefusedConfig(uint8_t address, uint8_t slot, nlohmann::json const& value,
                               ErrorCode code) {
    Bus::Board const& board = boards.at(address);
    std::string const& option = board.getConfigs().at(slot).name;
    log(Log::Level::Warning, "%s refused option %s with value '%s': %s", board.getName().c_str(),
        option.c_str(),
        String::clip(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)).c_str(),
        ec2str(code).c_str());
    bool const dropped = state.with([&](EngineState& s) {
        nlohmann::json document = s.config.getBoardConfig(address);
        // The option is removed only while it still equals the refused value, so a newer value
        // stored meanwhile is kept.
        if (!document.is_object() || !document.contains(option) || document[option] != value) {
            return false;
        }
        document.erase(option);
        s.config.setBoardConfig(address, document);
        return true;
    });
    // The cache holds what was refused; the board keeps its own value.
    monitor.cacheConfig(address, slot);
    return dropped;
}

} // namespace velt::ZRV480::BoardManager::Manager
