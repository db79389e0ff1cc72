/*
 * Reads telemetry and configuration slots of bus boards through the parser and stores each
 * outcome, an error code with a JSON value, in the per-board cache held in the shared engine
 * state. readSlotValue turns one request into a code and a value by slot type; cacheTelemetry and
 * cacheConfig wrap it with a firmware check and a cache update, and readConfig adds enum names. A
 * configuration slot sends a pending write-back instead of reading, and holds its slot turn until
 * the outcome is stored.
 */
#include "engine/Monitor.h"

#include "bus/Packet.h"
#include "bus/Parser.h"
#include "bus/SlotType.h"

#include <optional>
#include <string>

namespace velt::ZRV480::BoardManager::Manager {

using Bus::Packet;
using Bus::SlotType;
using Bus::Common::ec2str;
using Bus::Common::ErrorCode;

std::pair<ErrorCode, nlohmann::json> Monitor::readSlotValue(Packet const& request, SlotType type,
                                                            uint8_t multiplier) {
    // Enum has no branch here, so it comes back as InvalidParameter with a null value; readConfig
    // reads enums itself and cacheTelemetry refuses them before calling.
    ErrorCode code = ErrorCode::InvalidParameter;
    nlohmann::json value;
    switch (type) {
    case SlotType::Int32: {
        int32_t raw = 0;
        code = parser.int32Get(request, raw);
        value = raw;
        break;
    }
    case SlotType::Bool: {
        bool flag = false;
        code = parser.boolGet(request, flag);
        value = flag;
        break;
    }
    case SlotType::Double: {
        double number = 0;
        code = parser.doubleGet(request, multiplier, number);
        value = number;
        break;
    }
    case SlotType::Color: {
        int32_t raw = 0;
        code = parser.int32Get(request, raw);
        auto const bits = static_cast<uint32_t>(raw);
        // The colour is a packed int32 with red in bits 16 to 23, green in 8 to 15 and blue in 0
        // to 7: 0x00FF8000 gives r 255, g 128, b 0, and the top byte is dropped.
        value = {{"r", (bits >> 16) & 0xFFu}, {"g", (bits >> 8) & 0xFFu}, {"b", bits & 0xFFu}};
        break;
    }
    case SlotType::Enum:
        break;
    }
    // What a failed read left behind means nothing.
    if (code != ErrorCode::Success) {
        value = nullptr;
    }
    return {code, value};
}

void Monitor::cacheTelemetry(uint8_t address, uint8_t slot) {
    Signal<>& signal = events.telemetrySignals.at(address).at(slot);
    Bus::Board const& board = boards.at(address);
    Bus::Board::Telemetry const& telemetry = board.getTelemetries().at(slot);
    log(Log::Level::Debug, "cacheTelemetry(%s, %d)", board.getName().c_str(), slot);
    // Under the cache lock, a board whose firmware is not accepted gets InvalidBoardVersion for
    // this slot, and no request goes on the bus.
    bool const firmwareOk = changeCache(state, address, [&](BoardCache& cache) {
        if (!cache.firmwareOk) {
            cache.telemetries[slot] = {ErrorCode::InvalidBoardVersion, nullptr};
        }
        return cache.firmwareOk;
    });
    if (!firmwareOk) {
        return;
    }

    std::pair<ErrorCode, nlohmann::json> read{ErrorCode::InvalidParameter, nullptr};
    if (telemetry.type == SlotType::Enum) {
        log(Log::Level::Error, "Can't have enum in telemetry");
    } else {
        read = readSlotValue(Packet(address, Packet::Command::Telemetry, slot, {}), telemetry.type,
                             telemetry.multiplier);
    }

    BoardCache::Entry<nlohmann::json> remembered;
    // The new entry is swapped in and the old one kept under the same lock, so the checks below
    // compare against exactly what this read replaced.
    state.with([&](EngineState& s) {
        auto& entry = s.boardCaches.at(address).telemetries[slot];
        remembered = entry;
        entry = read;
    });
    // Through the throttle, which keeps the line: a count held back after
    // the board's last warning is told within a minute.
    if (read.first != remembered.first && read.first != ErrorCode::Success) {
        logThrottled(telemetryErrorLines.at(address), Log::Level::Warning,
                     "[%s] Telemetry[%zu] '%s' error detected: %s", board.getName().c_str(),
                     static_cast<size_t>(slot), telemetry.name.c_str(), ec2str(read.first).c_str());
    }
    // Listeners hear only of successful reads whose value differs from the stored one; the first
    // success after a failure stored here counts, since failed entries hold null.
    if (read.first == ErrorCode::Success && read.second != remembered.second) {
        signal.emit();
    }
}

// Returns whether a write-back was pending: true means the slot was written, successfully or not,
// and the caller must not also read it.
bool Monitor::writeBack(uint8_t address, uint8_t slot) {
    std::optional<nlohmann::json> value =
        readCache(state, address, [slot](BoardCache const& cache) -> std::optional<nlohmann::json> {
            auto const found = cache.writeBacks.find(slot);
            return found == cache.writeBacks.end() ? std::nullopt
                                                   : std::optional<nlohmann::json>(found->second);
        });
    if (!value) {
        return false;
    }
    Bus::Board const& board = boards.at(address);
    ErrorCode const code =
        parser.boardConfigSet(address, slot, board.getConfigs().at(slot).type, *value, board);
    // The outcome is stored with the written value even on failure; the pending value is erased
    // only on success, so a failed write-back is sent again at the next cacheConfig of this slot.
    changeCache(state, address, [&](BoardCache& cache) {
        cache.setConfig(slot, {code, *value});
        if (code == ErrorCode::Success) {
            cache.writeBacks.erase(slot);
        }
    });
    return true;
}

void Monitor::forgetTelemetries(uint8_t address) {
    // Every slot already in the cache becomes Timeout with a null value; slots not yet cached stay
    // absent.
    changeCache(state, address, [](BoardCache& cache) {
        for (auto& entry : cache.telemetries) {
            entry.second = {ErrorCode::Timeout, nullptr};
        }
    });
}

void Monitor::cacheConfig(uint8_t address, uint8_t slot) {
    Bus::Board const& board = boards.at(address);
    log(Log::Level::Debug, "cacheConfig(%d)", address);
    auto const found = board.getConfigs().find(slot);
    if (found == board.getConfigs().end()) {
        log(Log::Level::Error, "Not a valid option slot for %s: '%d'", board.getName().c_str(),
            slot);
        return;
    }
    Bus::Board::Config const& slotConfig = found->second;
    bool const firmwareOk = changeCache(state, address, [&](BoardCache& cache) {
        if (!cache.firmwareOk) {
            cache.configs[slot] = {ErrorCode::InvalidBoardVersion, nullptr};
        }
        return cache.firmwareOk;
    });
    if (!firmwareOk) {
        return;
    }
    // Taken before the value to write back is looked up: a write that went
    // out ahead of this one has settled it by then.
    SlotTurns::Turn const turn = turns.take(address, slot);
    if (writeBack(address, slot)) {
        return;
    }
    std::pair<ErrorCode, nlohmann::json> const read = readConfig(address, slot);
    ErrorCode remembered;
    state.with([&](EngineState& s) {
        BoardCache& cache = s.boardCaches.at(address);
        remembered = cache.configs[slot].first;
        cache.setConfig(slot, read);
    });
    // Same change-only rule as for telemetry, but this warning is not throttled and no signal is
    // emitted.
    if (read.first != remembered && read.first != ErrorCode::Success) {
        log(Log::Level::Warning, "[%s] Config[%zu] '%s' error detected: %s",
            board.getName().c_str(), static_cast<size_t>(slot), slotConfig.name.c_str(),
            ec2str(read.first).c_str());
    }
}

std::pair<ErrorCode, nlohmann::json> Monitor::readConfig(uint8_t address, uint8_t slot) {
    Bus::Board const& board = boards.at(address);
    Bus::Board::Config const& slotConfig = board.getConfigs().at(slot);
    Packet const request(address, Packet::Command::ConfigGet, slot, {});
    if (slotConfig.type != SlotType::Enum) {
        return readSlotValue(request, slotConfig.type, slotConfig.multiplier);
    }
    std::pair<ErrorCode, nlohmann::json> read{ErrorCode::InvalidParameter, nullptr};
    int32_t raw = 0;
    read.first = parser.enumGet(request, raw);
    if (read.first == ErrorCode::Success) {
        auto const& names = board.getConfigEnumValues(slot);
        // Only the low byte of the reply names the value: raw 0x0102 looks up key 2.
        auto const enumName = names.find(static_cast<uint8_t>(raw & 0xFF));
        if (enumName != names.end()) {
            read.second = enumName->second;
        } else {
            log(Log::Level::Error, "Unknown enum value for %s slot %d: %d", board.getName().c_str(),
                slot, raw);
            // A value without a name counts as a failed read; the value stays null.
            read.first = ErrorCode::InvalidParameter;
        }
    }
    return read;
}

} // namespace velt::ZRV480::BoardManager::Manager
