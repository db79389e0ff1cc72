/*
 * Tests how the engine's monitor reads one telemetry or configuration slot of a board into the
 * board cache. Each test drives the board simulator, then checks the cache entry, the slot signals
 * and the log. SetUp brings the psu and the light controller online and initialised, then clears
 * the simulator's request record so request counts start from zero. Failures come from simulator
 * rules that answer matching requests with an error reply, and LogCapture counts the log lines
 * that contain a given text.
 */
#include "support/EngineFixture.h"
#include "support/LogCapture.h"

#include "foundation/LogThrottle.h"

#include <chrono>
#include <string>
#include <vector>

namespace enginetest {
namespace {

using testsupport::LogCapture;

// Command codes passed to refuse() so that only telemetry reads, or only configuration gets, fail
// while the other kind still succeeds.
constexpr uint8_t TelemetryCommand = 1;
constexpr uint8_t ConfigGetCommand = 2;

class SlotReads : public EngineFixture {
protected:
    // Both boards start online and initialised, and the traffic this causes is cleared so later
    // request counts see only the test's own reads.
    void SetUp() override {
        EngineFixture::SetUp();
        bringOnline(Psu);
        bringOnline(Light);
        markInitialized(Psu);
        markInitialized(Light);
        machine.sim.clearRequests();
    }

    // Every request to `address` with `command` fails on the board's side.
    void refuse(uint8_t address, uint8_t command) {
        boardsim::Rule rule;
        rule.match = boardsim::Filter{address, command};
        rule.action = boardsim::Action::errorReply(0x85);
        machine.sim.addRule(rule);
    }

    // Counts every recorded request to the address, whatever its command; after SetUp's clear this
    // is only the traffic the test itself caused.
    size_t requests(uint8_t address) const {
        return machine.sim.requestCount(boardsim::Filter{address});
    }
};

// Each case reads one slot and compares the cached JSON. A Double slot is scaled by its
// multiplier, so 24.12 at multiplier 100 stands for a raw 2412.
TEST_F(SlotReads, ValuesTakeTheJsonFormOfTheirSlotType) {
    struct Case {
        uint8_t address;
        bool telemetry;
        uint8_t slot;
        nlohmann::json expected;
    };
    Case const cases[] = {
        {Psu, true, 0, 24.12},                                  // Double, multiplier 100
        {Psu, true, 1, 87},                                     // Int32
        {Psu, true, 2, true},                                   // Bool
        {Light, true, 1, {{"r", 255}, {"g", 128}, {"b", 0}}},   // Color
        {Psu, false, 0, "auto"},                                // Enum: the value's name
        {Psu, false, 4, 13.8},                                  // Double configuration
        {Light, false, 20, {{"r", 255}, {"g", 128}, {"b", 0}}}, // Color configuration
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::to_string(c.address) + "/" + std::to_string(c.slot));
        if (c.telemetry) {
            engine->monitor.cacheTelemetry(c.address, c.slot);
        } else {
            engine->monitor.cacheConfig(c.address, c.slot);
        }
        BoardCache const cache = engine->getBoardCache(c.address);
        // at() throws std::out_of_range if the read left no entry for the slot, which fails the
        // case rather than comparing a default value.
        auto const& entry = c.telemetry ? cache.telemetries.at(c.slot) : cache.configs.at(c.slot);
        EXPECT_EQ(entry.first, ErrorCode::Success);
        // is_number_float holds only for expected values written with a decimal point, so 87,
        // true, "auto" and the colour objects take the exact comparison.
        if (c.expected.is_number_float()) {
            EXPECT_DOUBLE_EQ(entry.second.get<double>(), c.expected.get<double>());
        } else {
            EXPECT_EQ(entry.second, c.expected);
        }
    }
}

// The first read counts as a change and fires, and the second sees the same value and stays
// silent. Setting the raw value to 55 makes the third read fire again and cache 55.
TEST_F(SlotReads, ATelemetrySignalFiresOnlyWhenTheValueChanges) {
    int emitted = 0;
    engine->getTelemetrySignals(Psu).at(1).connect([&] { ++emitted; });
    engine->monitor.cacheTelemetry(Psu, 1);
    engine->monitor.cacheTelemetry(Psu, 1);
    EXPECT_EQ(emitted, 1);
    machine.sim.setRaw(Psu, boardsim::SlotTable::Telemetry, 1, 55);
    engine->monitor.cacheTelemetry(Psu, 1);
    EXPECT_EQ(emitted, 2);
    EXPECT_EQ(engine->getBoardCache(Psu).telemetries.at(1).second, 55);
}

// A failed read never fires the slot signal, and it leaves a null value beside a non-success code.
TEST_F(SlotReads, ARepeatedFailureIsLoggedOnceAndNotSignalled) {
    int emitted = 0;
    engine->getTelemetrySignals(Psu).at(1).connect([&] { ++emitted; });
    refuse(Psu, TelemetryCommand);
    LogCapture log;
    engine->monitor.cacheTelemetry(Psu, 1);
    engine->monitor.cacheTelemetry(Psu, 1);
    // The log line embeds the slot's name from the board description, so the name is looked up
    // rather than written out.
    std::string const name = engine->getBoards().at(Psu).getTelemetries().at(1).name;
    EXPECT_EQ(log.count("[psu] Telemetry[1] '" + name + "' error detected: "), 1u) << log.text();
    EXPECT_EQ(emitted, 0);
    auto const entry = engine->getBoardCache(Psu).telemetries.at(1);
    EXPECT_NE(entry.first, ErrorCode::Success);
    EXPECT_TRUE(entry.second.is_null());

    // The same for a configuration slot.
    refuse(Psu, ConfigGetCommand);
    // A fresh capture keeps the configuration count apart from the telemetry line counted above.
    LogCapture configLog;
    engine->monitor.cacheConfig(Psu, 2);
    engine->monitor.cacheConfig(Psu, 2);
    std::string const option = engine->getBoards().at(Psu).getConfigs().at(2).name;
    EXPECT_EQ(configLog.count("[psu] Config[2] '" + option + "' error detected: "), 1u)
        << configLog.text();
}

// A board that garbles its replies flips value after value to an error: the
// warnings of one board come once a minute, and do not hold back another's.
TEST_F(SlotReads, TelemetryErrorsAreWarnedOnceAMinutePerBoard) {
    // Three psu slots fail, but only slot 0 gets a line. The light controller's failure still gets
    // its own line, because the throttle counts per board.
    refuse(Psu, TelemetryCommand);
    refuse(Light, TelemetryCommand);
    LogCapture log;
    for (uint8_t const slot : {0, 1, 2}) {
        engine->monitor.cacheTelemetry(Psu, slot);
    }
    engine->monitor.cacheTelemetry(Light, 1);
    // The same value again, after a read that succeeded.
    machine.sim.clearRules();
    // With the rules cleared, slot 1 reads successfully. Refusing it again makes it fail anew, and
    // that renewed failure is still held back within the minute.
    engine->monitor.cacheTelemetry(Psu, 1);
    refuse(Psu, TelemetryCommand);
    engine->monitor.cacheTelemetry(Psu, 1);
    std::vector<std::string> const psu = log.lines("[psu] Telemetry[");
    ASSERT_EQ(psu.size(), 1u) << log.text();
    EXPECT_EQ(psu[0].rfind("[psu] Telemetry[0] '", 0), 0u) << psu[0];
    EXPECT_EQ(log.count("[lightController] Telemetry[1] '"), 1u) << log.text();
    {
        // The count held back is told once the minute has passed, though
        // the board warns no more.
        LogCapture told;
        // A time just past one interval from now flushes the held-back counts without waiting. The
        // count of 3 is slots 1 and 2 plus the renewed failure of slot 1.
        LogThrottle::writeHeldBack(LogThrottle::Clock::now() + LogThrottle::Interval +
                                   std::chrono::seconds(1));
        EXPECT_EQ(told.lines("[psu] Telemetry["),
                  std::vector<std::string>{"[psu] Telemetry[0] 'inputVoltage' error detected: "
                                           "BusInvalidSlot (3 more since the last such line)"});
    }
    // Only the line is held back: every value read says its error.
    BoardCache const cache = engine->getBoardCache(Psu);
    for (uint8_t const slot : {0, 1, 2}) {
        EXPECT_NE(cache.telemetries.at(slot).first, ErrorCode::Success) << int(slot);
    }
}

TEST_F(SlotReads, ABoardWithAnotherFirmwareCachesInvalidVersionWithoutTraffic) {
    // With firmwareOk false, both kinds of read store InvalidBoardVersion and a null value, send
    // no request and log nothing.
    engine->editCache(Psu, [](BoardCache& cache) { cache.firmwareOk = false; });
    LogCapture log;
    engine->monitor.cacheTelemetry(Psu, 1);
    engine->monitor.cacheConfig(Psu, 2);
    EXPECT_EQ(requests(Psu), 0u);
    EXPECT_EQ(log.text(), "");
    BoardCache const cache = engine->getBoardCache(Psu);
    EXPECT_EQ(cache.telemetries.at(1),
              (BoardCache::Entry<nlohmann::json>{ErrorCode::InvalidBoardVersion, nullptr}));
    EXPECT_EQ(cache.configs.at(2),
              (BoardCache::Entry<nlohmann::json>{ErrorCode::InvalidBoardVersion, nullptr}));
}

TEST_F(SlotReads, AnEnumTelemetryIsRefusedWithoutTraffic) {
    LogCapture log;
    // Each attempt to read an enum slot as telemetry logs its own line, so two reads give two
    // lines, and neither sends a request.
    engine->monitor.cacheTelemetry(Psu, 3);
    engine->monitor.cacheTelemetry(Psu, 3);
    EXPECT_EQ(requests(Psu), 0u);
    EXPECT_EQ(log.count("Can't have enum in telemetry"), 2u);
    EXPECT_EQ(engine->getBoardCache(Psu).telemetries.at(3),
              (BoardCache::Entry<nlohmann::json>{ErrorCode::InvalidParameter, nullptr}));
}

TEST_F(SlotReads, AnEnumValueWithoutANameIsAnError) {
    // Raw 7 in the fan mode enumeration slot has no name in the board's list, so the read stores
    // InvalidParameter and a null value.
    machine.sim.setRaw(Psu, boardsim::SlotTable::Config, 0, 7);
    LogCapture log;
    engine->monitor.cacheConfig(Psu, 0);
    EXPECT_EQ(log.count("Unknown enum value for psu slot 0: 7"), 1u) << log.text();
    EXPECT_EQ(engine->getBoardCache(Psu).configs.at(0),
              (BoardCache::Entry<nlohmann::json>{ErrorCode::InvalidParameter, nullptr}));
}

TEST_F(SlotReads, SlotsTheBoardLacks) {
    LogCapture log;
    // A configuration slot the board lacks is logged and left out of the cache. A missing
    // telemetry slot or an unknown board address throws std::out_of_range instead.
    engine->monitor.cacheConfig(Psu, 3);
    EXPECT_EQ(log.count("Not a valid option slot for psu: '3'"), 1u) << log.text();
    EXPECT_EQ(engine->getBoardCache(Psu).configs.count(3), 0u);
    EXPECT_EQ(requests(Psu), 0u);
    EXPECT_THROW(engine->monitor.cacheTelemetry(Psu, 9), std::out_of_range);
    EXPECT_THROW(engine->monitor.cacheTelemetry(7, 0), std::out_of_range);
}

} // namespace
} // namespace enginetest
