/*
 * Runs whole firmware upgrades through the engine against the board simulator. It covers manual
 * uploads through boardOtaFirmwareUpgrade that finish on a worker, refusals that change nothing,
 * the automatic run that picks images from the firmware directory, reports loaded at restart, and
 * stops during a run. Tests observe the results through the recorded events (status and finished
 * lines, progress, reports at each status), the saved report text, the simulator's request counts
 * and pending firmware, and the file system. Simulator rules hold, delay or fail chosen uploads,
 * so a test can act while an upload is in flight and then let it go with release().
 */
#include "support/FirmwareFixture.h"
#include "support/LogCapture.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace enginetest {
namespace {

using Bytes = std::vector<uint8_t>;
using Events = std::vector<std::string>;
using State = Firmwares::State;

using EngineFirmwareRuns = FirmwareFixture;

// The call returns before the upload ends, so the test waits for the three events the worker
// emits.
TEST_F(EngineFirmwareRuns, ManualUpgradeUploadsOnAWorkerThenAwaitsTheReboot) {
    online({Psu});
    cacheInfo(Psu, PsuInfo);
    std::string const path = machine.dir.path("psu-124.bin");
    Bytes const bytes = writeFirmwareImage(path, {});

    ASSERT_EQ(engine->boardOtaFirmwareUpgrade(Psu, path, false), ErrorCode::Success);
    ASSERT_TRUE(events->waitEvents(3));
    EXPECT_EQ(events->sequence(),
              (Events{"status InProgress", "finished 1 Success", "status PendingReboot"}));
    // While the upload ran the report said so.
    expectReport(events->reportsAtStatus().at(0).find(Psu)->second, State::installing, 124);
    expectReport(report(Psu), State::pendingReboot, 124);
    EXPECT_EQ(reportText(), R"({"psu":{"state":"pendingReboot","version":124}})");
    EXPECT_EQ(status(), Status::FirmwareUpgrade::PendingReboot);

    auto const progress = events->progress();
    ASSERT_FALSE(progress.empty());
    // Each reading must be strictly above the one before, so a repeated percentage fails. The last
    // reading must be exactly 100.
    for (size_t i = 0; i < progress.size(); ++i) {
        EXPECT_EQ(progress[i].first, Psu);
        EXPECT_TRUE(i == 0 || progress[i].second > progress[i - 1].second);
    }
    EXPECT_EQ(progress.back().second, 100.0f);
    EXPECT_EQ(machine.sim.pendingFirmware(Psu), bytes);
    // A manual upgrade leaves its file where it was.
    EXPECT_TRUE(std::filesystem::exists(path));
}

// Every case is refused synchronously, before any worker starts. Afterwards no report entry, held
// image, event or upload request may exist.
TEST_F(EngineFirmwareRuns, ManualUpgradeRefusedAtOnceChangesNothing) {
    online({Psu});
    cacheInfo(Psu, PsuInfo);
    ImageHeader sameVersion;
    sameVersion.version = 123;
    writeFirmwareImage(machine.dir.path("same.bin"), sameVersion);
    writeFirmwareImage(machine.dir.path("next.bin"), {});
    machine.dir.write("text.bin", "no image in here");
    struct Case {
        char const* what;
        uint8_t address;
        std::string file;
        bool force;
        ErrorCode expected;
    };
    Case const cases[] = {
        {"not an image", Psu, "text.bin", true, ErrorCode::InvalidParameter},
        {"no such file", Psu, "missing.bin", true, ErrorCode::InvalidParameter},
        {"same version", Psu, "same.bin", false, ErrorCode::InvalidParameter},
        // The light controller's information was never read.
        {"board never read", Light, "next.bin", true, ErrorCode::Timeout},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(engine->boardOtaFirmwareUpgrade(c.address, machine.dir.path(c.file), c.force),
                  c.expected)
            << c.what;
    }
    EXPECT_EQ(engine->firmwareUpgradeGet().size(), 0u);
    EXPECT_EQ(reportText(), "{}");
    EXPECT_TRUE(engine->state.with([](EngineState const& s) { return s.otaImages.empty(); }));
    EXPECT_TRUE(events->sequence().empty());
    EXPECT_EQ(machine.sim.requestCount(upload(Psu)), 0u);
}

TEST_F(EngineFirmwareRuns, ManualUploadRefusedByTheBoardIsReportedFailed) {
    std::string const path = machine.dir.path("psu-124.bin");
    writeFirmwareImage(path, {});
    // The very first segment is answered with an error result, so the upload fails on the board's
    // side after the call has already returned Success.
    machine.sim.addRule({upload(Psu, 0), boardsim::Action::withResult(0x85)});
    struct Case {
        bool otherAwaitsReboot;
        char const* settled;
    };
    // Another board's pending reboot outlives this failure.
    for (Case const c : {Case{false, "status None"}, Case{true, "status PendingReboot"}}) {
        SCOPED_TRACE(c.settled);
        // Loads the given text as if an earlier run had saved it.
        restartWithReport(c.otherAwaitsReboot
                              ? R"({"lightController":{"state":"pendingReboot","version":16}})"
                              : "{}");
        online({Psu});
        cacheInfo(Psu, PsuInfo);
        ASSERT_EQ(engine->boardOtaFirmwareUpgrade(Psu, path, false), ErrorCode::Success);
        ASSERT_TRUE(events->waitEvents(3));
        EXPECT_EQ(events->sequence(),
                  (Events{"status InProgress", "finished 1 OtaStorageError", c.settled}));
        expectReport(report(Psu), State::failed, 124);
        // substr(7) drops "status " (seven characters), leaving the enum name that is expected
        // from the string conversion.
        EXPECT_EQ(Status::firmwareUpgradeToStr(status()), std::string(c.settled).substr(7));
        EXPECT_FALSE(machine.sim.pendingFirmware(Psu).has_value());
    }
}

// This process's descriptors open on `path`, deleted since or not.
size_t descriptorsOn(std::string const& path) {
    size_t count = 0;
    for (auto const& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        std::string const target = std::filesystem::read_symlink(entry.path(), error).string();
        if (!error && (target == path || target == path + " (deleted)")) {
            ++count;
        }
    }
    return count;
}

TEST_F(EngineFirmwareRuns, AnEndedManualUploadLetsGoOfItsImage) {
    // Made canonical because the /proc links hold resolved paths, and a path through a symlink
    // would never compare equal to them.
    std::string const path = std::filesystem::canonical(machine.dir.path()).string() + "/up.bin";
    struct Case {
        char const* what;
        bool fails;
        char const* finished;
    };
    for (Case const c : {Case{"installed", false, "finished 1 Success"},
                         Case{"failed", true, "finished 1 OtaStorageError"}}) {
        SCOPED_TRACE(c.what);
        restartWithReport("{}");
        online({Psu});
        cacheInfo(Psu, PsuInfo);
        writeFirmwareImage(path, {});
        // The first segment's reply is held, so the test can remove the file while the engine
        // still has it open.
        machine.sim.addRule({upload(Psu, 1), boardsim::Action::held(), 0, 1});
        if (c.fails) {
            machine.sim.addRule({upload(Psu, 2), boardsim::Action::withResult(0x85), 0, 1});
        }
        // Starts at 99 so that a finished handler that never runs cannot pass as 0.
        std::atomic<size_t> openAtEnd{99};
        int const slot = engine->firmwareUpgradeFinished.connect(
            [&](uint8_t, ErrorCode) { openAtEnd = descriptorsOn(path); });

        ASSERT_EQ(engine->boardOtaFirmwareUpgrade(Psu, path, false), ErrorCode::Success);
        ASSERT_TRUE(machine.sim.waitFor(upload(Psu, 1), 1, 5000));
        // Deleted during its upload: the space goes once the upload has ended.
        std::filesystem::remove(path);
        // After removal exactly one descriptor is still open: the upload keeps the file's content
        // reachable through it.
        EXPECT_EQ(descriptorsOn(path), 1u);
        machine.sim.release();
        ASSERT_TRUE(events->waitEvents(3));
        engine->firmwareUpgradeFinished.disconnect(slot);

        EXPECT_EQ(events->sequence().at(1), c.finished);
        EXPECT_EQ(openAtEnd, 0u);
        EXPECT_EQ(descriptorsOn(path), 0u);
        // Nothing else keeps its content either.
        EXPECT_TRUE(engine->state.with([](EngineState const& s) { return s.otaImages.empty(); }));
    }
}

// While one upload is held in flight, a second upgrade for any board, even a forced one, and an
// apply are all refused with OtaLimit. Each refusal logs a line naming the running upload, and the
// light controller's earlier pending reboot survives untouched.
TEST_F(EngineFirmwareRuns, WhileAnUploadRunsFurtherUpgradesAndApplyingAreRefused) {
    // The light controller waits for the reboot of an earlier upload.
    restartWithReport(R"({"lightController":{"state":"pendingReboot","version":16}})");
    online({Psu, Light});
    cacheInfo(Psu, PsuInfo);
    cacheInfo(Light, LightInfo);
    std::string const psuImage = machine.dir.path("psu-124.bin");
    Bytes const psuBytes = writeFirmwareImage(psuImage, {});
    std::string const lightImage = machine.dir.path("lights-17.bin");
    writeFirmwareImage(lightImage, {"lights", 17, "lights", 1, "RELEASE"});
    // The power supply's upload waits at its first segment until released.
    machine.sim.addRule({upload(Psu, 1), boardsim::Action::held(), 0, 1});

    ASSERT_EQ(engine->boardOtaFirmwareUpgrade(Psu, psuImage, false), ErrorCode::Success);
    ASSERT_TRUE(machine.sim.waitFor(upload(Psu, 1), 1, 2000));
    testsupport::LogCapture log;
    EXPECT_EQ(engine->boardOtaFirmwareUpgrade(Light, lightImage, false), ErrorCode::OtaLimit);
    EXPECT_EQ(engine->boardOtaFirmwareUpgrade(Psu, psuImage, true), ErrorCode::OtaLimit);
    // A reboot would cut the upload short.
    EXPECT_EQ(engine->firmwareUpgradeApply().code, ErrorCode::OtaLimit);
    std::string const text = log.text();
    for (char const* line :
         {"Firmware upgrade for lightController refused: the upload to psu has not ended "
          "(OtaLimit)",
          "Firmware upgrade for psu refused: the upload to psu has not ended (OtaLimit)",
          "Firmware upgrades not applied: the upload to psu has not ended (OtaLimit)"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
    // Nothing changed: the light controller still waits, the upload runs on.
    expectReport(report(Light), State::pendingReboot, 16);
    EXPECT_EQ(status(), Status::FirmwareUpgrade::InProgress);
    // Neither board was sent a reboot and the light controller got no upload, so the refused calls
    // left no trace on the bus.
    EXPECT_EQ(machine.sim.requestCount(reboot(Light)) + machine.sim.requestCount(reboot(Psu)), 0u);
    EXPECT_EQ(machine.sim.requestCount(upload(Light)), 0u);

    machine.sim.release();
    ASSERT_TRUE(events->waitEvents(3));
    EXPECT_EQ(events->sequence(),
              (Events{"status InProgress", "finished 1 Success", "status PendingReboot"}));
    expectReport(report(Psu), State::pendingReboot, 124);
    expectReport(report(Light), State::pendingReboot, 16);
    EXPECT_EQ(machine.sim.pendingFirmware(Psu), psuBytes);
}

// The automatic run starts while a manual upload is held. It emits its own InProgress status but
// does not upload to the power supply again, so only one finished line appears once the hold is
// released.
TEST_F(EngineFirmwareRuns, TheAutomaticRunLeavesAManualUploadAcceptedDuringTheStartAlone) {
    online({Psu, Light});
    cacheInfo(Main, MainInfo);
    cacheInfo(Psu, PsuInfo);
    cacheInfo(Light, LightInfo);
    std::string const path = machine.dir.path("psu-124.bin");
    Bytes const bytes = writeFirmwareImage(path, {});
    machine.sim.addRule({upload(Psu, 1), boardsim::Action::held(), 0, 1});
    ASSERT_EQ(engine->boardOtaFirmwareUpgrade(Psu, path, false), ErrorCode::Success);
    ASSERT_TRUE(machine.sim.waitFor(upload(Psu, 1), 1, 2000));

    runAutomatic();
    // The manual upload still runs, and counts as running.
    expectReport(report(Psu), State::installing, 124);
    EXPECT_EQ(status(), Status::FirmwareUpgrade::InProgress);
    // The upload still counts as running after the automatic run, so a repeat request is refused.
    EXPECT_EQ(engine->boardOtaFirmwareUpgrade(Psu, path, false), ErrorCode::OtaLimit);

    machine.sim.release();
    ASSERT_TRUE(events->waitEvents(4));
    EXPECT_EQ(events->sequence(), (Events{"status InProgress", "status InProgress",
                                          "finished 1 Success", "status PendingReboot"}));
    EXPECT_EQ(machine.sim.pendingFirmware(Psu), bytes);
}

// A report loaded in the installing state means an upload was cut short. At restart it becomes
// failed, and the saved text is rewritten. The status is PendingReboot because the light
// controller's entry still waits.
TEST_F(EngineFirmwareRuns, AnUploadThatNeverEndedIsFailedAtStart) {
    testsupport::LogCapture log;
    // The power supply's upload was cut short by a kill.
    restartWithReport(R"({"lightController":{"state":"pendingReboot","version":16},)"
                      R"("psu":{"state":"installing","version":124}})");
    EXPECT_EQ(log.count("[Engine] Firmware upload to psu never ended (the service was stopped "
                        "during it): failed"),
              1u);
    expectReport(report(Psu), State::failed, 124);
    EXPECT_EQ(reportText(), R"({"lightController":{"state":"pendingReboot","version":16},)"
                            R"("psu":{"state":"failed","version":124}})");
    EXPECT_EQ(status(), Status::FirmwareUpgrade::PendingReboot);
}

// The power supply gets 123 although 124 lies beside it, so the run installs the version it
// selects rather than the newest file. The main board finds no image and ends FileNotFound, and
// its loaded failed entry stays at 100. The OTA build for the light board is accepted in this run.
TEST_F(EngineFirmwareRuns, AutomaticRunInstallsWhatTheSchemaExpectsAndAcceptsTheImages) {
    // Loaded from an earlier run: the main board's upload failed then.
    restartWithReport(R"({"mainBoard":{"state":"failed","version":100}})");
    online({Psu, Light});
    cacheInfo(Main, withVersion(MainInfo, 99)); // no image for it
    cacheInfo(Psu, withVersion(PsuInfo, 120));
    cacheInfo(Light, withVersion(LightInfo, 10));
    Bytes const psuBytes = image("psu-123.bin", {"psu", 123, "psu", 2, "RELEASE"});
    image("psu-124.bin", {"psu", 124, "psu", 2, "RELEASE"});
    Bytes const lightBytes = image("lights-15.bin", {"lights", 15, "lights", 1, "OTA"});

    testsupport::LogCapture log;
    runAutomatic();
    std::string const text = log.text();

    EXPECT_EQ(events->sequence(),
              (Events{"status InProgress", "finished 0 FileNotFound", "finished 1 Success",
                      "finished 16 Success", "status PendingReboot"}));
    // The selection as the run began.
    Firmwares const selected = events->reportsAtStatus().at(0);
    expectReport(selected.find(Main)->second, State::failed, 100);
    expectReport(selected.find(Psu)->second, State::pendingInstallation, 123);
    expectReport(selected.find(Light)->second, State::pendingInstallation, 15);

    EXPECT_EQ(reportText(), R"({"lightController":{"state":"pendingReboot","version":15},)"
                            R"("mainBoard":{"state":"failed","version":100},)"
                            R"("psu":{"state":"pendingReboot","version":123}})");
    EXPECT_EQ(status(), Status::FirmwareUpgrade::PendingReboot);
    EXPECT_EQ(machine.sim.pendingFirmware(Psu), psuBytes);
    EXPECT_EQ(machine.sim.pendingFirmware(Light), lightBytes);

    // Installed images leave the firmware directory; the others stay.
    for (char const* name : {"psu-123.bin", "lights-15.bin"}) {
        // Only installed images move to the accepted directory. psu-124.bin, which was not
        // selected, stays in place.
        EXPECT_FALSE(std::filesystem::exists(firmwaresDir() + "/" + name)) << name;
        EXPECT_TRUE(std::filesystem::exists(acceptedDir() + "/" + name)) << name;
        EXPECT_NE(text.find(std::string("Moved '") + name + "' to '" + acceptedDir() + "'"),
                  std::string::npos);
    }
    EXPECT_TRUE(std::filesystem::exists(firmwaresDir() + "/psu-124.bin"));
    EXPECT_NE(text.find("[Engine] Could not find firmware for main-R1"), std::string::npos);
    EXPECT_NE(text.find("Could not complete auto OTA update on mainBoard: FileNotFound"),
              std::string::npos);
    EXPECT_NE(text.find("Could not find firmware for ZRV480_Service-R2"), std::string::npos);
    // Selected images stay until the board is found rebooted.
    EXPECT_EQ(engine->state.with([](EngineState const& s) { return s.otaImages.size(); }), 2u);
}

// The main board has no image this run. A loaded pendingReboot entry carries over and ends in
// finished Success. Any other loaded state becomes failed with FileNotFound, and then, with the
// power supply's upload also failing, the status settles at None.
TEST_F(EngineFirmwareRuns, LoadedReportWithoutAnImageAwaitsARebootOnlyIfItSaidSo) {
    struct Case {
        char const* loaded;
        State after;
        char const* finished;
        char const* settled;
    };
    Case const cases[] = {
        {"pendingReboot", State::pendingReboot, "finished 0 Success", "status PendingReboot"},
        {"failed", State::failed, "finished 0 FileNotFound", "status None"},
        {"installing", State::failed, "finished 0 FileNotFound", "status None"},
        {"pendingInstallation", State::failed, "finished 0 FileNotFound", "status None"},
    };
    // The power supply needs an image this run, but its bootloader refuses it.
    image("psu-123.bin", {"psu", 123, "psu", 2, "RELEASE"});
    // Each restart below starts with this rule in place, so every case sees the power supply's
    // upload refused.
    machine.sim.addRule({upload(Psu, 0), boardsim::Action::withResult(0x85)});
    for (Case const& c : cases) {
        SCOPED_TRACE(c.loaded);
        restartWithReport(std::string(R"({"mainBoard":{"state":")") + c.loaded +
                          R"(","version":100}})");
        online({Psu});
        cacheInfo(Main, MainInfo);
        cacheInfo(Psu, withVersion(PsuInfo, 120));
        cacheInfo(Light, LightInfo);
        runAutomatic();
        EXPECT_EQ(events->sequence(), (Events{"status InProgress", c.finished,
                                              "finished 1 OtaStorageError", c.settled}));
        expectReport(report(Main), c.after, 100);
        expectReport(report(Psu), State::failed, 123);
        // A failed image stays for the next start.
        EXPECT_TRUE(std::filesystem::exists(firmwaresDir() + "/psu-123.bin"));
    }
}

// The status reads PendingReboot right after the load, and it still does after a run whose only
// upload failed, because the console entry, under address 200, is left waiting.
TEST_F(EngineFirmwareRuns, AutomaticRunEndsAwaitingTheRebootThatALoadedConsoleReportAwaits) {
    restartWithReport(R"({"service":{"state":"pendingReboot","version":1}})");
    EXPECT_EQ(status(), Status::FirmwareUpgrade::PendingReboot);
    // This run's only upload fails.
    image("psu-123.bin", {"psu", 123, "psu", 2, "RELEASE"});
    machine.sim.addRule({upload(Psu, 0), boardsim::Action::withResult(0x85)});
    online({Psu});
    cacheInfo(Main, MainInfo);
    cacheInfo(Psu, withVersion(PsuInfo, 120));
    cacheInfo(Light, LightInfo);
    runAutomatic();
    EXPECT_EQ(events->sequence(),
              (Events{"status InProgress", "finished 1 OtaStorageError", "status PendingReboot"}));
    expectReport(report(200), State::pendingReboot, 1);
    EXPECT_EQ(status(), Status::FirmwareUpgrade::PendingReboot);
}

// The loaded failed entry is neither cleared nor retried, and a newer spare image alone starts
// nothing. There are no events, no uploads, and the status stays None.
TEST_F(EngineFirmwareRuns, AutomaticRunWithNothingToInstallLeavesEverythingAsItWas) {
    restartWithReport(R"({"psu":{"state":"failed","version":123}})");
    online({Psu, Light});
    cacheInfo(Main, MainInfo);
    cacheInfo(Psu, PsuInfo);
    cacheInfo(Light, LightInfo);
    image("psu-124.bin", {"psu", 124, "psu", 2, "RELEASE"});
    runAutomatic();
    EXPECT_TRUE(events->sequence().empty());
    EXPECT_EQ(reportText(), R"({"psu":{"state":"failed","version":123}})");
    EXPECT_EQ(status(), Status::FirmwareUpgrade::None);
    EXPECT_EQ(machine.sim.requestCount(upload(Psu)), 0u);
}

TEST_F(EngineFirmwareRuns, AutomaticRunStopsBetweenBoardsWhenTheEngineStops) {
    online({Psu, Light});
    cacheInfo(Main, MainInfo);
    cacheInfo(Psu, withVersion(PsuInfo, 120));
    cacheInfo(Light, withVersion(LightInfo, 10));
    image("psu-123.bin", {"psu", 123, "psu", 2, "RELEASE"});
    image("lights-15.bin", {"lights", 15, "lights", 1, "RELEASE"});
    image("service-1.bin", {"ZRV480_Service", 1, "ZRV480_Service", 2, "RELEASE"});
    // The stop arrives while the power supply's upload runs.
    engine->firmwareUpgradeProgress.connect([this](uint8_t address, float) {
        if (address == Psu) {
            engine->running = false;
        }
    });
    // Set before the direct call so that the only stop the run sees is the one the handler makes.
    engine->running = true;
    testsupport::LogCapture log;
    engine->upgrades().applyFirmwareUpgrades();
    EXPECT_EQ(log.count("Engine stopping: firmware upgrades left for the next start"), 1u);

    EXPECT_EQ(events->sequence(),
              (Events{"status InProgress", "finished 1 Success", "status PendingReboot"}));
    expectReport(report(Psu), State::pendingReboot, 123);
    // The boards not reached keep their pendingInstallation entries and their images, ready for
    // the next start.
    expectReport(report(Light), State::pendingInstallation, 15);
    expectReport(report(200), State::pendingInstallation, 1);
    EXPECT_EQ(machine.sim.requestCount(upload(Light)), 0u);
    // The simulator's file store stays empty, since the run stopped before sending anything other
    // than the power supply's segments.
    EXPECT_TRUE(machine.sim.files().empty());
    EXPECT_TRUE(std::filesystem::exists(firmwaresDir() + "/lights-15.bin"));
}

TEST_F(EngineFirmwareRuns, StartRunsTheAutomaticRunOnTheMonitoringThread) {
    machine.sim.putFile("schema.xml", machine.schema.getBinary());
    boardsim::BoardInfo info = machine.sim.boardInfo(Psu);
    info.firmwareVersion = 120;
    machine.sim.setBoardInfo(Psu, info);
    // The start reads this recorded console version before it chooses images, so console-7.bin is
    // not newer and produces no console report.
    machine.dir.write("app/serviceConsoleFirmwareVersion", "7\n");
    Bytes const bytes = image("psu-123.bin", {"psu", 123, "psu", 2, "RELEASE"});
    // Not newer than the recorded version, which the start reads first.
    image("console-7.bin", {"ZRV480_Service", 7, "ZRV480_Service", 2, "OTA"});

    // start() runs the automatic run on its own thread, so the test waits for the events before
    // stopping.
    engine->start();
    ASSERT_TRUE(events->waitEvents(3));
    engine->stop();
    EXPECT_EQ(events->sequence(),
              (Events{"status InProgress", "finished 1 Success", "status PendingReboot"}));
    EXPECT_EQ(machine.sim.pendingFirmware(Psu), bytes);
    EXPECT_TRUE(std::filesystem::exists(acceptedDir() + "/psu-123.bin"));
    EXPECT_FALSE(report(200).has_value());
}

TEST_F(EngineFirmwareRuns, ADeviceWriteDuringTheRunReturnsAtOnceAndAStopCutsTheUploadShort) {
    // 200 segments, each answered 50 ms late, make an upload long enough to act on while it is in
    // flight.
    psuBehindWithLongImage(200); // each segment answered late
    machine.sim.addRule({upload(Psu), boardsim::Action::delayed(50)});

    engine->start();
    // The test waits until 5 segments have gone out, which is proof that the run is underway.
    ASSERT_TRUE(machine.sim.waitFor(upload(Psu), 5, 20000));
    // The restart waits for the run on a thread of the engine, not here.
    auto begin = std::chrono::steady_clock::now();
    // It must return within 200 ms even though the run is still going: the wait for the run
    // happens on an engine thread.
    engine->setDeviceConfig({{"statusPeriod", 30}});
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(200));
    begin = std::chrono::steady_clock::now();
    engine->stop();
    // The segment in flight may wait for its time-out of 5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(6));
    // Fewer than 150 of the 200 segment requests reached the board, and none committed, so the
    // stop ended the upload early.
    EXPECT_LT(machine.sim.requestCount(upload(Psu)), 150u);
    EXPECT_FALSE(machine.sim.pendingFirmware(Psu).has_value());
}

} // namespace
} // namespace enginetest
