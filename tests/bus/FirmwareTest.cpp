/*
 * Tests FirmwareHeader, which looks for a valid header in fixed windows of an image, and Firmware,
 * which reads an image file whole and keeps it with its header. Images are built in memory from
 * 0xAA filler with test headers placed at chosen offsets. Searched captures the debug log of one
 * search so the tests can check which windows were tried and in which order. File tests write into
 * a temporary directory, and the last test feeds random, cut and damaged images to both readers
 * within a time budget.
 */
#include "bus/Firmware.h"
#include "bus/FirmwareHeader.h"
#include "support/FirmwareImage.h"
#include "support/LogCapture.h"

#include "foundation/Log.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include "support/RandomInput.h"
#include <random>

using namespace velt::ZRV480::Bus::ValueObjects;

namespace {

using testsupport::ImageHeader;

// An image of the given size filled with 0xAA, with a header at each offset.
std::vector<uint8_t> image(size_t size,
                           std::vector<std::pair<size_t, ImageHeader>> const& headers) {
    std::vector<uint8_t> bytes(size, 0xAA);
    for (auto const& [offset, header] : headers) {
        testsupport::putImageHeader(bytes, offset, header);
    }
    return bytes;
}

// Builds a header from an image while capturing the debug lines.
struct Searched {
    // The capture exists before the level is raised and the search runs, so every debug line of
    // this search lands in log.
    explicit Searched(std::vector<uint8_t> const& bytes) {
        testsupport::LogCapture capture;
        Log::setLevel(Log::Level::Debug);
        header = FirmwareHeader(bytes);
        log = capture.text();
    }
    FirmwareHeader header;
    std::string log;
};

size_t occurrences(std::string const& text, std::string const& part) {
    size_t count = 0;
    // Searching again from one past each match also counts overlapping matches.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

TEST(FirmwareHeaderTest, WindowsAreTriedInOrderWhileTheImageHoldsThem) {
    ImageHeader wrongMagic;
    wrongMagic.magic = 0xDEADBEEF;
    struct Case {
        char const* name;
        std::vector<uint8_t> bytes;
        bool valid;
        std::vector<std::string> seeks;
    };
    // A window at offset o is tried only when the image holds o + 0x100 bytes: 0x1FF holds none,
    // 0x200 holds the one at 0x100, 0x4000 holds 0x100 and 0x3100 but not 0x5100, which needs
    // 0x5200. The search stops at the first valid window.
    const Case cases[] = {
        {"too short for a header", image(0x1FF, {}), false, {}},
        {"exactly one window", image(0x200, {{0x100, {}}}), true, {"0x0100"}},
        {"second window",
         image(0x3200, {{0x100, wrongMagic}, {0x3100, {}}}),
         true,
         {"0x0100", "0x3100"}},
        {"third window not held", image(0x4000, {}), false, {"0x0100", "0x3100"}},
        {"third window", image(0x5200, {{0x5100, {}}}), true, {"0x0100", "0x3100", "0x5100"}},
        {"first valid wins", image(0x3200, {{0x100, {}}, {0x3100, wrongMagic}}), true, {"0x0100"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        const Searched searched(c.bytes);
        EXPECT_EQ(searched.header.isValid(), c.valid);
        // Each tried window logs one seek line, so this count is the number of windows tried.
        EXPECT_EQ(occurrences(searched.log, "Seeking valid header"), c.seeks.size())
            << searched.log;
        for (std::string const& offset : c.seeks) {
            EXPECT_EQ(
                occurrences(searched.log,
                            "[Board::Firmware] Seeking valid header at offset " + offset + ".\n"),
                1u)
                << searched.log;
        }
    }
}

TEST(FirmwareHeaderTest, WrongMagicIsLoggedThenTheNextWindowIdentifies) {
    ImageHeader wrongMagic;
    wrongMagic.magic = 0x0BADC0DE;
    // The log must show the seek at 0x100, the magic failure, the seek at 0x3100 and then the
    // identity line of the default test header, in that order.
    const Searched searched(image(0x3200, {{0x100, wrongMagic}, {0x3100, {}}}));
    std::string const& log = searched.log;
    const size_t seek1 = log.find("Seeking valid header at offset 0x0100.");
    const size_t magic = log.find("Header is invalid (magic=0x0badc0de)");
    const size_t seek2 = log.find("Seeking valid header at offset 0x3100.");
    const size_t identity = log.find("[Board::Firmware] RELEASE: psu (1.2.4) for psu-R2 by Velt\n");
    ASSERT_NE(identity, std::string::npos) << log;
    EXPECT_LT(seek1, magic);
    EXPECT_LT(magic, seek2);
    EXPECT_LT(seek2, identity);
}

TEST(FirmwareHeaderTest, FieldsAndBuildKinds) {
    struct Case {
        std::string build;
        bool valid;
        FirmwareHeader::Build kind;
    };
    // DEBUG-nightly is accepted as DEBUG; lower case and empty build text make the header invalid,
    // and an invalid header reports RELEASE.
    const Case cases[] = {
        {"RELEASE", true, FirmwareHeader::RELEASE},     {"OTA", true, FirmwareHeader::OTA},
        {"DEBUG-nightly", true, FirmwareHeader::DEBUG}, {"debug", false, FirmwareHeader::RELEASE},
        {"", false, FirmwareHeader::RELEASE},
    };
    for (auto const& c : cases) {
        ImageHeader fields;
        fields.build = c.build;
        const Searched searched(image(0x200, {{0x100, fields}}));
        EXPECT_EQ(searched.header.isValid(), c.valid) << c.build;
        EXPECT_EQ(searched.header.getBuild(), c.kind) << c.build;
        if (!c.valid) {
            EXPECT_NE(searched.log.find("Invalid build: " + c.build + "\n"), std::string::npos)
                << searched.log;
        }
    }

    ImageHeader fields;
    fields.company = std::string(32, 'C'); // fills the field, no terminating zero
    fields.firmware = "lights";
    fields.version = 15;
    fields.board = "lightController";
    // A revision beyond the int32 range must still appear unsigned in the board name.
    fields.revision = 4000000000u;
    fields.build = "OTA";
    const FirmwareHeader header(image(0x200, {{0x100, fields}}));
    ASSERT_TRUE(header.isValid());
    EXPECT_EQ(header.getCompany(), std::string(32, 'C'));
    EXPECT_EQ(header.getFirmware(), "lights");
    EXPECT_EQ(header.getVersion(), 15);
    // The board name is the board field, then -R, then the revision.
    EXPECT_EQ(header.getBoard(), "lightController-R4000000000");
}

TEST(FirmwareHeaderTest, ShortWindowIsRefused) {
    FirmwareHeader header;
    const std::vector<uint8_t> full = image(0x200, {{0x100, {}}});
    // 0x80 bytes from the header are too few; 0x100 bytes are enough.
    EXPECT_FALSE(
        header.readHeader(std::vector<uint8_t>(full.begin() + 0x100, full.begin() + 0x180)));
    EXPECT_TRUE(header.readHeader(std::vector<uint8_t>(full.begin() + 0x100, full.end())));
}

TEST(FirmwareHeaderTest, TextConversions) {
    // Each decimal digit of the version byte becomes one part: 123 gives 1.2.3, 5 gives 0.0.5;
    // strToVersion reverses it, with or without a leading v.
    const std::pair<uint8_t, char const*> versions[] = {
        {123, "1.2.3"}, {5, "0.0.5"}, {255, "2.5.5"}, {0, "0.0.0"}, {100, "1.0.0"}};
    for (auto const& [version, text] : versions) {
        EXPECT_EQ(FirmwareHeader::versionToStr(version), text);
    }
    EXPECT_EQ(FirmwareHeader::buildToStr(FirmwareHeader::RELEASE), "RELEASE");
    EXPECT_EQ(FirmwareHeader::buildToStr(FirmwareHeader::OTA), "OTA");
    EXPECT_EQ(FirmwareHeader::buildToStr(FirmwareHeader::DEBUG), "DEBUG");
    // A build value past the known kinds gets the fallback name.
    EXPECT_EQ(FirmwareHeader::buildToStr(static_cast<FirmwareHeader::Build>(3)), "UNKNOWN_BUILD");
    EXPECT_EQ(FirmwareHeader::strToVersion("v1.2.3"), 123);
    EXPECT_EQ(FirmwareHeader::strToVersion("1.0.2"), 102);
}

using FirmwareFileTest = bustest::TempDir;

TEST_F(FirmwareFileTest, ValidImageKeepsTheWholeFile) {
    // The only header sits in the second window; the file's bytes are still kept in full.
    const std::vector<uint8_t> bytes = image(0x3300, {{0x3100, {}}});
    const Firmware firmware(write("psu.bin", bytes));
    EXPECT_TRUE(firmware.isValid());
    EXPECT_EQ(firmware.getBinary(), bytes);
    EXPECT_EQ(firmware.getHeader().getBoard(), "psu-R2");
    EXPECT_EQ(firmware.getFilepath(), dir + "/psu.bin");

    const Firmware copy = firmware;
    EXPECT_TRUE(copy.isValid());
    // The default test header carries version 124, logged above as 1.2.4.
    EXPECT_EQ(copy.getHeader().getVersion(), 124);
    // An image is held in memory once, however often it is copied.
    EXPECT_EQ(copy.getBinary().data(), firmware.getBinary().data());
}

TEST_F(FirmwareFileTest, UnusableFilesAreInvalid) {
    // A missing file, an image too short for any window, one holding all three windows with none
    // valid, and a directory: each is invalid yet keeps the path it was given.
    const std::string cases[] = {
        dir + "/missing.bin", write("short.bin", image(0x1FF, {})),
        write("no-header.bin", image(0x6000, {})),
        dir, // a directory cannot be read whole
    };
    for (std::string const& path : cases) {
        const Firmware firmware(path);
        EXPECT_FALSE(firmware.isValid()) << path;
        EXPECT_EQ(firmware.getFilepath(), path);
    }
    // A file that could not be read leaves no bytes.
    EXPECT_TRUE(Firmware(dir + "/missing.bin").getBinary().empty());
}

using bustest::below;
using bustest::Budget;
using bustest::Bytes;
using bustest::randomBytes;
using namespace std::chrono_literals;

// ------------------------------------------------------- firmware images

// An image with a valid header in the window at 0x100.
Bytes validImage(size_t size) {
    ImageHeader header;
    header.build = "OTA";
    return image(size, {{0x100, header}});
}

TEST_F(FirmwareFileTest, ReadersSurviveRandomAndCutImages) {
    // A fixed seed, so a failing image number is the same on every run.
    std::mt19937 random(7);
    Budget budget(4000ms);
    // 0x200 + 77 bytes: the window at 0x100 plus trailing bytes, so cuts can land before, inside
    // and after the header.
    Bytes const valid = validImage(0x200 + 77);
    ASSERT_TRUE(FirmwareHeader(valid).isValid());

    // Ends after 400 images or once the 4-second budget is spent, whichever comes first.
    for (int i = 0; i < 400 && !budget.spent(); ++i) {
        SCOPED_TRACE(::testing::Message() << "image " << i);
        Bytes image;
        switch (i % 4) {
        case 0: // noise of any size up to beyond the last window
            image = randomBytes(random, below(random, 0x5300));
            break;
        case 1: // the valid image cut anywhere
            image.assign(valid.begin(), valid.begin() + below(random, valid.size() + 1));
            break;
        case 2: // the valid image with a few bytes of its header flipped
            image = valid;
            for (int flips = 0; flips < 4; ++flips) {
                image[0x100 + below(random, 256)] ^= static_cast<uint8_t>(1 + below(random, 255));
            }
            break;
        default: // text fields without their terminating zero
            image = valid;
            // Bytes 0x104 up to 0x100 + 140 become X with no zero among them; DEBUG at 0x100 + 108
            // keeps the build accepted, so the header must stay valid with a company of exactly 32
            // X's.
            std::fill(image.begin() + 0x104, image.begin() + 0x100 + 140, 'X');
            std::copy_n("DEBUG", 5, image.begin() + 0x100 + 108);
            break;
        }
        FirmwareHeader const header(image);
        // Under 0x200 bytes no window fits, so no header can be valid.
        bool const whole = image.size() >= 0x200;
        if (!whole) {
            EXPECT_FALSE(header.isValid());
        }
        if (header.isValid()) {
            // Text fields never come back longer than 32 bytes, whatever the flips did.
            EXPECT_LE(header.getCompany().size(), 32u);
            EXPECT_LE(header.getFirmware().size(), 32u);
        }
        if (i % 4 == 3) {
            EXPECT_TRUE(header.isValid());
            EXPECT_EQ(header.getCompany(), std::string(32, 'X'));
        }

        // The file reader keeps the whole content or nothing.
        Firmware const file(write("fw.bin", image));
        // The file reader must agree with the in-memory search and hold the exact bytes, valid or
        // not.
        EXPECT_EQ(file.isValid(), header.isValid());
        EXPECT_EQ(file.getBinary(), image);
    }
    // An absent path and the directory both give an invalid Firmware with no bytes.
    for (std::string const& path : {dir + "/absent.bin", dir}) {
        Firmware const unreadable(path);
        EXPECT_FALSE(unreadable.isValid()) << path;
        EXPECT_TRUE(unreadable.getBinary().empty()) << path;
    }
}

} // namespace
