#include "support/EngineEvents.h"
#include "support/EngineFixture.h"
#include "support/LogCapture.h"

#include "bus/Protocol.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace enginetest {
namespace {

namespace Protocol = velt::ZRV480::Bus::Protocol;
using boardsim::Filter;
using testsupport::LogCapture;
using Command = Protocol::Command;
using namespace std::chrono_literals;

constexpr uint8_t FanModeSlot = 0;   // psu "Fan Mode": auto, low, high
constexpr uint8_t ThresholdSlot = 2; // psu "Battery Low Threshold", 0..100

uint8_t code(Command command) {
    return static_cast<uint8_t>(command);
}

// The requests to one board since the simulator's log was cleared, by kind.
struct Traffic {
    size_t heartbeats = 0;
    size_t scratchpadReads = 0;
    size_t slot0Reads = 0;
    std::vector<uint8_t> statusSlots;
    std::vector<uint8_t> configSlots;
    std::vector<uint8_t> telemetrySlots;
    size_t mainExtras = 0; // network, clock and bus report reads

    Traffic(boardsim::BoardSim const& sim, uint8_t address) {
        for (auto const& request : sim.requests()) {
            if (request.address != address) {
                continue;
            }
            auto const command = static_cast<Command>(request.command);
            if (command == Command::Heartbeat) {
                ++heartbeats;
            } else if (command == Command::Status && request.slot == 0) {
                ++slot0Reads;
            } else if (command == Command::Status) {
                statusSlots.push_back(request.slot);
            } else if (command == Command::ConfigGet) {
                configSlots.push_back(request.slot);
            } else if (command == Command::Telemetry) {
                telemetrySlots.push_back(request.slot);
            } else if (command == Command::Misc && request.slot == Protocol::Misc::Scratchpad &&
                       !request.payload.empty() &&
                       request.payload[0] == Protocol::Scratchpad::Read) {
                ++scratchpadReads;
            } else if (command == Command::Misc && (request.slot == Protocol::Misc::Clock ||
                                                    request.slot == Protocol::Misc::Network ||
                                                    request.slot == Protocol::Misc::BusReport)) {
                ++mainExtras;
            }
        }
    }
};

// Every board of the machine initialised as at start-up, the loop not running.
class MonitorBatch : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        startBus();
        for (uint8_t address : {Main, Psu, Light}) {
            ASSERT_EQ(engine->boardInitStartup(address), ErrorCode::Success);
        }
        engine->starting = false;
        machine.sim.clearRequests();
    }

    Traffic batch(uint8_t address, uint64_t batchSize, uint64_t cycle,
                  ErrorCode expected = ErrorCode::Success) {
        machine.sim.clearRequests();
        EXPECT_EQ(engine->monitor.cacheBatch(address, batchSize, cycle), expected);
        return Traffic(machine.sim, address);
    }
};

TEST_F(MonitorBatch, ABatchReadsHeartbeatStatusOneConfigurationAndBatchSizePlusOneTelemetries) {
    // psu: telemetry slots 0-3, configuration slots 0, 1, 2 and 4. Slot 3
    // is an enumeration, which the engine does not read over the bus: its
    // turns come and go without a request.
    Traffic first = batch(Psu, 5, 1);
    EXPECT_EQ(first.heartbeats, 1u);
    EXPECT_EQ(first.scratchpadReads, 1u);
    EXPECT_EQ(first.slot0Reads, 1u);
    EXPECT_EQ(first.configSlots, std::vector<uint8_t>{0});
    EXPECT_EQ(first.telemetrySlots, (std::vector<uint8_t>{0, 1, 2, 0, 1}));
    EXPECT_EQ(first.mainExtras, 0u);

    // The cursors go on where the last batch left them.
    Traffic second = batch(Psu, 5, 2);
    EXPECT_EQ(second.configSlots, std::vector<uint8_t>{1});
    EXPECT_EQ(second.telemetrySlots, (std::vector<uint8_t>{2, 0, 1, 2}));

    // The main board's network, clock and bus report: every tenth cycle only.
    EXPECT_EQ(batch(Main, 20, 0).mainExtras, 7u);
    EXPECT_EQ(batch(Main, 20, 1).mainExtras, 0u);
    EXPECT_EQ(batch(Psu, 20, 0).mainExtras, 0u);
    EXPECT_EQ(batch(Main, 20, 0).telemetrySlots.size(), 21u);
}

TEST_F(MonitorBatch, APowerCycledBoardIsReinitialisedWithItsConfigurationEveryTime) {
    nlohmann::json threshold = 42;
    ASSERT_EQ(engine->boardConfigSet(Psu, ThresholdSlot, threshold), ErrorCode::Success);
    // More power cycles than an initialisation may fail in a row.
    for (int round = 1; round <= 6; ++round) {
        SCOPED_TRACE(round);
        machine.sim.powerCycle(Psu);
        ASSERT_TRUE(machine.sim.waitBooted(Psu, 2000));
        ASSERT_NE(machine.sim.raw(Psu, boardsim::SlotTable::Config, ThresholdSlot), 42);
        EngineEvents events(*engine);
        LogCapture log(Log::Level::Warning);

        // The rebuilt cache has not been scanned: the whole mask is read.
        EXPECT_EQ(batch(Psu, 20, 1).statusSlots, (std::vector<uint8_t>{1, 4, 6}));
        EXPECT_EQ(events.count("online 1"), 1u);
        EXPECT_EQ(log.count("Scratchpad of psu [0x00000000] does not match expected "
                            "[0xdeadbeaf]. Reboot detected!"),
                  1u);
        BoardCache const cache = engine->getBoardCache(Psu);
        EXPECT_TRUE(cache.initialized);
        EXPECT_TRUE(cache.firmwareOk);
        EXPECT_EQ(machine.sim.scratchpad(Psu, Engine::ScratchpadCell), Engine::ScratchpadMarker);
        EXPECT_EQ(machine.sim.raw(Psu, boardsim::SlotTable::Config, ThresholdSlot), 42);
        // Its values were in the file before: nothing to rewrite.
        EXPECT_EQ(events.count("configStored 1"), 0u);
    }
}

// A board back from a drop-out and a power cycle gets its configured value
// also in a slot whose last request failed while it was away: not the
// factory value it came back with. The value is the one set, else the one
// last written to the configuration file.
TEST_F(MonitorBatch, ABoardBackFromADropOutGetsItsConfigurationWhereItsCacheHoldsAFailure) {
    constexpr int32_t Configured = 30;
    struct Case {
        char const* name;
        bool set;       // else only read and written to the file
        bool writeAway; // else a read hits the drop-out
    };
    Case const cases[] = {
        {"a write while it was away", true, true},
        {"a read hit by the drop-out", true, false},
        {"a value only written to the file, a read hit", false, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        engine->state.with([](EngineState& s) {
            s.config.setBoardConfig(Psu, nlohmann::json::object());
            s.boardCaches.at(Psu).lastConfigs.clear();
        });
        nlohmann::json value = Configured;
        if (c.set) {
            ASSERT_EQ(engine->boardConfigSet(Psu, ThresholdSlot, value), ErrorCode::Success);
        } else {
            machine.sim.setRaw(Psu, boardsim::SlotTable::Config, ThresholdSlot, Configured);
            engine->monitor.cacheConfig(Psu, ThresholdSlot);
            std::string const& name =
                engine->getBoards().at(Psu).getConfigs().at(ThresholdSlot).name;
            ASSERT_EQ(engine->getBoardsConfig()["psu"][name], Configured);
        }
        machine.sim.setPresent(Psu, false);
        if (c.writeAway) {
            value = 55;
            EXPECT_NE(engine->boardConfigSet(Psu, ThresholdSlot, value), ErrorCode::Success);
        } else {
            engine->monitor.cacheConfig(Psu, ThresholdSlot);
        }
        batch(Main, 20, 1);
        batch(Psu, 20, 1, ErrorCode::BusTimeout);
        ASSERT_FALSE(engine->getBoardCache(Psu).initialized);

        machine.sim.setPresent(Psu, true);
        machine.sim.powerCycle(Psu);
        ASSERT_TRUE(machine.sim.waitBooted(Psu, 2000));
        ASSERT_NE(machine.sim.raw(Psu, boardsim::SlotTable::Config, ThresholdSlot), Configured);
        batch(Psu, 20, 1);
        ASSERT_TRUE(engine->getBoardCache(Psu).initialized);
        EXPECT_EQ(machine.sim.raw(Psu, boardsim::SlotTable::Config, ThresholdSlot), Configured);
        EXPECT_EQ(engine->boardConfigGet(Psu, ThresholdSlot, value), ErrorCode::Success);
        EXPECT_EQ(value, Configured);
    }
}

TEST_F(MonitorBatch, OfflineAndOnlineEdgesAreAnnouncedOnceEach) {
    EngineEvents events(*engine);
    for (int dropOut = 1; dropOut <= 2; ++dropOut) {
        SCOPED_TRACE(dropOut);
        machine.sim.setPresent(Psu, false);
        for (int cycle = 0; cycle < 3; ++cycle) {
            Traffic const offline = batch(Psu, 20, 1, ErrorCode::BusTimeout);
            EXPECT_EQ(offline.scratchpadReads + offline.telemetrySlots.size(), 0u);
        }
        EXPECT_EQ(events.count("offline 1"), size_t(dropOut));
        EXPECT_FALSE(engine->getBoardCache(Psu).initialized);

        machine.sim.setPresent(Psu, true);
        batch(Psu, 20, 1);
        batch(Psu, 20, 1);
        EXPECT_EQ(events.count("online 1"), size_t(dropOut));
        EXPECT_TRUE(engine->getBoardCache(Psu).initialized);
    }
}

// A board back from a drop-out without a reboot: what it reported before is
// not served as current; its telemetry answers Timeout until read again.
TEST_F(MonitorBatch, TelemetryFromBeforeADropOutIsNotServedAfterIt) {
    constexpr uint8_t InputVoltage = 0; // psu telemetry slot 0, a hundredth of a volt
    machine.sim.setRaw(Psu, boardsim::SlotTable::Telemetry, InputVoltage, 1200);
    batch(Psu, 20, 1);
    nlohmann::json value;
    ASSERT_EQ(engine->boardTelemetryGet(Psu, InputVoltage, value), ErrorCode::Success);
    ASSERT_EQ(value, 12.0);

    machine.sim.setPresent(Psu, false);
    batch(Psu, 20, 1, ErrorCode::BusTimeout);
    machine.sim.setRaw(Psu, boardsim::SlotTable::Telemetry, InputVoltage, 1100);
    machine.sim.setPresent(Psu, true);
    batch(Psu, 20, 1); // initialised again, no reboot
    ASSERT_TRUE(engine->getBoardCache(Psu).initialized);
    EXPECT_EQ(engine->boardTelemetryGet(Psu, InputVoltage, value), ErrorCode::Timeout);

    batch(Psu, 20, 1);
    EXPECT_EQ(engine->boardTelemetryGet(Psu, InputVoltage, value), ErrorCode::Success);
    EXPECT_EQ(value, 11.0);
}

TEST_F(MonitorBatch, ABoardWithAnotherFirmwareIsInitialisedOnceAndServedWithoutValues) {
    auto info = machine.sim.boardInfo(Psu);
    info.firmwareVersion = 99;
    machine.sim.setBoardInfo(Psu, info);
    machine.sim.powerCycle(Psu);
    ASSERT_TRUE(machine.sim.waitBooted(Psu, 2000));
    LogCapture log(Log::Level::Error);

    batch(Psu, 20, 1);
    BoardCache const cache = engine->getBoardCache(Psu);
    EXPECT_TRUE(cache.initialized);
    EXPECT_FALSE(cache.firmwareOk);
    EXPECT_EQ(machine.sim.scratchpad(Psu, Engine::ScratchpadCell), Engine::ScratchpadMarker);
    // Not tried again; its values are not read from the board.
    Traffic const next = batch(Psu, 20, 1);
    EXPECT_EQ(next.telemetrySlots.size(), 0u);
    EXPECT_EQ(next.configSlots.size(), 0u);
    EXPECT_EQ(log.count("psu: Firmware version not known! (expected=123, actual=99)"), 1u);
}

TEST_F(MonitorBatch, ARequestLostOnTheWireIsTheDropOutOfItsOwnBoardOnly) {
    batch(Light, 20, 1); // its values in the cache
    EngineEvents events(*engine);
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        // Every attempt of one telemetry read of the power supply is lost in
        // the middle of its batch: the main board still answers for the bus.
        machine.sim.addRule({Filter{Psu, code(Command::Telemetry)}, boardsim::Action::dropReply(),
                             0, uint32_t(1 + Retransmissions)});
        batch(Main, 20, 1);
        batch(Psu, 20, 1);
        EXPECT_EQ(events.count("offline 1"), size_t(round));
        EXPECT_FALSE(engine->getBoardCache(Psu).initialized);
        EXPECT_TRUE(engine->parser.isOnline(Main));
        // The light controller behind it is polled, not blamed, and served
        // before the power supply is back.
        EXPECT_EQ(batch(Light, 20, 1).heartbeats, 1u);
        nlohmann::json value;
        Engine::BoardInfo info;
        EXPECT_EQ(engine->boardTelemetryGet(Light, 0, value), ErrorCode::Success);
        EXPECT_EQ(engine->boardInfoGet(Light, info), ErrorCode::Success);
        EXPECT_EQ(info.firmwareVersion, machine.sim.boardInfo(Light).firmwareVersion);
        EXPECT_EQ(engine->boardInfoGet(Psu, info), ErrorCode::Timeout);
        batch(Psu, 20, 1);
        EXPECT_EQ(events.count("online 1"), size_t(round));
        EXPECT_TRUE(engine->getBoardCache(Psu).initialized);
        machine.sim.clearRequests();
        EXPECT_EQ(engine->monitor.cacheBatch(Light, 20, 1), ErrorCode::Success);
        EXPECT_EQ(machine.sim.requestCount(Filter{Light, code(Command::ConfigSet)}), 0u);
    }
    EXPECT_EQ(events.count("offline 16") + events.count("online 16"), 0u);
    EXPECT_TRUE(engine->getBoardCache(Light).initialized);
}

// A write whose replies are all lost (the board took the value) takes the
// board offline as a read of its batch would: at its next answered heartbeat
// it is initialised again, given its configured value where the write
// failed, so that board and file agree, and what it reported before is not
// served as current. The main board answered for the bus: the others are
// not blamed.
TEST_F(MonitorBatch, ABoardAWriteFoundSilentIsBroughtBackAsAfterAnyDropOut) {
    constexpr uint8_t InputVoltage = 0; // psu telemetry slot 0, a hundredth of a volt
    nlohmann::json value = 30;
    ASSERT_EQ(engine->boardConfigSet(Psu, ThresholdSlot, value), ErrorCode::Success);
    machine.sim.setRaw(Psu, boardsim::SlotTable::Telemetry, InputVoltage, 1200);
    batch(Psu, 20, 1);
    EngineEvents events(*engine);
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        machine.sim.addRule({Filter{Psu, code(Command::ConfigSet)}, boardsim::Action::dropReply(),
                             0, uint32_t(1 + Retransmissions)});
        value = 55;
        ASSERT_EQ(engine->boardConfigSet(Psu, ThresholdSlot, value), ErrorCode::Timeout);
        ASSERT_EQ(machine.sim.raw(Psu, boardsim::SlotTable::Config, ThresholdSlot), 55);
        machine.sim.setRaw(Psu, boardsim::SlotTable::Telemetry, InputVoltage, 1100);

        EXPECT_EQ(batch(Light, 20, 1).heartbeats, 1u);
        batch(Main, 20, 1);
        batch(Psu, 20, 1);
        EXPECT_EQ(events.count("offline 1"), size_t(round));
        EXPECT_EQ(events.count("online 1"), size_t(round));
        ASSERT_TRUE(engine->getBoardCache(Psu).initialized);
        EXPECT_EQ(machine.sim.raw(Psu, boardsim::SlotTable::Config, ThresholdSlot), 30);
        EXPECT_EQ(engine->boardConfigGet(Psu, ThresholdSlot, value), ErrorCode::Success);
        EXPECT_EQ(value, 30);
        std::string const& name = engine->getBoards().at(Psu).getConfigs().at(ThresholdSlot).name;
        EXPECT_EQ(engine->getBoardsConfig()["psu"][name], 30);
        EXPECT_EQ(engine->boardTelemetryGet(Psu, InputVoltage, value), ErrorCode::Timeout);

        batch(Psu, 20, 1);
        EXPECT_EQ(engine->boardTelemetryGet(Psu, InputVoltage, value), ErrorCode::Success);
        EXPECT_EQ(value, 11.0);
        machine.sim.setRaw(Psu, boardsim::SlotTable::Telemetry, InputVoltage, 1200);
    }
    // Still away when its batch comes: one offline edge all the same.
    machine.sim.addRule({Filter{Psu, code(Command::ConfigSet)}, boardsim::Action::dropReply(), 0,
                         uint32_t(1 + Retransmissions)});
    value = 55;
    ASSERT_EQ(engine->boardConfigSet(Psu, ThresholdSlot, value), ErrorCode::Timeout);
    machine.sim.setPresent(Psu, false);
    batch(Main, 20, 1);
    batch(Psu, 20, 1, ErrorCode::BusTimeout);
    batch(Psu, 20, 1, ErrorCode::BusTimeout);
    EXPECT_EQ(events.count("offline 1"), 3u);
    EXPECT_FALSE(engine->getBoardCache(Psu).initialized);
    machine.sim.setPresent(Psu, true);
    batch(Psu, 20, 1);
    EXPECT_EQ(events.count("online 1"), 3u);
    EXPECT_TRUE(engine->getBoardCache(Psu).initialized);
    EXPECT_EQ(events.count("offline 16") + events.count("online 16"), 0u);
    EXPECT_TRUE(engine->getBoardCache(Light).initialized);
}

TEST_F(MonitorBatch, ABoardWithAnotherFirmwareKeepsBeingReadAcrossPowerCycles) {
    auto info = machine.sim.boardInfo(Psu);
    info.firmwareVersion = 99;
    machine.sim.setBoardInfo(Psu, info);
    // More power cycles than an initialisation may fail in a row.
    for (int round = 1; round <= 6; ++round) {
        SCOPED_TRACE(round);
        machine.sim.powerCycle(Psu);
        ASSERT_TRUE(machine.sim.waitBooted(Psu, 2000));
        batch(Psu, 20, 1);
        EXPECT_EQ(machine.sim.scratchpad(Psu, Engine::ScratchpadCell), Engine::ScratchpadMarker);
    }
    machine.sim.setStatusText(Psu, 4, 0x85, "No mains");
    LogCapture log(Log::Level::Warning);
    EXPECT_EQ(batch(Psu, 20, 1).statusSlots, (std::vector<uint8_t>{1, 4, 6}));
    EXPECT_EQ(log.count("Critical error on psu: mainsLost: No mains (0x85)"), 1u);
    std::pair<uint64_t, std::string> mains;
    EXPECT_EQ(engine->boardStatusSlotNGet(Psu, 4, mains), ErrorCode::Success);
    EXPECT_EQ(mains, (std::pair<uint64_t, std::string>{0x85, "No mains"}));
}

TEST_F(MonitorBatch, AGivenUpBoardFoundRebootedServesNoStaleStatus) {
    // Its marker is never written: every initialisation fails.
    machine.sim.addRule(
        {Filter{Psu, code(Command::Misc), Protocol::Misc::Scratchpad, Protocol::Scratchpad::Write},
         boardsim::Action::errorReply(0x86)});
    for (int round = 1; round <= 6; ++round) {
        SCOPED_TRACE(round);
        machine.sim.powerCycle(Psu);
        ASSERT_TRUE(machine.sim.waitBooted(Psu, 2000));
        batch(Psu, 20, 1);
    }
    std::pair<uint64_t, std::string> mains;
    EXPECT_EQ(engine->boardStatusSlotNGet(Psu, 4, mains), ErrorCode::Timeout);
}

// A board that answers but whose initialisation keeps failing (its marker
// write refused) is given up on after five attempts in a row: the log says
// so once, its gets say why, and it costs the bus a heartbeat and a
// scratchpad read per cycle. It is tried again at a slow pace, and afresh
// when it comes back from a drop-out.
TEST_F(MonitorBatch, ABoardGivenUpOnIsToldOnceAndTriedAgainSlowlyAndAfterADropOut) {
    Filter const markerWrites{Psu, code(Command::Misc), Protocol::Misc::Scratchpad,
                              Protocol::Scratchpad::Write};
    int const refusal = machine.sim.addRule({markerWrites, boardsim::Action::errorReply(0x86)});
    auto const setPace = [&](std::chrono::milliseconds pace) {
        engine->state.with([&](EngineState& s) { s.initRetryPace = pace; });
    };
    auto const attempted = [&](ErrorCode expected = ErrorCode::Success) {
        batch(Psu, 20, 1, expected);
        return machine.sim.requestCount(markerWrites);
    };
    setPace(1h);
    machine.sim.powerCycle(Psu);
    ASSERT_TRUE(machine.sim.waitBooted(Psu, 2000));
    EngineEvents events(*engine);
    LogCapture log(Log::Level::Warning);
    nlohmann::json value;
    Engine::BoardInfo info;

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        for (int attempt = 1; attempt <= 5; ++attempt) {
            EXPECT_EQ(attempted(), 1u) << attempt;
        }
        for (int cycle = 0; cycle < 3; ++cycle) {
            Traffic const idle = batch(Psu, 20, 1);
            EXPECT_EQ(machine.sim.requestCount(markerWrites), 0u);
            EXPECT_EQ(idle.heartbeats + idle.scratchpadReads, 2u);
            EXPECT_EQ(idle.slot0Reads + idle.telemetrySlots.size() + idle.configSlots.size(), 0u);
        }
        // Never online while not served; its giving up told once.
        EXPECT_EQ(events.count("online 1"), 0u);
        EXPECT_EQ(events.count("givenUp 1"), size_t(round));
        EXPECT_EQ(engine->boardTelemetryGet(Psu, 0, value), ErrorCode::BoardInitFailed);
        EXPECT_EQ(engine->boardInfoGet(Psu, info), ErrorCode::BoardInitFailed);

        // At its slow pace: one attempt at a time.
        setPace(0ms);
        EXPECT_EQ(attempted(), 1u);
        setPace(1h);
        EXPECT_EQ(attempted(), 0u);

        // Away, and back: its attempts start afresh.
        machine.sim.setPresent(Psu, false);
        EXPECT_EQ(attempted(ErrorCode::BusTimeout), 0u);
        EXPECT_EQ(engine->boardInfoGet(Psu, info), ErrorCode::Timeout);
        machine.sim.setPresent(Psu, true);
    }
    machine.sim.removeRule(refusal);
    EXPECT_EQ(attempted(), 1u);
    EXPECT_TRUE(engine->getBoardCache(Psu).initialized);
    EXPECT_EQ(engine->boardInfoGet(Psu, info), ErrorCode::Success);
    // Once per giving up.
    EXPECT_EQ(log.count("Could not initialize psu 5 times in a row: its values are not served. "
                        "It is tried again every 3600s and when it answers after a drop-out"),
              2u);
}

// A board given up on is tried again at once, not at its slow pace, when
// what failed may have been the wire's doing: when it comes back from a
// drop-out that no request of its own batch announced (its scratchpad read
// lost), and when its last attempt failed on a garbled reply and its
// heartbeat and scratchpad read parse again.
TEST_F(MonitorBatch, ABoardGivenUpOnIsTriedAtOnceWhenItsRepliesMayHaveBeenAtFault) {
    Filter const markerWrites{Psu, code(Command::Misc), Protocol::Misc::Scratchpad,
                              Protocol::Scratchpad::Write};
    Filter const scratchpadReads{Psu, code(Command::Misc), Protocol::Misc::Scratchpad,
                                 Protocol::Scratchpad::Read};
    Filter const infoReads{Psu, code(Command::Misc), Protocol::Misc::BoardInfo};
    struct Case {
        char const* name;
        boardsim::Rule fault;           // every attempt fails on it
        boardsim::Rule lapse;           // once the board is given up on
        size_t attemptsWhileFaultStays; // in the two batches before the fault ends
    };
    Case const cases[] = {
        {"its scratchpad read lost once, marker writes refused",
         {markerWrites, boardsim::Action::errorReply(0x86)},
         {scratchpadReads, boardsim::Action::dropReply()},
         2},
        {"its board information garbled",
         {infoReads, boardsim::Action::truncated(1)},
         {scratchpadReads, boardsim::Action::truncated(1)},
         2},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        engine->state.with([](EngineState& s) { s.initRetryPace = 1h; });
        machine.sim.clearRules();
        int const fault = machine.sim.addRule(c.fault);
        machine.sim.powerCycle(Psu);
        ASSERT_TRUE(machine.sim.waitBooted(Psu, 2000));
        for (int attempt = 1; attempt <= 5; ++attempt) {
            batch(Psu, 20, 1);
        }
        Engine::BoardInfo info;
        ASSERT_EQ(engine->boardInfoGet(Psu, info), ErrorCode::BoardInitFailed);

        // A batch whose scratchpad read fails makes no attempt.
        int const lapse = machine.sim.addRule(c.lapse);
        batch(Psu, 20, 1);
        machine.sim.removeRule(lapse);
        EXPECT_EQ(machine.sim.requestCount(infoReads), 0u);
        // The next ones, while the fault stays: one attempt each, afresh or
        // still given up on.
        size_t attempts = 0;
        for (int cycle = 0; cycle < 2; ++cycle) {
            batch(Psu, 20, 1, ErrorCode::Success);
            attempts += machine.sim.requestCount(infoReads);
        }
        EXPECT_EQ(attempts, c.attemptsWhileFaultStays);

        machine.sim.removeRule(fault);
        batch(Psu, 20, 1);
        EXPECT_EQ(machine.sim.requestCount(infoReads), 1u);
        EXPECT_TRUE(engine->getBoardCache(Psu).initialized);
        EXPECT_EQ(engine->boardInfoGet(Psu, info), ErrorCode::Success);
    }
}

// The main board found power-cycled: its network, clock and bus report are
// read again at its initialisation, not left unanswered until the tenth
// cycle, and what it reported before its reboot is not served.
TEST_F(MonitorBatch, TheMainBoardsNetworkIsReadAgainWhenItIsInitialisedAfterItsReboot) {
    batch(Main, 20, 0);
    machine.sim.powerCycle(Main);
    ASSERT_TRUE(machine.sim.waitBooted(Main, 2000));
    auto network = machine.sim.network();
    network.netmask = {255, 255, 0, 0};
    machine.sim.setNetwork(network);
    Engine::Ip ip{};
    Engine::Ip netmask{};
    Engine::Ip gateway{};
    velt::ZRV480::Bus::BusReport report{};
    int32_t timestamp = 0;

    EXPECT_EQ(batch(Main, 20, 1).mainExtras, 7u);
    ASSERT_TRUE(engine->getBoardCache(Main).initialized);
    EXPECT_EQ(engine->mainNetworkIpGet(ip, netmask, gateway), ErrorCode::Success);
    EXPECT_EQ(netmask, network.netmask);
    EXPECT_EQ(engine->mainBusStatisticsGet(report), ErrorCode::Success);
    EXPECT_EQ(engine->mainTimestampGet(timestamp), ErrorCode::Success);
    EXPECT_EQ(batch(Main, 20, 2).mainExtras, 0u);
}

// A started engine on the simulated machine whose absent boards are silent.
class MonitorLoop : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        machine.sim.putFile("schema.xml", machine.schema.getBinary());
        machine.sim.setAbsentMode(boardsim::Silence::Silent);
    }

    // Waits (bounded) until the board's cache is initialised.
    bool waitInitialized(uint8_t address) const {
        for (int wait = 0; wait < 1000; ++wait) {
            if (engine->getBoardCache(address).initialized) {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // Clears the simulator's log and lets `cycles` monitoring cycles run.
    void runCycles(size_t cycles) {
        machine.sim.clearRequests();
        ASSERT_TRUE(machine.sim.waitFor(Filter{Main, code(Command::Heartbeat)}, cycles, 20000));
    }
};

// The power supply absent from the start, or silent since it stopped
// answering while the engine ran: every other board is served as before.
TEST_F(MonitorLoop, AnAbsentBoardLeavesEveryOtherBoardServed) {
    for (bool const fromStart : {true, false}) {
        SCOPED_TRACE(fromStart ? "absent from the start" : "stopped answering");
        rebuildEngine();
        machine.sim.setPresent(Psu, !fromStart);
        EngineEvents events(*engine);
        LogCapture log;
        engine->start();
        EXPECT_TRUE(engine->getBoardCache(Light).initialized); // at start-up
        machine.sim.setPresent(Psu, false);
        ASSERT_TRUE(events.waitFor("offline 1", 1));

        runCycles(6);
        size_t const cycles = machine.sim.requestCount(Filter{Main, code(Command::Heartbeat)});
        // Every cycle goes on past the absent board, whose heartbeats are
        // its failures alone.
        EXPECT_GE(machine.sim.requestCount(Filter{Light, code(Command::Heartbeat)}) + 1, cycles);
        EXPECT_GE(machine.sim.requestCount(Filter{Light, code(Command::Telemetry)}), cycles - 1);
        nlohmann::json const statistics = engine->getBusStatistics().toJson();
        EXPECT_GE(statistics["psu"]["timeouts"].get<size_t>(), cycles - 1);
        EXPECT_EQ(statistics["mainBoard"]["timeouts"], 0);
        EXPECT_GT(engine->getMonitorStatistics().toJson()["caheAge"]["lightController"]["status"],
                  0);
        nlohmann::json value;
        Engine::BoardInfo info;
        for (uint8_t const served : {Main, Light}) {
            SCOPED_TRACE(int(served));
            EXPECT_EQ(engine->boardTelemetryGet(served, 0, value), ErrorCode::Success);
            EXPECT_EQ(engine->boardInfoGet(served, info), ErrorCode::Success);
        }
        EXPECT_EQ(engine->boardTelemetryGet(Psu, 0, value), ErrorCode::Timeout);
        EXPECT_EQ(engine->boardInfoGet(Psu, info), ErrorCode::Timeout);

        machine.sim.setPresent(Psu, true);
        ASSERT_TRUE(events.waitFor("online 1", 1));
        ASSERT_TRUE(waitInitialized(Psu));
        EXPECT_EQ(engine->boardInfoGet(Psu, info), ErrorCode::Success);
        engine->stop();
        EXPECT_EQ(events.count("offline 1"), 1u);
        EXPECT_EQ(events.count("offline 0") + events.count("offline 16"), 0u);
        // Its drop-out is its own: the main board answers for the bus.
        EXPECT_EQ(log.count("[Parser] Setting bus offline: Timeout"), 0u);
        EXPECT_EQ(log.count("[Engine] Could not initialize lightController"), 0u);
    }
}

// A board absent at start is configured when it answers: from its own copy
// when it has one, else from its document of the configuration file, which
// its start-up initialisation never came to.
TEST_F(MonitorLoop, ABoardAbsentAtStartGetsItsConfigurationWhenItAnswers) {
    struct Case {
        char const* name;
        char const* copy; // none when null
        bool refused;     // the board refuses the file's threshold
        int32_t raw;
        char const* value;
    };
    Case const cases[] = {
        {"without a copy", nullptr, false, 2, "high"},
        {"with a copy", "0 \"low\"\n", false, 1, "low"},
        {"a file value the board refuses", nullptr, true, 2, "high"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        rebuildEngine();
        auto const& configs = engine->getBoards().at(Psu).getConfigs();
        std::string const fanMode = configs.at(FanModeSlot).name;
        std::string const threshold = configs.at(ThresholdSlot).name;
        engine->state.with([&](EngineState& s) {
            s.config.setBoardConfig(Psu, {{fanMode, "high"}, {threshold, 42}});
        });
        if (c.refused) { // the last case: the rule stays
            machine.sim.addRule({Filter{Psu, code(Command::ConfigSet), ThresholdSlot},
                                 boardsim::Action::errorReply(0x86)});
        }
        machine.sim.setRaw(Psu, boardsim::SlotTable::Config, FanModeSlot, 0); // "auto"
        machine.sim.setPresent(Psu, false);
        EngineEvents events(*engine);
        LogCapture log(Log::Level::Info);
        engine->start();
        if (c.copy != nullptr) {
            machine.dir.write("copies/psu", c.copy);
        }

        machine.sim.setPresent(Psu, true);
        ASSERT_TRUE(events.waitFor("online 1", 1));
        ASSERT_TRUE(waitInitialized(Psu));
        EXPECT_EQ(machine.sim.raw(Psu, boardsim::SlotTable::Config, FanModeSlot), c.raw);
        nlohmann::json value;
        EXPECT_EQ(engine->boardConfigGet(Psu, FanModeSlot, value), ErrorCode::Success);
        EXPECT_EQ(value, nlohmann::json(c.value));
        // Brought up at once, as at start-up, a refused value or not.
        EXPECT_EQ(log.count("Could not apply config on psu"), 0u) << log.text();
        // Its values, missing from the rewrite at start, go to the file and
        // "config" once read.
        EXPECT_TRUE(events.waitFor("configStored 1", 1));
        engine->stop();
        EXPECT_EQ(events.count("configStored 1"), 1u);
        // Named as the board that did not answer, not as an empty identity;
        // its first answer is no reboot.
        EXPECT_EQ(log.count("[Engine] - psu did not answer"), 1u);
        EXPECT_EQ(log.count("No firmware lookup for psu: it did not answer"), 1u);
        EXPECT_EQ(log.count("-R0"), 0u);
        EXPECT_EQ(log.count("Reboot detected!"), 0u);
    }
}

// A board that garbles half its replies for a few seconds, with writes
// reaching it, fails more initialisations than it may in a row; once it
// answers properly again it is served within the retry pace, and it holds
// the value that the service keeps for it.
TEST_F(MonitorLoop, ABoardThatGarbledForAWhileIsServedAgainOnceItAnswers) {
    engine->state.with([](EngineState& s) { s.initRetryPace = 300ms; });
    engine->start();
    ASSERT_TRUE(waitInitialized(Psu));
    boardsim::Rule garble{Filter{Psu}, boardsim::Action::shortReply(2)};
    garble.probability = 0.5;
    garble.seed = 7;
    machine.sim.addRule(garble);
    for (int write = 0; write < 120; ++write) {
        nlohmann::json value = 30 + write % 2;
        engine->boardConfigSet(Psu, ThresholdSlot, value);
        std::this_thread::sleep_for(25ms);
    }
    machine.sim.clearRules();

    ASSERT_TRUE(waitInitialized(Psu));
    Engine::BoardInfo info;
    EXPECT_EQ(engine->boardInfoGet(Psu, info), ErrorCode::Success);
    std::string const& name = engine->getBoards().at(Psu).getConfigs().at(ThresholdSlot).name;
    EXPECT_EQ(engine->getBoardsConfig()["psu"][name],
              machine.sim.raw(Psu, boardsim::SlotTable::Config, ThresholdSlot));
}

// The gateway's silence is the whole bus's: it goes offline, every board's
// values answer Timeout, and all comes back when the main board answers.
TEST_F(MonitorLoop, ASilentGatewayStillTakesTheBusOfflineAndBringsItBack) {
    EngineEvents events(*engine);
    engine->start();
    LogCapture log;
    machine.sim.setGatewayOnline(false);
    nlohmann::json value;
    for (int wait = 0; wait < 1000 && engine->parser.isOnline(Main); ++wait) {
        std::this_thread::sleep_for(10ms);
    }
    for (uint8_t const board : {Main, Psu, Light}) {
        EXPECT_EQ(engine->boardTelemetryGet(board, 0, value), ErrorCode::Timeout) << int(board);
    }
    runCycles(3);
    EXPECT_EQ(machine.sim.requestCount(Filter{Light}), 0u); // the bus stays offline

    machine.sim.setGatewayOnline(true);
    runCycles(3);
    for (uint8_t const board : {Main, Psu, Light}) {
        EXPECT_EQ(engine->boardTelemetryGet(board, 0, value), ErrorCode::Success) << int(board);
    }
    engine->stop();
    EXPECT_EQ(log.count("[Parser] Setting bus offline: Timeout"), 1u);
    EXPECT_EQ(log.count("[Parser] Setting mainBoard online"), 1u);
    EXPECT_EQ(events.count("offline 0"), 1u);
}

// A board that loses half its replies, and one whose telemetry goes
// unanswered, cost only themselves: the main board answers for the bus,
// which stays online, and its values are served all along. The gateway's
// silence is still seen within a cycle.
TEST_F(MonitorLoop, FlakyBoardsCostOnlyThemselves) {
    boardsim::Rule loss{Filter{Psu}, boardsim::Action::dropReply()};
    loss.probability = 0.5;
    loss.seed = 38;
    machine.sim.addRule(loss);
    machine.sim.addRule({Filter{Light, code(Command::Telemetry)}, boardsim::Action::dropReply()});
    LogCapture log;
    engine->start();
    nlohmann::json first;
    // Read by the first cycle: served from then on.
    for (int wait = 0;
         wait < 1000 && engine->boardTelemetryGet(Main, 0, first) != ErrorCode::Success; ++wait) {
        std::this_thread::sleep_for(5ms);
    }
    machine.sim.clearRequests();
    int asked = 0;
    int answered = 0;
    int busOffline = 0;
    Filter const cycles{Main, code(Command::Heartbeat)};
    for (int check = 0; check < 4000 && machine.sim.requestCount(cycles) < 30; ++check) {
        nlohmann::json value;
        ++asked;
        answered += engine->boardTelemetryGet(Main, 0, value) == ErrorCode::Success;
        busOffline += !engine->parser.isOnline(Main);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(answered, asked);
    EXPECT_EQ(busOffline, 0);
    EXPECT_EQ(log.count("[Parser] Setting bus offline"), 0u);
    EXPECT_GE(log.count("[Parser] Setting psu offline: (response=Timeout"), 1u);
    EXPECT_GE(log.count("[Parser] Setting lightController offline: (response=Timeout"), 1u);

    machine.sim.setGatewayOnline(false);
    auto const silent = std::chrono::steady_clock::now();
    for (int wait = 0; wait < 1000 && engine->parser.isOnline(Main); ++wait) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(engine->parser.isOnline(Main));
    EXPECT_LT(std::chrono::steady_clock::now() - silent, 2s);
    engine->stop();
}

TEST_F(EngineFixture, TheWaitBetweenCyclesIsTakenInWholeStepsOfFiftyMilliseconds) {
    machine.sim.putFile("schema.xml", machine.schema.getBinary());
    struct Case {
        uint32_t periodMs;
        int64_t fromMs; // the typical gap between two cycles is at least this
        int64_t toMs;   // and the shortest below this
    };
    // A period of 0 adds no wait at all: its gaps stay below the 150 ms
    // that a period of 120 rounds up to, with room for a loaded machine.
    for (Case const c : {Case{120, 150, 1000}, Case{0, 0, 150}}) {
        SCOPED_TRACE(c.periodMs);
        LogCapture log(Log::Level::Warning);
        engine->state.with([&](EngineState& s) {
            s.config.fromJson({{"statusPeriod", c.periodMs}});
        });
        engine->start();
        machine.sim.clearRequests();
        Filter const cycleStarts{Main, code(Command::Heartbeat)};
        ASSERT_TRUE(machine.sim.waitFor(cycleStarts, 8, 15000)) << log.text();
        engine->stop();
        std::vector<int64_t> gaps;
        int64_t last = -1;
        for (auto const& request : machine.sim.requests()) {
            if (request.address == Main && request.command == code(Command::Heartbeat)) {
                if (last >= 0) {
                    gaps.push_back(request.timeMs - last);
                }
                last = request.timeMs;
            }
        }
        // On a loaded machine a late reply stretches a cycle, and the main
        // board's heartbeat that checks the bus after a board's time-out adds
        // a short gap: the wait shows in the median, its absence in the
        // shortest.
        ASSERT_GE(gaps.size(), 7u);
        std::sort(gaps.begin(), gaps.end());
        EXPECT_GE(gaps[gaps.size() / 2], c.fromMs) << log.text();
        EXPECT_LT(gaps.front(), c.toMs);
    }
}

} // namespace
} // namespace enginetest
