#include "engine/Engine.h"

#include "bus/ErrorCode.h"
#include "bus/Parser.h"
#include "bus/Schema.h"
#include "foundation/String.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>

namespace velt::ZRV480::BoardManager::Manager {

using Bus::Common::ec2str;
using Bus::Common::ErrorCode;

namespace {

// A main-board clock further off than this is worth a warning.
constexpr int64_t ClockToleranceS = 3600;

} // namespace

ErrorCode Engine::boardInitStartup(uint8_t address) {
    std::string const& boardName = boards.at(address).getName();
    log(Log::Level::Info, "Initializing %s...", boardName.c_str());
    if (address != Bus::Schema::AddressMain) {
        // Behind a silent main board no other board can answer.
        ErrorCode const mainHeartbeat =
            readCache(state, Bus::Schema::AddressMain,
                      [](BoardCache const& cache) { return cache.heartbeat.first; });
        if (mainHeartbeat != ErrorCode::Success) {
            return mainHeartbeat;
        }
    }
    if (!beginInitAttempt(address)) {
        return ErrorCode::InvalidParameter;
    }

    monitor.cacheHeartbeat(address);
    ErrorCode result =
        readCache(state, address, [](BoardCache const& cache) { return cache.heartbeat.first; });
    if (result != ErrorCode::Success) {
        log(Log::Level::Error, "Could not get board heartbeat");
        return result;
    }

    BoardInfo info;
    result = parser.boardInfoGet(address, info);
    changeCache(state, address, [&](BoardCache& cache) { cache.boardInfo = {result, info}; });
    if (result != ErrorCode::Success) {
        log(Log::Level::Error, "Could not get board info");
        return result;
    }

    ErrorCode const flags = boardBootloaderFlagsReset(address);
    if (flags != ErrorCode::Success) {
        log(Log::Level::Error, "Could not set %s bootloader flags (%s)", boardName.c_str(),
            ec2str(flags).c_str());
    }
    cacheBootloaderStatus(address);
    monitor.handleBoardStatus(address);
    checkRebootMarker(address);
    if (auto const firmwareResult = checkFirmwareVersion(address)) {
        return *firmwareResult;
    }

    if (address == Bus::Schema::AddressMain) {
        setMainClock();
    }
    loadBoardConfig(address);
    result = boardConfigCacheApply(address);
    // A value the board refuses is no reason to leave the board unserved.
    if (result != ErrorCode::Success && result != ErrorCode::BusInvalidValue) {
        log(Log::Level::Error, "Could not apply config on %s", boardName.c_str());
        return result;
    }
    // The file is rewritten once every board is up.
    storeCopiedConfigs(address);
    return finishInit(address, String::format("Initialized %s", boardName.c_str()).c_str());
}

ErrorCode Engine::boardInitEmergency(uint8_t address) {
    std::string const& boardName = boards.at(address).getName();
    // A board given up on may be tried at every cycle while its replies
    // garble: its further attempts are told at debug, its success at info.
    bool const givenUpOn = givenUp(address);
    if (!beginInitAttempt(address)) {
        return ErrorCode::InvalidParameter;
    }
    log(givenUpOn ? Log::Level::Debug : Log::Level::Info, "boardInitEmergency(%s)",
        boardName.c_str());

    BoardInfo info;
    ErrorCode result = parser.boardInfoGet(address, info);
    changeCache(state, address, [&](BoardCache& cache) { cache.boardInfo = {result, info}; });
    if (result != ErrorCode::Success) {
        return result;
    }
    monitor.handleBoardStatus(address);
    checkRebootMarker(address);
    if (auto const firmwareResult = checkFirmwareVersion(address)) {
        return *firmwareResult;
    }

    // A board absent at start never had its start-up initialisation reach
    // its configuration: it gets that step now, file and all. Later on its
    // own copy over the cache; a slot the cache lost to a failure is given
    // its configured value, not read back from a board that may have come
    // back with its factory value.
    bool const late =
        !readCache(state, address, [](BoardCache const& cache) { return cache.configLoaded; });
    if (late) {
        loadBoardConfig(address);
    } else {
        restoreFailedConfigs(address);
        boardConfigCacheFromTempfs(address);
    }
    result = boardConfigCacheApply(address);
    // As at start-up, a value the board refuses does not leave it unserved.
    if (result != ErrorCode::Success && !(late && result == ErrorCode::BusInvalidValue)) {
        log(Log::Level::Error, "Could not apply config on %s: %s", boardName.c_str(),
            ec2str(result).c_str());
        return result;
    }
    bool const copied = storeCopiedConfigs(address);
    cacheBootloaderFlags(address);
    cacheBootloaderStatus(address);
    bool const first =
        !readCache(state, address, [](BoardCache const& cache) { return cache.initializedOnce; });
    result = finishInit(address, "Done");
    if ((first || copied) && result == ErrorCode::Success) {
        // Its values missed the rewrite at start-up, or its copy gave it
        // others: the file and "config" get them now.
        std::string const notSaved = saveBoardConfig(address);
        if (!notSaved.empty()) {
            log(Log::Level::Warning, "Values read from %s: %s",
                boards.at(address).getName().c_str(), notSaved.c_str());
        }
    }
    return result;
}

void Engine::loadBoardConfig(uint8_t address) {
    if (boardConfigCacheFromTempfs(address) != ErrorCode::Success) {
        boardConfigCacheFromConfigFile(address);
    }
    changeCache(state, address, [](BoardCache& cache) { cache.configLoaded = true; });
}

void Engine::boardHadReboot(uint8_t address) {
    // Read by this initialisation, before the marker.
    unsigned const version = readCache(state, address, [](BoardCache const& cache) {
        return static_cast<unsigned>(cache.boardInfo.second.firmwareVersion);
    });
    firmwareUpgrades.boardRestarted(address, version);
}

void Engine::cacheBootloaderStatus(uint8_t address) {
    log(Log::Level::Debug, "cacheBootloaderStatus(%s)", boards.at(address).getName().c_str());
    BootloaderStatus bootStatus;
    ErrorCode const result = parser.bootloaderStatusGet(address, bootStatus);
    changeCache(state, address, [&](BoardCache& cache) {
        cache.bootloaderStatus = {result, bootStatus};
    });
}

void Engine::cacheBootloaderFlags(uint8_t address) {
    log(Log::Level::Debug, "cacheBootloaderFlags(%d)", address);
    bool const firmwareOk =
        readCache(state, address, [](BoardCache const& cache) { return cache.firmwareOk; });
    if (!firmwareOk) {
        changeCache(state, address, [](BoardCache& cache) {
            cache.bootloaderFlags = {ErrorCode::InvalidBoardVersion, Flags()};
        });
        return;
    }
    Flags flags;
    ErrorCode const result = parser.bootloaderFlagsGet(address, flags);
    changeCache(state, address, [&](BoardCache& cache) {
        cache.bootloaderFlags = {result, flags};
    });
}

bool Engine::beginInitAttempt(uint8_t address) {
    auto const now = InitAttempts::Clock::now();
    return state.with([&](EngineState& s) {
        BoardCache& cache = s.boardCaches.at(address);
        cache.firmwareOk = false;
        cache.initialized = false;
        return cache.initAttempts.begin(now, s.initRetryPace);
    });
}

void Engine::checkRebootMarker(uint8_t address) {
    int32_t value = 0;
    // An unreadable cell is no sign of a reboot.
    if (parser.scratchpadGet(address, ScratchpadCell, value) == ErrorCode::Success &&
        value != ScratchpadMarker) {
        boardHadReboot(address);
    }
}

std::optional<ErrorCode> Engine::checkFirmwareVersion(uint8_t address) {
    Board const& board = boards.at(address);
    unsigned const expected = board.getExpectedFirmwareVersion();
    unsigned const actual = readCache(state, address, [](BoardCache const& cache) {
        return cache.boardInfo.second.firmwareVersion;
    });
    if (expected == actual) {
        changeCache(state, address, [](BoardCache& cache) { cache.firmwareOk = true; });
        return std::nullopt;
    }
    // Served all the same, as far as a board with unknown firmware can be:
    // the monitoring loop does not try it again. Its values are not read,
    // so each answers the version fault from now on, not a time-out until
    // the loop comes to it.
    changeCache(state, address, [](BoardCache& cache) {
        cache.initialized = true;
        for (auto* slots : {&cache.telemetries, &cache.configs}) {
            for (auto& entry : *slots) {
                entry.second = {ErrorCode::InvalidBoardVersion, nullptr};
            }
        }
    });
    log(Log::Level::Error, "%s: Firmware version not known! (expected=%d, actual=%d)",
        board.getName().c_str(), expected, actual);
    ErrorCode const written = writeRebootMarker(address);
    if (written != ErrorCode::Success) {
        return written;
    }
    // As far as it goes, this initialisation is finished: power cycles must
    // not use up the attempts, or its status would no longer be read.
    changeCache(state, address, [](BoardCache& cache) { cache.initAttempts.reset(); });
    return ErrorCode::InvalidBoardVersion;
}

void Engine::setMainClock() {
    int32_t remote = 0;
    ErrorCode const read = parser.mainTimestampGet(remote);
    int32_t local = static_cast<int32_t>(static_cast<uint32_t>(std::time(nullptr)));
    if (read != ErrorCode::Success) {
        log(Log::Level::Warning, "Could not get main RTC");
    } else {
        log(Log::Level::Info, "Main RTC was %zu, setting to %zu",
            static_cast<size_t>(static_cast<uint32_t>(remote)),
            static_cast<size_t>(static_cast<uint32_t>(local)));
        int32_t const offset =
            static_cast<int32_t>(static_cast<uint32_t>(local) - static_cast<uint32_t>(remote));
        if (std::llabs(offset) > ClockToleranceS) {
            log(Log::Level::Warning, "RTC was off by more than 1h");
        }
    }
    if (parser.mainTimestampSet(local) != ErrorCode::Success) {
        log(Log::Level::Error, "Could not set main RTC");
    }
}

ErrorCode Engine::writeRebootMarker(uint8_t address) {
    int32_t marker = ScratchpadMarker;
    ErrorCode const written = parser.scratchpadSet(address, ScratchpadCell, marker);
    if (written != ErrorCode::Success) {
        log(Log::Level::Error, "Could not set scratchpad on %s",
            boards.at(address).getName().c_str());
        return written;
    }
    changeCache(state, address, [](BoardCache& cache) { cache.markerWritten = true; });
    return written;
}

ErrorCode Engine::finishInit(uint8_t address, char const* doneLine) {
    ErrorCode const written = writeRebootMarker(address);
    if (written != ErrorCode::Success) {
        return written;
    }
    changeCache(state, address, [](BoardCache& cache) {
        cache.initialized = true;
        cache.initializedOnce = true;
        cache.initAttempts.reset();
    });
    log(Log::Level::Info, "%s", doneLine);
    return ErrorCode::Success;
}

} // namespace velt::ZRV480::BoardManager::Manager
