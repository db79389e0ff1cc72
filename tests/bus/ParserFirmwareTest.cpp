/*
 * Drives Parser::boardOtaFirmwareUpgradeExecute against the simulated bus of CommandsBus and
 * checks the requests it sends to the bootloader slot, the results it returns and the lines it
 * logs. An upload starts with a header request numbered segment 0, which carries the image length,
 * CRC and segment count, and continues with numbered data segments of at most 128 bytes. SetUp
 * collects every progress signal into `progress`. Tests steer the simulator through onUpload
 * rules, read the recorded requests back with requests(n) and drop them with forgetRequests, so a
 * later case in the same test counts from zero.
 */
#include "support/CommandsBus.h"
#include "support/LogCapture.h"

#include <gmock/gmock.h>

#include <thread>
#include <utility>

namespace bustest {
namespace {

using Command = Packet::Command;

// Every upload request is addressed to this slot, in the rules set through onUpload and in the
// checks on recorded requests alike.
constexpr uint8_t BootloaderSlot = 240;

Bytes image(size_t size) {
    return counting(size, 3);
}

class ParserFirmwareTest : public CommandsBus {
protected:
    // Progress callbacks are kept in call order, one pair per call, so a test can compare the
    // whole sequence at once.
    void SetUp() override {
        CommandsBus::SetUp();
        parser.firmwareUpgradeProgress.connect(
            [this](uint8_t address, float percent) { progress.emplace_back(address, percent); });
    }

    // A rule for the upload segment `segment` (0: the header) to `address`.
    int onUpload(uint8_t address, std::optional<uint16_t> segment, boardsim::Action const& action,
                 uint32_t nth = 0) {
        // The fixed 0 and the caller's nth go straight to onSegment, so between tests only the
        // address, segment and action vary.
        return onSegment(address, BootloaderSlot, 0, segment, action, nth);
    }

    // Written by the thread that runs the upload, read after it ended.
    std::vector<std::pair<uint8_t, float>> progress;
};

// 300 bytes split into 128 + 128 + 44, so the header plus three segments make exactly four
// requests.
TEST_F(ParserFirmwareTest, ImageIsSentBehindAHeaderWithItsLengthCrcAndCount) {
    Bytes const data = image(300);
    EXPECT_EQ(parser.boardOtaFirmwareUpgradeExecute(Psu, data, 1), ErrorCode::Success);
    ASSERT_TRUE(sim.pendingFirmware(Psu).has_value());
    EXPECT_EQ(*sim.pendingFirmware(Psu), data);
    std::vector<boardsim::RequestRecord> const got = requests(4);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].slot, BootloaderSlot);
    // The header starts with a zero byte and segment number 0 as two little-endian bytes, then the
    // length 300 = 0x012C as four little-endian bytes.
    EXPECT_EQ(Bytes(got[0].payload.begin(), got[0].payload.begin() + 7),
              (Bytes{0x00, 0x00, 0x00, 0x2C, 0x01, 0x00, 0x00}));
    // The header ends with the segment count, here 3, as two little-endian bytes.
    EXPECT_EQ(Bytes(got[0].payload.end() - 2, got[0].payload.end()), (Bytes{0x03, 0x00}));
    size_t const sizes[] = {128, 128, 44};
    for (size_t k = 1; k <= 3; ++k) {
        // Each data segment repeats that prefix with its own number k, followed by its slice of
        // the image starting at (k - 1) × 128.
        Bytes expected{0x00, static_cast<uint8_t>(k), 0x00};
        expected.insert(expected.end(), data.begin() + (k - 1) * 128,
                        data.begin() + (k - 1) * 128 + sizes[k - 1]);
        EXPECT_EQ(got[k].payload, expected);
    }
    using Step = std::pair<uint8_t, float>;
    // Progress is k / 3 × 100 in float after each data segment, so the first step is 33.333336f
    // rather than an exact third, and the header reports none.
    EXPECT_EQ(progress, (std::vector<Step>{{Psu, 33.333336f}, {Psu, 66.66667f}, {Psu, 100.0f}}));
}

// The bootloader's CRC starts from a zero register: "abc" gives 0x359A672F,
// an empty image 0xFFFFFFFF.
TEST_F(ParserFirmwareTest, UploadLogsEverySegment) {
    // Segment 2 is answered with result 0x84, which the case table further down maps to
    // OtaXFERError; with 0 attempts there is no second pass.
    onUpload(Psu, 2, boardsim::Action::withResult(0x84));
    testsupport::LogCapture log(Log::Level::Debug);
    EXPECT_EQ(parser.boardOtaFirmwareUpgradeExecute(Psu, image(300), 0), ErrorCode::OtaXFERError);
    // The header is logged as segment 0 of 3, and logging stops at the refused segment together
    // with its error code.
    EXPECT_THAT(log.lines("[Parser] Firmware"),
                testing::ElementsAre("[Parser] Firmware psu segment 0/3 : Success",
                                     "[Parser] Firmware psu segment 1/3 : Success",
                                     "[Parser] Firmware psu segment 2/3 : OtaXFERError"));
}

TEST_F(ParserFirmwareTest, HeaderCarriesTheBootloadersCrc) {
    struct Case {
        Bytes image;
        Bytes header;
    };
    // Each expected header holds the prefix, the length, the CRC as four little-endian bytes and
    // the segment count; "abc" needs one segment and the empty image none.
    Case const cases[] = {
        {{'a', 'b', 'c'}, {0x00, 0x00, 0x00, 0x03, 0, 0, 0, 0x2F, 0x67, 0x9A, 0x35, 0x01, 0x00}},
        {{}, {0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.image.size());
        // Cleared per case because the empty image must leave it empty while "abc" adds an entry.
        progress.clear();
        EXPECT_EQ(parser.boardOtaFirmwareUpgradeExecute(Psu, c.image, 0), ErrorCode::Success);
        // The empty image sends only its header, while "abc" sends the header and one segment.
        std::vector<boardsim::RequestRecord> const got = requests(1 + (c.image.empty() ? 0 : 1));
        EXPECT_EQ(got.at(0).payload, c.header);
        EXPECT_EQ(progress.empty(), c.image.empty());
        // Dropping the consumed records lets the second case's requests(n) start from its own
        // header.
        forgetRequests(got.size());
    }
    // The simulator checked the CRC of "abc" and committed it.
    EXPECT_EQ(sim.pendingFirmware(Psu), (Bytes{'a', 'b', 'c'}));
}

// In each case `sent` is the number of requests the upload is expected to have made, which is the
// answered segment's number plus one.
TEST_F(ParserFirmwareTest, UploadEndsOnTheFirstRefusedSegment) {
    struct Case {
        char const* name;
        uint16_t segment;
        boardsim::Action action;
        ErrorCode expected;
        size_t sent; // requests, header included
    };
    // Result 1 ends the upload with OtaCommit on the header but passes on a data segment, so the
    // same result code means different things depending on the segment it answers.
    Case const cases[] = {
        {"header commit", 0, boardsim::Action::withResult(1), ErrorCode::OtaCommit, 1},
        {"segment commit accepted", 1, boardsim::Action::withResult(1), ErrorCode::Success, 4},
        {"crc refused", 3, boardsim::Action::withResult(0x84), ErrorCode::OtaXFERError, 4},
        {"storage refused", 1, boardsim::Action::withResult(0x85), ErrorCode::OtaStorageError, 2},
        {"result unknown", 2, boardsim::Action::withResult(-128), ErrorCode::MalformedResponse, 3},
        {"reply of one byte", 0, boardsim::Action::truncated(1), ErrorCode::MalformedResponse, 1},
        {"bus error", 1, boardsim::Action::errorReply(0x86), ErrorCode::BusInvalidValue, 2},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the previous case's rule would still match its segment.
        sim.clearRules();
        onUpload(Psu, c.segment, c.action);
        EXPECT_EQ(parser.boardOtaFirmwareUpgradeExecute(Psu, image(300), 2), c.expected);
        // Drops this case's records so the next case's recording starts empty.
        forgetRequests(c.sent);
    }
}

// A BusTimeout from the main board leaves it online, so the next pass
// starts at once from the header.
TEST_F(ParserFirmwareTest, TimedOutSegmentRestartsTheUploadFromTheHeader) {
    // The rule is given nth 1, and the second pass gets through, which the single allowed retry
    // depends on.
    onUpload(Main, 2, boardsim::Action::errorReply(0x82), 1);
    testsupport::LogCapture log;
    Bytes const data = image(300);
    EXPECT_EQ(parser.boardOtaFirmwareUpgradeExecute(Main, data, 1), ErrorCode::Success);
    EXPECT_EQ(sim.pendingFirmware(Main), data);
    EXPECT_EQ(log.count("Got Timeout, re-trying upgrade..."), 1u);
    // Two header requests show that the retry began again at segment 0 instead of resuming at
    // segment 2.
    EXPECT_EQ(segmentRequests(Main, BootloaderSlot, 0, 0), 2u);
}

// A lost segment reply (a real 5000 ms wait) takes the board offline while
// the main board answers; a heartbeat brings it back and the upload starts
// again from the header.
TEST_F(ParserFirmwareTest, LostSegmentReplyIsResentOnceTheBoardAnswers) {
    onUpload(Psu, 2, boardsim::Action::dropReply(), 1);
    testsupport::LogCapture log;
    Bytes const data = image(300);
    EXPECT_EQ(parser.boardOtaFirmwareUpgradeExecute(Psu, data, 1), ErrorCode::Success);
    EXPECT_EQ(sim.pendingFirmware(Psu), data);
    EXPECT_EQ(log.count("Got Timeout, re-trying upgrade..."), 1u);
    // The retry is not dropped because the board went offline: the header goes out again and is
    // answered.
    EXPECT_EQ(log.count("Dropping request"), 0u);
    EXPECT_EQ(segmentRequests(Psu, BootloaderSlot, 0, 0), 2u);
    // The main board must stay online through the psu's time-out.
    EXPECT_TRUE(parser.isOnline(Main));
}

// The header always times out, so each pass is a single header request and n attempts give n + 1
// requests and n retry lines; 255, the largest uint8_t, gives 256 passes.
TEST_F(ParserFirmwareTest, PassesAreBoundedByTheAttempts) {
    for (int attempts : {0, 1, 255}) {
        SCOPED_TRACE(attempts);
        sim.clearRules();
        onUpload(Main, 0, boardsim::Action::errorReply(0x82));
        testsupport::LogCapture log;
        EXPECT_EQ(
            parser.boardOtaFirmwareUpgradeExecute(Main, image(10), static_cast<uint8_t>(attempts)),
            ErrorCode::Timeout);
        EXPECT_EQ(log.count("Got Timeout, re-trying upgrade..."), static_cast<size_t>(attempts));
        EXPECT_EQ(log.count("Too many timeouts, stopping attempts!"), 1u);
        EXPECT_EQ(requests(attempts + 1).size(), static_cast<size_t>(attempts + 1));
        forgetRequests(attempts + 1);
    }
}

// Every upload request waits 5000 ms, whatever the default says, and is sent
// once: a late error reply that a retried request would repeat ends the
// upload with that error after a single request.
TEST_F(ParserFirmwareTest, RequestsWaitTheirOwnTimeOutAndAreNeverRepeated) {
    for (uint16_t segment : {0, 2}) {
        SCOPED_TRACE(segment);
        sim.clearRules();
        sim.clearRequests();
        onUpload(Main, segment, lateGeneralError());
        EXPECT_EQ(parser.boardOtaFirmwareUpgradeExecute(Main, image(300), 2),
                  ErrorCode::BusGeneralError);
        // A single request per segment shows that the late error was not met by repeating the
        // request.
        EXPECT_EQ(segmentRequests(Main, BootloaderSlot, 0, segment), 1u);
    }
}

TEST_F(ParserFirmwareTest, SecondUploadIsRefusedWhileOneRuns) {
    // The header's reply is held back, which keeps the first upload running while the second one
    // is tried.
    onUpload(Psu, 0, boardsim::Action::held());
    // Written only by the upload thread and read after join.
    ErrorCode first = ErrorCode::Timeout;
    std::thread upload([&] { first = parser.boardOtaFirmwareUpgradeExecute(Psu, image(10), 0); });
    // Waits until the held header has arrived, so the second call cannot run before the first
    // upload has started.
    ASSERT_TRUE(sim.waitFor({Psu, 5, BootloaderSlot, 0, 0}, 1, WaitMs));
    // The second upload is refused with OtaLimit even though it targets another board.
    EXPECT_EQ(parser.boardOtaFirmwareUpgradeExecute(Light, image(10), 0), ErrorCode::OtaLimit);
    // The only record is the first upload's held header.
    EXPECT_EQ(sim.requests().size(), 1u);
    // Releasing the held reply lets the first upload finish, so join returns.
    releaseHeld(1);
    upload.join();
    EXPECT_EQ(first, ErrorCode::Success);
}

// 65535 × 128 + 1 bytes would need 65536 segments, one more than the header's two-byte count can
// hold, so the image is refused before any request is sent.
TEST_F(ParserFirmwareTest, ImageBeyondTheSegmentCountIsRefusedUnsent) {
    EXPECT_EQ(parser.boardOtaFirmwareUpgradeExecute(Psu, Bytes(65535 * 128 + 1), 0),
              ErrorCode::InvalidParameter);
    EXPECT_TRUE(sim.requests().empty());
}

} // namespace
} // namespace bustest
