/*
 * Tests the parser's board commands against the simulated bus of the CommandsBus fixture:
 * heartbeat, action, reboot, restore defaults and their broadcast forms. Each test sets simulator
 * rules with replyWith or onRequest, calls the parser, and then checks the returned code, the
 * frames the simulator recorded and, where named, the log. Rules and recorded requests outlive a
 * call, so looping tests clear them or forget the requests they used before the next case.
 */
#include "support/CommandsBus.h"
#include "support/LogCapture.h"

#include <functional>
#include <stdexcept>

namespace bustest {
namespace {

using Command = Packet::Command;

class ParserBoardTest : public CommandsBus {};

// The uptime is a four-byte little-endian word: 0x10, 0x27, 0x00, 0x00 gives 0x2710 = 10000. An
// empty reply is also accepted and yields 0. Replies of two or five bytes are MalformedResponse
// and leave the output untouched.
TEST_F(ParserBoardTest, HeartbeatDecodesTheUptimeAndRefusesOtherSizes) {
    struct Case {
        Bytes payload;
        ErrorCode result;
        uint32_t uptime;
    };
    Case const cases[] = {
        {{0x10, 0x27, 0x00, 0x00}, ErrorCode::Success, 10000},
        {{}, ErrorCode::Success, 0},
        {{0x10, 0x27}, ErrorCode::MalformedResponse, 77},
        {{0x10, 0x27, 0x00, 0x00, 0x00}, ErrorCode::MalformedResponse, 77},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.payload));
        sim.clearRules();
        sim.clearRequests();
        replyWith(Psu, Command::Heartbeat, 0, c.payload);
        // 77 is a sentinel that shows whether the parser wrote the output at all.
        uint32_t uptime = 77;
        EXPECT_EQ(parser.heartbeat(Psu, uptime), c.result);
        EXPECT_EQ(uptime, c.uptime);
        // The heartbeat request itself carries no payload, whatever the reply was.
        expectOnly(Psu, Command::Heartbeat, 0, {});
    }
}

TEST_F(ParserBoardTest, HeartbeatWaitsItsOwn100msAndZeroesTheUptimeWhenItFails) {
    // A reply 50 ms late is past the default time-out of the other commands,
    // set short here, and within the heartbeat's own 100 ms.
    parser.configSet({20, 2});
    onRequest(Psu, Command::Heartbeat, 0, boardsim::Action::delayed(50));
    uint32_t uptime = 77;
    EXPECT_EQ(parser.heartbeat(Psu, uptime), ErrorCode::Success);
    // Exactly one request means the late reply was taken, with no retry.
    EXPECT_EQ(received(Psu, Command::Heartbeat, 1), 1u);

    sim.clearRules();
    sim.clearRequests();
    onRequest(Psu, Command::Heartbeat, 0, boardsim::Action::dropReply());
    uptime = 77;
    EXPECT_EQ(parser.heartbeat(Psu, uptime), ErrorCode::Timeout);
    // Unlike a malformed reply, a failure resets the uptime to 0 instead of keeping 77.
    EXPECT_EQ(uptime, 0u);
    EXPECT_EQ(received(Psu, Command::Heartbeat, 3), 3u); // 1 + retransmit
}

// Each command's frame, and whether it is repeated: an error reply 0x81 is
// repeated for a request that allows retries only.
TEST_F(ParserBoardTest, CommandsSendTheirFrameAndRepeatOnlyWhenAllowed) {
    struct Case {
        char const* name;
        std::function<ErrorCode(Parser&)> call;
        uint8_t address;
        Command command;
        uint8_t slot;
        size_t attempts;
    };
    Case const cases[] = {
        {"boardAction", [](Parser& p) { return p.boardAction(Psu, 3); }, Psu, Command::Action, 3,
         3},
        {"boardReboot", [](Parser& p) { return p.boardReboot(Psu); }, Psu, Command::Misc, 0, 1},
        {"boardRestoreDefaults", [](Parser& p) { return p.boardRestoreDefaults(Psu); }, Psu,
         Command::Misc, 1, 1},
        {"broadcastReboot", [](Parser& p) { return p.broadcastReboot(); }, Broadcast, Command::Misc,
         0, 1},
        {"broadcastRestoreDefaults", [](Parser& p) { return p.broadcastRestoreDefaults(); },
         Broadcast, Command::Misc, 1, 1},
        {"broadcastHeartbeat", [](Parser& p) { return p.broadcastHeartbeat(); }, Broadcast,
         Command::Heartbeat, 0, 1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        onRequest(c.address, c.command, c.slot, boardsim::Action::errorReply(0x81));
        // Error reply 0x81 surfaces as BusGeneralError for every command in the table.
        EXPECT_EQ(c.call(parser), ErrorCode::BusGeneralError);
        std::vector<boardsim::RequestRecord> const sent = requests(c.attempts);
        ASSERT_EQ(sent.size(), c.attempts);
        for (boardsim::RequestRecord const& request : sent) {
            EXPECT_EQ(request.address, c.address);
            EXPECT_EQ(request.command, static_cast<uint8_t>(c.command));
            EXPECT_EQ(request.slot, c.slot);
            EXPECT_TRUE(request.payload.empty());
            // Repeats reuse the first sequence number, so the board sees the same request again
            // rather than a new one.
            EXPECT_EQ(request.sequence, sent[0].sequence);
        }
        // The error took the target offline: bring it back.
        sim.clearRules();
        // A named board is brought back by the fixture's heartbeat; the broadcast address is
        // brought back through the parser's own broadcast heartbeat.
        if (c.address != Broadcast) {
            ASSERT_EQ(heartbeat(c.address), ErrorCode::Success);
        } else {
            ASSERT_EQ(parser.broadcastHeartbeat(), ErrorCode::Success);
        }
        // The extra one is the heartbeat that brought the target back.
        forgetRequests(c.attempts + 1);
    }
}

// A two-byte acknowledgement is refused, yet both calls write their debug line, so the log does
// not depend on the outcome.
TEST_F(ParserBoardTest, ActionNeedsAFourByteAcknowledgement) {
    testsupport::LogCapture log(Log::Level::Debug);
    EXPECT_EQ(parser.boardAction(Psu, 0), ErrorCode::Success);
    // The simulator's counter confirms that the board really ran action 0 on the first call.
    EXPECT_EQ(sim.counters().actions(Psu, 0), 1u);
    replyWith(Psu, Command::Action, 0, {0x01, 0x00});
    EXPECT_EQ(parser.boardAction(Psu, 0), ErrorCode::MalformedResponse);
    EXPECT_EQ(log.count("[Parser] boardAction(psu, 0)"), 2u);
}

TEST_F(ParserBoardTest, RebootIsAnsweredThenTheBoardRestarts) {
    testsupport::LogCapture log(Log::Level::Debug);
    EXPECT_EQ(parser.boardReboot(Psu), ErrorCode::Success);
    EXPECT_EQ(sim.counters().reboots(Psu), 1u);
    EXPECT_EQ(log.count("[Parser] boardReboot(psu)"), 1u);
}

// Address 7 has no name, so the lookup throws before any frame is built and the simulator records
// nothing.
TEST_F(ParserBoardTest, AddressWithoutANameThrowsBeforeSending) {
    uint32_t uptime = 0;
    EXPECT_THROW(parser.heartbeat(7, uptime), std::out_of_range);
    EXPECT_THROW(parser.boardAction(7, 0), std::out_of_range);
    EXPECT_THROW(parser.boardReboot(7), std::out_of_range);
    EXPECT_THROW(parser.boardRestoreDefaults(7), std::out_of_range);
    EXPECT_TRUE(sim.requests().empty());
}

TEST_F(ParserBoardTest, BroadcastIsHeldBackWhileTheBusIsOffline) {
    sim.setGatewayOnline(false);
    // With the gateway silent, the heartbeat to Main times out after three attempts and the bus
    // goes offline.
    ASSERT_EQ(heartbeat(Main), ErrorCode::Timeout);
    forgetRequests(3);
    testsupport::LogCapture log;
    // While offline, a broadcast returns Timeout at once and is only logged, never sent.
    EXPECT_EQ(parser.broadcastReboot(), ErrorCode::Timeout);
    EXPECT_TRUE(sim.requests().empty());
    EXPECT_EQ(log.count("Dropping request to broadcast: bus offline"), 1u);
}

} // namespace
} // namespace bustest
