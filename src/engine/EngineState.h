#pragma once

#include "engine/BoardCache.h"
#include "engine/Config.h"
#include "engine/Firmwares.h"
#include "engine/MonitorStatistics.h"
#include "engine/Status.h"

#include "bus/Firmware.h"
#include "bus/Schema.h"
#include "foundation/Guarded.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace velt::ZRV480::BoardManager::Manager {

// What the engine's threads share beyond the lifecycle: held in a
// Guarded<EngineState>, so it is only ever touched under its leaf lock.
struct EngineState {
    explicit EngineState(Bus::Schema const& schema)
        : monitorStatistics(schema.getBoardNames()), firmwares(schema.getBoardNames()) {
        for (auto const& [address, board] : schema.getBoards()) {
            boardCaches.emplace(address, BoardCache(board));
        }
    }

    Config config;
    MonitorStatistics monitorStatistics;
    Status status;
    std::map<uint8_t, BoardCache> boardCaches; // entries fixed at construction
    uint8_t serviceConsoleVersion = 0;
    std::string acceptedDir;
    std::string firmwaresDir;
    Firmwares firmwares; // its file is written under reportFileMutex
    std::map<uint8_t, Bus::ValueObjects::Firmware> otaImages;
    // Each board's last image on it that waits for its restart: a later
    // upload that fails leaves the board holding it still.
    std::map<uint8_t, Firmwares::Firmware> awaitingReboot;
    // How many restarts the boards' initialisations found (the reboot
    // marker gone): applying waits for its board's count to move.
    std::map<uint8_t, unsigned> restartsSeen;
    // Boards (200: the service console) whose upload runs or waits in the
    // automatic run: while any does, the status says InProgress, and further
    // upgrade requests and applying are refused.
    std::set<uint8_t> uploading;
    // While applying reboots the boards, a report their reboots drop does
    // not settle the status: applying does when it is done.
    bool applying = false;
    // From construction, and from every start, until the automatic run that
    // follows the boards' initialisation has ended: applying is refused, as
    // its reboots would cut the run's uploads short before the run marks
    // them, and before the initialisation no board is known to be up.
    bool automaticRun = true;
    // How often a board whose initialisation attempts are used up is tried
    // again (tests shorten it).
    std::chrono::milliseconds initRetryPace = std::chrono::minutes(1);
    // How long applying waits for a rebooted board to be seen restarted
    // (tests shorten it where no restart comes).
    std::chrono::milliseconds restartWait = std::chrono::seconds(10);
};

// Runs the function on the board's cache under the state's lock and returns
// its result; the address must be the schema's.
template <typename Change>
auto changeCache(Guarded<EngineState>& state, uint8_t address, Change change) {
    return state.with([&](EngineState& s) { return change(s.boardCaches.at(address)); });
}
template <typename Read>
auto readCache(Guarded<EngineState> const& state, uint8_t address, Read read) {
    return state.with([&](EngineState const& s) { return read(s.boardCaches.at(address)); });
}

} // namespace velt::ZRV480::BoardManager::Manager
