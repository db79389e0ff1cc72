/*
 * Tests the engine's start and stop sequence against the simulated machine from EngineFixture. The
 * cases cover when the schema is sent and the main board rebooted, how failed configuration
 * attempts are retried, and how device settings restart the monitoring loop. Each test calls
 * engine->start() and stop(), then checks three things: the simulator's recorded requests (counted
 * through Filter values), the captured log text, and the events seen by EngineEvents. Some tests
 * must catch the start partway through. They hold or delay requests with simulator rules, or mark
 * a board absent, and run start on a thread of their own so a stop or a file send can arrive
 * mid-sequence. Request records are cleared between phases so that later counts only see what
 * follows.
 */
#include "support/EngineEvents.h"
#include "support/EngineFixture.h"
#include "support/LogCapture.h"
#include "support/LogWatch.h"

#include "bus/Protocol.h"

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

namespace enginetest {
namespace {

namespace Protocol = velt::ZRV480::Bus::Protocol;
using boardsim::Filter;
using testsupport::LogCapture;
using testsupport::LogWatch;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The protocol enums are narrowed to the byte values that Filter fields take.
constexpr uint8_t Misc = static_cast<uint8_t>(Protocol::Command::Misc);
constexpr uint8_t TelemetryCommand = static_cast<uint8_t>(Protocol::Command::Telemetry);
constexpr uint8_t HeartbeatCommand = static_cast<uint8_t>(Protocol::Command::Heartbeat);
// A Filter matches requests by board, then command, then deeper sub-codes. These three pick out
// file opens, file writes and reboots sent to the main board.
Filter const FileOpens{Main, Misc, Protocol::Misc::Files, Protocol::File::Open};
Filter const FileWrites{Main, Misc, Protocol::Misc::Files, Protocol::File::Write};
Filter const MainReboots{Main, Misc, Protocol::Misc::Reboot};

class EngineStart : public EngineFixture {
protected:
    // The main board already holds the service's schema.
    void putSchemaOnMain() { machine.sim.putFile("schema.xml", machine.schema.getBinary()); }

    // Walks every board the engine lists. Each must have an initialised cache with firmware marked
    // good, and the simulator's scratchpad cell must hold the engine's marker. Every failure is
    // tagged with the board's name.
    void expectEveryBoardInitialised() {
        for (auto const& entry : engine->getBoards()) {
            BoardCache const cache = engine->getBoardCache(entry.first);
            EXPECT_TRUE(cache.initialized) << entry.second.getName();
            EXPECT_TRUE(cache.firmwareOk) << entry.second.getName();
            EXPECT_EQ(machine.sim.scratchpad(entry.first, Engine::ScratchpadCell),
                      Engine::ScratchpadMarker)
                << entry.second.getName();
        }
    }

    // Status period of the next monitoring loop.
    void setStatusPeriod(uint32_t ms) {
        // The write goes through state.with, so it reaches the engine's config through the state's
        // own accessor rather than by touching the state directly.
        engine->state.with([&](EngineState& s) { s.config.fromJson({{"statusPeriod", ms}}); });
    }
};

// The schema already matches, so the start writes no file and sends no reboot. A second start and
// a second stop must change nothing: events and log banners are each counted exactly once.
TEST_F(EngineStart, MatchingSchemaIsNeitherSentNorRebootedAndEveryBoardIsInitialised) {
    putSchemaOnMain();
    LogCapture log;
    EngineEvents events(*engine);

    engine->start();
    EXPECT_TRUE(engine->getIsRunning());
    expectEveryBoardInitialised();
    EXPECT_EQ(machine.sim.requestCount(FileWrites), 0u);
    EXPECT_EQ(machine.sim.requestCount(MainReboots), 0u);
    EXPECT_EQ(events.count("configChanged"), 1u);

    engine->start(); // already running: nothing happens
    engine->stop();
    engine->stop(); // already stopped: nothing happens
    EXPECT_FALSE(engine->getIsRunning());
    EXPECT_EQ(events.count("stopped"), 1u);
    EXPECT_EQ(events.count("configChanged"), 1u);

    std::string const text = log.text();
    // Counts every occurrence of a line in the captured log. Each search restarts one character
    // past the previous hit, so overlapping matches are counted too.
    auto count = [&text](std::string const& line) {
        size_t found = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
            ++found;
        }
        return found;
    };
    // Each banner appearing once shows that the repeated start and stop calls logged nothing of
    // their own.
    EXPECT_EQ(count("[Engine] Starting..."), 1u);
    EXPECT_EQ(count("Configuration attempt (1/3)"), 1u);
    EXPECT_EQ(count("Configuration attempt (2/3)"), 0u);
    EXPECT_EQ(count("./schema.xml matches remote"), 1u);
    EXPECT_EQ(count("Schema sent to the main board"), 0u);
    EXPECT_EQ(count("Could not initialize"), 0u);
    EXPECT_EQ(count("Detected boards:"), 1u);
    EXPECT_EQ(count("- psu-R2 (firmware=psu, version=123)"), 1u);
    EXPECT_EQ(count("[Engine] Started!"), 1u);
    EXPECT_EQ(count("[Engine] Stopping..."), 1u);
    EXPECT_EQ(count("[Engine] Stopped!"), 1u);
}

// A three-byte file named schema.xml makes the checksum differ. The engine must send the schema
// and reboot the main board once, and afterwards the remote checksum must equal the fixture
// schema's hash and size.
TEST_F(EngineStart, DifferentSchemaIsSentAndTheMainBoardRebootedBeforeTheBoardsStart) {
    machine.sim.putFile("schema.xml", {'o', 'l', 'd'});
    LogCapture log;
    EngineEvents events(*engine);

    engine->start();
    uint32_t size = 0;
    Engine::Md5 md5{};
    // mainFileChecksum reports through its out-parameters, so size and md5 are only meaningful
    // when it returns Success.
    ASSERT_EQ(engine->mainFileChecksum("schema.xml", size, md5), ErrorCode::Success);
    EXPECT_EQ(md5, machine.schema.getHash());
    EXPECT_EQ(size, machine.schema.getBinary().size());
    EXPECT_EQ(machine.sim.requestCount(MainReboots), 1u);
    EXPECT_GE(events.count("transmitProgress 100"), 1u);
    EXPECT_GE(events.count("online 0"), 1u);
    expectEveryBoardInitialised();
    engine->stop();

    EXPECT_EQ(log.count("Checksum does not match (local="), 1u);
    EXPECT_EQ(log.count("[Engine] Schema sent to the main board; rebooting it"), 1u);
    EXPECT_EQ(log.count("Configuration attempt (2/3)"), 0u);
    EXPECT_EQ(log.count("Could not initialize"), 0u);
}

// Sent to a main board that restarts, a file would only time out and take
// the bus away: refused at once, as the schema's own send is running.
TEST_F(EngineStart, ASendAskedForWhileTheStartRebootsTheMainBoardIsRefused) {
    machine.sim.putFile("schema.xml", {'o', 'l', 'd'});
    std::string const local = machine.dir.write("local.bin", "local");
    // The rule holds the reboot request inside the simulator, keeping the start stuck in its
    // reboot step until release() is called.
    machine.sim.addRule({MainReboots, boardsim::Action::held(), 0, 1});
    LogCapture log;
    std::thread start([this] { engine->start(); });
    // Waits up to 5000 ms for the held reboot to arrive, so the send below is made while the start
    // is still waiting on it.
    ASSERT_TRUE(machine.sim.waitFor(MainReboots, 1, 5000));
    // The schema's send still occupies the transfer, so another send is refused with FileLimit and
    // no file is written.
    EXPECT_EQ(engine->mainFileTransmit(local, "other.bin"), ErrorCode::FileLimit);
    machine.sim.release();
    start.join();
    EXPECT_TRUE(engine->getIsRunning());
    EXPECT_FALSE(machine.sim.file("other.bin").has_value());
    EXPECT_EQ(log.count("Could not send file '" + local + "': another file is being sent"), 1u);
    EXPECT_EQ(log.count("Configuration attempt (2/3)"), 0u);
    // Back from its reboot, the main board takes files again.
    EngineEvents events(*engine);
    // Once start has returned, the same send succeeds and finishes with status 0.
    EXPECT_EQ(engine->mainFileTransmit(local, "other.bin"), ErrorCode::Success);
    EXPECT_TRUE(events.waitFor("transmitFinished 0", 1));
    engine->stop();
    EXPECT_TRUE(machine.sim.file("other.bin").has_value());
}

// In legacy checksum mode the simulator's firmware lacks the checksum command. The engine then
// sends the schema anyway, so exactly one open request is expected.
TEST_F(EngineStart, ChecksumUnknownToOldFirmwareSendsThroughTheHandleItOpened) {
    machine.sim.setLegacyChecksum(true);
    LogCapture log;

    engine->start();
    EXPECT_EQ(machine.sim.file("schema.xml"), machine.schema.getBinary());
    EXPECT_EQ(machine.sim.requestCount(FileOpens), 1u); // the checksum's open only
    EXPECT_EQ(machine.sim.requestCount(MainReboots), 1u);
    engine->stop();
    EXPECT_EQ(log.count("Firmware too old, does not support command 'MainFileChecksum'"), 1u);
}

// With the main board absent, all three configuration attempts fail, each followed by a 2 s pause,
// so the start takes at least 6 s. The engine still reports running and emits configChanged once.
TEST_F(EngineStart, SilentMainBoardGetsThreeAttemptsAndTheEngineStartsAllTheSame) {
    machine.sim.setPresent(Main, false);
    LogCapture log;
    EngineEvents events(*engine);

    auto const begin = Clock::now();
    engine->start();
    auto const took = Clock::now() - begin;
    EXPECT_GE(took, 6s); // a 2 s pause after every failed attempt
    EXPECT_TRUE(engine->getIsRunning());
    EXPECT_EQ(events.count("configChanged"), 1u);
    // Behind a silent main board nothing is sent to the other boards.
    EXPECT_EQ(machine.sim.requestCount(Filter{Psu}), 0u);
    EXPECT_EQ(machine.sim.requestCount(Filter{Light}), 0u);
    engine->stop();

    std::string const text = log.text();
    for (std::string const line : {"Configuration attempt (1/3)", "Configuration attempt (2/3)",
                                   "Configuration attempt (3/3)", "Could not initialize mainBoard",
                                   "Could not initialize psu",
                                   "Could not initialize lightController", "[Engine] Started!"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
}

// A schema with no main board makes start a no-op. The engine is not running, board queries fail,
// and not a single request reaches the simulator.
TEST_F(EngineStart, ASchemaWithoutMainBoardStartsNothing) {
    velt::ZRV480::Bus::Schema const schema(std::string(BM_FIXTURES_DIR) +
                                           "/schemas/no-main-board.xml");
    std::string const dir = machine.dir.path("no-main");
    // The second engine needs a fresh directory of its own, so mkdir must create it.
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    TestEngine other(schema, Engine::Paths{dir, dir + "/copies"});
    other.parser.socketConfigSet(machine.socketConfig());
    LogCapture log;

    other.start();
    EXPECT_FALSE(other.getIsRunning());
    uint32_t uptime = 0;
    EXPECT_NE(other.boardUptimeGet(5, uptime), ErrorCode::Success);
    other.stop();
    // Gives any stray request time to reach the simulator before its record is checked for
    // emptiness.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(machine.sim.requests().empty());
    EXPECT_EQ(log.count("[Engine] Starting..."), 0u);
}

// The schema path does not exist. configure must fail before any request is made, leaving no
// schema file on the simulator.
TEST_F(EngineStart, AnUnreadableSchemaIsNeverSentToTheMainBoard) {
    velt::ZRV480::Bus::Schema const unread(machine.dir.path("no-such-schema.xml"));
    std::string const dir = machine.dir.path("unread");
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    TestEngine other(unread, Engine::Paths{dir, dir + "/copies"});
    other.parser.socketConfigSet(machine.socketConfig());
    // configure is called without start, so the parser is started by hand first.
    other.parser.start();
    EXPECT_NE(other.configure(), ErrorCode::Success);
    EXPECT_EQ(machine.sim.requestCount(Filter{}), 0u);
    EXPECT_FALSE(machine.sim.file("schema.xml").has_value());
}

TEST_F(EngineStart, StartAfterStopRepeatsTheWholeSequence) {
    putSchemaOnMain();
    LogCapture log;
    engine->start();
    engine->stop();
    // Power-cycling the psu between runs means it must be initialised afresh. That is why the
    // attempt and initialisation lines are each expected twice.
    machine.sim.powerCycle(Psu);
    ASSERT_TRUE(machine.sim.waitBooted(Psu, 2000));
    engine->start();
    expectEveryBoardInitialised();
    engine->stop();
    EXPECT_EQ(log.count("Configuration attempt (1/3)"), 2u);
    EXPECT_EQ(log.count("Initializing psu..."), 2u);
}

TEST_F(EngineStart, DeviceWriteRestartsTheLoopWithTheNewPeriod) {
    putSchemaOnMain();
    LogWatch log;
    engine->start();
    // Waits for the start's loop to reach the light controller before changing settings.
    ASSERT_TRUE(machine.sim.waitFor(Filter{Light, TelemetryCommand}, 1, 20000));

    // The unknown key is dropped while statusPeriod is kept. The engine stays running throughout
    // the restart.
    engine->setDeviceConfig({{"statusPeriod", 1000}, {"unknown", 1}});
    EXPECT_TRUE(engine->getIsRunning());
    EXPECT_EQ(engine->getDeviceConfig().at("statusPeriod"), 1000);
    EXPECT_FALSE(engine->getDeviceConfig().contains("unknown"));
    // The restart runs on a thread of the engine.
    EXPECT_TRUE(log.waitFor("every 1000ms", 20000));
    machine.sim.clearRequests();
    // After the records are cleared, new light telemetry shows that the restarted loop is cycling.
    EXPECT_TRUE(machine.sim.waitFor(Filter{Light, TelemetryCommand}, 1, 20000));

    // Without a setting nothing restarts.
    engine->setDeviceConfig(nlohmann::json::object());
    engine->setDeviceConfig(nullptr);
    EXPECT_THROW(engine->setDeviceConfig(5), nlohmann::json::exception);
    engine->stop();
    // The restart counted once in the log belongs to the statusPeriod write alone.
    EXPECT_EQ(log.count("Restarting monitor thread due to changed config"), 1u);
    EXPECT_EQ(log.count("every 1000ms"), 1u);
}

// The settings written back as read, socket and all, change nothing: the
// loop is not restarted and the socket is not opened anew (its requests keep
// their source port), however often it comes.
TEST_F(EngineStart, AWriteOfTheSettingsInEffectRestartsNothing) {
    putSchemaOnMain();
    LogWatch log;
    engine->start();
    ASSERT_TRUE(machine.sim.waitFor(Filter{Light, TelemetryCommand}, 1, 20000));
    // Collects the source port of every recorded request. A single port means all requests went
    // through one socket.
    auto const sourcePorts = [&] {
        std::set<uint16_t> ports;
        for (auto const& request : machine.sim.requests()) {
            ports.insert(request.sourcePort);
        }
        return ports;
    };
    std::set<uint16_t> const before = sourcePorts();
    ASSERT_EQ(before.size(), 1u);

    nlohmann::json const device = engine->getDeviceConfig();
    // Writes the whole document, statusPeriod alone and socket alone, each twenty times, all with
    // the values already in effect.
    for (int write = 0; write < 20; ++write) {
        engine->setDeviceConfig(device);
        engine->setDeviceConfig({{"statusPeriod", device.at("statusPeriod")}});
        engine->setDeviceConfig({{"socket", device.at("socket")}});
    }
    machine.sim.clearRequests();
    ASSERT_TRUE(machine.sim.waitFor(Filter{Light, TelemetryCommand}, 1, 20000));
    EXPECT_EQ(sourcePorts(), before);
    engine->stop();
    EXPECT_EQ(log.count("Restarting monitor thread due to changed config"), 0u);
    // The only "Monitoring " line is the one from the start's own loop.
    EXPECT_EQ(log.count("Monitoring "), 1u);
    EXPECT_EQ(engine->getDeviceConfig(), device);
}

// A client may write a setting every second: its restarts are no news at
// the default level, which told the loop's priority and pace at the start.
TEST_F(EngineStart, DeviceWritesLogNothingOfTheirRestartsAtTheDefaultLevel) {
    putSchemaOnMain();
    engine->start();
    // The loop of the start has told its priority and pace.
    ASSERT_TRUE(machine.sim.waitFor(Filter{Light, TelemetryCommand}, 1, 20000));
    // The capture begins after the start's loop has logged, so it holds only what the writes log.
    LogCapture log;
    // Periods long enough that the loop rests after one cycle: the cycle
    // seen after a write is the restarted loop's.
    for (uint32_t const period : {3600000u, 3599999u, 3600000u}) {
        machine.sim.clearRequests();
        engine->setDeviceConfig({{"statusPeriod", period}});
        ASSERT_TRUE(machine.sim.waitFor(Filter{Light, TelemetryCommand}, 1, 20000));
    }
    // The loop of 20 ms was restarted: it rests.
    bool rested = false;
    // Up to 50 windows of 200 ms, about 10 s in all, to find one without light requests. A quiet
    // window shows no loop was left running at the earlier pace.
    for (int window = 0; window < 50 && !rested; ++window) {
        machine.sim.clearRequests();
        std::this_thread::sleep_for(200ms);
        rested = machine.sim.requestCount(Filter{Light}) == 0;
    }
    EXPECT_TRUE(rested);
    engine->stop();
    // None of the restart, priority or pace lines may appear at the default log level.
    for (char const* line : {"Restarting monitor thread", "transmission priority", "Monitoring "}) {
        EXPECT_EQ(log.count(line), 0u) << line;
    }
}

TEST_F(EngineStart, StopDuringARestartStopsTheService) {
    putSchemaOnMain();
    engine->start();
    // Slow batches keep the restart joining while the stop comes.
    machine.sim.addRule({Filter{Light, TelemetryCommand}, boardsim::Action::delayed(5)});
    EngineEvents events(*engine);
    ASSERT_TRUE(machine.sim.waitFor(Filter{Light, TelemetryCommand}, 3, 20000));

    // The write runs on its own thread. The stop then lands 2 ms later, in the middle of the
    // restart.
    std::thread restart([this] { engine->setDeviceConfig({{"statusPeriod", 30}}); });
    std::this_thread::sleep_for(2ms);
    engine->stop();
    restart.join();
    // A second stop after the join must be a no-op: only one stopped event is expected.
    engine->stop();

    EXPECT_FALSE(engine->getIsRunning());
    EXPECT_EQ(events.count("stopped"), 1u);
    // No monitoring thread is left behind. What was sent before the stop
    // may still reach the simulator first.
    std::this_thread::sleep_for(300ms);
    machine.sim.clearRequests();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(machine.sim.requestCount(Filter{}), 0u);
}

TEST_F(EngineStart, AStopEndsTheStartAtItsNextStep) {
    struct Case {
        char const* phase;
        // Prepares the machine, then waits until the start is in the phase.
        std::function<void(testsupport::SimulatedMachine&)> before;
        std::function<void(testsupport::SimulatedMachine&)> reach;
    };
    Case const cases[] = {
        {"pause after a failed configuration attempt",
         [](auto& simulated) { simulated.sim.setPresent(Main, false); },
         [](auto& simulated) {
             // The first heartbeat to the main board marks a configuration attempt. The 200 ms
             // sleep then places the stop inside the pause that follows the failure.
             ASSERT_TRUE(simulated.sim.waitFor(Filter{Main, HeartbeatCommand}, 1, 20000));
             std::this_thread::sleep_for(200ms);
         }},
        {"wait for the main board after the schema was sent", [](auto&) {},
         [](auto& simulated) {
             // The reboot marks the end of the schema's send. The main board is then made absent,
             // so only the stop can end the wait for it.
             ASSERT_TRUE(simulated.sim.waitFor(MainReboots, 1, 20000));
             simulated.sim.setPresent(Main, false); // it never answers again
         }},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.phase);
        // Each case gets a fresh engine and a reset simulator, so nothing carries over from the
        // previous case.
        rebuildEngine();
        machine.sim.reset();
        c.before(machine);
        EngineEvents events(*engine);
        LogCapture log;
        std::thread start([this] { engine->start(); });
        c.reach(machine);

        auto const begin = Clock::now();
        engine->stop();
        // The stop must return within 1 s even though the start is in a pause or a wait.
        EXPECT_LT(Clock::now() - begin, 1s);
        start.join();
        EXPECT_FALSE(engine->getIsRunning());
        // The start never completed, so there is no configChanged event and no Started banner, and
        // no request follows the stop.
        EXPECT_EQ(events.count("configChanged"), 0u);
        EXPECT_EQ(events.count("stopped"), 1u);
        // Nothing was launched: no request follows the stop.
        std::this_thread::sleep_for(200ms);
        machine.sim.clearRequests();
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(machine.sim.requestCount(Filter{}), 0u);
        EXPECT_EQ(log.count("[Engine] Started!"), 0u);
    }
}

TEST_F(EngineStart, StopEndsTheWaitBetweenCyclesAtOnce) {
    putSchemaOnMain();
    // A 60 s period keeps the loop waiting after its first cycle. The stop returning within 1 s
    // shows that the wait is interrupted, not slept through.
    setStatusPeriod(60000);
    engine->start();
    std::this_thread::sleep_for(300ms); // the first cycle is over: the loop waits

    auto const begin = Clock::now();
    engine->stop();
    EXPECT_LT(Clock::now() - begin, 1s);
    EXPECT_FALSE(engine->getIsRunning());
}

TEST_F(EngineStart, MonitoringLoopKeepsRunningUntilStopped) {
    putSchemaOnMain();
    engine->start();
    machine.sim.clearRequests();
    // Cycles follow each other at the status period.
    EXPECT_TRUE(machine.sim.waitFor(Filter{Main, HeartbeatCommand}, 3, 20000));
    engine->stop();
}

} // namespace
} // namespace enginetest
