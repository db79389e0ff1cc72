/*
 * Tests of how the engine initialises one board at a time against the simulated bus. Each test
 * first initialises the main board, since a silent main board stops every request to the others.
 * The cases cover setting the main board's clock, whether an offset is warned, a lockout after
 * repeated failures that only a reboot request lifts, a refused configuration write, a board
 * running unexpected firmware, and the scratchpad check that keeps or drops a planned firmware.
 */
#include "support/EngineFixture.h"
#include "support/LogCapture.h"

#include "bus/Protocol.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <thread>

namespace enginetest {
namespace {

namespace Protocol = velt::ZRV480::Bus::Protocol;
using boardsim::Filter;
using testsupport::LogCapture;
using velt::ZRV480::Bus::Board;

// Command codes as uint8_t, the form the simulator's Filter is given.
constexpr uint8_t Misc = static_cast<uint8_t>(Protocol::Command::Misc);
constexpr uint8_t ConfigSet = static_cast<uint8_t>(Protocol::Command::ConfigSet);
constexpr uint8_t ThresholdSlot = 2; // psu "Battery Low Threshold", 0..100

// Wall-clock time in whole seconds, as the int32_t that the simulated clock is compared against.
int32_t now() {
    return static_cast<int32_t>(std::time(nullptr));
}

// Waits until the wall clock's next second begins; that second.
int32_t startOfASecond() {
    // Polls every 5 ms, so the second it returns has only just begun and nearly a whole second is
    // left before the next tick.
    int32_t const current = now();
    while (now() == current) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return now();
}

class Initialisation : public EngineFixture {
protected:
    // The bus is started before every test so that the engine's requests reach the simulated
    // boards.
    void SetUp() override {
        EngineFixture::SetUp();
        startBus();
    }
};

TEST_F(Initialisation, TheMainBoardsClockIsSetAndAnOffsetAboveAnHourWarned) {
    struct Case {
        int32_t behind;
        bool warned;
    };
    // 4000 seconds either way is more than an hour and is warned; exactly 3600 is not, so the
    // limit is strictly above an hour.
    for (Case const c : {Case{4000, true}, Case{-4000, true}, Case{3600, false}, Case{0, false}}) {
        SCOPED_TRACE(c.behind);
        // Both clocks count whole seconds, so a run across a second of the
        // wall clock may find one more: each run starts just after a second
        // begins, and one that still crosses the next is run again.
        size_t warnings = 0;
        // At most three tries; if every try crosses a second, the last try's count is the one
        // checked.
        for (int run = 0; run < 3; ++run) {
            int32_t const start = startOfASecond();
            machine.sim.setClock(start - c.behind);
            LogCapture log(Log::Level::Warning);
            ASSERT_EQ(engine->boardInitStartup(Main), ErrorCode::Success);
            warnings = log.count("RTC was off by more than 1h");
            // Still in the same second, so the engine saw an offset of exactly c.behind; a
            // crossing could turn 3600 into 3601 and warn.
            if (now() == start) {
                break;
            }
        }
        // Two seconds of slack covers the time the run itself takes.
        EXPECT_LE(std::abs(machine.sim.clock() - now()), 2);
        EXPECT_EQ(warnings, c.warned ? 1u : 0u);
    }
}

TEST_F(Initialisation, AnUnreadableClockIsSetAllTheSame) {
    machine.sim.setClock(1000);
    boardsim::Rule refuseRead{Filter{Main, Misc, Protocol::Misc::Clock},
                              boardsim::Action::errorReply(0x85)};
    refuseRead.times = 1; // the read; the write that follows goes through
    machine.sim.addRule(refuseRead);
    LogCapture log(Log::Level::Warning);
    // A failed read only warns; initialisation still succeeds and the clock is written.
    EXPECT_EQ(engine->boardInitStartup(Main), ErrorCode::Success);
    EXPECT_LE(std::abs(machine.sim.clock() - now()), 2);
    EXPECT_EQ(log.count("Could not get main RTC"), 1u);
}

TEST_F(Initialisation, BehindASilentMainBoardNothingIsSentToTheOtherBoards) {
    machine.sim.setAbsentMode(boardsim::Silence::Silent);
    machine.sim.setPresent(Main, false);
    EXPECT_EQ(engine->boardInitStartup(Main), ErrorCode::Timeout);
    // Clears the main board's requests so the count below sees only what the psu's initialisation
    // sent.
    machine.sim.clearRequests();
    // Fails without touching the bus, because the main board did not answer.
    EXPECT_EQ(engine->boardInitStartup(Psu), ErrorCode::Timeout);
    EXPECT_EQ(machine.sim.requestCount(Filter{}), 0u);
    EXPECT_EQ(engine->getBoardCache(Psu).initAttempts.count(), 0u); // not counted
}

TEST_F(Initialisation, FiveFailuresInARowLeaveTheBoardAloneUntilARebootRequest) {
    ASSERT_EQ(engine->boardInitStartup(Main), ErrorCode::Success);
    machine.sim.setPresent(Psu, false);
    // None of the five attempts is refused yet, so each one is a real try against an absent board.
    for (int attempt = 1; attempt <= 5; ++attempt) {
        ErrorCode const result = engine->boardInitStartup(Psu);
        EXPECT_NE(result, ErrorCode::Success);
        EXPECT_NE(result, ErrorCode::InvalidParameter);
    }
    machine.sim.setPresent(Psu, true);
    machine.sim.clearRequests();
    // The sixth attempt is refused with InvalidParameter even though the board is back, and no
    // request is sent to it.
    EXPECT_EQ(engine->boardInitStartup(Psu), ErrorCode::InvalidParameter);
    EXPECT_EQ(engine->boardInitEmergency(Psu), ErrorCode::InvalidParameter);
    EXPECT_EQ(machine.sim.requestCount(Filter{Psu}), 0u);

    // Answered, as the monitoring loop's heartbeats find out: a request can reach it.
    uint32_t uptime = 0;
    // The lockout leaves heartbeats alone, so the engine can see that the board answers.
    ASSERT_EQ(engine->parser.heartbeat(Psu, uptime), ErrorCode::Success);
    // A reboot request lifts the lockout; once the board has booted, initialisation goes through.
    EXPECT_EQ(engine->boardReboot(Psu), ErrorCode::Success);
    ASSERT_TRUE(machine.sim.waitBooted(Psu, 2000));
    EXPECT_EQ(engine->boardInitStartup(Psu), ErrorCode::Success);
    // A success forgets the failures before it.
    EXPECT_EQ(engine->getBoardCache(Psu).initAttempts.count(), 0u);
}

TEST_F(Initialisation, AConfigurationValueTheBoardRefusesOnlyEndsAnEmergencyInitialisation) {
    ASSERT_EQ(engine->boardInitStartup(Main), ErrorCode::Success);
    std::string const& name = engine->getBoards().at(Psu).getConfigs().at(ThresholdSlot).name;
    // A stored value of 42 makes initialisation write this slot to the board.
    engine->state.with([&](EngineState& s) { s.config.setBoardConfig(Psu, {{name, 42}}); });
    machine.sim.addRule(
        {Filter{Psu, ConfigSet, ThresholdSlot}, boardsim::Action::errorReply(0x86)});
    LogCapture log(Log::Level::Error);

    // At start-up the refused write does not stop initialisation, and the board counts as
    // initialised.
    EXPECT_EQ(engine->boardInitStartup(Psu), ErrorCode::Success);
    EXPECT_TRUE(engine->getBoardCache(Psu).initialized);
    // The refused write left its code in the cache; as a value read back
    // from the board it would be written again.
    engine->editCache(Psu, [](BoardCache& cache) {
        cache.configs.at(ThresholdSlot) = {ErrorCode::Success, 42};
    });
    // An emergency initialisation stops at the refused write and clears the initialised flag.
    EXPECT_EQ(engine->boardInitEmergency(Psu), ErrorCode::BusInvalidValue);
    EXPECT_FALSE(engine->getBoardCache(Psu).initialized);
    EXPECT_EQ(log.count("Could not apply config on psu: BusInvalidValue"), 1u);
}

TEST_F(Initialisation, ABoardWithAnotherFirmwareAnswersTheVersionFaultForEveryValueAtOnce) {
    ASSERT_EQ(engine->boardInitStartup(Main), ErrorCode::Success);
    auto info = machine.sim.boardInfo(Psu);
    // 99 is not the firmware the board's schema describes.
    info.firmwareVersion = 99;
    machine.sim.setBoardInfo(Psu, info);
    struct Case {
        char const* name;
        std::function<ErrorCode()> initialise;
    };
    Case const cases[] = {
        {"start-up", [this] { return engine->boardInitStartup(Psu); }},
        {"emergency", [this] { return engine->boardInitEmergency(Psu); }},
    };
    Board const& board = engine->getBoards().at(Psu);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Values read while it ran the expected firmware.
        engine->editCache(Psu, [](BoardCache& cache) {
            // Every slot is given a successful value, so any value served from the cache
            // afterwards would show up.
            for (auto* slots : {&cache.telemetries, &cache.configs}) {
                for (auto& entry : *slots) {
                    entry.second = {ErrorCode::Success, 1};
                }
            }
        });
        ASSERT_EQ(c.initialise(), ErrorCode::InvalidBoardVersion);
        for (auto const& [slot, telemetry] : board.getTelemetries()) {
            nlohmann::json value;
            EXPECT_EQ(engine->boardTelemetryGet(Psu, slot, value), ErrorCode::InvalidBoardVersion)
                << telemetry.name;
        }
        for (auto const& [slot, config] : board.getConfigs()) {
            nlohmann::json value;
            EXPECT_EQ(engine->boardConfigGet(Psu, slot, value), ErrorCode::InvalidBoardVersion)
                << config.name;
        }
    }
}

TEST_F(Initialisation, AnUnmarkedScratchpadForgetsTheBoardsPlannedFirmware) {
    ASSERT_EQ(engine->boardInitStartup(Main), ErrorCode::Success);
    auto plan = [this](uint8_t version) {
        // Records version in the shared state as the psu's planned firmware.
        engine->state.with([&](EngineState& s) { s.firmwares[Psu].version = version; });
    };
    plan(124);
    // A marked scratchpad means the board has not restarted since the plan was made, so the plan
    // is kept.
    machine.sim.setScratchpad(Psu, Engine::ScratchpadCell, Engine::ScratchpadMarker);
    ASSERT_EQ(engine->boardInitStartup(Psu), ErrorCode::Success);
    EXPECT_TRUE(engine->firmwareUpgradeGet().contains(Psu)); // marked: no reboot since

    // A cleared cell reads as a reboot since then, and the plan is dropped.
    machine.sim.setScratchpad(Psu, Engine::ScratchpadCell, 0);
    ASSERT_EQ(engine->boardInitStartup(Psu), ErrorCode::Success);
    EXPECT_FALSE(engine->firmwareUpgradeGet().contains(Psu));
}

} // namespace
} // namespace enginetest
