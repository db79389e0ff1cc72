/*
 * Constructs the engine and holds its plain accessors. Construction wires the firmware upgrade
 * runner and the monitor to engine callbacks, creates the per-board signal maps in place and
 * forwards the parser's progress signals. It then loads or writes the firmware report and sets the
 * bus timing from the settings. Accessors copy values out of the guarded state. startWorker and
 * waitForWorkers count detached threads so that a caller can wait until none is left.
 */
#include "engine/Engine.h"

#include "bus/Helpers.h"
#include "bus/Parser.h"
#include "foundation/Utils.h"

namespace velt::ZRV480::BoardManager::Manager {

using Bus::Common::ErrorCode;

std::string Engine::Paths::defaultAppDir() {
    return Bus::Common::Helpers::getExecutableDirectory();
}

Engine::Engine(Bus::Schema const& boardSchema) : Engine(boardSchema, Paths{}) {}

// Members are initialised in declaration order: parser binds to *ownedParser, declared just before
// it, and every field passed to firmwareUpgrades and monitor is declared earlier, so it already
// exists when handed over.
Engine::Engine(Bus::Schema const& boardSchema, Paths const& paths)
    : Logger("Engine"), schema(boardSchema), state(boardSchema), appPath(paths.appDir),
      copiesDir(paths.copiesDir), boards(boardSchema.getBoards()),
      ownedParser(std::make_unique<Bus::Parser>(boardSchema.getBoardNames())), parser(*ownedParser),
      firmwareUpgrades(parser, state, boards, appPath, running,
                       {statusChanged, firmwareUpgradeProgress, firmwareUpgradeFinished,
                        [this](std::function<void()> work) { startWorker(std::move(work)); },
                        [this](std::vector<uint8_t> const& bytes, std::string const& remoteName) {
                            // Picks the byte-vector overload, which runs synchronously on the
                            // calling thread and emits no finished signal.
                            return mainFileTransmit(bytes, remoteName);
                        },
                        [this](uint8_t address) { return boardReboot(address); },
                        [this] { return poweredByMains(); }, [this] { monitor.readAllOnce(); }}),
      monitor(parser, state, boards, {running, starting, stopBusy},
              {boardOnline, boardOffline, boardGivenUp, slotNStatusChanged, telemetrySignals,
               statusSignals},
              {[this](uint8_t address) { return isBoardOnline(address); },
               [this](uint8_t address) { return boardInitEmergency(address); },
               [this] { reviveTransport(); }}) {
    log(Log::Level::Info, "Detected app path %s", appPath.c_str());
    for (auto const& [address, board] : boards) {
        // The signals are made in place: nothing may copy them, the layers
        // above keep references.
        auto& telemetry = telemetrySignals[address];
        for (auto const& entry : board.getTelemetries()) {
            // Indexing alone inserts a default Signal for the slot.
            telemetry[entry.first];
        }
        auto& statuses = statusSignals[address];
        for (auto const& entry : board.getStatuses()) {
            statuses[entry.first];
        }
    }
    // The layers above connect only to the engine's signals; firmwareUpgradeProgress is the same
    // signal handed to firmwareUpgrades above.
    parser.firmwareUpgradeProgress.connect(
        [this](uint8_t address, float percent) { firmwareUpgradeProgress.emit(address, percent); });
    parser.fileTransmitProgress.connect(
        [this](float percent) { fileTransmitProgress.emit(percent); });
    parser.fileReceiveProgress.connect(
        [this](float percent) { fileReceiveProgress.emit(percent); });

    bool const loaded = state.with([&](EngineState& s) {
        return s.firmwares.load(Utils::combinePath(appPath, "boards-state.json"));
    });
    // Both calls run outside state.with, because saving writes the report file and the state lock
    // is a leaf that no file write may run under.
    if (!loaded) {
        firmwareUpgrades.saveFirmwares();
    } else {
        firmwareUpgrades.failInterruptedUploads();
    }
    // One pass under the lock marks the status pending reboot when the report needs one, copies
    // each pendingReboot report into awaitingReboot and reads the bus timing. parser.configSet
    // runs after the lock is released, as no bus call may run under it.
    Bus::Parser::Config const bus = state.with([](EngineState& s) {
        if (s.firmwares.rebootRequired()) {
            s.status.setFirmwareUpgrade(Status::FirmwareUpgrade::PendingReboot);
        }
        for (auto const& [address, report] : s.firmwares) {
            if (report.state == Firmwares::State::pendingReboot) {
                s.awaitingReboot[address] = report;
            }
        }
        return Bus::Parser::Config{static_cast<int64_t>(s.config.getUdpTimeoutMs()),
                                   s.config.getRetransmit()};
    });
    parser.configSet(bus);
}

Status Engine::getStatus() const {
    return state.with([&](EngineState const& s) { return s.status; });
}

bool Engine::getIsActive() const {
    return state.with([&](EngineState const& s) { return s.status.getIsActive(); });
}

bool Engine::getIsRunning() const {
    // Not while start is still bringing the boards up.
    return running && !starting;
}

Bus::Statistics Engine::getBusStatistics() const {
    return parser.getBusStatistics();
}

std::map<uint8_t, Bus::Board> const& Engine::getBoards() const {
    return boards;
}

std::map<uint8_t, Signal<>>& Engine::getTelemetrySignals(uint8_t address) {
    return telemetrySignals.at(address);
}

std::map<uint8_t, Signal<>>& Engine::getStatusSignals(uint8_t address) {
    return statusSignals.at(address);
}

Firmwares Engine::firmwareUpgradeGet() const {
    return firmwareUpgrades.firmwareUpgradeGet();
}

ErrorCode Engine::boardOtaFirmwareUpgrade(uint8_t address, std::string const& path, bool force) {
    return firmwareUpgrades.boardOtaFirmwareUpgrade(address, path, force);
}

ApplyOutcome Engine::firmwareUpgradeApply() {
    return firmwareUpgrades.firmwareUpgradeApply();
}

MonitorStatistics Engine::getMonitorStatistics() const {
    return state.with([&](EngineState const& s) { return s.monitorStatistics; });
}

BoardCache Engine::getBoardCache(uint8_t address) const {
    // at() throws std::out_of_range for an address without a cache; the whole cache is copied, so
    // no reference into state escapes.
    return state.with([&](EngineState const& s) { return s.boardCaches.at(address); });
}

bool Engine::isBoardOnline(uint8_t address) const {
    // Without a main board in the schema nothing is reachable, and the bus
    // layer keeps no flag for address 0.
    return boards.count(Bus::Schema::AddressMain) != 0 &&
           parser.isOnline(Bus::Schema::AddressMain) && parser.isOnline(address);
}

void Engine::startWorker(std::function<void()> work) {
    {
        CheckedLock lock(workersMutex);
        // Counted before the thread exists, so a waitForWorkers that begins right after this call
        // already waits for the new worker.
        ++workers;
    }
    std::thread([this, task = std::move(work)]() mutable {
        task();
        task = nullptr; // what it holds goes before the engine may
        // The lambda still uses this after the task ends, so the engine must outlive every worker
        // until waitForWorkers has returned.
        CheckedLock lock(workersMutex);
        --workers;
        workersIdle.notify_all();
    }).detach();
}

void Engine::waitForWorkers() {
    CheckedLock lock(workersMutex);
    // The predicate runs with the mutex held, which assertHeld states for the thread-safety
    // analysis; with no workers the wait returns at once.
    lock.wait(workersIdle, [this] {
        workersMutex.assertHeld();
        return workers == 0;
    });
}

} // namespace velt::ZRV480::BoardManager::Manager
