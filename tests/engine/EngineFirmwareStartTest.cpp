#include "support/FirmwareFixture.h"

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

namespace enginetest {
namespace {

using EngineFirmwareStart = FirmwareFixture;

// The automatic upload at the start holds the monitoring loop back for as
// long as it runs: every board's values must be there before it begins.
TEST_F(EngineFirmwareStart, EveryBoardsValuesAreServedDuringTheAutomaticUpload) {
    psuBehindWithLongImage(200); // each segment answered late
    machine.sim.addRule({upload(Psu), boardsim::Action::delayed(20)});

    engine->start();
    ASSERT_TRUE(machine.sim.waitFor(upload(Psu), 5, 20000));
    for (auto const& [address, board] : engine->getBoards()) {
        SCOPED_TRACE(board.getName());
        // The board being upgraded runs firmware the schema does not
        // describe: its slots say so rather than time out.
        ErrorCode const expected =
            address == Psu ? ErrorCode::InvalidBoardVersion : ErrorCode::Success;
        for (auto const& slot : board.getTelemetries()) {
            nlohmann::json value;
            EXPECT_EQ(engine->boardTelemetryGet(address, slot.first, value), expected)
                << "telemetry " << int(slot.first);
        }
        for (auto const& slot : board.getConfigs()) {
            nlohmann::json value;
            EXPECT_EQ(engine->boardConfigGet(address, slot.first, value), expected)
                << "config " << int(slot.first);
        }
        std::map<uint8_t, bool> status;
        std::map<uint8_t, bool> errors;
        EXPECT_EQ(engine->boardStatusSlot0Get(address, status, errors), ErrorCode::Success);
    }
    int32_t timestamp = 0;
    EXPECT_EQ(engine->mainTimestampGet(timestamp), ErrorCode::Success);
    // Still uploading: the values did not come from the loop.
    EXPECT_LT(machine.sim.requestCount(upload(Psu)), 150u);
    engine->stop();
}

// Applying reboots the boards: from the moment the start has initialised
// them, the automatic run's uploads would be cut short, also before the run
// marks them as running.
TEST_F(EngineFirmwareStart, ApplyIsRefusedFromTheBoardsInitialisationToTheEndOfTheAutomaticRun) {
    restartWithReport(R"({"lightController":{"state":"pendingReboot","version":15}})");
    // Not restarted since its upload: its report stays.
    machine.sim.setScratchpad(Light, Engine::ScratchpadCell, Engine::ScratchpadMarker);
    psuBehindWithLongImage(4);
    std::vector<ErrorCode> applied;
    // Emitted by the start once the boards are initialised, before the
    // monitoring thread begins.
    int const slot = engine->boardConfigChanged.connect(
        [this, &applied] { applied.push_back(engine->firmwareUpgradeApply().code); });
    engine->start();
    engine->boardConfigChanged.disconnect(slot);
    ASSERT_TRUE(events->waitEvents(4));
    EXPECT_EQ(events->sequence(),
              (std::vector<std::string>{"status InProgress", "finished 1 Success",
                                        "finished 16 Success", "status PendingReboot"}));
    EXPECT_EQ(applied, (std::vector<ErrorCode>{ErrorCode::OtaLimit}));
    EXPECT_EQ(machine.sim.requestCount(reboot(Light)) + machine.sim.requestCount(reboot(Psu)), 0u);

    // Once the run has ended, applying goes through.
    EXPECT_EQ(engine->firmwareUpgradeApply().code, ErrorCode::Success);
    EXPECT_EQ(machine.sim.boardInfo(Psu).firmwareVersion, 123);
    engine->stop();
}

} // namespace
} // namespace enginetest
