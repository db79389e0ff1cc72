/*
 * Tests for the schema loader: each test loads an XML fixture or a temp-dir copy, then checks
 * validity, the board map, each board's slot tables, the compact binary text and its MD5, and the
 * exact "[Schema]" log lines. Loaded captures only what the constructor logs, so later calls
 * cannot add to its log. Expected messages are searched in order, each search starting where the
 * previous one matched. CamelCaser's conversion of names into topic names is tested on its own. A
 * final randomized test damages copies of the main fixture and checks invariants that must hold
 * whatever the loader makes of them.
 */
#include "bus/Schema.h"
#include "bus/CamelCaser.h"
#include "bus/MD5.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "support/RandomInput.h"
#include <algorithm>
#include <cerrno>
#include <climits>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <regex>
#include <string>

using namespace velt::ZRV480::Bus;
using velt::ZRV480::Bus::Common::CamelCaser;
using velt::ZRV480::Bus::Common::MD5;

namespace {

// Fixtures for single rules live in the "schemas" subfolder of the compile-time BM_FIXTURES_DIR;
// the full schema.xml sits directly in BM_FIXTURES_DIR and is opened without this helper.
std::string fixture(std::string const& name) {
    return std::string(BM_FIXTURES_DIR) + "/schemas/" + name;
}

// Loads a schema while capturing what it logs.
struct Loaded {
    // The capture is alive only while the Schema is built, so log holds exactly the constructor's
    // output.
    explicit Loaded(std::string const& path) {
        testsupport::LogCapture capture;
        schema = std::make_unique<Schema>(path);
        log = capture.text();
    }
    // at() throws if no board has that address, which fails the test instead of reading a missing
    // entry.
    Board const& board(uint8_t address) const { return schema->getBoards().at(address); }

    // Held by pointer so the Schema can be built inside the constructor body, while the capture is
    // active.
    std::unique_ptr<Schema> schema;
    std::string log;
};

// Addresses come out in getBoards' iteration order; the expected lists in the tests are written in
// that order.
std::vector<uint8_t> addresses(Schema const& schema) {
    std::vector<uint8_t> result;
    for (auto const& entry : schema.getBoards()) {
        result.push_back(entry.first);
    }
    return result;
}

// Each file breaks one loader rule (or several in one node); the reading
// stops with the rule's messages, in order, and keeps the boards before it.
TEST(SchemaTest, LoaderRulesAndTheirMessages) {
    // valid is the expected isValid(), boards the addresses kept when reading stopped, messages
    // the log lines expected in this order.
    struct Case {
        char const* file;
        bool valid;
        std::vector<uint8_t> boards;
        std::vector<std::string> messages;
    };
    // Not every case pairs invalid with a message: "no-main-board.xml" is invalid with no
    // "[Schema]" line at all, and "ota.xml" is valid although it logs a missing element.
    const Case cases[] = {
        {"root-not-schema.xml", false, {}, {"element 'schema' is missing"}},
        {"no-main-board.xml", false, {5, 7}, {}},
        {"duplicate-address.xml", false, {0}, {"Node[2] element 'mask' length is not 10"}},
        {"missing-elements.xml",
         false,
         {},
         {"Node[0] element 'address' is missing", "Node[0] element 'mask' is missing",
          "Node[0] element 'version' is missing"}},
        {"address-length.xml", false, {}, {"Node[0] element 'address' length is not 4"}},
        {"mask-length.xml", false, {}, {"Node[0] element 'mask' length is not 10"}},
        {"version-two-segments.xml",
         false,
         {},
         {"Node[0] element 'version' segments is not 3 (actual=2)"}},
        {"version-four-segments.xml",
         false,
         {},
         {"Node[0] element 'version' segments is not 3 (actual=4)"}},
        {"version-format.xml",
         false,
         {},
         {"Node[0] element 'version' not expected format 'v[digit].[digit].[digit]'"}},
        {"node-faults-together.xml",
         false,
         {},
         {"Node[0] element 'address' length is not 4", "Node[0] element 'mask' length is not 10",
          "Node[0] element 'version' segments is not 3 (actual=1)",
          "Node[0]: element 'name' is empty"}},
        {"name-empty.xml", false, {}, {"Node[0]: element 'name' is empty"}},
        {"multi-fraction.xml",
         false,
         {},
         {"Node[0] Telemetry[0]: element 'multi' is not a number '1.5'"}},
        {"multi-hex.xml",
         false,
         {},
         {"Node[0] Telemetry[0]: element 'multi' is not a number '0x10'"}},
        {"min-not-number.xml",
         false,
         {},
         {"Node[0] Config[0]: element 'min' is not a number 'low'"}},
        {"max-not-number.xml",
         false,
         {},
         {"Node[0] Config[0]: element 'max' is not a number ' 5'"}},
        {"slot-missing.xml", false, {}, {"Node[0] Status[0]: attribute 'slot' is missing"}},
        {"slot-negative.xml",
         false,
         {},
         {"Node[0] Telemetry[0]: attribute 'slot' is not unsigned int '-1'"}},
        {"slot-action-text.xml",
         false,
         {},
         {"Node[0] Action[0]: attribute 'slot' is not unsigned int 'abc'"}},
        {"slot-config-text.xml",
         false,
         {},
         {"Node[0] Config[0]: attribute 'slot' is not unsigned int\n"}},
        {"slot-name-missing.xml", false, {}, {"Node[0] Telemetry[0]: element 'name' is missing"}},
        {"slot-name-empty.xml",
         false,
         {},
         {"Node[0] Config[0]: element 'name' is empty",
          "Node[0] Config[0]: alias could not be extracted or generated"}},
        {"type-missing.xml", false, {}, {"Node[0] Telemetry[0]: element 'type' is missing"}},
        {"type-empty.xml", false, {}, {"Node[0] Config[0]: Unknown telemetry type ''"}},
        {"type-unknown.xml", false, {}, {"Node[0] Telemetry[0]: Unknown telemetry type 'bool'"}},
        {"ota.xml", true, {0, 1}, {"Node[0] element 'ota' is missing"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.file);
        const Loaded loaded(fixture(c.file));
        EXPECT_EQ(loaded.schema->isValid(), c.valid);
        EXPECT_EQ(addresses(*loaded.schema), c.boards);
        // Each search begins at the previous match, so a message found only before its predecessor
        // fails the assertion.
        size_t at = 0;
        for (std::string const& message : c.messages) {
            const size_t found = loaded.log.find("[Schema] " + message, at);
            ASSERT_NE(found, std::string::npos) << message << " in\n" << loaded.log;
            at = found;
        }
        // An empty list is stricter than "no expectations": the log must hold no "[Schema]" line
        // at all.
        if (c.messages.empty()) {
            EXPECT_EQ(loaded.log.find("[Schema]"), std::string::npos) << loaded.log;
        }
        // A node that failed is never read past: later nodes stay unread.
        EXPECT_EQ(loaded.log.find("Node[1]"), std::string::npos) << loaded.log;
    }
}

// Checks the full fixture end to end; a version written like v1.2.3 becomes 123, as VersionRule
// shows in detail.
TEST(SchemaTest, FixtureSchemaDescribesThreeBoards) {
    const Loaded loaded(std::string(BM_FIXTURES_DIR) + "/schema.xml");
    Schema const& schema = *loaded.schema;
    ASSERT_TRUE(schema.isValid()) << loaded.log;
    // getBoardNames maps each board address to its converted name.
    EXPECT_EQ(schema.getBoardNames(), (std::map<uint8_t, std::string>{
                                          {0, "mainBoard"}, {1, "psu"}, {16, "lightController"}}));

    Board const& psu = loaded.board(1);
    EXPECT_EQ(psu.getFirmwareFilename(), "psu.bin");
    EXPECT_EQ(psu.getExpectedFirmwareVersion(), 123);
    EXPECT_EQ(psu.getTelemetries().at(0).name, "inputVoltage");
    EXPECT_EQ(psu.getTelemetries().at(0).type, SlotType::Double);
    EXPECT_EQ(psu.getTelemetries().at(0).multiplier, 100);
    // Enum tables are looked up by config slot number, and each holds value-to-label pairs.
    EXPECT_EQ(psu.getConfigEnumValues(3),
              (Board::EnumValues{{0, "idle"}, {1, "charging"}, {2, "full"}, {3, "fault"}}));
    EXPECT_EQ(psu.getConfigEnumValues(0),
              (Board::EnumValues{{0, "auto"}, {1, "low"}, {2, "high"}}));
    Board::Config const& limit = psu.getConfigs().at(4);
    EXPECT_EQ(limit.type, SlotType::Double);
    EXPECT_EQ(limit.min, 1100);
    EXPECT_EQ(limit.max, 1500);
    EXPECT_EQ(psu.getStatuses().at(0), "fatal");
    EXPECT_EQ(psu.getStatusMask(), 0x52u);
    EXPECT_EQ(psu.getActions().at(0), "startBatteryTest");

    EXPECT_EQ(loaded.board(0).getConfigEnumValues(0),
              (Board::EnumValues{{0, "slow"}, {1, "fast"}}));
    EXPECT_EQ(loaded.board(16).getExpectedFirmwareVersion(), 15);
    EXPECT_EQ(loaded.board(16).getConfigs().at(20).type, SlotType::Color);
}

// The compact text keeps the declaration and the comment but drops the whitespace between
// elements, and getHash is the MD5 of those bytes.
TEST(SchemaTest, CompactTextAndItsMd5) {
    const Loaded loaded(fixture("small.xml"));
    const std::string compact =
        "<?xml version=\"1.0\"?><!-- kept in the compact text --><schema><node>"
        "<address>0x00</address><mask>0xFFFFFFFF</mask><name>Main</name>"
        "<version>v1.0.0</version></node></schema>";
    std::vector<uint8_t> const& binary = loaded.schema->getBinary();
    EXPECT_EQ(std::string(binary.begin(), binary.end()), compact);
    EXPECT_EQ(MD5::toString(loaded.schema->getHash()), "19b7300b1eac2453e79cd1c769ea009e");
    EXPECT_TRUE(loaded.schema->isValid());
}

// A file that parses but has the wrong root still yields compact text and a matching hash; rfind
// with position 0 is a starts-with check.
TEST(SchemaTest, CompactTextExistsEvenWhenTheBoardsFail) {
    const Loaded loaded(fixture("root-not-schema.xml"));
    std::vector<uint8_t> const& binary = loaded.schema->getBinary();
    const std::string text(binary.begin(), binary.end());
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?><boards><node>", 0), 0u);
    EXPECT_EQ(loaded.schema->getHash(), MD5::calculate(binary));
}

// A file that cannot be opened or parsed leaves no boards, no binary and a value-initialized hash,
// and logs the system error or the parser's error id and name.
TEST(SchemaTest, UnreadableFilesLeaveNothing) {
    struct Case {
        std::string path;
        std::string message;
    };
    const Case cases[] = {
        {fixture("missing.xml"), "[Schema] Could not open file '" + fixture("missing.xml") +
                                     "': No such file or directory"},
        {fixture("not-xml.xml"), "[Schema] Could not parse '" + fixture("not-xml.xml") +
                                     "': [14] 'XML_ERROR_MISMATCHED_ELEMENT'"},
    };
    for (auto const& c : cases) {
        const Loaded loaded(c.path);
        EXPECT_FALSE(loaded.schema->isValid());
        EXPECT_TRUE(loaded.schema->getBoards().empty());
        EXPECT_TRUE(loaded.schema->getBinary().empty());
        EXPECT_EQ(loaded.schema->getHash(), (std::array<uint8_t, 16>{}));
        EXPECT_NE(loaded.log.find(c.message), std::string::npos) << loaded.log;
    }
}

// TempDir supplies dir and write(name, text), which returns the path of the written file.
class SchemaFiles : public bustest::TempDir {};

// What stands in the way is said as the file reader found it: the system's
// error of an earlier call must not stand in for it.
TEST_F(SchemaFiles, AFileThatIsNoRegularFileIsNamedForWhatItIs) {
    std::string const pipe = dir + "/pipe.xml";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    std::string const directory = dir + "/dir.xml";
    ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
    struct Case {
        std::string path, reason;
    };
    Case const cases[] = {{pipe, "a named pipe, not a regular file"},
                          {directory, "a directory, not a regular file"}};
    for (auto const& c : cases) {
        // With a stale errno set beforehand, a message built from errno would not read "a named
        // pipe..." or "a directory...", and the check would fail.
        errno = ENOTTY; // what a call before may have left
        const Loaded loaded(c.path);
        EXPECT_FALSE(loaded.schema->isValid());
        EXPECT_NE(
            loaded.log.find("[Schema] Could not open file '" + c.path + "': " + c.reason + "\n"),
            std::string::npos)
            << loaded.log;
    }
}

// Only comments and blanks may follow the root element; anything else means a
// damaged file, refused as a whole with the parse error.
TEST_F(SchemaFiles, ContentAfterTheRootElementIsAParseError) {
    // small.xml is copied verbatim and each tail appended; only the trailing comment with newlines
    // keeps the file valid.
    std::ifstream small(fixture("small.xml"));
    const std::string text((std::istreambuf_iterator<char>(small)),
                           std::istreambuf_iterator<char>());
    struct Case {
        char const* tail;
        char const* error; // nullptr: the file is valid
    };
    const Case cases[] = {
        {"text</x>", "XML_ERROR_MISMATCHED_ELEMENT"},
        {"text<!-- c -->", "XML_ERROR_PARSING_TEXT"},
        {"</x>", "XML_ERROR_MISMATCHED_ELEMENT"},
        {"</x><schema/>", "XML_ERROR_MISMATCHED_ELEMENT"},
        {"<schema/>", "XML_ERROR_PARSING_ELEMENT"},
        {"<", "XML_ERROR_PARSING"}, // tinyxml2 refuses this one itself
        {"\n<!-- end -->\n", nullptr},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.tail);
        // Every case rewrites the same file name, so each load sees only its own tail.
        const std::string path = write("schema.xml", text + c.tail);
        const Loaded loaded(path);
        EXPECT_EQ(loaded.schema->isValid(), c.error == nullptr) << loaded.log;
        if (c.error == nullptr) {
            continue;
        }
        EXPECT_TRUE(loaded.schema->getBoards().empty());
        EXPECT_TRUE(loaded.schema->getBinary().empty());
        // Only the prefix up to "[" is matched because the error id varies; the error name is
        // checked on its own below.
        const std::string expected = "[Schema] Could not parse '" + path + "': [";
        EXPECT_NE(loaded.log.find(expected), std::string::npos) << loaded.log;
        EXPECT_NE(loaded.log.find(std::string("'") + c.error + "'"), std::string::npos)
            << loaded.log;
    }
}

// The default constructor looks for schema.xml in the running executable's directory; the test
// expects no such file beside the test binary, so loading fails and names that path.
TEST(SchemaTest, DefaultLoadsSchemaXmlBesideTheExecutable) {
    char self[PATH_MAX] = {};
    // readlink does not null-terminate, hence the zeroed buffer and the one byte kept free.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    std::string expected = self;
    expected = expected.substr(0, expected.rfind('/')) + "/schema.xml";

    testsupport::LogCapture capture;
    const Schema schema;
    EXPECT_FALSE(schema.isValid());
    EXPECT_NE(capture.text().find("[Schema] Could not open file '" + expected + "'"),
              std::string::npos)
        << capture.text();
}

// With two nodes at one address the first board stays; the case table shows reading then stops at
// Node[2] with only address 0 kept.
TEST(SchemaTest, DuplicateAddressKeepsTheFirstBoard) {
    const Loaded loaded(fixture("duplicate-address.xml"));
    EXPECT_EQ(loaded.board(0).getName(), "first");
}

// Hex digits of either case; 0x0a lands on 0x0A's board and is dropped.
TEST(SchemaTest, AddressUsesTheLastTwoHexDigits) {
    const Loaded loaded(fixture("addresses.xml"));
    EXPECT_TRUE(loaded.schema->isValid());
    // Four distinct addresses remain, so one of the nodes sharing an address was dropped without
    // making the schema invalid.
    EXPECT_EQ(addresses(*loaded.schema), (std::vector<uint8_t>{0, 10, 11, 31}));
    EXPECT_EQ(loaded.board(10).getName(), "upper");
    EXPECT_EQ(loaded.board(11).getName(), "lower");
    EXPECT_EQ(loaded.board(31).getName(), "prefix");
}

// The three digits are joined and read as a number in 8 bits: v2.5.6 gives 256, kept to 0 (256 mod
// 256); v0.05.1 gives "051", octal 5*8+1 = 41.
TEST(SchemaTest, VersionRule) {
    const Loaded loaded(fixture("versions.xml"));
    ASSERT_TRUE(loaded.schema->isValid()) << loaded.log;
    // v1.2.3, v0.1.5, v1.0.2, v0.0.0, 1.2.3, v2.5.6 (256 kept to 8 bits),
    // v0.05.1 (joined 051, read as octal 51).
    int const expected[] = {123, 15, 102, 0, 123, 0, 41};
    // The boards sit at addresses 1 to 7, one per entry of expected.
    for (uint8_t i = 0; i < 7; ++i) {
        EXPECT_EQ(loaded.board(i + 1).getExpectedFirmwareVersion(), expected[i]) << int(i);
    }
}

// Board names pass through CamelCaser: a leading space keeps "InputVoltage" capitalized, and
// "Channel 10" loses its 0 to become "channel1".
TEST(SchemaTest, NameRule) {
    const Loaded loaded(fixture("names.xml"));
    EXPECT_EQ(loaded.schema->getBoardNames(),
              (std::map<uint8_t, std::string>{{0, "main"},
                                              {1, "powerSupplyUnit"},
                                              {2, "InputVoltage"},
                                              {3, "channel1"},
                                              {4, "channel"},
                                              {5, "dcInCurrent"}}));
}

// Names that differ in the schema but not once made topic names (which keep
// letters and the digits 1 to 8) are told at load, both named; the same name
// in two kinds of slot is no clash, each kind having topics of its own.
TEST(SchemaTest, NamesThatBecomeOneTopicNameAreTold) {
    // Each clash line ends with a newline, so exactly four newlines means no other line was
    // logged; "Extra 30" drops its 0 and meets "Extra 3" as "extra3".
    const Loaded loaded(fixture("name-clash.xml"));
    ASSERT_TRUE(loaded.schema->isValid()) << loaded.log;
    for (char const* line :
         {"[Schema] Node[0] Telemetry[0] 'Extra 3' and Node[0] Telemetry[2] 'Extra 30' have the "
          "same name 'extra3': only one of them can be reached by it",
          "[Schema] Node[0] Config[1] 'fan' and Node[0] Config[2] 'Fan 9' have the same name "
          "'fan': only one of them can be reached by it",
          "[Schema] Node[0] Action[0] 'Self Test' and Node[0] Action[1] 'Self-Test' have the "
          "same name 'selfTest': only one of them can be reached by it",
          "[Schema] Node[1] 'Extra 3' and Node[2] 'Extra 30' have the same name 'extra3': only "
          "one of them can be reached by it"}) {
        EXPECT_NE(loaded.log.find(line), std::string::npos) << line << " in\n" << loaded.log;
    }
    // 'level' stands in two kinds of slot and must not be reported.
    EXPECT_EQ(loaded.log.find("'level'"), std::string::npos) << loaded.log;
    EXPECT_EQ(std::count(loaded.log.begin(), loaded.log.end(), '\n'), 4) << loaded.log;
}

// A board without a firmware file gets an empty name, and nothing about Node[1] is logged.
TEST(SchemaTest, FirmwareFileName) {
    const Loaded loaded(fixture("ota.xml"));
    EXPECT_EQ(loaded.board(0).getFirmwareFilename(), "main.bin");
    EXPECT_EQ(loaded.board(1).getFirmwareFilename(), "");
    EXPECT_EQ(loaded.log.find("Node[1]"), std::string::npos);
}

// Slot numbers are kept to 8 bits, so slot 258 lands on 2 (258 - 256); " 0x10" is read as 0, the
// parse stopping at the 'x'.
TEST(SchemaTest, SlotLists) {
    const Loaded loaded(fixture("slots.xml"));
    ASSERT_TRUE(loaded.schema->isValid()) << loaded.log;
    Board const& board = loaded.board(0);

    auto const& telemetries = board.getTelemetries();
    ASSERT_EQ(telemetries.size(), 3u);
    EXPECT_EQ(telemetries.at(1).name, "second");
    EXPECT_EQ(telemetries.at(1).type, SlotType::Double);
    EXPECT_EQ(telemetries.at(1).multiplier, 10);
    EXPECT_EQ(telemetries.at(2).name, "wrapped");    // slot 258
    EXPECT_EQ(telemetries.at(0).name, "hexLooking"); // " 0x10" reads as 0

    EXPECT_EQ(board.getConfigs().size(), 1u); // "module5" is left out
    EXPECT_EQ(board.getConfigs().at(1).name, "kept");
    EXPECT_EQ(board.getConfigEnumValues(0), (Board::EnumValues{{0, "a"}}));

    EXPECT_EQ(board.getStatuses(), (std::map<uint8_t, std::string>{{0, "fatal"}, {3, "overHeat"}}));
    // The mask is 0x8 although statuses sit at slots 0 and 3.
    EXPECT_EQ(board.getStatusMask(), 0x8u);
    EXPECT_EQ(board.getActions(), (std::map<uint8_t, std::string>{{2, "selfTest"}}));
}

// Numbers are read as C literals: "010" is octal 8, and 4294967295 kept to its low 32 bits is
// 0xFFFFFFFF, which as int32 is -1.
TEST(SchemaTest, NumberRule) {
    const Loaded loaded(fixture("numbers.xml"));
    ASSERT_TRUE(loaded.schema->isValid()) << loaded.log;
    Board const& board = loaded.board(0);
    struct Case {
        uint8_t slot;
        SlotType type;
        uint8_t multiplier;
    };
    // Only slots 2 and 4 become Double, each with a non-zero multiplier; the others stay Int32
    // with multiplier 0.
    const Case telemetries[] = {
        {0, SlotType::Int32, 0}, {1, SlotType::Int32, 0},  {2, SlotType::Double, 10},
        {3, SlotType::Int32, 0}, {4, SlotType::Double, 8}, {5, SlotType::Int32, 0},
    };
    for (auto const& c : telemetries) {
        EXPECT_EQ(board.getTelemetries().at(c.slot).type, c.type) << int(c.slot);
        EXPECT_EQ(board.getTelemetries().at(c.slot).multiplier, c.multiplier) << int(c.slot);
    }
    struct Bounds {
        uint8_t slot;
        SlotType type;
        int32_t min;
        int32_t max;
    };
    const Bounds configs[] = {
        {0, SlotType::Int32, -100, INT32_MAX},
        {1, SlotType::Double, -5, 8}, // "010" is octal
        {2, SlotType::Bool, 0, 0},
        {3, SlotType::Int32, INT32_MIN, -1}, // the low 32 bits of 4294967295
    };
    for (auto const& c : configs) {
        Board::Config const& config = board.getConfigs().at(c.slot);
        EXPECT_EQ(config.type, c.type) << int(c.slot);
        EXPECT_EQ(config.min, c.min) << int(c.slot);
        EXPECT_EQ(config.max, c.max) << int(c.slot);
    }
}

// Slot 6 has no table and returns an empty one; exactly two lines are logged, one naming board
// 'main' slot 4.
TEST(SchemaTest, EnumTables) {
    const Loaded loaded(fixture("enums.xml"));
    ASSERT_TRUE(loaded.schema->isValid()) << loaded.log;
    Board const& board = loaded.board(0);
    EXPECT_EQ(board.getConfigEnumValues(3), (Board::EnumValues{{0, "off"}, {2, "on"}}));
    EXPECT_EQ(board.getConfigEnumValues(4), (Board::EnumValues{{0, "lo"}, {1, "high"}}));
    EXPECT_EQ(board.getConfigEnumValues(5), (Board::EnumValues{{0, "slow"}, {1, "fast"}}));
    EXPECT_TRUE(board.getConfigEnumValues(6).empty());

    EXPECT_EQ(std::count(loaded.log.begin(), loaded.log.end(), '\n'), 2) << loaded.log;
    EXPECT_NE(loaded.log.find("[Schema] Node[0] Telemetry[0]: element 'value' is empty"),
              std::string::npos);
    EXPECT_NE(loaded.log.find("board 'main' slot 4"), std::string::npos) << loaded.log;
}

// Characters other than letters and the digits 1 to 8 are dropped; words after a space or '-'
// start upper case and the rest are lowered, so "already camelCase" gives "alreadyCamelcase".
TEST(CamelCaserTest, Convert) {
    // "Fan/Pump" gives "fanpump", since '/' only drops; a leading space, or the UTF-8 bytes before
    // 't', make the next letter upper case, as in "TMode".
    const std::pair<std::string, std::string> cases[] = {
        {"Input Voltage", "inputVoltage"},
        {"PSU Temp 1", "psuTemp1"},
        {"DC-In Current", "dcInCurrent"},
        {"Fan/Pump", "fanpump"},
        {"Channel 10", "channel1"},
        {"Channel 9", "channel"},
        {"USB 3.0", "usb3"},
        {" Input Voltage", "InputVoltage"},
        {"already camelCase", "alreadyCamelcase"},
        {"\xC3\xA9t\xC3\xA9 Mode", "TMode"},
        {"", ""},
    };
    for (auto const& [input, expected] : cases) {
        // The cast picks the overload that takes a const string and returns the result, not the
        // in-place one.
        EXPECT_EQ(CamelCaser::convert(static_cast<std::string const&>(input)), expected) << input;
    }
}

TEST(CamelCaserTest, InPlaceKeepsNameCharactersLowerCased) {
    std::string text = "DC-In Current 90/Fan";
    // The in-place form only drops disallowed characters and lowers the rest, with no capitals:
    // '9', '0', '-', '/' and spaces vanish.
    CamelCaser::convert(text);
    EXPECT_EQ(text, "dcincurrentfan");
    EXPECT_TRUE(CamelCaser::allowed('8'));
    EXPECT_FALSE(CamelCaser::allowed('9'));
    EXPECT_FALSE(CamelCaser::allowed('0'));
    EXPECT_FALSE(CamelCaser::allowed('\xC3'));
}

using bustest::below;
using bustest::Budget;
using namespace std::chrono_literals;

// --------------------------------------------------------------- schemas

std::string readFixture() {
    // Binary mode keeps the fixture's bytes exactly, so mutations work on the real file content.
    std::ifstream in(std::string(BM_FIXTURES_DIR) + "/schema.xml", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The values a hand-edited or damaged schema may hold where numbers belong.
std::vector<std::string> const oddValues = {"",
                                            " ",
                                            "-1",
                                            "-2147483649",
                                            "99999999999999999999999",
                                            "0x10",
                                            "0xFFFF",
                                            "010",
                                            "09",
                                            "4294967296",
                                            "+7",
                                            "1e9",
                                            "7 ",
                                            "a",
                                            "&#0;",
                                            "-99999999999999999999"};

// Replaces the text of one occurrence of a numeric attribute or element.
std::string replaceValue(std::string const& text, std::mt19937& random) {
    // Group 2 captures a slot attribute's value and group 6 an element's text, e.g. slot="3" gives
    // "3" and <min>5< gives "5".
    static std::regex const field(
        R"~((slot=")([^"]*)(")|(<(address|mask|version|multi|min|max|type)>)([^<]*)(<))~");
    std::vector<std::smatch> matches;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), field);
         it != std::sregex_iterator(); ++it) {
        matches.push_back(*it);
    }
    if (matches.empty()) {
        return text;
    }
    std::smatch const& match = matches[below(random, matches.size())];
    // Only one alternative matches at a time, so an unmatched group 2 means the element
    // alternative matched.
    int const group = match[2].matched ? 2 : 6;
    std::string const value = oddValues[below(random, oddValues.size())];
    // Splices the odd value in place of the chosen match's captured text, leaving the rest of the
    // file untouched.
    return text.substr(0, match.position(group)) + value +
           text.substr(match.position(group) + match.length(group));
}

// The undamaged copy is checked first, so any failure that follows comes from the mutation and not
// from the fixture.
TEST_F(SchemaFiles, LoaderSurvivesDamagedCopies) {
    std::string const original = readFixture();
    ASSERT_FALSE(original.empty());
    ASSERT_TRUE(Schema(write("schema.xml", original)).isValid());

    // A fixed seed makes every run produce the same mutations, so a failing "mutation i" can be
    // replayed.
    std::mt19937 random(42);
    // At most 600 mutations, stopping early once the 6000 ms budget is spent; i % 3 cycles byte
    // overwrites, truncation and value replacement.
    Budget budget(6000ms);
    for (int i = 0; i < 600 && !budget.spent(); ++i) {
        std::string text = original;
        switch (i % 3) {
        case 0:
            for (size_t flips = 1 + below(random, 8); flips > 0; --flips) {
                text[below(random, text.size())] = static_cast<char>(random());
            }
            break;
        case 1:
            // Truncation can cut anywhere, even inside a tag or an entity.
            text.resize(below(random, text.size()));
            break;
        default:
            for (size_t edits = 1 + below(random, 3); edits > 0; --edits) {
                text = replaceValue(text, random);
            }
            break;
        }
        SCOPED_TRACE(::testing::Message() << "mutation " << i);
        Schema const schema(write("schema.xml", text));
        // print is run on whatever the loader kept, whether or not the schema is valid.
        schema.print();
        auto const& boards = schema.getBoards();
        // The invariants: one name per board, a main board in any valid schema, each board's
        // address matching its key, and a non-empty binary hashing to its MD5.
        EXPECT_EQ(schema.getBoardNames().size(), boards.size());
        if (schema.isValid()) {
            EXPECT_EQ(boards.count(Schema::AddressMain), 1u);
        }
        for (auto const& [address, board] : boards) {
            EXPECT_EQ(board.getAddress(), address);
        }
        if (!schema.getBinary().empty()) {
            EXPECT_EQ(schema.getHash(), MD5::calculate(schema.getBinary()));
        }
    }

    // Nesting deep enough to exhaust a recursive parser's stack is refused.
    std::string deep;
    // 20000 nested <name> tags replace the first <name>, and the loader must refuse the file and
    // keep no binary.
    for (int level = 0; level < 20000; ++level) {
        deep += "<name>";
    }
    std::string const nested = std::regex_replace(original, std::regex("<name>"), deep,
                                                  std::regex_constants::format_first_only);
    Schema const schema(write("schema.xml", nested));
    EXPECT_FALSE(schema.isValid());
    EXPECT_TRUE(schema.getBinary().empty());
}

} // namespace
