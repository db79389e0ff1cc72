/*
 * Unit tests for the engine's value types, each built directly with no engine or simulator
 * involved. They cover BoardCache's initial state and copying, Config's defaults and numeric
 * parsing, Status's change flag and state texts, Monitoring's per-board slot cursors, and
 * MonitorStatistics' cache ages and idle-time windows. Boards come from boardWith, which fixes the
 * id, names and the status list and takes telemetry and config slots from the caller.
 */
#include "engine/BoardCache.h"
#include "engine/Config.h"
#include "engine/MonitorStatistics.h"
#include "engine/Status.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <thread>
#include <vector>

namespace enginetest {
namespace {

using testsupport::LogCapture;
using velt::ZRV480::BoardManager::Manager::BoardCache;
using velt::ZRV480::BoardManager::Manager::Config;
using velt::ZRV480::BoardManager::Manager::Monitoring;
using velt::ZRV480::BoardManager::Manager::MonitorStatistics;
using velt::ZRV480::BoardManager::Manager::Status;
using velt::ZRV480::Bus::Board;
using velt::ZRV480::Bus::SlotType;
using velt::ZRV480::Bus::Common::ErrorCode;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Every board built here carries the status codes 0 and 2. The cache tests depend on those two
// keys.
Board boardWith(std::map<uint8_t, Board::Telemetry> const& telemetries,
                std::map<uint8_t, Board::Config> const& configs) {
    return Board(3, "probe", "probe.bin", 100, {{0, "fatal"}, {2, "hot"}}, telemetries, configs, {},
                 {});
}

// Every entry of a fresh cache holds Timeout with an empty or zero value, so a value never read
// can be told apart from a real zero. All flags are false and the attempt count is 0.
TEST(BoardCacheTest, AFreshCacheHasNothingReadYet) {
    BoardCache const cache(
        boardWith({{1, {"t", SlotType::Int32, 0}}}, {{5, {"c", SlotType::Bool, 0, 0, 0}}}));
    EXPECT_FALSE(cache.firmwareOk);
    EXPECT_FALSE(cache.initialized);
    EXPECT_FALSE(cache.statusScanned);
    EXPECT_EQ(cache.initAttempts.count(), 0u);
    // What no read filled answers Timeout ...
    EXPECT_EQ(cache.heartbeat.first, ErrorCode::Timeout);
    EXPECT_EQ(cache.mainTimestamp.first, ErrorCode::Timeout);
    EXPECT_EQ(cache.statusSlot0.first, ErrorCode::Timeout);
    EXPECT_EQ(cache.boardInfo.first, ErrorCode::Timeout);
    EXPECT_EQ(cache.bootloaderFlags.first, ErrorCode::Timeout);
    EXPECT_EQ(cache.bootloaderStatus.first, ErrorCode::Timeout);
    EXPECT_EQ(cache.telemetries,
              (std::map<uint8_t, BoardCache::Entry<Json>>{{1, {ErrorCode::Timeout, nullptr}}}));
    EXPECT_EQ(cache.configs,
              (std::map<uint8_t, BoardCache::Entry<Json>>{{5, {ErrorCode::Timeout, nullptr}}}));
    // The two status entries come from boardWith's status list, codes 0 and 2.
    ASSERT_EQ(cache.statuses.size(), 2u);
    EXPECT_EQ(cache.statuses.at(0).first, ErrorCode::Timeout);
    EXPECT_EQ(cache.statuses.at(2).second, (std::pair<uint16_t, std::string>{0, ""}));
    EXPECT_TRUE(cache.boardInfo.second.boardName.empty());
    // ... the main board's network and bus report as well: no zeros pass
    // for values read.
    EXPECT_EQ(cache.mainNetworkIp.first, ErrorCode::Timeout);
    EXPECT_EQ(cache.mainNetworkStatus.first, ErrorCode::Timeout);
    EXPECT_FALSE(std::get<0>(cache.mainNetworkStatus.second));
    EXPECT_EQ(cache.mainNetworkDns, (BoardCache::Entry<BoardCache::Ip>{ErrorCode::Timeout, {}}));
    EXPECT_EQ(cache.mainNetworkDhcp, (BoardCache::Entry<bool>{ErrorCode::Timeout, false}));
    EXPECT_EQ(cache.mainNetworkBoardServer, (BoardCache::Entry<uint16_t>{ErrorCode::Timeout, 0}));
    EXPECT_EQ(cache.mainBusStatistics.first, ErrorCode::Timeout);
    EXPECT_EQ(cache.mainBusStatistics.second.rx, 0);
}

// With no slots, the telemetry and config maps stay empty, but the status map still has key 0.
TEST(BoardCacheTest, ABoardWithoutSlotsGetsEmptyMapsButStatusZero) {
    BoardCache const cache(boardWith({}, {}));
    EXPECT_TRUE(cache.telemetries.empty());
    EXPECT_TRUE(cache.configs.empty());
    EXPECT_EQ(cache.statuses.count(0), 1u);
}

// Changes to the copy's map entries and nested strings must leave the original untouched, so the
// cache copies its contents deeply.
TEST(BoardCacheTest, ACopyIsIndependent) {
    BoardCache const original(boardWith({{1, {"t", SlotType::Int32, 0}}}, {}));
    BoardCache copy = original;
    copy.telemetries.at(1) = {ErrorCode::Success, 4};
    copy.statuses.at(2).second.second = "changed";
    copy.boardInfo.second.firmwareName = "changed";
    EXPECT_EQ(original.telemetries.at(1).first, ErrorCode::Timeout);
    EXPECT_EQ(original.statuses.at(2).second.second, "");
    EXPECT_EQ(original.boardInfo.second.firmwareName, "");
}

TEST(EngineSettingsTest, DefaultsAndTheirJsonForm) {
    LogCapture log;
    Config config;
    EXPECT_EQ(log.count("[Engine::Config] Loading default configuration."), 1u) << log.text();
    // The default document has exactly four keys, and each getter returns the same value as its
    // key.
    EXPECT_EQ(config.toJson(), (Json{{"cacheBatchSize", 20},
                                     {"retransmissions", 2},
                                     {"statusPeriod", 5000},
                                     {"timeoutMs", 500}}));
    EXPECT_EQ(config.keys().size(), 4u);
    EXPECT_EQ(config.getStatusPeriod(), 5000u);
    EXPECT_EQ(config.getUdpTimeoutMs(), 500u);
    EXPECT_EQ(config.getRetransmit(), 2u);
    EXPECT_EQ(config.getCacheBatchSize(), 20u);
}

TEST(EngineSettingsTest, ValuesAreReadAsIntegersInAutomaticBase) {
    struct Case {
        Json stored;
        uint64_t expected;
    };
    // Strings are parsed in automatic base: "0x64" is hex for 100, "010" is octal for 8, and "abc"
    // yields 0. Plain numbers pass through unchanged.
    Case const cases[] = {{"0x64", 100}, {"abc", 0}, {"010", 8}, {250, 250}, {0, 0}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.stored.dump());
        Config config;
        config.fromJson({{"timeoutMs", c.stored}});
        EXPECT_EQ(config.getUdpTimeoutMs(), c.expected);
    }
    Config config;
    config.fromJson({{"statusPeriod", 1000}, {"cacheBatchSize", 3}});
    // defaults() restores the default values over anything set earlier by fromJson.
    config.defaults();
    EXPECT_EQ(config.getStatusPeriod(), 5000u);
    EXPECT_EQ(config.getCacheBatchSize(), 20u);
}

TEST(EngineSettingsTest, BoardDocumentsAreReplacedWhole) {
    Config config;
    EXPECT_TRUE(config.getBoardConfig(1).is_null());
    // A second write replaces the first document rather than merging with it. A board that was
    // never set reads as null.
    config.setBoardConfig(1, {{"a", 1}, {"b", 2}});
    config.setBoardConfig(1, {{"c", 3}});
    EXPECT_EQ(config.getBoardConfig(1), (Json{{"c", 3}}));
    EXPECT_TRUE(config.getBoardConfig(2).is_null());
}

TEST(ManagerStatusTest, ChangesAreFlaggedUntilAcknowledged) {
    Status status;
    // A new Status is active with no upgrade and carries no change flag. Writing the values it
    // already holds sets no flag.
    EXPECT_EQ(status.toJson(), (Json{{"active", true}, {"firmwareUpgrade", "None"}}));
    EXPECT_FALSE(status.hasChanged());
    status.setFirmwareUpgrade(Status::FirmwareUpgrade::None);
    status.setIsActive(true);
    EXPECT_FALSE(status.hasChanged());
    status.setFirmwareUpgrade(Status::FirmwareUpgrade::PendingReboot);
    EXPECT_TRUE(status.hasChanged());
    // Setting the same state again never clears the flag.
    status.setFirmwareUpgrade(Status::FirmwareUpgrade::PendingReboot);
    EXPECT_TRUE(status.hasChanged());
    status.acknowledge();
    EXPECT_FALSE(status.hasChanged());
    status.setIsActive(false);
    EXPECT_TRUE(status.hasChanged());
    EXPECT_EQ(status.toJson(), (Json{{"active", false}, {"firmwareUpgrade", "PendingReboot"}}));
}

TEST(ManagerStatusTest, StateTexts) {
    struct Case {
        int value;
        char const* text;
    };
    // Any value besides 0 and 2, including ones outside the enum, maps to the text "InProgress".
    Case const cases[] = {{0, "None"},
                          {1, "InProgress"},
                          {2, "PendingReboot"},
                          {3, "InProgress"},
                          {-1, "InProgress"}};
    for (auto const& c : cases) {
        EXPECT_EQ(Status::firmwareUpgradeToStr(static_cast<Status::FirmwareUpgrade>(c.value)),
                  c.text)
            << c.value;
    }
}

TEST(MonitoringCursorsTest, CursorsStartAtTheFirstSlotOfEachBoard) {
    Board::Config const option{"c", SlotType::Int32, 0, 0, 10};
    std::map<uint8_t, Board> const boards{
        {3, boardWith({}, {{3, option}, {7, option}, {9, option}})},
        {4, boardWith({{2, {"t", SlotType::Bool, 0}}}, {})}};
    // The cursors point into the maps of boards, so boards must outlive monitoring. Their ends
    // compare equal to the board's own map ends.
    Monitoring monitoring(boards);
    EXPECT_EQ(monitoring.getConfigIts(3)->first, 3);
    EXPECT_EQ(std::prev(monitoring.getConfigItEnds(3))->first, 9);
    EXPECT_EQ(monitoring.getConfigItEnds(3), boards.at(3).getConfigs().end());
    // A board with no slots of a kind has its cursor already at the end.
    EXPECT_EQ(monitoring.getTelemetryIts(3), monitoring.getTelemetryItEnds(3));
    EXPECT_EQ(monitoring.getTelemetryIts(4)->first, 2);
    EXPECT_EQ(monitoring.getConfigIts(4), monitoring.getConfigItEnds(4));
    // The positions are stored: advancing one moves it for the next reader.
    ++monitoring.getConfigIts(3);
    EXPECT_EQ(monitoring.getConfigIts(3)->first, 7);
}

using Steps = Monitoring::Steps;

TEST(MonitorStatisticsTest, AgesAreTheIntervalBetweenTheLastTwoCompletions) {
    // start is read before construction and built after it, which bounds the moment when
    // construction read the clock.
    auto const start = MonitorStatistics::Clock::now();
    MonitorStatistics statistics({{0, "mainBoard"}, {1, "psu"}});
    // Construction reads the clock somewhere in between: a loaded machine
    // can spend milliseconds there.
    auto const built = MonitorStatistics::Clock::now();
    Json const zero = {{"config", 0}, {"misc", 0}, {"status", 0}, {"telemetry", 0}};
    EXPECT_EQ(statistics.toJson(),
              (Json{{"caheAge", {{"mainBoard", zero}, {"psu", zero}}}, {"idleMsPerSec", 0}}));

    // The first completion counts from construction.
    auto const first = start + 250ms;
    // The first completion is measured from construction, so the age is at most 250 ms and at
    // least first minus built, less one for rounding.
    statistics.setCachAge(1, Steps::Telemetry, first);
    int64_t const sinceConstruction = statistics.toJson()["caheAge"]["psu"]["telemetry"];
    EXPECT_GE(sinceConstruction,
              std::chrono::duration_cast<std::chrono::milliseconds>(first - built).count() - 1);
    EXPECT_LE(sinceConstruction, 250);

    // The second telemetry completion lands 1234567 µs after the first. That interval truncates to
    // 1234 ms. The Config call leaves the other steps unchanged.
    statistics.setCachAge(1, Steps::Telemetry, first + 1234567us);
    statistics.setCachAge(1, Steps::Config, first + 999us);
    Json const psu = statistics.toJson()["caheAge"]["psu"];
    EXPECT_EQ(psu["telemetry"], 1234);
    EXPECT_EQ(psu["status"], 0);
    EXPECT_EQ(statistics.toJson()["caheAge"]["mainBoard"]["telemetry"], 0);

    // An unknown board id, or a step value that has no entry, throws std::out_of_range.
    EXPECT_THROW(statistics.setCachAge(7, Steps::Status, first), std::out_of_range);
    EXPECT_THROW(statistics.setCachAge(1, static_cast<Steps>(1), first), std::out_of_range);
}

TEST(MonitorStatisticsTest, WithoutBoardsOnlyTheIdleTimeIsReported) {
    // With no boards, the report holds only the idle figure.
    MonitorStatistics statistics({});
    EXPECT_EQ(statistics.toJson(), (Json{{"idleMsPerSec", 0}}));
}

TEST(MonitorStatisticsTest, IdleTimeIsSummedOverWindowsOfASecond) {
    using Clock = std::chrono::steady_clock;
    MonitorStatistics statistics({{0, "mainBoard"}});
    // The statistics read their clock between `before` and `after` of a
    // call; a loaded machine's sleeps overrun, so the test times each call.
    struct Call {
        Clock::time_point before;
        Clock::time_point after;
    };
    // Calls every 50 ms, each reporting `idle`, until the published figure
    // changes: the calls in the window and the figure.
    auto window = [&statistics](std::chrono::milliseconds idle) {
        int64_t const before = statistics.toJson()["idleMsPerSec"];
        std::vector<Call> calls;
        while (calls.size() < 40) {
            std::this_thread::sleep_for(50ms);
            Clock::time_point const start = Clock::now();
            statistics.addIdleTime(idle);
            calls.push_back({start, Clock::now()});
            int64_t const now = statistics.toJson()["idleMsPerSec"];
            if (now != before) {
                return std::make_pair(calls, now);
            }
        }
        return std::make_pair(calls, before);
    };
    // A window closes at its first call a second or more after its start.
    auto expectClosedAtASecond = [](std::vector<Call> const& calls, Call const& start) {
        ASSERT_GE(calls.size(), 2u);
        EXPECT_GE(calls.back().after - start.before, 1s);
        EXPECT_LT(calls[calls.size() - 2].before - start.after, 1s);
    };
    // The first call's idle time counts, its elapsed time does not: the
    // window starts at the first call.
    auto const [first, firstFigure] = window(50ms);
    expectClosedAtASecond(first, first.front());
    // Only idle time is summed. Twenty calls of 50 ms, for example, publish 1000.
    EXPECT_EQ(firstFigure, 50 * int64_t(first.size()));
    // The next window starts from nothing, at the call that closed the first.
    auto const [second, secondFigure] = window(40ms);
    // The second window starts at the call that closed the first, and its sum starts again from
    // zero.
    expectClosedAtASecond(second, first.back());
    EXPECT_EQ(secondFigure, 40 * int64_t(second.size()));
}

} // namespace
} // namespace enginetest
