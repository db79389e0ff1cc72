/*
 * Tests how the engine upgrades the service console firmware by sending it as a file to the main
 * board. Each test starts from the fixture's simulated machine, with every board's info cached at
 * its expected version. It writes a version file and console images, runs the automatic pass, then
 * checks the events, the report, the files left on disk and what the simulated main board
 * received. The recorded console version comes from the version file. An image whose version is
 * not greater than that version is skipped.
 */
#include "support/FirmwareFixture.h"
#include "support/LogCapture.h"

#include "bus/Protocol.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace enginetest {
namespace {

using Bytes = std::vector<uint8_t>;
using Events = std::vector<std::string>;
using State = Firmwares::State;
namespace File = velt::ZRV480::Bus::Protocol::File;

// Builds a console image header in which only the version varies; every console image these tests
// write shares the other fields.
ImageHeader console(uint8_t version) {
    return {"ZRV480_Service", version, "ZRV480_Service", 2, "OTA"};
}

class EngineFirmwareConsole : public FirmwareFixture {
protected:
    void SetUp() override {
        FirmwareFixture::SetUp();
        online({});
        // Every board at its expected version: only the console needs an image.
        cacheInfo(Main, MainInfo);
        cacheInfo(Psu, PsuInfo);
        cacheInfo(Light, LightInfo);
    }

    void writeVersion(std::string const& text) {
        machine.dir.write("app/serviceConsoleFirmwareVersion", text);
    }
    std::string versionFile() const {
        return machine.dir.read("app/serviceConsoleFirmwareVersion");
    }

    // Reads the version the engine keeps in its shared state, through the state's own accessor.
    uint8_t consoleVersion() const {
        return engine->state.with([&](EngineState const& s) { return s.serviceConsoleVersion; });
    }
};

TEST_F(EngineFirmwareConsole, VersionFileIsReadByItsFirstWordInAutomaticBase) {
    struct Case {
        std::optional<std::string> file; // none: no file at all
        uint8_t expected;                // 5 when the version stays as it was
    };
    // Worked cases: "010" is octal, so 8; "12 34" keeps only its first word, 12; leading spaces
    // are skipped; "300" ends as 44, that is 300 minus 256, since the version is one byte; text,
    // an empty file, "0x10", "7x" and no file all leave 5 in place.
    Case const cases[] = {
        {"7\n", 7},   {"010", 8}, {"12 34\n", 12}, {"  9\n", 9}, {"300", 44},
        {"abc\n", 5}, {"", 5},    {"0x10", 5},     {"7x", 5},    {std::nullopt, 5},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.file.value_or("(no file)"));
        // Removed first so that a file left by the previous case is not read in a case that has
        // none.
        std::filesystem::remove(appDir() + "/serviceConsoleFirmwareVersion");
        if (c.file) {
            writeVersion(*c.file);
        }
        // Seeded with 5 so that a case that reads nothing shows as the version left unchanged.
        engine->state.with([&](EngineState& s) { s.serviceConsoleVersion = 5; });
        engine->upgrades().readServiceVersion();
        EXPECT_EQ(consoleVersion(), c.expected);
    }
}

TEST_F(EngineFirmwareConsole, ImageGoesToTheMainBoardAsConsoleBinAndTheVersionIsRecorded) {
    writeVersion("7\n");
    // Version 6 is not above the recorded 7, so it stays in the firmware directory while version 8
    // is sent and moved to accepted.
    image("console-6.bin", console(6));
    Bytes const bytes = image("console-8.bin", console(8));
    int transmitsFinished = 0;
    // The engine's own file-send signal; the console upload must not raise it, as the count of
    // zero below checks.
    engine->fileTransmitFinished.connect([&](ErrorCode) { ++transmitsFinished; });

    testsupport::LogCapture log;
    runAutomatic();
    std::string const text = log.text();

    EXPECT_EQ(events->sequence(),
              (Events{"status InProgress", "finished 200 Success", "status PendingReboot"}));
    EXPECT_EQ(machine.sim.file("console.bin"), bytes);
    // The version file is rewritten with the uploaded image's version, newline included.
    EXPECT_EQ(versionFile(), "8\n");
    EXPECT_NE(text.find("Updated service console firmware version to 8"), std::string::npos);
    expectReport(report(200), State::pendingReboot, 8);
    EXPECT_EQ(reportText(), R"({"service":{"state":"pendingReboot","version":8}})");
    EXPECT_EQ(status(), Status::FirmwareUpgrade::PendingReboot);
    EXPECT_TRUE(std::filesystem::exists(acceptedDir() + "/console-8.bin"));
    EXPECT_TRUE(std::filesystem::exists(firmwaresDir() + "/console-6.bin"));
    EXPECT_EQ(transmitsFinished, 0);

    auto const progress = events->progress();
    ASSERT_FALSE(progress.empty());
    // Every progress event is under address 200, the same address the console's report uses.
    for (auto const& [address, percent] : progress) {
        EXPECT_EQ(address, 200);
    }
    EXPECT_EQ(progress.back().second, 100.0f);
    // The console's relay is gone once its upload ended.
    ASSERT_EQ(engine->mainFileTransmit(bytes, "other.bin"), ErrorCode::Success);
    // A later send to the main board adds no progress event to those counted before.
    EXPECT_EQ(events->progress().size(), progress.size());

    // Nothing but the engine's own files is left in its directory.
    std::set<std::string> names;
    for (auto const& entry : std::filesystem::directory_iterator(appDir())) {
        names.insert(entry.path().filename().string());
    }
    // Exactly these three names; any other entry left behind fails the test.
    EXPECT_EQ(names, (std::set<std::string>{"boards-state.json", "firmwares",
                                            "serviceConsoleFirmwareVersion"}));
}

TEST_F(EngineFirmwareConsole, OctalVersionFileDecidesWhichImageIsNewer) {
    writeVersion("010\n"); // 8
    image("console-8.bin", console(8));
    Bytes const bytes = image("console-9.bin", console(9));
    testsupport::LogCapture log;
    runAutomatic();
    // console-8 equals the 8 read from the octal file, so it is skipped with exactly one log line,
    // and console-9 is the image sent.
    EXPECT_EQ(log.count("Skipping firmware '" + firmwaresDir() +
                        "/console-8.bin': version is not grater (current=8, actual=8)"),
              1u);
    EXPECT_EQ(machine.sim.file("console.bin"), bytes);
    EXPECT_EQ(versionFile(), "9\n");
}

TEST_F(EngineFirmwareConsole, FailedTransferKeepsTheImageAndTheRecordedVersion) {
    writeVersion("7\n");
    std::string const path = firmwaresDir() + "/console-8.bin";
    image("console-8.bin", console(8));
    // Requests matching the main board's file endpoint get an error reply, so the console upload
    // fails.
    machine.sim.addRule({mainFile(), boardsim::Action::errorReply(0x84)});

    testsupport::LogCapture log;
    runAutomatic();
    EXPECT_EQ(log.count("OTA '" + path +
                        "' for ServiceConsole failed with 'BusNodeError'. Will retry on next "
                        "restart."),
              1u);
    EXPECT_EQ(events->sequence(),
              (Events{"status InProgress", "finished 200 BusNodeError", "status None"}));
    // The report carries the failed image's version 8 while the version file keeps 7, and the
    // image stays for a retry on the next restart.
    expectReport(report(200), State::failed, 8);
    EXPECT_EQ(reportText(), R"({"service":{"state":"failed","version":8}})");
    EXPECT_EQ(versionFile(), "7\n");
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_FALSE(machine.sim.file("console.bin").has_value());
}

// The image travels as a file to the main board, which takes one at a time.
TEST_F(EngineFirmwareConsole, ASendAskedForWhileTheImageGoesIsRefusedAtOnce) {
    Bytes const bytes = image("console-8.bin", console(8));
    std::string const source = machine.dir.write("local.bin", "local");
    // Holds one matching Write request (times = 1), so the console upload stalls partway until
    // release() is called.
    boardsim::Rule hold{mainFile(File::Write, 1), boardsim::Action::held()};
    hold.times = 1;
    machine.sim.addRule(hold);
    std::atomic<int> sendsFinished{0};
    engine->fileTransmitFinished.connect([&](ErrorCode) { ++sendsFinished; });

    // Runs on its own thread because the held request blocks the automatic pass until it is
    // released.
    std::future<void> run = std::async(std::launch::async, [this] { runAutomatic(); });
    ASSERT_TRUE(machine.sim.waitFor(hold.match, 1, 5000));
    // Refused at once with FileLimit while the console image is still being sent.
    EXPECT_EQ(engine->mainFileTransmit(source, "other.bin"), ErrorCode::FileLimit);
    machine.sim.release();
    ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready);

    EXPECT_EQ(events->sequence(),
              (Events{"status InProgress", "finished 200 Success", "status PendingReboot"}));
    EXPECT_EQ(machine.sim.file("console.bin"), bytes);
    EXPECT_FALSE(machine.sim.file("other.bin").has_value());
    // The refused send raises no finished signal, and other.bin never reaches the board.
    EXPECT_EQ(sendsFinished, 0);
}

} // namespace
} // namespace enginetest
