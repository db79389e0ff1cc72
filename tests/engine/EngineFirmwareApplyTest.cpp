#include "support/FirmwareFixture.h"
#include "support/LogCapture.h"
#include "support/LogWatch.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <vector>

namespace enginetest {
namespace {

using Events = std::vector<std::string>;
using NotRebooted = std::map<uint8_t, ErrorCode>;
using State = Firmwares::State;
using velt::ZRV480::BoardManager::Manager::ApplyOutcome;

// Three boards waiting for the reboot that installs their firmware.
char const* const Pending = R"({"lightController":{"state":"pendingReboot","version":15},)"
                            R"("psu":{"state":"pendingReboot","version":123},)"
                            R"("service":{"state":"pendingReboot","version":8}})";

class EngineFirmwareApply : public FirmwareFixture {
protected:
    // The engine with the boards online and their power supply's status
    // read, as a start leaves it, but without a monitoring loop: nothing
    // finds a rebooted board restarted.
    void prepare(std::string const& reports, bool onMains) {
        restartWithReport(reports);
        online({Psu, Light});
        engine->running = true;
        // As a start leaves it once its boards and its run are done.
        engine->upgrades().markAutomaticRun(false);
        engine->editCache(Psu, [&](BoardCache& cache) {
            for (uint8_t slot : {4, 6}) {
                cache.statuses.at(slot) = {ErrorCode::Success,
                                           {static_cast<uint16_t>(onMains ? 0 : 1), ""}};
            }
        });
    }

    // A started service that loaded `reports`, its boards not restarted
    // since their uploads (their reboot markers in place): its monitoring
    // loop finds each rebooted board restarted, or not.
    void serve(std::string const& reports, bool onMains = true) {
        for (uint8_t address : {Main, Psu, Light}) {
            machine.sim.setScratchpad(address, Engine::ScratchpadCell, Engine::ScratchpadMarker);
        }
        for (uint8_t slot : {4, 6}) {
            machine.sim.setStatusText(Psu, slot, onMains ? 0 : 1, "");
        }
        restartWithReport(reports);
        startServing();
        served = true;
        machine.sim.clearRequests();
    }

    // For a restart that is not coming: a shorter wait than 10 s.
    void waitForRestartsMs(int ms) {
        engine->state.with([&](EngineState& s) { s.restartWait = std::chrono::milliseconds(ms); });
    }

    void TearDown() override {
        if (served) {
            engine->stop();
        }
        engine->running = false;
        FirmwareFixture::TearDown();
    }

    // Applying on a thread of its own, once it waits for the light board,
    // gone when its reboot was requested, to come back.
    std::future<ApplyOutcome> applyWaitingForTheLightBoard() {
        machine.sim.setAbsentMode(boardsim::Silence::Silent);
        machine.sim.setPresent(Light, false);
        std::future<ApplyOutcome> applied =
            std::async(std::launch::async, [this] { return engine->firmwareUpgradeApply(); });
        EXPECT_TRUE(machine.sim.waitFor(reboot(Light), 1, 5000));
        return applied;
    }

    // Before a case's boards are reset, the last case's engine is stopped:
    // still monitoring, it would take the reset boards for restarted and
    // write what it holds over the file the next engine starts from.
    void resetMachine() {
        if (served) {
            engine->stop();
            served = false;
        }
        machine.sim.reset();
    }

    bool served = false;

    // The addresses of the reboot requests, in the order they came.
    std::vector<uint8_t> reboots() const {
        std::vector<uint8_t> addresses;
        for (auto const& request : machine.sim.requests()) {
            if (request.command == 5 && request.slot == 0 && request.address != 255) {
                addresses.push_back(request.address);
            }
        }
        return addresses;
    }
};

TEST_F(EngineFirmwareApply, OnMainsRebootsEveryWaitingBoardThePowerSupplyLast) {
    serve(Pending);
    testsupport::LogCapture log;
    ApplyOutcome const outcome = engine->firmwareUpgradeApply();
    EXPECT_EQ(outcome.code, ErrorCode::Success);
    EXPECT_TRUE(outcome.notApplied.empty());
    EXPECT_EQ(reboots(), (std::vector<uint8_t>{Light, Psu}));
    EXPECT_EQ(engine->firmwareUpgradeGet().size(), 0u);
    EXPECT_EQ(reportText(), "{}");
    EXPECT_EQ(status(), Status::FirmwareUpgrade::None);
    EXPECT_EQ(events->sequence(), (Events{"status None"}));
    std::string const text = log.text();
    for (char const* line :
         {"Firmware upgrade of lightController installed: it restarted on version 15",
          "Firmware upgrade of psu installed: it restarted on version 123",
          "Firmware upgrade of service installed: it restarted with psu"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
}

TEST_F(EngineFirmwareApply, OnlyTheBoardsWhoseImageWaitsAreRebooted) {
    struct Case {
        char const* what;
        char const* loaded;
        std::vector<uint8_t> rebooted;
    };
    std::vector<Case> const cases{
        {"the light board only",
         R"({"lightController":{"state":"pendingReboot","version":15}})",
         {Light}},
        {"the light board's upload failed, the power supply waits",
         R"({"lightController":{"state":"failed","version":16},)"
         R"("psu":{"state":"pendingReboot","version":123}})",
         {Psu}},
        // It restarts with the power supply.
        {"the service console only", R"({"service":{"state":"pendingReboot","version":8}})", {Psu}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        serve(c.loaded);
        EXPECT_EQ(engine->firmwareUpgradeApply().code, ErrorCode::Success);
        EXPECT_EQ(reboots(), c.rebooted);
        EXPECT_FALSE(engine->firmwareUpgradeGet().rebootRequired());
    }
}

TEST_F(EngineFirmwareApply, OnBatteriesThePowerSupplyAndTheConsoleKeepTheirReports) {
    struct Case {
        char const* what;
        bool lightRebootFails;
    };
    for (Case const c : {Case{"light rebooted", false}, Case{"light reboot refused", true}}) {
        SCOPED_TRACE(c.what);
        machine.sim.clearRules();
        serve(Pending, false);
        if (c.lightRebootFails) {
            machine.sim.addRule({reboot(Light), boardsim::Action::errorReply(0x84)});
        }
        testsupport::LogCapture log;
        ApplyOutcome const outcome = engine->firmwareUpgradeApply();
        EXPECT_EQ(outcome.code, ErrorCode::OnBatteries);
        NotRebooted expected{{Psu, ErrorCode::OnBatteries}, {200, ErrorCode::OnBatteries}};
        if (c.lightRebootFails) {
            expected.emplace(Light, ErrorCode::BusNodeError);
        }
        EXPECT_EQ(outcome.notApplied, expected);
        EXPECT_EQ(log.count("Skipping PSU reboot, system is on batteries"), 1u);
        EXPECT_EQ(reboots(), (std::vector<uint8_t>{Light}));

        expectReport(report(Psu), State::pendingReboot, 123);
        expectReport(report(200), State::pendingReboot, 8);
        if (c.lightRebootFails) {
            // Not seen to restart: it still waits for its reboot.
            expectReport(report(Light), State::pendingReboot, 15);
            EXPECT_EQ(reportText(), Pending);
        } else {
            EXPECT_FALSE(report(Light).has_value());
            EXPECT_EQ(reportText(), R"({"psu":{"state":"pendingReboot","version":123},)"
                                    R"("service":{"state":"pendingReboot","version":8}})");
        }
        // The boards that still wait keep the status.
        EXPECT_EQ(status(), Status::FirmwareUpgrade::PendingReboot);
    }
}

TEST_F(EngineFirmwareApply, AFailedRebootLeavesTheStatusAsItWas) {
    // The only board that waits; the power supply stays up on batteries.
    char const* const lightWaits = R"({"lightController":{"state":"pendingReboot","version":15}})";
    serve(lightWaits, false);
    machine.sim.addRule({reboot(Light), boardsim::Action::errorReply(0x84)});
    ApplyOutcome const outcome = engine->firmwareUpgradeApply();
    EXPECT_EQ(outcome.code, ErrorCode::BusNodeError);
    EXPECT_EQ(outcome.notApplied, (NotRebooted{{Light, ErrorCode::BusNodeError}}));
    EXPECT_EQ(reboots(), (std::vector<uint8_t>{Light}));
    expectReport(report(Light), State::pendingReboot, 15);
    EXPECT_EQ(reportText(), lightWaits);
    // Never None meanwhile: the board waited throughout.
    EXPECT_TRUE(events->sequence().empty());
    EXPECT_EQ(status(), Status::FirmwareUpgrade::PendingReboot);
}

// An answer to the reboot, or to a heartbeat after it, is no restart: only
// the board's initialisation finding its reboot marker gone is.
TEST_F(EngineFirmwareApply, ABoardNotSeenToRestartKeepsItsReportAndIsNamed) {
    // Answered as a reboot is, but not acted on; or neither acted on nor
    // answered, as a request lost on the bus.
    boardsim::Action const ignored = boardsim::Action::errorReply(5);
    boardsim::Action lost = ignored;
    lost.drop = true;
    char const* const lightWaits = R"({"lightController":{"state":"pendingReboot","version":15}})";
    char const* const psuWaits = R"({"psu":{"state":"pendingReboot","version":123},)"
                                 R"("service":{"state":"pendingReboot","version":8}})";
    struct Case {
        char const* what;
        std::function<void()> cut;
        NotRebooted named;
        char const* left;
    };
    std::vector<Case> const cases{
        {"the light board absent", [this] { machine.sim.setPresent(Light, false); },
         NotRebooted{{Light, ErrorCode::Timeout}}, lightWaits},
        {"the light board ignoring its reboot",
         [&] {
             machine.sim.addRule({reboot(Light), ignored});
         },
         NotRebooted{{Light, ErrorCode::Timeout}}, lightWaits},
        {"the light board's reboot lost",
         [&] {
             machine.sim.addRule({reboot(Light), lost});
         },
         NotRebooted{{Light, ErrorCode::Timeout}}, lightWaits},
        // The service console restarts with the power supply only.
        {"the power supply refusing its reboot",
         [this] {
             machine.sim.addRule({reboot(Psu), boardsim::Action::errorReply(0x84)});
         },
         NotRebooted{{Psu, ErrorCode::BusNodeError}, {200, ErrorCode::BusNodeError}}, psuWaits},
        {"the power supply ignoring its reboot",
         [&] {
             machine.sim.addRule({reboot(Psu), ignored});
         },
         NotRebooted{{Psu, ErrorCode::Timeout}, {200, ErrorCode::Timeout}}, psuWaits},
        {"the main board silent", [this] { machine.sim.setGatewayOnline(false); },
         NotRebooted{
             {Light, ErrorCode::Timeout}, {Psu, ErrorCode::Timeout}, {200, ErrorCode::Timeout}},
         Pending},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        resetMachine();
        // The full wait: the boards that do restart must be seen to within
        // it on a loaded machine.
        serve(Pending);
        c.cut();
        testsupport::LogCapture log;
        ApplyOutcome const outcome = engine->firmwareUpgradeApply();
        EXPECT_EQ(outcome.notApplied, c.named);
        EXPECT_NE(outcome.code, ErrorCode::Success);
        EXPECT_EQ(reportText(), c.left);
        EXPECT_EQ(status(), Status::FirmwareUpgrade::PendingReboot);
        EXPECT_EQ(log.count(" not applied: it was not seen to restart ("), c.named.size());
    }
}

// The board restarted, but its bootloader refused the image: a downgrade
// the board's flags do not allow. The image was moved away once installed,
// so the next start does not send it again.
TEST_F(EngineFirmwareApply, ABoardBackOnAnotherVersionFailsItsReportAndIsNotSentItAgain) {
    boardsim::BoardInfo ahead = machine.sim.boardInfo(Light);
    ahead.firmwareVersion = 16;
    machine.sim.setBoardInfo(Light, ahead);
    image("lights-15.bin", {"lights", 15, "lights", 1, "RELEASE"});
    serve("{}");
    char const* const failed = R"({"lightController":{"state":"failed","version":15}})";
    expectReport(report(Light), State::pendingReboot, 15);
    // Its bootloader no longer allows a downgrade.
    machine.sim.setBootloaderFlags(Light, 0);

    testsupport::LogCapture log;
    ApplyOutcome const outcome = engine->firmwareUpgradeApply();
    EXPECT_EQ(outcome.code, ErrorCode::InvalidBoardVersion);
    EXPECT_EQ(outcome.notApplied, (NotRebooted{{Light, ErrorCode::InvalidBoardVersion}}));
    EXPECT_EQ(machine.sim.boardInfo(Light).firmwareVersion, 16);
    EXPECT_EQ(reportText(), failed);
    EXPECT_EQ(status(), Status::FirmwareUpgrade::None);
    EXPECT_EQ(log.count("Firmware upgrade of lightController not installed: it restarted on "
                        "version 16, not 15; the image was not taken (InvalidBoardVersion)"),
              1u);
    EXPECT_TRUE(std::filesystem::exists(acceptedDir() + "/lights-15.bin"));

    engine->stop();
    machine.sim.clearRequests();
    rebuildEngine();
    startServing();
    EXPECT_EQ(machine.sim.requestCount(upload(Light)), 0u);
    EXPECT_EQ(reportText(), failed);
}

// The board holds the image of the upload that completed, committed for
// its next restart, whatever a later upload to it does.
TEST_F(EngineFirmwareApply, AFailedUploadLeavesTheEarlierImageWaitingForTheReboot) {
    serve("{}");
    for (uint8_t version : {124, 125}) {
        image("psu-" + std::to_string(version) + ".bin", {"psu", version});
    }
    ASSERT_EQ(engine->boardOtaFirmwareUpgrade(Psu, firmwaresDir() + "/psu-124.bin", false),
              ErrorCode::Success);
    ASSERT_TRUE(events->waitEvents(3));
    machine.sim.addRule({upload(Psu, 3), boardsim::Action::errorReply(0x86)});
    testsupport::LogCapture log;
    ASSERT_EQ(engine->boardOtaFirmwareUpgrade(Psu, firmwaresDir() + "/psu-125.bin", false),
              ErrorCode::Success);
    ASSERT_TRUE(events->waitEvents(6));
    EXPECT_EQ(events->sequence(),
              (Events{"status InProgress", "finished 1 Success", "status PendingReboot",
                      "status InProgress", "finished 1 BusInvalidValue", "status PendingReboot"}));
    char const* const waits = R"({"psu":{"state":"pendingReboot","version":124}})";
    EXPECT_EQ(reportText(), waits);
    EXPECT_EQ(log.count("Firmware upload of 125 to psu failed: its upgrade to 124 still waits for "
                        "its reboot"),
              1u);

    machine.sim.clearRules();
    EXPECT_EQ(engine->firmwareUpgradeApply().code, ErrorCode::Success);
    EXPECT_EQ(reboots(), (std::vector<uint8_t>{Psu}));
    EXPECT_EQ(machine.sim.boardInfo(Psu).firmwareVersion, 124);
    EXPECT_EQ(reportText(), "{}");
}

TEST_F(EngineFirmwareApply, AStopDuringApplyKeepsTheReportsOfTheBoardsNotRebooted) {
    serve(Pending);
    std::future<ApplyOutcome> applied = applyWaitingForTheLightBoard();
    engine->stop();
    ApplyOutcome const outcome = applied.get();
    EXPECT_EQ(outcome.notApplied, (NotRebooted{{Light, ErrorCode::Timeout},
                                               {Psu, ErrorCode::Timeout},
                                               {200, ErrorCode::Timeout}}));
    EXPECT_EQ(reboots(), (std::vector<uint8_t>{Light}));
    EXPECT_EQ(reportText(), Pending);
}

// What a kill leaves is the file as it stands: a board's report stays in it
// until the board is seen to restart, through the whole wait for a board
// that does not come back and right after the reboot was sent to one that
// does.
TEST_F(EngineFirmwareApply, TheFileKeepsEachReportUntilItsBoardIsSeenToRestart) {
    struct Case {
        char const* what;
        bool lightAbsent;
        char const* left;
    };
    for (Case const c : {Case{"the light board absent", true,
                              R"({"lightController":{"state":"pendingReboot","version":15}})"},
                         Case{"the light board's reboot answered late", false, "{}"}}) {
        SCOPED_TRACE(c.what);
        resetMachine();
        serve(Pending);
        if (c.lightAbsent) {
            machine.sim.setAbsentMode(boardsim::Silence::Silent);
            machine.sim.setPresent(Light, false);
        } else {
            machine.sim.addRule({reboot(Light), boardsim::Action::held(), 0, 1});
        }
        std::future<ApplyOutcome> applied =
            std::async(std::launch::async, [this] { return engine->firmwareUpgradeApply(); });
        ASSERT_TRUE(machine.sim.waitFor(reboot(Light), 1, 5000));
        EXPECT_EQ(reportText(), Pending);
        if (c.lightAbsent) {
            // Well into the wait: five more of the heartbeats that look for it.
            boardsim::Filter const toLight{Light};
            ASSERT_TRUE(machine.sim.waitFor(toLight, machine.sim.requestCount(toLight) + 5, 5000));
            EXPECT_EQ(reportText(), Pending);
        } else {
            machine.sim.release();
        }
        applied.get();
        EXPECT_EQ(reportText(), c.left);
    }
}

// Its reboots would cut the uploads short: the automatic run begins only
// once an apply already rebooting the boards has ended.
TEST_F(EngineFirmwareApply, TheAutomaticRunWaitsForAnApplyInProgress) {
    serve(R"({"lightController":{"state":"pendingReboot","version":15}})");
    waitForRestartsMs(3000);
    psuBehindWithLongImage(40);
    cacheInfo(Psu, withVersion(PsuInfo, 120));
    std::future<ApplyOutcome> applied = applyWaitingForTheLightBoard();
    testsupport::LogWatch watch;
    std::future<void> const run =
        std::async(std::launch::async, [this] { engine->upgrades().applyFirmwareUpgrades(); });
    ASSERT_TRUE(watch.waitFor("Firmware upgrades at start wait for the reboots being applied"));
    // The light board was gone for its reboot: it never restarted.
    EXPECT_EQ(applied.get().notApplied, (NotRebooted{{Light, ErrorCode::Timeout}}));
    run.wait();

    // The reboot and the uploads in order, a run of the same kind as one.
    std::vector<std::string> order;
    for (auto const& request : machine.sim.requests()) {
        char const* const what = boardsim::RequestLog::matches(reboot(Light), request) ? "reboot"
                                 : boardsim::RequestLog::matches(upload(Psu), request) ? "upload"
                                                                                       : nullptr;
        if (what != nullptr && (order.empty() || order.back() != what)) {
            order.push_back(what);
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"reboot", "upload"}));
    expectReport(report(Psu), State::pendingReboot, 123);
}

// Looked at first: with nothing waiting yet, an upload that ends meanwhile
// would wait for a reboot that never comes; and before the boards are
// initialised none is known to be up.
TEST_F(EngineFirmwareApply, IsRefusedWhileAnyUploadRunsAndBeforeTheBoardsAreInitialised) {
    struct Case {
        char const* what;
        // What runs while applying is asked for, until the future is ready.
        std::function<std::future<void>()> start;
        char const* line;
    };
    boardsim::Filter const held = upload(Psu, 2);
    std::vector<Case> const cases{
        {"before the boards are initialised",
         [this] {
             engine->upgrades().markAutomaticRun(true);
             return std::future<void>();
         },
         "the boards' initialisation and the upgrades at start have not ended (OtaLimit)"},
        {"a manual upload",
         [this] {
             EXPECT_EQ(engine->boardOtaFirmwareUpgrade(Psu, firmwaresDir() + "/psu-123.bin", false),
                       ErrorCode::Success);
             return std::future<void>();
         },
         "the upload to psu has not ended (OtaLimit)"},
        {"the automatic run",
         [this] { return std::async(std::launch::async, [this] { runAutomatic(); }); },
         "the upload to psu has not ended (OtaLimit)"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        machine.sim.reset();
        prepare("{}", true);
        psuBehindWithLongImage(4);
        cacheInfo(Main, MainInfo);
        cacheInfo(Psu, withVersion(PsuInfo, 120));
        cacheInfo(Light, LightInfo);
        machine.sim.addRule({held, boardsim::Action::held(), 0, 1});
        std::future<void> const running = c.start();
        bool const uploads = std::string(c.line).find("upload") != std::string::npos;
        if (uploads) {
            ASSERT_TRUE(machine.sim.waitFor(held, 1, 5000));
        }
        testsupport::LogCapture log;
        EXPECT_EQ(engine->firmwareUpgradeApply().code, ErrorCode::OtaLimit);
        EXPECT_EQ(log.count(c.line), 1u) << log.text();
        if (uploads) {
            machine.sim.release();
            ASSERT_TRUE(events->waitEvents(3));
            // Its board waits for the reboot that was not made.
            expectReport(report(Psu), State::pendingReboot, 123);
            EXPECT_EQ(status(), Status::FirmwareUpgrade::PendingReboot);
        }
        EXPECT_TRUE(reboots().empty());
    }
}

TEST_F(EngineFirmwareApply, WithoutAPendingRebootNothingIsRebooted) {
    std::string const failed = R"({"lightController":{"state":"failed","version":15}})";
    prepare(failed, true);
    EXPECT_EQ(engine->firmwareUpgradeApply().code, ErrorCode::Success);
    EXPECT_TRUE(reboots().empty());
    EXPECT_EQ(reportText(), failed);
    EXPECT_TRUE(events->sequence().empty());
}

TEST_F(EngineFirmwareApply, PendingRebootLastsOnlyWhileAReportAwaitsItsReboot) {
    char const* const mainWaits = R"({"mainBoard":{"state":"pendingReboot","version":100}})";
    char const* const bothWait = R"({"mainBoard":{"state":"pendingReboot","version":100},)"
                                 R"("psu":{"state":"pendingReboot","version":123}})";
    // The request alone drops nothing: the board waits until its
    // initialisation finds it restarted.
    auto const rebootMain = [this] {
        EXPECT_EQ(engine->boardReboot(Main), ErrorCode::Success);
        EXPECT_TRUE(report(Main).has_value());
        ASSERT_TRUE(machine.sim.waitBooted(Main, 5000));
        engine->boardInitStartup(Main);
    };
    // The initialisation finds the board's scratchpad unmarked: it restarted.
    auto const psuRestarted = [this] {
        ASSERT_EQ(engine->boardInitStartup(Main), ErrorCode::Success);
        machine.sim.setScratchpad(Psu, Engine::ScratchpadCell, 0);
        engine->boardInitStartup(Psu);
    };
    auto const mainRestarted = [this] {
        machine.sim.setScratchpad(Main, Engine::ScratchpadCell, 0);
        engine->boardInitStartup(Main);
    };
    struct Case {
        char const* what;
        char const* loaded;
        std::function<void()> restart;
        char const* left;
        Status::FirmwareUpgrade status;
        Events events;
    };
    std::vector<Case> const cases{
        {"the main board rebooted at start", mainWaits, rebootMain, "{}",
         Status::FirmwareUpgrade::None, Events{"status None"}},
        {"the main board seen restarted", mainWaits, mainRestarted, "{}",
         Status::FirmwareUpgrade::None, Events{"status None"}},
        {"the power supply seen restarted, the main board waits", bothWait, psuRestarted, mainWaits,
         Status::FirmwareUpgrade::PendingReboot, Events{}},
        {"the main board rebooted, the power supply waits", bothWait, rebootMain,
         R"({"psu":{"state":"pendingReboot","version":123}})",
         Status::FirmwareUpgrade::PendingReboot, Events{}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // Up again after the last case's reboot, and marked: not restarted since.
        ASSERT_TRUE(machine.sim.waitBooted(Main, 5000));
        for (uint8_t address : {Main, Psu}) {
            machine.sim.setScratchpad(address, Engine::ScratchpadCell, Engine::ScratchpadMarker);
        }
        prepare(c.loaded, true);
        ASSERT_EQ(status(), Status::FirmwareUpgrade::PendingReboot);
        c.restart();
        EXPECT_EQ(reportText(), c.left);
        EXPECT_EQ(status(), c.status);
        EXPECT_EQ(events->sequence(), c.events);
    }
}

} // namespace
} // namespace enginetest
