/*
 * Answers the engine's per-board reads from the board cache and sends writes, light transitions,
 * patterns and bootloader flags through the bus parser, writing each answer back into the cache.
 * Reads go through answerFromCache or getCached. The status-slot read passes false to
 * answerFromCache, and its comment says this keeps the last value readable while the board is
 * initialised again. Config writes check the slot and the value before anything goes on the bus.
 * cacheConfigEcho then records the bus answer, failures included, so a later read of that slot
 * returns the same code. Light transitions cache what they set as the slot's config value, so a
 * config read afterwards reports the transition's target.
 */
#include "engine/Engine.h"

#include "bus/FlagsFlash.h"
#include "bus/FlagsSd.h"
#include "bus/Parser.h"

namespace velt::ZRV480::BoardManager::Manager {

using Bus::Parser;
using Bus::Common::ec2str;
using Bus::Common::ErrorCode;
using Bus::ValueObjects::Bootloader::FlagsFlash;
using Bus::ValueObjects::Bootloader::FlagsSd;

namespace {

// The flags every board's bootloader gets at initialisation: reinstalls and
// downgrades allowed, and on flash bootloaders the vector table unchecked.
constexpr unsigned long FlashResetFlags = 0xC1;
constexpr unsigned long SdResetFlags = 0x30;

// The service console's fixed identity.
char const* const ServiceName = "ZRV480_Service";
constexpr uint16_t ServiceBoardVersion = 2;

} // namespace

// A telemetry slot that has never been received answers Timeout and leaves value untouched.
// Otherwise the stored value is copied out and its stored code is returned, even when that code is
// a failure.
ErrorCode Engine::boardTelemetryGet(uint8_t address, uint8_t slot, nlohmann::json& value) const {
    log(Log::Level::Debug, "boardTelemetryGet(%s, %d)", boards.at(address).getName().c_str(), slot);
    return answerFromCache(address, true, [&](BoardCache const& cache) {
        auto const found = cache.telemetries.find(slot);
        if (found == cache.telemetries.end()) {
            return ErrorCode::Timeout;
        }
        value = found->second.second;
        return found->second.first;
    });
}

ErrorCode Engine::boardConfigGet(uint8_t address, uint8_t slot, nlohmann::json& value) const {
    log(Log::Level::Debug, "boardConfigGet(%s, %d)", boards.at(address).getName().c_str(), slot);
    return answerFromCache(address, true, [&](BoardCache const& cache) {
        // Uses at(): a slot missing from the cache throws std::out_of_range instead of answering a
        // code.
        auto const& entry = cache.configs.at(slot);
        value = entry.second;
        return entry.first;
    });
}

ErrorCode Engine::boardStatusSlot0Get(uint8_t address, std::map<uint8_t, bool>& slot0Status,
                                      std::map<uint8_t, bool>& errors) const {
    Bus::Board const& board = boards.at(address);
    log(Log::Level::Debug, "boardStatusSlot0Get(%s)", board.getName().c_str());
    // Only bits that are set in the schema's mask, and only bits 0 to 31, are filled in; other
    // keys of the output maps are left as they were. For example, mask 0b101 writes entries 0 and
    // 2 into both maps.
    uint64_t const mask = board.getStatusMask();
    return answerFromCache(address, true, [&](BoardCache const& cache) {
        auto const& words = cache.statusSlot0.second;
        for (uint8_t bit = 0; bit < 32; ++bit) {
            if (((mask >> bit) & 1) != 0) {
                slot0Status[bit] = words.first[bit];
                errors[bit] = words.second[bit];
            }
        }
        return cache.statusSlot0.first;
    });
}

ErrorCode Engine::boardStatusSlotNGet(uint8_t address, uint8_t slot,
                                      std::pair<uint64_t, std::string>& slotStatus) const {
    log(Log::Level::Debug, "boardStatusSlotNGet(%s, %d)", boards.at(address).getName().c_str(),
        slot);
    // The last slotStatus stays readable while the board is being initialised again.
    return answerFromCache(address, false, [&](BoardCache const& cache) {
        auto const& entry = cache.statuses.at(slot);
        slotStatus = {entry.second.first, entry.second.second};
        return entry.first;
    });
}

ErrorCode Engine::boardUptimeGet(uint8_t address, uint32_t& uptime) const {
    log(Log::Level::Debug, "uptime(%s)", boards.at(address).getName().c_str());
    // Copies the cached heartbeat entry into uptime through getCached, like the other plain reads
    // below.
    return getCached(address, &BoardCache::heartbeat, uptime);
}

ErrorCode Engine::boardInfoGet(uint8_t address, BoardInfo& info) const {
    // The service console has no bus cache. Its name and board version are fixed here, its
    // firmware version comes from the shared state, and the answer is always Success, without a
    // log line.
    if (address == Bus::Schema::AddressService) {
        info.boardName = ServiceName;
        info.boardVersion = ServiceBoardVersion;
        info.firmwareName = ServiceName;
        return state.with([&](EngineState const& s) {
            info.firmwareVersion = s.serviceConsoleVersion;
            return ErrorCode::Success;
        });
    }
    log(Log::Level::Debug, "boardInfoGet(%s)", boards.at(address).getName().c_str());
    return getCached(address, &BoardCache::boardInfo, info);
}

ErrorCode Engine::boardBootloaderFlagsGet(uint8_t address, Flags& flags) const {
    log(Log::Level::Debug, "boardBootloaderFlagsGet(%s)", boards.at(address).getName().c_str());
    return getCached(address, &BoardCache::bootloaderFlags, flags);
}

ErrorCode Engine::boardBootloaderStatusGet(uint8_t address, BootloaderStatus& bootStatus) const {
    log(Log::Level::Debug, "boardBootloaderStatusGet(%s)", boards.at(address).getName().c_str());
    return getCached(address, &BoardCache::bootloaderStatus, bootStatus);
}

ErrorCode Engine::boardConfigSet(uint8_t address, uint8_t slot, nlohmann::json& value,
                                 std::string* notSaved) {
    // Stored in the same turn, so that the write answered last is the one kept.
    SlotTurns::Turn const turn = monitor.takeTurn(address, slot);
    ErrorCode const code = writeConfigAsAnswered(address, slot, value);
    if (code != ErrorCode::Success) {
        return code;
    }
    // Else the next start would write the stored value back.
    storeAcceptedConfig(address, slot, value);
    // An empty text means the file was saved. Otherwise the board and the stored config already
    // hold the value, and only FileStorageError tells the caller that the file was not written.
    // The reason goes to notSaved when one is given.
    std::string const failure = saveBoardConfig(address);
    if (failure.empty()) {
        return code;
    }
    if (notSaved != nullptr) {
        *notSaved = failure;
    }
    return ErrorCode::FileStorageError;
}

ErrorCode Engine::writeBoardConfig(uint8_t address, uint8_t slot, nlohmann::json& value) {
    Bus::Board const& board = boards.at(address);
    auto const found = board.getConfigs().find(slot);
    // A slot the schema does not list for this board is refused before any check or send.
    if (found == board.getConfigs().end()) {
        return ErrorCode::BusInvalidSlot;
    }
    // A value refused here is not sent, so the cache keeps what the board holds.
    ErrorCode const code = Parser::configValueFits(board, slot, value);
    if (code != ErrorCode::Success) {
        log(Log::Level::Warning, "Skipping %s config %s: %s", board.getName().c_str(),
            found->second.name.c_str(), ec2str(code).c_str());
        return code;
    }
    // echo binds to value itself, so the cache records value as it stands after the parser call
    // returns.
    return cacheConfigEcho(address, slot,
                           parser.boardConfigSet(address, slot, found->second.type, value, board),
                           value);
}

ErrorCode Engine::cacheConfigEcho(uint8_t address, uint8_t slot, ErrorCode code,
                                  nlohmann::json const& echo) {
    state.with([&](EngineState& s) {
        BoardCache& cache = s.boardCaches.at(address);
        // A failure code is stored too, so reads of this slot answer it until a later write or
        // refresh. Write-backs are dropped only on success.
        cache.setConfig(slot, {code, echo});
        if (code == ErrorCode::Success) {
            cache.writeBacks.erase(slot); // what the board holds is known again
        }
    });
    return code;
}

ErrorCode Engine::lightSlotUsable(uint8_t address, uint8_t slot) const {
    // Only the board's config slots can take a transition. After that, the board must pass the
    // same firmware check as config writes.
    if (boards.at(address).getConfigs().count(slot) == 0) {
        return ErrorCode::BusInvalidSlot;
    }
    return writable(address);
}

ErrorCode Engine::writable(uint8_t address) const {
    // The flag alone says nothing: every attempt clears it until it reads the
    // board's version again.
    return answerFromCache(address, true, [](BoardCache const& cache) {
        return cache.firmwareOk ? ErrorCode::Success : ErrorCode::InvalidBoardVersion;
    });
}

bool Engine::givenUp(uint8_t address) const {
    return readCache(state, address, [](BoardCache const& cache) { return cache.givenUp(); });
}

ErrorCode Engine::lightTransitionColor(uint8_t address, uint8_t slot, Color& colour) {
    log(Log::Level::Debug, "lightTransitionColor(%d, %s)", slot, colour.toJson().dump().c_str());
    ErrorCode code = lightSlotUsable(address, slot);
    if (code != ErrorCode::Success) {
        return code;
    }
    code = parser.lightTransitionColor(address, slot, colour);
    // The colour's JSON becomes the slot's cached config value.
    return cacheConfigEcho(address, slot, code, colour.toJson());
}

ErrorCode Engine::lightTransitionValue(uint8_t address, uint8_t slot, uint8_t& value) {
    log(Log::Level::Debug, "lightTransitionValue(%d, %d)", slot, value);
    ErrorCode code = lightSlotUsable(address, slot);
    if (code != ErrorCode::Success) {
        return code;
    }
    code = parser.lightTransitionValue(address, slot, value);
    // Cached as an unsigned number, the way the slot's config value is read back.
    return cacheConfigEcho(address, slot, code, static_cast<unsigned>(value));
}

ErrorCode Engine::boardAction(uint8_t address, uint8_t action) {
    return parser.boardAction(address, action);
}

ErrorCode Engine::boardRestoreDefaults(uint8_t address) {
    return parser.boardRestoreDefaults(address);
}

ErrorCode Engine::lightPatternPlay(uint8_t address, uint8_t slot,
                                   std::vector<PatternStep> const& steps, uint8_t repeat) {
    // A single pattern is sent as a one-entry batch, so it follows the same refusal rules.
    return lightPatternMultiPlay(address, {{slot, {steps, repeat}}});
}

ErrorCode Engine::lightPatternMultiPlay(uint8_t address, Patterns const& patterns) {
    // Patterns go to a board whatever firmware it reported, as actions do;
    // a board given up on is sent nothing, as its transitions are. One that
    // is offline is refused by the bus: Timeout, as a transition answers.
    if (isBoardOnline(address) && givenUp(address)) {
        return ErrorCode::BoardInitFailed;
    }
    ErrorCode result = ErrorCode::Success;
    // Every slot is sent even after one fails, and the last failing code is returned. For example,
    // with slots 1, 2 and 3, where 2 answers Timeout and 3 Success, the result is Timeout.
    for (auto const& [slot, pattern] : patterns) {
        ErrorCode const code =
            parser.lightPatternPlay(address, slot, pattern.first, pattern.second);
        if (code != ErrorCode::Success) {
            result = code;
        }
    }
    return result;
}

ErrorCode Engine::boardBootloaderFlagsSet(uint8_t address, Flags& flags) {
    // The bus answer and the flags are stored together in the cache's bootloaderFlags entry.
    return cacheEcho(address, &BoardCache::bootloaderFlags,
                     parser.boardBootloaderFlagsSet(address, flags), flags);
}

ErrorCode Engine::boardBootloaderFlagsReset(uint8_t address) {
    // The main board gets SD bootloader flags and every other board gets flash flags, each built
    // from the constants above.
    if (address == Bus::Schema::AddressMain) {
        FlagsSd flags(SdResetFlags);
        return boardBootloaderFlagsSet(address, flags);
    }
    FlagsFlash flags(FlashResetFlags);
    return boardBootloaderFlagsSet(address, flags);
}

} // namespace velt::ZRV480::BoardManager::Manager
