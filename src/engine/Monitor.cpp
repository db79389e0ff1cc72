#include "engine/Monitor.h"

#include "engine/Engine.h"

#include "bus/BusReport.h"
#include "bus/ErrorCode.h"
#include "bus/Helpers.h"
#include "bus/Parser.h"
#include "bus/Schema.h"
#include "foundation/CheckedLock.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <tuple>
#include <utility>

namespace velt::ZRV480::BoardManager::Manager {

using Bus::Common::ErrorCode;
using Bus::Common::lostOnTheWire;
using namespace std::chrono_literals;

namespace {

// The pause between cycles is taken and reported as idle time in steps of this.
constexpr std::chrono::milliseconds SleepStep = 50ms;
// The network, clock and bus report of the main board are read every tenth cycle.
constexpr uint64_t MiscCycles = 10;

} // namespace

Monitor::Monitor(Bus::Parser& busParser, Guarded<EngineState>& engineState,
                 std::map<uint8_t, Bus::Board> const& boardMap, Phases const& enginePhases,
                 Events const& engineEvents, Hooks engineHooks)
    : Logger("Engine"), parser(busParser), state(engineState), boards(boardMap),
      phases(enginePhases), events(engineEvents), hooks(std::move(engineHooks)),
      monitoring(boardMap) {
    for (auto const& entry : boards) {
        prevErrorBits[entry.first] = 0;
        prevStatusBits[entry.first] = 0;
        telemetryErrorLines.try_emplace(entry.first, LogThrottle::OncePer, LogThrottle::Interval);
    }
}

void Monitor::run(Log::Level startLevel) {
    size_t slots = 0;
    for (auto const& entry : boards) {
        slots += entry.second.getConfigs().size() + entry.second.getTelemetries().size() + 2;
    }
    int const priority = Bus::Common::Helpers::threadPriorityMinGet();
    int const failure = Bus::Common::Helpers::threadPrioritySet(priority);
    log(failure == 0 || startLevel == Log::Level::Debug ? startLevel : Log::Level::Error,
        "%set transmission priority to min(%d): %s", failure == 0 ? "S" : "Could not s", priority,
        std::strerror(failure));

    uint64_t batchSize = 0;
    uint32_t periodMs = 0;
    state.with([&](EngineState const& s) {
        batchSize = s.config.getCacheBatchSize();
        periodMs = s.config.getStatusPeriod();
    });
    log(startLevel, "Monitoring %d slots in batches of %d*%d every %dms", static_cast<int>(slots),
        static_cast<int>(batchSize), static_cast<int>(boards.size()), static_cast<int>(periodMs));
    // Read once: a new period takes effect when the loop is restarted.
    std::chrono::milliseconds const period(periodMs);

    uint64_t cycle = 0;
    while (keepMonitoring) {
        hooks.reviveTransport();
        for (auto const& entry : boards) {
            if (!keepMonitoring) {
                break;
            }
            state.with([&](EngineState const& s) { batchSize = s.config.getCacheBatchSize(); });
            // A time-out that took the bus away ends the cycle: the boards
            // behind would only be held back. An absent board's silence
            // leaves the bus online, and the cycle goes on to the next board.
            if (cacheBatch(entry.first, batchSize, cycle) == ErrorCode::Timeout &&
                !parser.isOnline(Bus::Schema::AddressMain)) {
                break;
            }
        }
        cycle = (cycle + 1) % MiscCycles;
        monitorSleep(period);
    }
}

void Monitor::readAllOnce() {
    for (auto const& [address, board] : boards) {
        if (!keepMonitoring || phases.stopping) {
            return;
        }
        // A batch reads one more telemetry slot than its size says.
        size_t const telemetries = board.getTelemetries().size();
        if (cacheBatch(address, telemetries == 0 ? 0 : telemetries - 1, 0) == ErrorCode::Timeout &&
            !parser.isOnline(Bus::Schema::AddressMain)) {
            return;
        }
        // The batch has read one configuration slot.
        for (size_t read = 1; read < board.getConfigs().size(); ++read) {
            if (phases.stopping || !batchGoesOn(address)) {
                break;
            }
            cacheNextConfig(address);
        }
    }
}

void Monitor::launch(std::function<void()> firstSteps) {
    keepMonitoring = true;
    CheckedLock lock(threadMutex);
    monitorThread = std::thread([this, steps = std::move(firstSteps)] {
        if (steps) {
            steps();
        }
        run(steps ? Log::Level::Info : Log::Level::Debug);
    });
    monitorThreadId = monitorThread.get_id();
}

bool Monitor::onThread() const {
    CheckedLock lock(threadMutex);
    return monitorThreadId == std::this_thread::get_id();
}

void Monitor::join() {
    std::thread loop;
    {
        CheckedLock lock(threadMutex);
        loop = std::move(monitorThread);
    }
    if (!loop.joinable()) {
        return;
    }
    std::thread::id const joined = loop.get_id();
    loop.join();
    CheckedLock lock(threadMutex);
    // Not a thread launched since, whose identity stays until its own join.
    if (monitorThreadId == joined) {
        monitorThreadId = {};
    }
}

void Monitor::endLoop() {
    keepMonitoring = false;
}

bool Monitor::looping() const {
    return keepMonitoring;
}

void Monitor::wakeWaits() {
    {
        // Taken once so that a wait that has just checked its flag is
        // already waiting when the notice comes.
        CheckedLock lock(waitMutex);
    }
    wake.notify_all();
}

void Monitor::pauseUnlessStopped(std::chrono::milliseconds pause) {
    CheckedLock lock(waitMutex);
    lock.waitFor(wake, pause, [this] { return !phases.running; });
}

ErrorCode Monitor::cacheBatch(uint8_t address, uint64_t batchSize, uint64_t cycle) {
    if (address != Bus::Schema::AddressMain && !parser.isOnline(Bus::Schema::AddressMain)) {
        // Only the main board's heartbeat brings the bus back: this board's
        // would be held back and tell nothing about it.
        return ErrorCode::Timeout;
    }
    parser.takeDropOut(); // a failure before this batch is not this board's
    bool const droppedElsewhere = forgetOtherDropOut(address);
    bool const busAway = !parser.isOnline(Bus::Schema::AddressMain);
    cacheHeartbeat(address);
    // A heartbeat cut short by a stop says nothing about the board.
    if (phases.stopping) {
        return ErrorCode::Success;
    }
    if (auto const ended = checkOffline(address)) {
        return *ended; // a board still away: its edge is announced there
    }
    if (droppedElsewhere) {
        events.boardOffline.emit(address);
    }
    if (busAway) {
        announceBusBack();
    }

    if (batchGoesOn(address)) {
        // Read first: a reboot found by the scratchpad read rebuilds the cache.
        bool const heartbeatParsed = readCache(state, address, [](BoardCache const& cache) {
            return cache.heartbeat.first == ErrorCode::Success;
        });
        bool const scratchpadParsed = checkRebooted(address);
        if (!readCache(state, address, [](BoardCache const& cache) { return cache.initialized; })) {
            if (heartbeatParsed && scratchpadParsed) {
                retryOnceParsed(address);
            }
            initialise(address);
            return ErrorCode::Success;
        }
    }

    if (batchGoesOn(address)) {
        handleBoardStatus(address);
        recordCacheAge(address, Monitoring::Steps::Status);
    }
    if (cycle == 0 && batchGoesOn(address)) {
        if (address == Bus::Schema::AddressMain) {
            cacheMainMisc();
        }
        recordCacheAge(address, Monitoring::Steps::Misc);
    }
    if (batchGoesOn(address)) {
        cacheNextConfig(address);
    }
    for (uint64_t read = 0; read <= batchSize; ++read) {
        if (phases.stopping || !batchGoesOn(address)) {
            return ErrorCode::Success;
        }
        cacheNextTelemetry(address);
    }
    return ErrorCode::Success;
}

std::optional<ErrorCode> Monitor::checkOffline(uint8_t address) {
    ErrorCode const result =
        readCache(state, address, [](BoardCache const& cache) { return cache.heartbeat.first; });
    if (hooks.isBoardOnline(address) || result == ErrorCode::Success) {
        auto const known = previousHeartbeat.find(address);
        bool const droppedOut =
            known != previousHeartbeat.end() && known->second != ErrorCode::Success;
        bool const away = wentAway.erase(address) > 0;
        if (result == ErrorCode::Success && (droppedOut || away)) {
            // Back from a drop-out: what failed before may have been the
            // drop-out's doing, so a board given up on is tried afresh.
            changeCache(state, address, [](BoardCache& cache) { cache.initAttempts.reset(); });
        }
        // Remembered as well, so that a second drop-out with the same code
        // as the first is an edge again. A success while offline: every
        // further step finds the board offline.
        previousHeartbeat[address] = ErrorCode::Success;
        return std::nullopt;
    }
    if (!parser.takeDropOut()) {
        // Held back after another thread's request took the bus away.
        return ErrorCode::Timeout;
    }
    noteDropOut(address, result);
    return result;
}

bool Monitor::batchGoesOn(uint8_t address) {
    if (hooks.isBoardOnline(address)) {
        return true;
    }
    // Only a request of this batch that failed on the wire makes it this
    // board's drop-out; a failure of another thread's request is not.
    if (auto const lost = parser.takeDropOut()) {
        noteDropOut(address, *lost);
    }
    return false;
}

void Monitor::noteDropOut(uint8_t address, ErrorCode result) {
    auto const known = previousHeartbeat.find(address);
    ErrorCode const previous =
        known == previousHeartbeat.end() ? ErrorCode::Success : known->second;
    previousHeartbeat[address] = result;
    if (result != previous) {
        dropOutEdge(address);
    }
}

bool Monitor::forgetOtherDropOut(uint8_t address) {
    // The main board's silence is the bus's, which its own batch finds.
    if (address == Bus::Schema::AddressMain || parser.isOnline(address)) {
        return false;
    }
    // Only a heartbeat brings a board back, and an edge clears the flag: a
    // request outside the batches (a write meeting its silence) or the last
    // read of its previous batch left it offline while served.
    bool const served = changeCache(
        state, address, [](BoardCache& cache) { return std::exchange(cache.initialized, false); });
    if (served) {
        // Answered until then: a heartbeat that fails now is the edge.
        previousHeartbeat[address] = ErrorCode::Success;
        forgetTelemetries(address);
    } else {
        // Away without an edge of its own, such as a board given up on whose
        // scratchpad read failed: its attempts start afresh when it answers.
        wentAway.insert(address);
    }
    return served;
}

void Monitor::dropOutEdge(uint8_t address) {
    changeCache(state, address, [](BoardCache& cache) { cache.initialized = false; });
    forgetTelemetries(address);
    events.boardOffline.emit(address);
}

bool Monitor::checkRebooted(uint8_t address) {
    auto const [givenUp, marked] = readCache(state, address, [](BoardCache const& cache) {
        return std::make_pair(cache.givenUp(), cache.markerWritten);
    });
    int32_t value = 0;
    ErrorCode const read = parser.scratchpadGet(address, Engine::ScratchpadCell, value);
    if (read != ErrorCode::Success || value == Engine::ScratchpadMarker) {
        return !lostOnTheWire(read);
    }
    // A board never marked, such as one missing since the start, has not
    // rebooted: it was never set up. One given up on would say so at every
    // look.
    if (!givenUp && marked) {
        log(Log::Level::Warning,
            "Scratchpad of %s [0x%08x] does not match expected [0x%08x]. Reboot detected!",
            boards.at(address).getName().c_str(), static_cast<unsigned>(value),
            static_cast<unsigned>(Engine::ScratchpadMarker));
    }
    // What the board reported before its reboot is stale either way.
    rebuildCache(address);
    return true;
}

void Monitor::retryOnceParsed(uint8_t address) {
    changeCache(state, address, [](BoardCache& cache) {
        InitAttempts& attempts = cache.initAttempts;
        if (attempts.usedUp() && attempts.failedOnTheWire()) {
            attempts.retryAtOnce();
        }
    });
}

void Monitor::initialise(uint8_t address) {
    auto const now = InitAttempts::Clock::now();
    bool const due = state.with([&](EngineState const& s) {
        return s.boardCaches.at(address).initAttempts.due(now, s.initRetryPace);
    });
    if (!due) {
        return;
    }
    auto const givenUp = [this, address] {
        return readCache(state, address, [](BoardCache const& cache) { return cache.givenUp(); });
    };
    bool const wasGivenUp = givenUp();
    ErrorCode const result = hooks.initEmergency(address);
    if (phases.stopping) {
        return;
    }
    if (result != ErrorCode::Success) {
        changeCache(state, address, [result](BoardCache& cache) {
            cache.initAttempts.fail(lostOnTheWire(result));
        });
        announceGivingUp(address);
    } else if (address == Bus::Schema::AddressMain && batchGoesOn(address)) {
        // A reboot forgot them with the rest of its cache: read now, not
        // only at the next tenth cycle.
        cacheMainMisc();
        recordCacheAge(address, Monitoring::Steps::Misc);
    }
    // What happened: a board served from now on is online (one with another
    // firmware too); one that failed is tried again at the next cycle, and
    // only its giving up is told, once.
    if (readCache(state, address, [](BoardCache const& cache) { return cache.initialized; })) {
        events.boardOnline.emit(address);
    } else if (!wasGivenUp && givenUp()) {
        events.boardGivenUp.emit(address);
    }
}

void Monitor::announceGivingUp(uint8_t address) {
    std::chrono::milliseconds pace{};
    bool const first = state.with([&](EngineState& s) {
        pace = s.initRetryPace;
        return s.boardCaches.at(address).initAttempts.takeGivingUp();
    });
    if (first) {
        log(Log::Level::Warning,
            "Could not initialize %s %u times in a row: its values are not served. It is tried "
            "again every %llds and when it answers after a drop-out; check the board, or request "
            "its reboot to try at once",
            boards.at(address).getName().c_str(), static_cast<unsigned>(InitAttempts::Limit),
            static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(pace).count()));
    }
}

void Monitor::announceBusBack() {
    if (readCache(state, Bus::Schema::AddressMain,
                  [](BoardCache const& cache) { return cache.initialized; })) {
        events.boardOnline.emit(Bus::Schema::AddressMain);
    }
}

void Monitor::rebuildCache(uint8_t address) {
    BoardCache fresh(boards.at(address));
    changeCache(state, address, [&fresh](BoardCache& cache) {
        fresh.configs = std::move(cache.configs);
        fresh.lastConfigs = std::move(cache.lastConfigs);
        fresh.written = std::move(cache.written);
        fresh.initAttempts = cache.initAttempts;
        fresh.configLoaded = cache.configLoaded;
        fresh.initializedOnce = cache.initializedOnce;
        cache = std::move(fresh);
    });
}

namespace {

// Reads the slot at the board's cursor with `read` and advances the cursor;
// true when it went back to the first slot. A board without such slots
// reads nothing.
template <typename Slots, typename Read>
bool readAtCursor(typename Slots::const_iterator& next, typename Slots::const_iterator end,
                  Slots const& slots, Read read) {
    if (next == end) {
        return false;
    }
    read(next->first);
    if (++next != end) {
        return false;
    }
    next = slots.begin();
    return true;
}

} // namespace

void Monitor::cacheNextConfig(uint8_t address) {
    if (readAtCursor(monitoring.getConfigIts(address), monitoring.getConfigItEnds(address),
                     boards.at(address).getConfigs(),
                     [&](uint8_t slot) { cacheConfig(address, slot); })) {
        recordCacheAge(address, Monitoring::Steps::Config);
    }
}

void Monitor::cacheNextTelemetry(uint8_t address) {
    if (readAtCursor(monitoring.getTelemetryIts(address), monitoring.getTelemetryItEnds(address),
                     boards.at(address).getTelemetries(),
                     [&](uint8_t slot) { cacheTelemetry(address, slot); })) {
        recordCacheAge(address, Monitoring::Steps::Telemetry);
    }
}

void Monitor::recordCacheAge(uint8_t address, Monitoring::Steps step) {
    auto const now = MonitorStatistics::Clock::now();
    state.with([&](EngineState& s) { s.monitorStatistics.setCachAge(address, step, now); });
}

void Monitor::monitorSleep(std::chrono::milliseconds period) {
    using Clock = std::chrono::steady_clock;
    for (auto slept = 0ms; slept < period && keepMonitoring; slept += SleepStep) {
        auto const from = Clock::now();
        {
            CheckedLock lock(waitMutex);
            lock.waitUntil(wake, from + SleepStep, [this] { return !keepMonitoring; });
        }
        state.with([&](EngineState& s) {
            s.monitorStatistics.addIdleTime(
                std::min<Clock::duration>(Clock::now() - from, SleepStep));
        });
    }
}

void Monitor::cacheMainMisc() {
    cacheMainNetwork();
    cacheMainTimestamp();
    cacheMainBusStatistics();
}

void Monitor::cacheMainNetwork() {
    log(Log::Level::Debug, "cacheMainNetwork");
    bool link = false;
    Engine::Mac mac{};
    Engine::Ip ip{};
    ErrorCode const statusResult = parser.mainNetworkStatusGet(link, mac, ip);
    uint16_t port = 0;
    ErrorCode const serverResult = parser.mainNetworkBoardServerGet(port);
    bool dhcp = false;
    ErrorCode const dhcpResult = parser.mainNetworkDhcpGet(dhcp);
    Engine::Ip address{};
    Engine::Ip netmask{};
    Engine::Ip gateway{};
    ErrorCode const ipResult = parser.mainNetworkIpGet(address, netmask, gateway);
    Engine::Ip dns{};
    ErrorCode const dnsResult = parser.mainNetworkDnsGet(dns);
    changeCache(state, Bus::Schema::AddressMain, [&](BoardCache& cache) {
        cache.mainNetworkStatus = {statusResult, {link, mac, ip}};
        cache.mainNetworkBoardServer = {serverResult, port};
        cache.mainNetworkDhcp = {dhcpResult, dhcp};
        cache.mainNetworkIp = {ipResult, {address, netmask, gateway}};
        cache.mainNetworkDns = {dnsResult, dns};
    });
}

void Monitor::cacheMainTimestamp() {
    log(Log::Level::Debug, "cacheMainTimestamp");
    int32_t timestamp = 0;
    ErrorCode const result = parser.mainTimestampGet(timestamp);
    changeCache(state, Bus::Schema::AddressMain, [&](BoardCache& cache) {
        cache.mainTimestamp = {result, timestamp};
    });
}

void Monitor::cacheMainBusStatistics() {
    log(Log::Level::Debug, "cacheMainBusStatistics");
    Bus::BusReport report{};
    ErrorCode const result = parser.mainBusStatisticsGet(report);
    changeCache(state, Bus::Schema::AddressMain, [&](BoardCache& cache) {
        cache.mainBusStatistics = {result, report};
    });
}

} // namespace velt::ZRV480::BoardManager::Manager
