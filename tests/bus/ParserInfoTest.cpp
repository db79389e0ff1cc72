/*
 * Exercises Parser commands that go out as Misc requests: the board information record, the
 * scratchpad cells and light patterns, along with the bus statistics they update. Each test
 * programs the simulated psu or light board through CommandsBus helpers such as replyWith and
 * onRequest, calls the parser, and then checks the returned ErrorCode, the decoded output and the
 * exact request payload the simulator recorded. Table-driven tests clear rules and recorded
 * requests per case, so each case sees only its own traffic.
 */
#include "support/CommandsBus.h"
#include "support/LogCapture.h"

#include "bus/BoardInfo.h"
#include "bus/PatternStep.h"

#include <numeric>

namespace bustest {
namespace {

using velt::ZRV480::Bus::Light::PatternStep;
using velt::ZRV480::Bus::ValueObjects::BoardInfo;
using Command = Packet::Command;

class ParserInfoTest : public CommandsBus {};

// Fills 16 consecutive bytes starting from `first`, so idBytes(0) gives 0..15 and idBytes(100)
// gives 100..115, and the two ids differ in every byte.
std::array<uint8_t, 16> idBytes(uint8_t first) {
    std::array<uint8_t, 16> id{};
    std::iota(id.begin(), id.end(), first);
    return id;
}

// Takes `bytes` by value and appends `more`, so calls can be nested to build a payload without
// changing their inputs.
Bytes joined(Bytes bytes, Bytes const& more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
    return bytes;
}

BoardInfo info(std::string firmware, uint16_t firmwareVersion, std::string board,
               uint16_t boardVersion, std::array<uint8_t, 16> id) {
    BoardInfo result;
    result.firmwareName = firmware;
    result.firmwareVersion = firmwareVersion;
    result.boardName = board;
    result.boardVersion = boardVersion;
    result.boardId = id;
    return result;
}

// The record is a zero-ended firmware name, a two-byte little-endian version, a zero-ended board
// name, a one-byte board version and a 16-byte id; 0x2C, 0x01 gives version 300.
TEST_F(ParserInfoTest, BoardInfoReadsTheRecordAndNeverPastTheReply) {
    std::array<uint8_t, 16> const id = idBytes(0);
    Bytes const idPart(id.begin(), id.end());
    // "FW", 0, version 300, "B", 0: everything up to the board name.
    Bytes const names{0x46, 0x57, 0x00, 0x2C, 0x01, 0x42, 0x00};
    // Appending board version 3 and the id gives 7 + 1 + 16 = 24 bytes in all.
    Bytes const record = joined(joined(names, {0x03}), idPart);
    BoardInfo const before = info("old", 1, "old", 1, idBytes(100));
    BoardInfo const full = info("FW", 300, "B", 3, id);
    struct Case {
        char const* name;
        Bytes payload;
        ErrorCode result;
        BoardInfo after;
    };
    // A reply that ends right after the board name still succeeds, with board version 0 and the id
    // left as it was. Every failing case leaves all five fields at `before`, so a partial parse
    // writes nothing.
    Case const cases[] = {
        {"whole record", record, ErrorCode::Success, full},
        {"extra bytes ignored", joined(record, {0xEE}), ErrorCode::Success, full},
        {"ends after the board name", names, ErrorCode::Success,
         info("FW", 300, "B", 0, before.boardId)},
        {"three bytes", {0x46, 0x00, 0x2C}, ErrorCode::MalformedResponse, before},
        {"no zero at all", {0x46, 0x57, 0x2C, 0x01, 0x42}, ErrorCode::MalformedResponse, before},
        {"version cut short", {0x46, 0x57, 0x00, 0x2C}, ErrorCode::MalformedResponse, before},
        {"board name without its zero",
         {0x46, 0x57, 0x00, 0x2C, 0x01, 0x42},
         ErrorCode::MalformedResponse,
         before},
        {"id cut short", Bytes(record.begin(), record.end() - 1), ErrorCode::MalformedResponse,
         before},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        sim.clearRules();
        sim.clearRequests();
        // Every case is answered on Misc slot 2 of the psu, which is where boardInfoGet sends.
        replyWith(Psu, Command::Misc, 2, c.payload);
        BoardInfo read = before;
        EXPECT_EQ(parser.boardInfoGet(Psu, read), c.result);
        EXPECT_EQ(read.firmwareName, c.after.firmwareName);
        EXPECT_EQ(read.firmwareVersion, c.after.firmwareVersion);
        EXPECT_EQ(read.boardName, c.after.boardName);
        EXPECT_EQ(read.boardVersion, c.after.boardVersion);
        EXPECT_EQ(read.boardId, c.after.boardId);
        // The request itself carries no payload, whatever the reply is.
        expectOnly(Psu, Command::Misc, 2, {});
    }
}

// Scratchpad requests go to Misc slot 255; byte 0 selects the operation (1 write, 0 read, 2 clear)
// and byte 1 the cell index.
TEST_F(ParserInfoTest, ScratchpadCellsAreReadAndWrittenByIndex) {
    int32_t value = 258;
    EXPECT_EQ(parser.scratchpadSet(Psu, 4, value), ErrorCode::Success);
    // 258 = 0x0102, sent as four little-endian bytes after the operation and the index.
    EXPECT_EQ(lastPayload(), (Bytes{0x01, 0x04, 0x02, 0x01, 0x00, 0x00}));
    EXPECT_EQ(requests(1).back().slot, 255);
    EXPECT_EQ(value, 258);
    EXPECT_EQ(sim.scratchpad(Psu, 4), 258);

    sim.setScratchpad(Psu, 4, -5);
    sim.clearRequests();
    value = 0;
    EXPECT_EQ(parser.scratchpadGet(Psu, 4, value), ErrorCode::Success);
    EXPECT_EQ(lastPayload(), (Bytes{0x00, 0x04}));
    EXPECT_EQ(value, -5);

    // A 3-byte reply is too short for a 4-byte cell value, for reads and writes alike.
    onRequest(Psu, Command::Misc, 255, boardsim::Action::truncated(3));
    EXPECT_EQ(parser.scratchpadGet(Psu, 4, value), ErrorCode::MalformedResponse);
    value = 9;
    EXPECT_EQ(parser.scratchpadSet(Psu, 4, value), ErrorCode::MalformedResponse);
    // A failed write leaves the caller's value untouched.
    EXPECT_EQ(value, 9);

    sim.clearRules();
    // The read after clearRequests and the two failed calls left three records.
    forgetRequests(3);
    EXPECT_EQ(parser.scratchpadClear(Psu), ErrorCode::Success);
    EXPECT_EQ(lastPayload(), (Bytes{0x02}));
    EXPECT_EQ(sim.scratchpad(Psu, 4), 0);
}

TEST_F(ParserInfoTest, LightPatternCarriesItsStepsOnTheLightSlot) {
    std::vector<PatternStep> const steps{{255, 0, 0, 500, true}, {0, 0, 0, 500, false}};
    testsupport::LogCapture log(Log::Level::Debug);
    // The payload holds the step count, then the last argument, then per step the colour bytes in
    // reverse of the order given, a flag byte and a four-byte little-endian duration (500 =
    // 0x01F4); two 8-byte steps make 18 bytes in all.
    EXPECT_EQ(parser.lightPatternPlay(Light, 20, steps, 3), ErrorCode::Success);
    EXPECT_EQ(log.count("[Parser] lightPlayPattern 20"), 1u);
    expectOnly(Light, Command::Misc, 20,
               (Bytes{0x02, 0x03, 0x00, 0x00, 0xFF, 0x01, 0xF4, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                      0x00, 0xF4, 0x01, 0x00, 0x00}));

    sim.clearRequests();
    // An empty pattern sends only the count 0 and the last argument.
    EXPECT_EQ(parser.lightPatternPlay(Light, 20, {}, 7), ErrorCode::Success);
    EXPECT_EQ(lastPayload(), (Bytes{0x00, 0x07}));
}

// The count byte cannot describe more than 255 steps.
TEST_F(ParserInfoTest, LightPatternOfMoreThan255StepsIsRefusedUnsent) {
    // 255 steps, the most the count byte holds, must still be sent; only the count byte is
    // checked, not the result.
    std::vector<PatternStep> steps(255, PatternStep{1, 2, 3, 10, false});
    parser.lightPatternPlay(Light, 20, steps, 1);
    std::vector<boardsim::RequestRecord> const got = requests(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload.at(0), 255);
    forgetRequests(got.size());
    // One more step makes 256, and the call is refused before anything is sent.
    steps.push_back(PatternStep{});
    EXPECT_EQ(parser.lightPatternPlay(Light, 20, steps, 1), ErrorCode::MalformedRequest);
    EXPECT_TRUE(sim.requests().empty());
}

TEST_F(ParserInfoTest, BusStatisticsCountTheCommandsRequests) {
    // Every reply is dropped, so the scratchpad read times out.
    onRequest(Psu, Command::Misc, 255, boardsim::Action::dropReply());
    int32_t value = 0;
    EXPECT_EQ(parser.scratchpadGet(Psu, 4, value), ErrorCode::Timeout);
    nlohmann::json const stats = parser.getBusStatistics().toJson();
    // A single failed call adds 3 to the psu timeouts counter.
    EXPECT_EQ(stats["psu"]["timeouts"], 3);
}

} // namespace
} // namespace bustest
