/*
 * Tests the parser's bootloader status and flags commands, which all go to slot 240 as Misc
 * requests whose first payload byte selects the operation: 0x01 reads the status, 0x02 reads the
 * flags and 0x03 writes them. The two-byte words are decoded and encoded with the SD tables for
 * the main board and the flash tables for every other address. The tests check that outputs change
 * only on success, that a write takes the board's answer back, and that unnamed addresses throw
 * before sending.
 */
#include "support/CommandsBus.h"
#include "support/LogCapture.h"

#include "bus/FlagsFlash.h"
#include "bus/FlagsSd.h"
#include "bus/StatusFlash.h"
#include "bus/StatusSd.h"

#include <stdexcept>

namespace bustest {
namespace {

using namespace velt::ZRV480::Bus::ValueObjects::Bootloader;
using Command = Packet::Command;
using nlohmann::json;

// The slot every bootloader request in this file is checked against.
constexpr uint8_t BootloaderSlot = 240;

class ParserBootloaderTest : public CommandsBus {};

// The main board's words are read with the SD tables, every other board's
// with the flash tables.
TEST_F(ParserBootloaderTest, StatusIsReadWithTheTableOfTheBoardsAddress) {
    // The same word 0x07FE decodes differently by table: with the SD table it sets the error
    // field, with the flash table it does not. 0x1FFE sets it with the flash table as well.
    struct Case {
        uint8_t address;
        uint16_t word;
        Status expected;
    };
    Case const cases[] = {
        {Main, 0x07FE, StatusSd(0x07FE)},
        {Psu, 0x07FE, StatusFlash(0x07FE)},
        {Psu, 0x1FFE, StatusFlash(0x1FFE)},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.word);
        sim.setBootloaderStatus(c.address, c.word);
        Status status;
        EXPECT_EQ(parser.bootloaderStatusGet(c.address, status), ErrorCode::Success);
        EXPECT_EQ(status.toJson(), c.expected.toJson());
        EXPECT_EQ(status.toJson()["error"], c.address == Main || c.word == 0x1FFE);
        std::vector<boardsim::RequestRecord> const got = requests(1);
        EXPECT_EQ(got.back().slot, BootloaderSlot);
        // A status read sends only the selector byte 0x01.
        EXPECT_EQ(got.back().payload, (Bytes{0x01}));
        forgetRequests(1);
    }
}

TEST_F(ParserBootloaderTest, WordsTakeTwoBytesOfTheReply) {
    // The last argument makes the rule answer only the 0x01 status request. Only the first two
    // bytes count, little-endian, so 0x01, 0x00 gives 0x0001 and the trailing 0xFF, 0xFF is
    // ignored.
    replyWith(Psu, Command::Misc, BootloaderSlot, {0x01, 0x00, 0xFF, 0xFF}, 0x01);
    Status status;
    EXPECT_EQ(parser.bootloaderStatusGet(Psu, status), ErrorCode::Success);
    EXPECT_EQ(status.toJson(), StatusFlash(0x0001).toJson());

    replyWith(Psu, Command::Misc, BootloaderSlot, {0x01}, 0x02);
    // The flags start at 0x00C1 so that the check below shows a one-byte reply leaves them
    // unchanged.
    Flags flags(FlagsFlash::flash_flags, std::bitset<16>(0x00C1));
    EXPECT_EQ(parser.bootloaderFlagsGet(Psu, flags), ErrorCode::MalformedResponse);
    EXPECT_EQ(flags.toBitset(), 0x00C1);

    // Without clearing, the earlier four-byte status rule would still answer the 0x01 request.
    sim.clearRules();
    replyWith(Psu, Command::Misc, BootloaderSlot, {0x01}, 0x01);
    // Preset to 0x0100 so that the failed read can be seen to leave the status as it was.
    status = StatusFlash(0x0100);
    EXPECT_EQ(parser.bootloaderStatusGet(Psu, status), ErrorCode::MalformedResponse);
    EXPECT_EQ(status.toJson(), StatusFlash(0x0100).toJson());
}

TEST_F(ParserBootloaderTest, FlagsAreReadWithTheTableOfTheBoardsAddress) {
    sim.setBootloaderFlags(Main, 0x0030);
    sim.setBootloaderFlags(Psu, 0x00C1);
    Flags flags;
    EXPECT_EQ(parser.bootloaderFlagsGet(Main, flags), ErrorCode::Success);
    EXPECT_EQ(flags.toJson(), FlagsSd(0x0030).toJson());
    // 0x0030 read with the SD table sets allowReinstall.
    EXPECT_EQ(flags.toJson()["allowReinstall"], true);
    EXPECT_EQ(parser.bootloaderFlagsGet(Psu, flags), ErrorCode::Success);
    EXPECT_EQ(flags.toJson(), FlagsFlash(0x00C1).toJson());
    // The last request was the flags read, whose payload is just the selector 0x02.
    EXPECT_EQ(lastPayload(), (Bytes{0x02}));
}

// A write is encoded by the names of the target board's table, whatever
// table the object came with.
TEST_F(ParserBootloaderTest, FlagsWriteEncodesByTheTargetBoardsTable) {
    // allowReinstall encodes to 0x0010 for the main board and 0x0040 for another board, and
    // ingoreBuild to 0x0100 for a board. For the main board ingoreBuild gives 0x0000, and a flash
    // word 0x01C1 comes out as 0x00C1, because the SD names are used.
    struct Case {
        char const* name;
        uint8_t address;
        Flags flags;
        uint16_t sent;
    };
    Case const cases[] = {
        {"allowReinstall to the main board", Main, Flags(json{{"allowReinstall", true}}), 0x0010},
        {"allowReinstall to a board", Psu, Flags(json{{"allowReinstall", true}}), 0x0040},
        {"ingoreBuild to a board", Psu, Flags(json{{"ingoreBuild", true}}), 0x0100},
        {"ingoreBuild to the main board", Main, Flags(json{{"ingoreBuild", true}}), 0x0000},
        {"flash word to the main board", Main, FlagsFlash(0x01C1), 0x00C1},
        {"default words", Psu, FlagsFlash(0x00C1), 0x00C1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Flags flags = c.flags;
        EXPECT_EQ(parser.bootloaderFlagsSet(c.address, flags), ErrorCode::Success);
        std::vector<boardsim::RequestRecord> const got = requests(1);
        EXPECT_EQ(got.back().slot, BootloaderSlot);
        EXPECT_EQ(got.back().payload,
                  (Bytes{0x03, static_cast<uint8_t>(c.sent), static_cast<uint8_t>(c.sent >> 8)}));
        // The simulator stored exactly the encoded word.
        EXPECT_EQ(sim.bootloaderFlags(c.address), c.sent);
        forgetRequests(1);
    }
}

TEST_F(ParserBootloaderTest, FlagsWriteLeavesWhatTheBoardAnswered) {
    // The board answers 0x0041 whatever it was sent.
    onRequest(Psu, Command::Misc, BootloaderSlot, boardsim::Action::echoOverride({0x41, 0x00}),
              0x03);
    Flags flags(json{{"checkAll", true}});
    EXPECT_EQ(parser.bootloaderFlagsSet(Psu, flags), ErrorCode::Success);
    // checkAll alone encodes to 0x01FF with the flash table, sent as 0xFF, 0x01.
    EXPECT_EQ(lastPayload(), (Bytes{0x03, 0xFF, 0x01}));
    // After success the object holds the board's answer, 0x0041, and the flash table, not the word
    // that was sent.
    EXPECT_EQ(flags.toBitset(), 0x0041);
    EXPECT_EQ(flags.toJson(), FlagsFlash(0x0041).toJson());
}

TEST_F(ParserBootloaderTest, FailedFlagsWriteLeavesTheObjectAsGiven) {
    onRequest(Psu, Command::Misc, BootloaderSlot, boardsim::Action::dropReply(), 0x03);
    json const asked{{"ignoreCrc", true}};
    Flags flags(asked);
    EXPECT_EQ(parser.bootloaderFlagsSet(Psu, flags), ErrorCode::Timeout);
    EXPECT_EQ(flags.toJson(), Flags(asked).toJson());
    // A Flags built from JSON alone has no table, so its bitset stays 0 when the write fails.
    EXPECT_EQ(flags.toBitset(), 0); // still without a table
}

TEST_F(ParserBootloaderTest, AnnouncedWriteNamesTheBoard) {
    testsupport::LogCapture log(Log::Level::Debug);
    Flags flags = FlagsFlash(0x00C1);
    EXPECT_EQ(parser.boardBootloaderFlagsSet(Psu, flags), ErrorCode::Success);
    EXPECT_EQ(log.count("[Parser] Setting psu bootloader flags"), 1u);

    Status status;
    // Both calls throw on the unnamed address 7 before sending.
    EXPECT_THROW(parser.boardBootloaderFlagsSet(7, flags), std::out_of_range);
    EXPECT_THROW(parser.bootloaderStatusGet(7, status), std::out_of_range);
    // Dropping the one Psu write leaves the record empty, which proves the two throwing calls sent
    // nothing.
    forgetRequests(1);
    EXPECT_TRUE(sim.requests().empty());
}

} // namespace
} // namespace bustest
