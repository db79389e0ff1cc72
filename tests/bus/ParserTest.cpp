#include "support/LogCapture.h"
#include "support/LogWatch.h"
#include "support/SimulatedBus.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <limits>
#include <set>
#include <thread>

namespace {

using namespace bustest;
using boardsim::Action;
using boardsim::Filter;
using nlohmann::json;
using Bytes = std::vector<uint8_t>;
using Command = Packet::Command;

Filter matching(uint8_t address, Command command) {
    Filter filter;
    filter.address = address;
    filter.command = static_cast<uint8_t>(command);
    return filter;
}

using ParserBus = SimulatedBus;

TEST_F(ParserBus, HeartbeatBringsTheBusOnline) {
    EXPECT_FALSE(parser.isOnline(Main));
    Packet reply;
    testsupport::LogCapture log;
    ASSERT_EQ(send(Packet(Main, Command::Heartbeat, 0, {}), reply), ErrorCode::Success);
    ASSERT_EQ(heartbeat(Main), ErrorCode::Success);
    EXPECT_EQ(log.count("[Parser] Setting main online"), 1u); // only when it changes
    EXPECT_EQ(reply.getAddress(), Packet::AddressHost);
    EXPECT_EQ(reply.getCommand(), Command::Heartbeat);
    EXPECT_EQ(reply.getPayload().size(), 4u); // the uptime
    EXPECT_TRUE(parser.isOnline(Main));
    EXPECT_FALSE(parser.isOnline(Psu)); // each board comes online by its own answer
    EXPECT_THROW(parser.isOnline(42), std::out_of_range);
}

// Every request to an offline board is dropped; the line says so once a
// minute per board and reason, as a client may send them without end.
TEST_F(ParserBus, OfflineRequestsAreDroppedWithoutTraffic) {
    constexpr int Repeats = 20;
    {
        testsupport::LogCapture log;
        for (int i = 0; i < Repeats; ++i) {
            EXPECT_EQ(send(telemetryRead(Main, 0)), ErrorCode::Timeout);
            EXPECT_EQ(heartbeat(Psu), ErrorCode::Timeout); // only the main board's heartbeat passes
        }
        EXPECT_EQ(log.count("[Parser] Dropping request to main: bus offline"), 1u);
        EXPECT_EQ(log.count("[Parser] Dropping request to psu: bus offline"), 1u);
    }
    ASSERT_EQ(heartbeat(Main), ErrorCode::Success);
    {
        testsupport::LogCapture log;
        for (int i = 0; i < Repeats; ++i) {
            EXPECT_EQ(send(telemetryRead(Psu, 0)), ErrorCode::Timeout);
        }
        EXPECT_EQ(log.count("[Parser] Dropping request to psu: target offline"), 1u);
        EXPECT_EQ(log.count("[Parser] Dropping request to light"), 0u);
    }
    EXPECT_EQ(sequences(1).size(), 1u); // the heartbeat alone
    EXPECT_EQ(parser.getBusStatistics().toJson(), json({{"main",
                                                         {{"completed", 1},
                                                          {"consecutiveFailures", 0},
                                                          {"failures", 0},
                                                          {"timeouts", 0},
                                                          {"transmited", 1}}}}));
    EXPECT_THROW(send(telemetryRead(42, 0)), std::out_of_range);
}

TEST_F(ParserBus, NothingIsSentWhileStopped) {
    parser.stop();
    {
        testsupport::LogCapture log;
        EXPECT_EQ(heartbeat(Main), ErrorCode::Timeout);
        EXPECT_EQ(log.text(), "");
    }
    parser.start();
    ASSERT_EQ(heartbeat(Main), ErrorCode::Success);
    EXPECT_EQ(sequences(1), (std::vector<uint8_t>{0})); // no number was used while stopped
    EXPECT_EQ(parser.getBusStatistics().toJson()["main"]["transmited"], 1);
}

// A stop ends at once the request waiting for its reply, however long its
// time-out and attempts, and the one waiting for its turn; neither is
// counted, logged or taken for the bus's silence.
TEST_F(ParserBus, StopEndsTheRequestsInFlightAtOnce) {
    bringOnline(Psu);
    addRule(Psu, Command::Telemetry, Action::dropReply());
    parser.configSet({10000, 2});
    json const before = parser.getBusStatistics().toJson();
    auto read = [this](uint8_t slot) {
        return std::async(std::launch::async, [this, slot] {
            Packet reply;
            ErrorCode const result = parser.send(telemetryRead(Psu, slot), reply, true, 0ms);
            return std::make_pair(result, std::chrono::steady_clock::now());
        });
    };
    auto inFlight = read(0);
    ASSERT_EQ(received(Psu, Command::Telemetry, 1), 1u);
    auto waiting = read(1);
    testsupport::LogCapture log;
    auto const stop = std::chrono::steady_clock::now();
    parser.stop();
    for (auto* request : {&inFlight, &waiting}) {
        auto const [result, ended] = request->get();
        EXPECT_EQ(result, ErrorCode::Timeout);
        EXPECT_LT(ended - stop, 100ms)
            << std::chrono::duration<double, std::milli>(ended - stop).count() << " ms";
    }
    EXPECT_EQ(log.count("[Parser] "), 2u); // "Stopping..." and "Stopped!"
    EXPECT_EQ(parser.getBusStatistics().toJson(), before);
    parser.start();
    EXPECT_TRUE(parser.isOnline(Psu));
    EXPECT_EQ(received(Psu, Command::Telemetry, 1), 1u); // no further attempt
}

// A board's silence asks the main board at once; when the gateway is silent
// too, the bus goes offline.
TEST_F(ParserBus, SilenceIsRetriedWithTheSameSequenceThenTheBusGoesOffline) {
    bringOnline(Psu);
    addRule(Psu, Command::Telemetry, Action::dropReply());
    int const gateway = addRule(Main, Command::Heartbeat, Action::dropReply());
    Packet reply(7, Command::Action, 9, {1, 2});
    {
        testsupport::LogCapture log;
        EXPECT_EQ(send(telemetryRead(Psu, 0), reply), ErrorCode::Timeout);
        EXPECT_EQ(log.count("[Parser] Setting psu offline: (response=Timeout, request=[01 02 "
                            "01 00 ])"),
                  1u);
        EXPECT_EQ(log.count("[Parser] Setting bus offline: Timeout"), 1u);
    }
    EXPECT_EQ(reply.getAddress(), 7); // a failed request leaves the reply as given
    EXPECT_EQ(reply.getPayload(), (Bytes{1, 2}));
    EXPECT_EQ(sequences(6), (std::vector<uint8_t>{2, 2, 2, 3, 3, 3}));
    EXPECT_FALSE(parser.isOnline(Psu));
    EXPECT_FALSE(parser.isOnline(Main));

    EXPECT_EQ(send(telemetryRead(Psu, 1)), ErrorCode::Timeout);
    EXPECT_EQ(sequences(6).size(), 6u); // dropped without traffic

    sim.removeRule(gateway);
    ASSERT_EQ(heartbeat(Main), ErrorCode::Success);
    EXPECT_FALSE(parser.isOnline(Psu)); // its drop-out: it comes back by its own heartbeat
    json const psu = parser.getBusStatistics().toJson()["psu"];
    EXPECT_EQ(psu, json({{"completed", 1},
                         {"consecutiveFailures", 3},
                         {"failures", 0},
                         {"timeouts", 3},
                         {"transmited", 4}}));
}

// A board already offline is sent heartbeats alone; when one goes unanswered
// the board is still away, and the bus stays with the other boards. An online
// board's silence is its drop-out while the main board answers. The main
// board's own silence takes the bus offline until it answers again.
TEST_F(ParserBus, OnlyTheSilenceOfTheMainBoardTakesTheBusOffline) {
    struct Case {
        char const* name;
        uint8_t address;
        Packet request;
        bool targetOnline; // before the request
        bool busStays;
    };
    Packet const beat(Psu, Command::Heartbeat, 0, {});
    std::vector<Case> const cases = {
        {"heartbeat to a psu already offline", Psu, beat, false, true},
        {"heartbeat to an online psu", Psu, beat, true, true},
        {"read from an online psu", Psu, telemetryRead(Psu, 0), true, true},
        {"heartbeat to the main board", Main, Packet(Main, Command::Heartbeat, 0, {}), true, false},
        {"heartbeat broadcast", Broadcast, Packet(Broadcast, Command::Heartbeat, 0, {}), true,
         false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        bringOnline(Psu);
        if (!c.targetOnline) {
            int const refusal = addRule(Psu, Command::Telemetry, Action::errorReply(0x82));
            ASSERT_EQ(send(telemetryRead(Psu, 0)), ErrorCode::BusTimeout);
            sim.removeRule(refusal);
        }
        int const silence = addRule(c.address, c.request.getCommand(), Action::dropReply());
        // Counted as a failure of the board it was sent to.
        std::string const name = c.address == Broadcast ? "unknown" : boardNames().at(c.address);
        auto timeouts = [&name](json const& stats) {
            return stats.contains(name) ? stats.at(name).at("timeouts").get<int>() : 0;
        };
        int const before = timeouts(parser.getBusStatistics().toJson());
        testsupport::LogCapture log;
        EXPECT_EQ(send(c.request), ErrorCode::Timeout);
        EXPECT_EQ(parser.isOnline(Main), c.busStays);
        EXPECT_EQ(log.count("[Parser] Setting bus offline: Timeout"), c.busStays ? 0u : 1u);
        EXPECT_GT(timeouts(parser.getBusStatistics().toJson()), before);
        if (c.address == Psu) {
            EXPECT_FALSE(parser.isOnline(Psu));
            EXPECT_EQ(log.count("[Parser] Setting psu offline: (response=Timeout"),
                      c.targetOnline ? 1u : 0u);
            // Offline now, it is away at its next silent heartbeat: the bus
            // stays with the other boards.
            ASSERT_EQ(heartbeat(Main), ErrorCode::Success);
            int const away = addRule(Psu, Command::Heartbeat, Action::dropReply());
            EXPECT_EQ(send(beat), ErrorCode::Timeout);
            EXPECT_TRUE(parser.isOnline(Main));
            sim.removeRule(away);
        }
        sim.removeRule(silence);
        EXPECT_EQ(heartbeat(Main), ErrorCode::Success);
        EXPECT_EQ(send(telemetryRead(Main, 0)), ErrorCode::Success);
    }
}

TEST_F(ParserBus, ErrorBytesDecideRepetitionAndOnlineState) {
    struct Case {
        uint8_t errorByte;
        ErrorCode result;
        size_t attempts;
        bool staysOnline;
    };
    std::vector<Case> const cases = {
        {0x81, ErrorCode::BusGeneralError, 3, false},  {0x82, ErrorCode::BusTimeout, 1, false},
        {0x83, ErrorCode::BusProtocolError, 3, false}, {0x84, ErrorCode::BusNodeError, 1, true},
        {0x85, ErrorCode::BusInvalidSlot, 1, true},    {0x86, ErrorCode::BusInvalidValue, 1, true},
        {0x87, ErrorCode::BusGeneralError, 3, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << "error byte 0x" << std::hex << int(c.errorByte));
        bringOnline(Psu);
        int const rule = addRule(Psu, Command::Telemetry, Action::errorReply(c.errorByte));
        testsupport::LogCapture log;
        EXPECT_EQ(send(telemetryRead(Psu, 0)), c.result);
        EXPECT_EQ(received(Psu, Command::Telemetry, c.attempts), c.attempts);
        EXPECT_EQ(parser.isOnline(Psu), c.staysOnline);
        EXPECT_TRUE(parser.isOnline(Main)); // a board's error never takes the bus down
        EXPECT_EQ(log.count("[Parser] Setting psu offline: (response="), c.staysOnline ? 0u : 1u);
        sim.removeRule(rule);
    }
    // 3 + 1 + 3 + 1 + 1 + 1 + 3 attempts, every one a failure; 0x82 counts as a time-out.
    json const psu = parser.getBusStatistics().toJson()["psu"];
    EXPECT_EQ(psu["transmited"], 13 + 7);
    EXPECT_EQ(psu["completed"], 7);
    EXPECT_EQ(psu["timeouts"], 1);
    EXPECT_EQ(psu["failures"], 12);
}

TEST_F(ParserBus, OfflineWarningNamesTheRequest) {
    bringOnline(Psu);
    addRule(Psu, Command::Telemetry, Action::errorReply(0x82));
    testsupport::LogCapture log;
    send(telemetryRead(Psu, 3));
    EXPECT_EQ(
        log.count("[Parser] Setting psu offline: (response=BusTimeout, request=[01 02 01 03 ])"),
        1u);
}

TEST_F(ParserBus, OfflineBoardGetsOneHeartbeatOnly) {
    ASSERT_EQ(heartbeat(Main), ErrorCode::Success);
    addRule(Psu, Command::Heartbeat, Action::dropReply());
    EXPECT_EQ(heartbeat(Psu), ErrorCode::Timeout);
    EXPECT_EQ(received(Psu, Command::Heartbeat, 1), 1u);
}

TEST_F(ParserBus, MainBoardProtocolErrorKeepsTheBusOnline) {
    ASSERT_EQ(heartbeat(Main), ErrorCode::Success);
    addRule(Main, Command::Telemetry, Action::errorReply(0x83));
    testsupport::LogCapture log;
    EXPECT_EQ(send(telemetryRead(Main, 0)), ErrorCode::BusProtocolError);
    EXPECT_EQ(log.count("[Parser] Setting main offline: (response=BusProtocolError"), 1u);
    EXPECT_TRUE(parser.isOnline(Main));
}

// A frame with the request's number but another command, or for another
// host, is no reply to it: the request goes unanswered, and says so once a
// minute, as a busy bus's repetitions would flood the log.
TEST_F(ParserBus, FramesThatAnswerAnotherRequestAreNoReply) {
    struct Case {
        char const* what;
        Action action;
        ErrorCode result;
    };
    std::vector<Case> const cases = {
        {"another command", Action::withCommand(2), ErrorCode::Timeout},
        {"another address", Action::fromAddress(0), ErrorCode::Timeout},
        {"refused frame", Action::errorReply(0x80), ErrorCode::MalformedResponse},
    };
    size_t ignoredLines = 0; // of six frames that answer another request
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        bringOnline(Psu);
        int const rule = addRule(Psu, Command::Telemetry, c.action);
        testsupport::LogCapture log;
        EXPECT_EQ(send(telemetryRead(Psu, 0)), c.result);
        EXPECT_EQ(received(Psu, Command::Telemetry, 3), 3u); // repeated every time
        // The main board answers the heartbeat that follows: only the psu pays.
        EXPECT_TRUE(parser.isOnline(Main));
        ignoredLines += log.count("[Parser] Ignoring reply to another request: [");
        EXPECT_EQ(log.count("[Parser] Setting bus offline"), 0u);
        sim.removeRule(rule);
    }
    EXPECT_EQ(ignoredLines, 1u);
}

// A frame the parser refuses was passed on by the gateway: a board's garbled
// replies are that board's drop-out, only the main board's take the bus.
TEST_F(ParserBus, GarbledRepliesCostOnlyTheBoardThatSentThem) {
    struct Case {
        char const* what;
        uint8_t address;
        Action action;
    };
    std::vector<Case> const cases = {
        {"psu, an error byte with a payload", Psu, Action::errorWithPayload(0x82, 3)},
        {"psu, an unknown command byte", Psu, Action::withCommand(9)},
        {"main board, an error byte with a payload", Main, Action::errorWithPayload(0x82, 3)},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        bringOnline(Light);
        bringOnline(Psu);
        bool const board = c.address != Main;
        int const rule = addRule(c.address, Command::Telemetry, c.action);
        int const beats = addRule(c.address, Command::Heartbeat, c.action);
        testsupport::LogCapture log;
        EXPECT_EQ(send(telemetryRead(c.address, 0)), ErrorCode::MalformedResponse);
        EXPECT_EQ(parser.isOnline(Main), board);
        EXPECT_EQ(log.count("[Parser] Setting bus offline: MalformedResponse"), board ? 0u : 1u);
        if (board) {
            EXPECT_EQ(log.count("[Parser] Setting psu offline: (response=MalformedResponse"), 1u);
            EXPECT_FALSE(parser.isOnline(Psu));
            // Still garbling, it stays away; the other boards are served.
            EXPECT_EQ(heartbeat(Psu), ErrorCode::MalformedResponse);
            EXPECT_FALSE(parser.isOnline(Psu));
            EXPECT_EQ(send(telemetryRead(Light, 0)), ErrorCode::Success);
        }
        sim.removeRule(rule);
        sim.removeRule(beats);
    }
}

// A board that answers every read too short to decode logs one warning a
// minute, and holds back no other board's.
TEST_F(ParserBus, ShortRepliesOfOneBoardAreThrottled) {
    bringOnline(Light);
    bringOnline(Psu);
    addRule(Psu, Command::Telemetry, Action::truncated(0));
    addRule(Light, Command::Telemetry, Action::truncated(0));
    testsupport::LogCapture log;
    int32_t value = 0;
    for (int read = 0; read < 20; ++read) {
        EXPECT_EQ(parser.int32Get(telemetryRead(Psu, 0), value), ErrorCode::MalformedResponse);
    }
    EXPECT_EQ(parser.int32Get(telemetryRead(Light, 0), value), ErrorCode::MalformedResponse);
    EXPECT_EQ(log.count("[Parser] MalformedResponse"), 2u);
    EXPECT_TRUE(parser.isOnline(Psu));
}

TEST_F(ParserBus, LateReplyOfThePreviousRequestIsIgnored) {
    ASSERT_EQ(heartbeat(Main), ErrorCode::Success); // sequence 0
    // The reply of sequence 1 is held past its time-out and released while
    // sequence 2 waits: the parser must pair by sequence, not by order.
    boardsim::Rule hold;
    hold.match = matching(Main, Command::Heartbeat);
    hold.action = Action::held();
    sim.addRule(hold);
    parser.configSet({TimeoutMs, 0});
    EXPECT_EQ(heartbeat(Main), ErrorCode::Timeout);

    Packet reply;
    auto second = std::async(std::launch::async, [&] {
        return parser.send(Packet(Main, Command::Heartbeat, 0, {}), reply, false, 2000ms);
    });
    ASSERT_TRUE(sim.waitFor(matching(Main, Command::Heartbeat), 3, WaitMs));
    testsupport::LogCapture log;
    releaseHeld(2); // sequence 1's late reply first, then sequence 2's
    ASSERT_EQ(second.get(), ErrorCode::Success);
    EXPECT_EQ(reply.getSequence(), 2);
    EXPECT_EQ(log.count("Ignoring non expected sequence number"), 0u);
}

TEST_F(ParserBus, SequenceWrapsAndOnlyTheTwoPreviousAreExpectedLate) {
    ASSERT_EQ(heartbeat(Main), ErrorCode::Success);
    for (int i = 1; i < 256; ++i) {
        ASSERT_EQ(heartbeat(Main), ErrorCode::Success);
    }
    boardsim::Rule hold;
    hold.match = matching(Main, Command::Heartbeat);
    hold.action = Action::held();
    sim.addRule(hold);
    auto wrapped = std::async(std::launch::async, [&] {
        Packet reply;
        ErrorCode const result =
            parser.send(Packet(Main, Command::Heartbeat, 0, {}), reply, false, 2000ms);
        return std::make_pair(result, reply.getSequence());
    });
    ASSERT_TRUE(sim.waitFor(matching(Main, Command::Heartbeat), 257, WaitMs));
    testsupport::LogCapture log;
    sim.sendUnsolicited({0xC9, 0xFF, 0x7F, 0}); // the request before: silent
    sim.sendUnsolicited({0xC9, 0xFE, 0x7F, 0}); // older: worth a warning
    releaseHeld(1);
    auto const [result, sequence] = wrapped.get();
    EXPECT_EQ(result, ErrorCode::Success);
    EXPECT_EQ(sequence, 0);
    EXPECT_EQ(log.count("Ignoring non expected sequence number: 0xff"), 0u);
    EXPECT_EQ(log.count("[Parser] Ignoring non expected sequence number: 0xfe"), 1u);
}

// ------------------------------------------ replies that answer another request

boardsim::Rule onceFor(uint8_t address, Command command, uint8_t slot, Action const& action) {
    boardsim::Rule rule;
    rule.match = boardsim::Filter{address, static_cast<uint8_t>(command), slot};
    rule.action = action;
    rule.times = 1;
    return rule;
}

Action late(Action action, int delayMs) {
    action.delayMs = delayMs;
    return action;
}

// The first request's first reply comes after its time-out stamped with the
// next number, while the second request waits for its own, later reply. Only
// the reply that carries the second's number, command and slot answers it.
TEST_F(ParserBus, AReplyAnswersOnlyTheRequestWhoseNumberCommandAndSlotItCarries) {
    using boardsim::SlotTable;
    struct Case {
        char const* what;
        boardsim::Rule first;  // the late, misnumbered reply
        boardsim::Rule second; // the second's own reply, after the stray one
        std::function<ErrorCode(Parser&)> runFirst;
        std::function<ErrorCode(Parser&, int32_t&)> runSecond;
        int32_t secondGiven;
        ErrorCode result;
        std::function<int32_t()> board; // what the second's board holds afterwards
    };
    std::vector<Case> const cases = {
        {"another board's write",
         onceFor(Psu, Command::ConfigSet, 2, late(Action::seqPlus(1), 600)),
         onceFor(Light, Command::ConfigSet, 10, late(Action::errorReply(0x86), 200)),
         [](Parser& p) {
             int32_t value = 30;
             return p.int32Set(Packet(Psu, Command::ConfigSet, 2, {}), value);
         },
         [](Parser& p, int32_t& value) {
             return p.int32Set(Packet(Light, Command::ConfigSet, 10, {}), value);
         },
         77, ErrorCode::BusInvalidValue, [this] { return sim.raw(Light, SlotTable::Config, 10); }},
        {"the next slot's read", onceFor(Psu, Command::Telemetry, 0, late(Action::seqPlus(1), 600)),
         onceFor(Psu, Command::Telemetry, 1, Action::delayed(200)),
         [](Parser& p) {
             int32_t value = 0;
             return p.int32Get(telemetryRead(Psu, 0), value);
         },
         [](Parser& p, int32_t& value) { return p.int32Get(telemetryRead(Psu, 1), value); }, -1,
         ErrorCode::Success, [this] { return sim.raw(Psu, SlotTable::Telemetry, 1); }},
    };
    size_t ignoredLines = 0; // the stray frames are logged once a minute
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        bringOnline(Psu);
        bringOnline(Light);
        int32_t const before = c.board();
        sim.addRule(c.first);
        sim.addRule(c.second);
        testsupport::LogCapture log;
        ASSERT_EQ(c.runFirst(parser), ErrorCode::Success); // its repetition was answered
        int32_t value = c.secondGiven;
        EXPECT_EQ(c.runSecond(parser, value), c.result);
        EXPECT_EQ(c.board(), before);
        EXPECT_EQ(value, c.result == ErrorCode::Success ? before : c.secondGiven);
        ignoredLines += log.count("[Parser] Ignoring reply to another request");
    }
    EXPECT_EQ(ignoredLines, 1u);
}

// A number whose request timed out is not given out while its reply may
// still come: the late reply, released while a request 256 later that reads
// the same slot of another board waits, cannot answer it.
TEST_F(ParserBus, TheNumberOfARequestThatTimedOutWaitsOutItsTimeOut) {
    bringOnline(Psu);
    bringOnline(Light);
    // Its number is held this long: long enough for the requests below on a
    // loaded machine.
    parser.configSet({5000, 0});
    sim.addRule(onceFor(Psu, Command::Telemetry, 0, Action::held()));
    int32_t value = 0;
    ASSERT_EQ(parser.int32Get(telemetryRead(Psu, 0), value), ErrorCode::Timeout);
    auto const timedOut = std::chrono::steady_clock::now();
    uint8_t const number = sequences(1).front();
    bringOnline(Psu);
    heartbeatsUpTo(number);
    if (std::chrono::steady_clock::now() - timedOut > 4500ms) {
        GTEST_SKIP() << "the requests took the number's time-out: its reply may be taken";
    }
    sim.addRule(onceFor(Light, Command::Telemetry, 0, Action::held()));
    Packet reply;
    auto next = std::async(std::launch::async, [&] {
        return parser.send(telemetryRead(Light, 0), reply, false, 5000ms);
    });
    ASSERT_TRUE(sim.waitFor(matching(Light, Command::Telemetry), 1, WaitMs));
    releaseHeld(2); // the psu's late reply first, then the light's
    ASSERT_EQ(next.get(), ErrorCode::Success);
    EXPECT_EQ(reply.getPayload(), (Bytes{0x5E, 0x01, 0, 0})); // the light's 350
}

// A repeated reply carries nothing that tells it from the reply of a later
// request with its number, command and slot. Once one came late, no number
// is given out again before twice that lateness has passed (at most the
// time-out): a read of the same slot of another board 256 requests later
// waits for its number, and a repetition that comes meanwhile answers nothing.
TEST_F(ParserBus, ALateRepetitionKeepsNumbersFromComingBackSooner) {
    using boardsim::SlotTable;
    bringOnline(Psu);
    bringOnline(Light);
    parser.configSet({4000, 0});
    int32_t value = 0;
    {
        sim.addRule(onceFor(Psu, Command::Telemetry, 0, Action::duplicated(1100)));
        testsupport::LogWatch watch;
        ASSERT_EQ(parser.int32Get(telemetryRead(Psu, 0), value), ErrorCode::Success);
        ASSERT_TRUE(watch.waitFor("now rests 4000 ms before it is used again", 3000))
            << watch.text();
    }
    Packet psu;
    ASSERT_EQ(send(telemetryRead(Psu, 0), psu), ErrorCode::Success);
    auto const psuEnded = std::chrono::steady_clock::now();
    heartbeatsUpTo(psu.getSequence());
    // The psu's number comes free 4000 ms after its read: until then the
    // light's read waits for it, and a repetition that comes meanwhile is
    // stray. A machine loaded enough to take that long for the requests above
    // leaves no "meanwhile".
    bool const meanwhile = std::chrono::steady_clock::now() - psuEnded < 3000ms;
    sim.addRule(onceFor(Light, Command::Telemetry, 0, Action::held()));
    int32_t light = 0;
    auto next = std::async(std::launch::async,
                           [&] { return parser.int32Get(telemetryRead(Light, 0), light); });
    if (meanwhile) {
        sim.sendUnsolicited(psu.toBytes(psu.getSequence())); // the psu's reply once more
    }
    ASSERT_TRUE(sim.waitFor(matching(Light, Command::Telemetry), 1, 6000));
    // Not before the rest has passed, less the moment the test took to note
    // the read's end.
    EXPECT_GE(std::chrono::steady_clock::now() - psuEnded, 3500ms);
    releaseHeld(1);
    ASSERT_EQ(next.get(), ErrorCode::Success);
    EXPECT_EQ(light, sim.raw(Light, SlotTable::Telemetry, 0));
}

// What "[Parser] A reply came <n> ms late" reports, once the line came.
long reportedLateness(testsupport::LogWatch& watch) {
    std::string const line = "[Parser] A reply came ";
    if (!watch.waitFor(line, 3000)) {
        return -1;
    }
    std::string const text = watch.text();
    return std::stol(text.substr(text.find(line) + line.size()));
}

long elapsedMs(std::chrono::steady_clock::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - since)
                                 .count());
}

// A repetition that comes after its number was given out again is measured
// from the request whose reply it repeats, not from the later one.
TEST_F(ParserBus, ARepetitionIsMeasuredFromTheRequestItRepeats) {
    bringOnline(Psu);
    bringOnline(Light);
    parser.configSet({2000, 0});
    testsupport::LogWatch watch;
    Packet psu;
    auto const sent = std::chrono::steady_clock::now();
    ASSERT_EQ(send(telemetryRead(Psu, 0), psu), ErrorCode::Success);
    heartbeatsUpTo(psu.getSequence());
    Packet light;
    ASSERT_EQ(send(telemetryRead(Light, 0), light), ErrorCode::Success);
    ASSERT_EQ(light.getSequence(), psu.getSequence()); // no rest yet: the number came round
    ASSERT_NE(light.getPayload(), psu.getPayload());
    long const least = elapsedMs(sent);
    sim.sendUnsolicited(psu.toBytes(psu.getSequence()));
    EXPECT_GE(reportedLateness(watch), least) << watch.text();
}

// A late reply to a first attempt, after the retry was answered, is as late
// as its request, not as the retry.
TEST_F(ParserBus, ALateReplyIsMeasuredFromItsRequestNotFromItsRetry) {
    bringOnline(Psu);
    parser.configSet({2000, 1});
    sim.addRule(onceFor(Psu, Command::Telemetry, 0, Action::delayed(600)));
    testsupport::LogWatch watch;
    Packet reply;
    ASSERT_EQ(parser.send(telemetryRead(Psu, 0), reply, true, 300ms), ErrorCode::Success);
    EXPECT_EQ(received(Psu, Command::Telemetry, 2), 2u);
    EXPECT_GE(reportedLateness(watch), 600) << watch.text();
}

// The request in flight reads its own reply; a datagram that comes while no
// request waits, right after a run of them too, still reaches the parser.
TEST_F(ParserBus, DatagramBetweenRequestsIsStillHandled) {
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(heartbeat(Main), ErrorCode::Success);
    }
    testsupport::LogWatch log;
    sim.sendUnsolicited({0xC9, 0x80, 0x7F, 0});
    EXPECT_TRUE(log.waitFor("[Parser] Ignoring non expected sequence number: 0x80", 2000));
}

TEST_F(ParserBus, ShortDatagramIsLoggedAndTheRequestTimesOut) {
    bringOnline(Psu);
    addRule(Psu, Command::Telemetry, Action::shortReply(3));
    parser.configSet({TimeoutMs, 0});
    testsupport::LogCapture log;
    EXPECT_EQ(send(telemetryRead(Psu, 0)), ErrorCode::Timeout);
    EXPECT_EQ(log.count("[Parser] Ignoring malformed response of size 3."), 1u);
}

TEST_F(ParserBus, AttemptLimits) {
    bringOnline(Psu);
    struct Case {
        char const* what;
        Parser::Config config;
        std::chrono::milliseconds timeout;
        bool silent;
        ErrorCode result;
        size_t attempts;
    };
    uint64_t const most = std::numeric_limits<uint64_t>::max();
    std::vector<Case> const cases = {
        {"no default time-out", {0, 0}, 0ms, true, ErrorCode::Timeout, 1},
        {"more attempts than a byte counts", {1, 299}, 0ms, true, ErrorCode::Timeout, 300},
        {"largest retransmit still tries", {TimeoutMs, most}, 0ms, false, ErrorCode::Success, 1},
        {"own time-out over the default", {0, 0}, 1000ms, false, ErrorCode::Success, 1},
        {"largest default time-out",
         {std::numeric_limits<int64_t>::max(), 0},
         0ms,
         false,
         ErrorCode::Success,
         1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        bringOnline(Psu); // a silent case took it offline
        int const rule = c.silent ? addRule(Psu, Command::Telemetry, Action::dropReply()) : 0;
        parser.configSet(c.config);
        Packet reply;
        EXPECT_EQ(parser.send(telemetryRead(Psu, 0), reply, true, c.timeout), c.result);
        EXPECT_EQ(received(Psu, Command::Telemetry, c.attempts), c.attempts);
        sim.removeRule(rule);
    }
}

TEST_F(ParserBus, BroadcastTimeoutTakesTheBusOffline) {
    ASSERT_EQ(heartbeat(Main), ErrorCode::Success);
    EXPECT_TRUE(parser.isOnline(Broadcast));
    addRule(Broadcast, Command::Heartbeat, Action::dropReply());
    EXPECT_EQ(send(Packet(Broadcast, Command::Heartbeat, 0, {}), false), ErrorCode::Timeout);
    EXPECT_FALSE(parser.isOnline(Main));
    EXPECT_EQ(parser.getBusStatistics().toJson()["unknown"]["timeouts"], 1);
}

// The broadcast's own entry goes offline on an error reply 101 to 103; then
// only a heartbeat broadcast leaves until one succeeds.
TEST_F(ParserBus, BroadcastErrorHoldsBackBroadcastsUntilAHeartbeat) {
    struct Case {
        uint8_t errorByte;
        ErrorCode result;
    };
    std::vector<Case> const cases = {{0x81, ErrorCode::BusGeneralError},
                                     {0x82, ErrorCode::BusTimeout},
                                     {0x83, ErrorCode::BusProtocolError}};
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << "error byte 0x" << std::hex << int(c.errorByte));
        ASSERT_EQ(heartbeat(Main), ErrorCode::Success);
        sim.clearRequests();
        int const rule = addRule(Broadcast, Command::Misc, Action::errorReply(c.errorByte));
        EXPECT_EQ(send(Packet(Broadcast, Command::Misc, 0, {}), false), c.result);
        sim.removeRule(rule);
        EXPECT_FALSE(parser.isOnline(Broadcast));
        EXPECT_TRUE(parser.isOnline(Main));
        {
            testsupport::LogCapture log;
            EXPECT_EQ(send(Packet(Broadcast, Command::Misc, 1, {}), false), ErrorCode::Timeout);
            // Once a minute: the later cases come within it.
            EXPECT_EQ(log.count("[Parser] Dropping request to broadcast: target offline"),
                      &c == &cases.front() ? 1u : 0u);
        }
        testsupport::LogCapture log;
        EXPECT_EQ(send(Packet(Broadcast, Command::Heartbeat, 0, {}), false), ErrorCode::Success);
        EXPECT_EQ(log.count("[Parser] Setting broadcast online"), 1u);
        EXPECT_TRUE(parser.isOnline(Broadcast));
        EXPECT_EQ(received(Broadcast, Command::Misc, 1), 1u); // the dropped one never left
    }
}

// A second reply to the attempt in flight (a duplicated datagram) cannot
// replace the first: the request keeps the first value, and the duplicate,
// like the board's own reply after them, is dropped later as a late reply of
// the request that just ended.
TEST_F(ParserBus, SecondReplyWithTheSameSequenceKeepsTheFirst) {
    bringOnline(Psu);
    boardsim::Rule hold;
    hold.match = matching(Psu, Command::Telemetry);
    hold.action = Action::held();
    int const rule = sim.addRule(hold);
    Packet reply;
    auto request = std::async(std::launch::async, [&] {
        return parser.send(telemetryRead(Psu, 0), reply, false, 2000ms);
    });
    ASSERT_TRUE(sim.waitFor(matching(Psu, Command::Telemetry), 1, WaitMs));
    uint8_t const sequence = sim.requests().back().sequence;
    testsupport::LogCapture log;
    sim.sendUnsolicited({0xC9, sequence, 0x01, 0, 1, 0, 0, 0});
    sim.sendUnsolicited({0xC9, sequence, 0x01, 0, 2, 0, 0, 0});
    releaseHeld(1);
    ASSERT_EQ(request.get(), ErrorCode::Success);
    EXPECT_EQ(reply.getPayload(), (Bytes{1, 0, 0, 0}));
    sim.removeRule(rule);
    ASSERT_EQ(send(telemetryRead(Psu, 1), reply), ErrorCode::Success);
    EXPECT_EQ(reply.getSlot(), 1);
    EXPECT_EQ(log.count("Ignoring non expected sequence number"), 0u);
    EXPECT_EQ(log.count("Callback failed"), 0u);
}

TEST_F(ParserBus, ConcurrentSendersNeverInterleave) {
    bringOnline(Psu);
    addRule(Psu, Command::Telemetry, Action::delayed(2));
    constexpr int PerThread = 20;
    auto reader = [this](uint8_t slot) {
        for (int i = 0; i < PerThread; ++i) {
            Packet reply;
            ErrorCode const result = parser.send(telemetryRead(Psu, slot), reply, true, 1000ms);
            if (result != ErrorCode::Success || reply.getSlot() != slot) {
                return false;
            }
        }
        return true;
    };
    auto first = std::async(std::launch::async, reader, 0);
    auto second = std::async(std::launch::async, reader, 1);
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    // One transaction at a time: every request arrives after the previous one
    // was answered, so the numbers follow each other without a gap or repeat.
    std::vector<uint8_t> const seen = sequences(2 * PerThread);
    ASSERT_EQ(seen.size(), 2u * PerThread);
    for (size_t i = 1; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i], uint8_t(seen[i - 1] + 1));
    }
}

// A thread that sends one request after another, as the monitoring loop
// does, takes the bus again the moment it lets it go; a request of another
// thread must still wait only for the request in flight when it came.
TEST_F(ParserBus, RequestWaitsOnlyForThoseAheadOfIt) {
    bringOnline(Psu);
    bringOnline(Light);
    addRule(Psu, Command::Telemetry, Action::delayed(10));
    constexpr size_t Loop = 40;
    auto loop = std::async(std::launch::async, [this] {
        for (size_t i = 0; i < Loop; ++i) {
            Packet reply;
            parser.send(telemetryRead(Psu, 0), reply, true, 1000ms);
        }
    });
    ASSERT_TRUE(sim.waitFor(matching(Psu, Command::Telemetry), 3, WaitMs));
    size_t const before = sim.requestCount(matching(Psu, Command::Telemetry));
    EXPECT_EQ(send(telemetryRead(Light, 0)), ErrorCode::Success);
    loop.get();
    size_t ahead = 0;
    for (auto const& request : sim.requests()) {
        if (request.address == Light && request.command == uint8_t(Command::Telemetry)) {
            break;
        }
        ahead += request.address == Psu && request.command == uint8_t(Command::Telemetry);
    }
    // The one in flight when it came, and one more that may have queued in
    // the same instant.
    EXPECT_LE(ahead, before + 2) << "of " << Loop;
}

// While a transaction waits for its reply, a request of another thread does
// not even reach the bus.
TEST_F(ParserBus, SecondSenderWaitsForTheTransactionInFlight) {
    bringOnline(Psu);
    boardsim::Rule hold;
    hold.match = matching(Psu, Command::Telemetry);
    hold.match.slot = 0;
    hold.action = Action::held();
    sim.addRule(hold);
    auto first = std::async(std::launch::async, [this] {
        Packet reply;
        return parser.send(telemetryRead(Psu, 0), reply, false, 2000ms);
    });
    ASSERT_TRUE(sim.waitFor(matching(Psu, Command::Telemetry), 1, WaitMs));
    auto second = std::async(std::launch::async, [this] {
        Packet reply;
        return parser.send(telemetryRead(Psu, 1), reply, false, 2000ms);
    });
    EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(sim.requestCount(matching(Psu, Command::Telemetry)), 1u);
    releaseHeld(1);
    EXPECT_EQ(first.get(), ErrorCode::Success);
    EXPECT_EQ(second.get(), ErrorCode::Success);
    EXPECT_EQ(sequences(2), (std::vector<uint8_t>{2, 3}));
}

TEST_F(ParserBus, BadSocketPartKeepsTheWorkingSocket) {
    json const before = parser.socketConfigGet();
    try {
        parser.socketConfigSet({{"timeoutMs", 0}});
        ADD_FAILURE() << "accepted timeoutMs 0";
    } catch (std::invalid_argument const& e) {
        EXPECT_NE(std::string(e.what()).find("timeoutMs"), std::string::npos);
    }
    EXPECT_EQ(parser.socketConfigGet(), before);
    EXPECT_EQ(heartbeat(Main), ErrorCode::Success);
}

TEST(ParserStart, TransportFailureLeavesTheParserStopped) {
    boardsim::BoardSim sim;
    uint16_t const port = sim.start(0, "127.0.0.1");
    Parser parser(boardNames());
    // Point the transport at the simulator and stop it again, so that
    // whatever happens below can only ever reach loopback.
    parser.socketConfigSet({{"address", "127.0.0.1"}, {"port", port}});
    parser.start();
    parser.stop();
    // No descriptor left for a new socket.
    rlimit const saved = [] {
        rlimit limits{};
        getrlimit(RLIMIT_NOFILE, &limits);
        return limits;
    }();
    int const nextFree = dup(0);
    close(nextFree);
    // The sanitizer checks the caught exception's type by probing memory
    // through a pipe, which the tight limit forbids; one check beforehand
    // puts that type in its cache.
    try {
        throw std::runtime_error("warm-up");
    } catch (std::exception const& e) {
        EXPECT_STREQ(e.what(), "warm-up");
    }
    {
        testsupport::LogCapture log;
        rlimit tight = saved;
        tight.rlim_cur = rlim_t(nextFree);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
        parser.start();
        setrlimit(RLIMIT_NOFILE, &saved);
        EXPECT_EQ(log.count("[Parser] Could not start the bus transport: failed to acquire socket"),
                  1u);
    }
    Packet reply;
    EXPECT_EQ(parser.send(Packet(Main, Command::Heartbeat, 0, {}), reply, true, 20ms),
              ErrorCode::Timeout);
    EXPECT_TRUE(sim.requests().empty());

    parser.start();
    EXPECT_EQ(parser.send(Packet(Main, Command::Heartbeat, 0, {}), reply, true, 1000ms),
              ErrorCode::Success);
    parser.stop();
}

} // namespace
