/*
 * Checks what an engine is like right after construction, before anything starts it. It looks at
 * the bus layer's request settings, the requests sent, the report file, and the per-slot signals
 * and caches. It also checks that the bus layer's progress signals are relayed and which cache
 * fields survive a rebuild. Most tests use the fixture's engine, but freshEngine builds another
 * one over the same machine, so each construction sees the files the previous engine left. A
 * second fixture cuts the light board's telemetry and configuration slots out of the schema, then
 * checks the signal maps and the requests its cache batches make.
 */
#include "support/EngineFixture.h"
#include "support/LogCapture.h"

#include <chrono>
#include <fstream>

namespace enginetest {
namespace {

using velt::ZRV480::BoardManager::Manager::Status;

class EngineConstruction : public EngineFixture {
protected:
    // An engine that nothing has touched after construction.
    std::unique_ptr<TestEngine> freshEngine() {
        // The fixture's engine is released first, so two engines never share the directories or
        // the simulated bus.
        engine.reset();
        return std::make_unique<TestEngine>(machine.schema, Engine::Paths{appDir(), copiesDir()});
    }

    // Read straight from disk, so the checks see what the engine wrote, not what it holds in
    // memory.
    std::string reportText() const { return machine.dir.read("app/boards-state.json"); }
};

TEST_F(EngineConstruction, HandsTheDefaultRequestSettingsToTheBusAndSendsNothing) {
    auto const fresh = freshEngine();
    auto const config = fresh->parser.configGet();
    // Construction configures the bus layer without sending anything; the engine is marked as
    // starting but is not running.
    EXPECT_EQ(config.udpTimeoutMs, 500);
    EXPECT_EQ(config.retransmit, 2u);
    EXPECT_TRUE(machine.sim.requests().empty());
    EXPECT_FALSE(fresh->getIsRunning());
    EXPECT_TRUE(fresh->starting);
}

TEST_F(EngineConstruction, WritesAnEmptyReportWhenTheFileIsMissingOrBad) {
    // The fixture's engine has already written "{}" because the file was missing; each bad content
    // below is an array, non-JSON text or a number, and none of them is an object of reports.
    EXPECT_EQ(reportText(), "{}");
    for (std::string const bad : {"[]", "not json", "5"}) {
        machine.dir.write("app/boards-state.json", bad);
        // The returned engine is destroyed at the end of the statement; only its constructor's
        // effect on the file matters here.
        freshEngine();
        EXPECT_EQ(reportText(), "{}") << bad;
    }
}

TEST_F(EngineConstruction, PendingRebootInTheReportSetsTheStatusWithoutASignal) {
    machine.dir.write("app/boards-state.json",
                      R"({"psu":{"state":"pendingReboot","version":124}})");
    auto const fresh = freshEngine();
    EXPECT_EQ(fresh->getStatus().getFirmwareUpgrade(), Status::FirmwareUpgrade::PendingReboot);
    // Loaded as it was: the file is not rewritten.
    EXPECT_EQ(reportText(), R"({"psu":{"state":"pendingReboot","version":124}})");
    EXPECT_EQ(fresh->firmwareUpgradeGet().size(), 1u);
}

TEST_F(EngineConstruction, BuildsOneCacheAndOneSignalPerSlot) {
    // Every board in the schema gets one telemetry signal per telemetry slot, one status signal
    // per status slot, and one cache entry per configuration slot.
    for (auto const& [address, board] : engine->getBoards()) {
        EXPECT_EQ(engine->getTelemetrySignals(address).size(), board.getTelemetries().size());
        EXPECT_EQ(engine->getStatusSignals(address).size(), board.getStatuses().size());
        BoardCache const cache = engine->getBoardCache(address);
        EXPECT_EQ(cache.configs.size(), board.getConfigs().size());
        EXPECT_FALSE(cache.initialized);
    }
    // An address without signals throws rather than returning an empty map.
    EXPECT_THROW(engine->getTelemetrySignals(7), std::out_of_range);
}

TEST_F(EngineConstruction, RelaysTheBusLayersProgress) {
    std::vector<float> transmit;
    std::vector<std::pair<uint8_t, float>> upgrade;
    engine->fileTransmitProgress.connect([&](float percent) { transmit.push_back(percent); });
    engine->firmwareUpgradeProgress.connect(
        [&](uint8_t address, float percent) { upgrade.emplace_back(address, percent); });
    // Emitting on the parser's own signals reaches the engine's signals once each, with the same
    // arguments.
    engine->parser.fileTransmitProgress.emit(40.0f);
    engine->parser.firmwareUpgradeProgress.emit(Psu, 60.0f);
    EXPECT_EQ(transmit, std::vector<float>{40.0f});
    EXPECT_EQ(upgrade, (std::vector<std::pair<uint8_t, float>>{{Psu, 60.0f}}));
}

TEST_F(EngineConstruction, ARebuiltCacheKeepsOnlyConfigurationsAndAttempts) {
    // Every field is moved off its starting value, so the rebuild shows which fields survive.
    engine->editCache(Psu, [](BoardCache& cache) {
        cache.initialized = true;
        cache.firmwareOk = true;
        cache.statusScanned = true;
        for (int attempt = 0; attempt < 3; ++attempt) {
            cache.initAttempts.begin(InitAttempts::Clock::now(), std::chrono::minutes(1));
        }
        cache.heartbeat = {ErrorCode::Success, 10};
        cache.telemetries.at(1) = {ErrorCode::Success, 87};
        cache.configs.at(2) = {ErrorCode::Success, 42};
    });
    // The flags go back to false and the readings back to Timeout; configurations and attempts are
    // kept. For example, telemetry slot 1's reading of 87 is lost, while config slot 2 stays
    // {Success, 42}.
    engine->monitor.rebuildCache(Psu);
    BoardCache const cache = engine->getBoardCache(Psu);
    EXPECT_FALSE(cache.initialized);
    EXPECT_FALSE(cache.firmwareOk);
    EXPECT_FALSE(cache.statusScanned);
    EXPECT_EQ(cache.initAttempts.count(), 3u);
    EXPECT_EQ(cache.heartbeat.first, ErrorCode::Timeout);
    EXPECT_EQ(cache.telemetries.at(1).first, ErrorCode::Timeout);
    EXPECT_EQ(cache.configs.at(2), (BoardCache::Entry<nlohmann::json>{ErrorCode::Success, 42}));
}

// The light board described without telemetry and configuration slots.
class SlotlessBoard : public ::testing::Test {
protected:
    // The light board's entry is located by its address element, and everything from its first
    // telemetry element up to its first status element is erased; the test's assertions confirm
    // the cut left a valid schema with no telemetry or configuration slots.
    static std::string schema() {
        std::string xml = testsupport::SimulatedMachine::fixtureSchemaXml();
        size_t const light = xml.find("<address>0x10</address>");
        size_t const first = xml.find("<telemetry", light);
        size_t const last = xml.find("<status", light);
        xml.erase(first, last - first);
        return xml;
    }

    testsupport::SimulatedMachine machine{testsupport::SimulatedMachine::defaultScenario(),
                                          schema()};
};

TEST_F(SlotlessBoard, GetsEmptySignalMapsAndItsBatchesReadNoSlots) {
    ASSERT_TRUE(machine.schema.isValid());
    ASSERT_TRUE(machine.schema.getBoards().at(Light).getTelemetries().empty());
    ASSERT_TRUE(machine.schema.getBoards().at(Light).getConfigs().empty());
    auto engine = makeTestEngine(machine, machine.dir.path(""), machine.dir.path("copies"));
    EXPECT_TRUE(engine->getTelemetrySignals(Light).empty());
    EXPECT_FALSE(engine->getStatusSignals(Light).empty());

    engine->parser.start();
    // The scratchpad is marked, and a heartbeat to the main board must succeed before any batch
    // runs.
    machine.sim.setScratchpad(Light, 4, Engine::ScratchpadMarker);
    uint32_t uptime = 0;
    ASSERT_EQ(engine->parser.heartbeat(Main, uptime), ErrorCode::Success);
    // Set by hand, as an initialisation would leave them, so the batches treat the board as ready.
    engine->editCache(Light, [](BoardCache& cache) {
        cache.initialized = true;
        cache.firmwareOk = true;
    });
    // Each of the three cycles succeeds even though the board has nothing but status slots to
    // read.
    for (uint64_t cycle = 0; cycle < 3; ++cycle) {
        EXPECT_EQ(engine->monitor.cacheBatch(Light, 20, cycle), ErrorCode::Success);
    }
    constexpr uint8_t TelemetryCommand = 1;
    constexpr uint8_t ConfigGetCommand = 2;
    EXPECT_EQ(machine.sim.requestCount(boardsim::Filter{Light, TelemetryCommand}), 0u);
    EXPECT_EQ(machine.sim.requestCount(boardsim::Filter{Light, ConfigGetCommand}), 0u);
    EXPECT_GE(machine.sim.requestCount(boardsim::Filter{Light, 0, 0}), 3u); // status slot 0
}

} // namespace
} // namespace enginetest
