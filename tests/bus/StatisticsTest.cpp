/*
 * Tests that Statistics counts the result of each request per board, names each board by address
 * from the map given at construction, and writes the counts as JSON. Each test builds a fresh
 * instance with named(), feeds results through registerStat or registerUndecodable, and compares
 * toJson against board(), which derives the failure count from the other figures. Runs of
 * consecutive failures are kept per slot and summed per board. A warning is logged at the fifth
 * failure of a run, and LogCapture checks it. summed() and plain copies must write the same
 * figures as the original.
 */
#include "bus/Statistics.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <vector>

namespace {

using nlohmann::json;
using velt::ZRV480::Bus::Packet;
using velt::ZRV480::Bus::Statistics;
using velt::ZRV480::Bus::Common::ErrorCode;

// Two telemetry requests to address 1 ("psu") that differ only in slot, so each keeps its own run
// of failures.
Packet const Voltage(1, Packet::Command::Telemetry, 0, {});
Packet const Battery(1, Packet::Command::Telemetry, 1, {});

// Only addresses 0 and 1 have names; any other address is written as "unknown".
Statistics named() {
    return Statistics({{0, "main"}, {1, "psu"}});
}

void registerAll(Statistics& statistics, Packet const& request,
                 std::vector<ErrorCode> const& results) {
    for (ErrorCode result : results) {
        statistics.registerStat(request, result);
    }
}

// Failures are whatever is neither completed nor a time-out: board(3, 1, 1, 0) gives 3 - 1 - 1 =
// 1. The subtraction is unsigned, so callers keep timeouts + completed within transmitted.
json board(uint64_t transmitted, uint64_t completed, uint64_t timeouts, uint64_t run) {
    return {{"completed", completed},
            {"consecutiveFailures", run},
            {"failures", transmitted - timeouts - completed},
            {"timeouts", timeouts},
            {"transmited", transmitted}};
}

// Before any result is registered, toJson is null rather than an object with zeroed boards.
TEST(Statistics, NullBeforeTheFirstAttempt) {
    EXPECT_TRUE(named().toJson().is_null());
}

// BusTimeout counts as a time-out, any other non-success code counts as a failure, and a Success
// resets consecutiveFailures to zero.
TEST(Statistics, CountsEachKindOfResult) {
    struct Case {
        char const* what;
        std::vector<ErrorCode> results;
        json expected;
    };
    std::vector<Case> const cases = {
        {"three time-outs",
         {ErrorCode::Timeout, ErrorCode::Timeout, ErrorCode::Timeout},
         board(3, 0, 3, 3)},
        {"bus time-out counts as a time-out", {ErrorCode::BusTimeout}, board(1, 0, 1, 1)},
        {"error reply is a failure", {ErrorCode::BusInvalidSlot}, board(1, 0, 0, 1)},
        {"success ends the run",
         {ErrorCode::Timeout, ErrorCode::MalformedResponse, ErrorCode::Success},
         board(3, 1, 1, 0)},
        {"run starts again after a success",
         {ErrorCode::Success, ErrorCode::BusProtocolError},
         board(2, 1, 0, 1)},
    };
    for (Case const& c : cases) {
        Statistics statistics = named();
        registerAll(statistics, Voltage, c.results);
        // Only "psu" appears because a board with no attempts is left out of the JSON.
        EXPECT_EQ(statistics.toJson(), json({{"psu", c.expected}})) << c.what;
    }
}

// psu adds up as slot 0 (two time-outs, run 2) plus slot 1 (one success, then a node error, run
// 1). That gives transmitted 4, completed 1, timeouts 2, failures 1 and a board run of 2 + 1 = 3.
TEST(Statistics, SlotsKeepSeparateRunsSummedPerBoard) {
    Statistics statistics = named();
    registerAll(statistics, Voltage, {ErrorCode::Timeout, ErrorCode::Timeout});
    registerAll(statistics, Battery, {ErrorCode::Success, ErrorCode::BusNodeError});
    statistics.registerStat(Packet(0, Packet::Command::Heartbeat, 0, {}), ErrorCode::Success);
    EXPECT_EQ(statistics.toJson(), json({{"main", board(1, 1, 0, 0)}, {"psu", board(4, 1, 2, 3)}}));
}

// The check repeats after each step, including a result on the unnamed address 255, and summing
// twice must still match.
TEST(Statistics, TheSummedCopyWritesTheSameFigures) {
    Statistics statistics = named();
    auto const same = [&](char const* step) {
        EXPECT_EQ(statistics.summed().toJson(), statistics.toJson()) << step;
    };
    same("nothing yet");
    registerAll(statistics, Voltage, {ErrorCode::Timeout, ErrorCode::Timeout});
    same("one slot");
    registerAll(statistics, Battery, {ErrorCode::Success, ErrorCode::BusNodeError});
    statistics.registerStat(Packet(0, Packet::Command::Heartbeat, 0, {}), ErrorCode::Success);
    statistics.registerStat(Packet(255, Packet::Command::Heartbeat, 0, {}), ErrorCode::Timeout);
    same("boards, commands and slots, one without a name");
    EXPECT_EQ(statistics.summed().summed().toJson(), statistics.toJson());
}

TEST(Statistics, AddressWithoutNameIsUnknown) {
    Statistics statistics = named();
    statistics.registerStat(Packet(255, Packet::Command::Heartbeat, 0, {}), ErrorCode::Timeout);
    EXPECT_EQ(statistics.toJson(), json({{"unknown", board(1, 0, 1, 1)}}));
}

// The run is per slot, so 4 + 4 time-outs never reach five. Three more on Voltage take its run to
// 7, which warns once, at 5, and not again at 6 or 7.
TEST(Statistics, WarnsOncePerRunOfFiveFailures) {
    std::string const warning = "psu Telemetry 0 had 5 consecutive failures!";
    Statistics statistics = named();
    {
        testsupport::LogCapture log;
        registerAll(statistics, Voltage, std::vector<ErrorCode>(4, ErrorCode::Timeout));
        registerAll(statistics, Battery, std::vector<ErrorCode>(4, ErrorCode::Timeout));
        EXPECT_EQ(log.count("had 5 consecutive failures!"), 0u); // two runs of 4, not one of 8
    }
    {
        testsupport::LogCapture log;
        registerAll(statistics, Voltage, std::vector<ErrorCode>(3, ErrorCode::BusGeneralError));
        EXPECT_EQ(log.count("[[Manager::Statistics]] " + warning), 1u);
    }
    {
        testsupport::LogCapture log;
        statistics.registerStat(Voltage, ErrorCode::Success);
        registerAll(statistics, Voltage, std::vector<ErrorCode>(5, ErrorCode::Timeout));
        EXPECT_EQ(log.count(warning), 1u); // a success starts a new run
    }
}

TEST(Statistics, AReplyThatCouldNotBeDecodedIsAFailureThatGoesOnTheRun) {
    Statistics statistics = named();
    statistics.registerUndecodable(Voltage); // nothing completed: nothing to take back
    EXPECT_TRUE(statistics.toJson().is_null());
    testsupport::LogCapture log;
    // Each pass adds two time-outs and a success, then takes the success back. That leaves
    // completed at 0, transmitted at 6 and timeouts at 4, and the run continues 2, 3, 5, 6,
    // crossing five only once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        registerAll(statistics, Voltage,
                    {ErrorCode::Timeout, ErrorCode::Timeout, ErrorCode::Success});
        statistics.registerUndecodable(Voltage);
    }
    // Two runs of three joined: one run of six, warned at five.
    EXPECT_EQ(statistics.toJson(), json({{"psu", board(6, 0, 4, 6)}}));
    EXPECT_EQ(log.count("psu Telemetry 0 had 5 consecutive failures!"), 1u);
}

TEST(Statistics, CopyIsIndependent) {
    Statistics statistics = named();
    statistics.registerStat(Voltage, ErrorCode::Success);
    // The copy is taken after one success and must still read board(1, 1, 0, 0) after the original
    // records a time-out.
    Statistics const copy = statistics;
    statistics.registerStat(Voltage, ErrorCode::Timeout);
    EXPECT_EQ(copy.toJson(), json({{"psu", board(1, 1, 0, 0)}}));
}

} // namespace
