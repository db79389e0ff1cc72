// A service killed at any step of an upload's end, or while applying, leaves
// what the next start needs: the upload done again, or a report that waits
// for the reboot that installs the image the board holds.
#include "support/FirmwareFixture.h"
#include "support/TimeScale.h"

#include <nlohmann/json.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace enginetest {
namespace {

using namespace std::chrono_literals;

// The power supply's image: the header and four segments.
constexpr size_t Segments = 4;
constexpr auto ChildBound = std::chrono::seconds(60 * testsupport::TimeScale);
constexpr int ChildBoundMs = static_cast<int>(std::chrono::milliseconds(ChildBound).count());

class EngineFirmwareKill : public FirmwareFixture {
protected:
    // Starts a service on the machine with the image waiting for it; with
    // a step, it kills itself right after it ("apply": it applies once its
    // automatic run has ended).
    pid_t startChild(std::optional<std::string> const& step, int64_t timeoutMs = TimeoutMs) {
        nlohmann::json const settings = {{"timeoutMs", timeoutMs},
                                         {"retransmissions", Retransmissions},
                                         {"statusPeriod", StatusPeriodMs}};
        std::vector<std::string> arguments{
            UPGRADE_CHILD,   machine.socketConfig().dump(),
            settings.dump(), std::string(BM_FIXTURES_DIR) + "/schema.xml",
            appDir(),        copiesDir()};
        if (step) {
            arguments.push_back(*step);
        }
        std::vector<char*> argv;
        for (std::string& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        pid_t child = -1;
        EXPECT_EQ(::posix_spawn(&child, UPGRADE_CHILD, nullptr, nullptr, argv.data(), environ), 0);
        return child;
    }

    // Whether the child died of SIGKILL; sends it first when `kill`.
    static bool killed(pid_t child, bool kill) {
        if (kill) {
            ::kill(child, SIGKILL);
        }
        auto const deadline = std::chrono::steady_clock::now() + ChildBound;
        int status = 0;
        while (::waitpid(child, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(child, SIGKILL);
                ::waitpid(child, &status, 0);
                return false;
            }
            std::this_thread::sleep_for(10ms);
        }
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }

    // Whether the simulator holds a reply back within the bound.
    bool replyHeld() {
        auto const deadline = std::chrono::steady_clock::now() + ChildBound;
        while (machine.sim.heldCount() == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    // The schema on the main board, the power supply and the light board
    // behind, each with its image in the firmware directory: a start
    // uploads to both.
    void bothBehind() {
        machine.sim.putFile("schema.xml", machine.schema.getBinary());
        for (auto const& [address, version] :
             {std::pair<uint8_t, uint16_t>{Psu, 120}, {Light, 10}}) {
            boardsim::BoardInfo info = machine.sim.boardInfo(address);
            info.firmwareVersion = version;
            machine.sim.setBoardInfo(address, info);
        }
        image("psu-123.bin", {"psu", 123, "psu", 2, "RELEASE"});
        image("lights-15.bin", {"lights", 15, "lights", 1, "OTA"});
    }
};

TEST_F(EngineFirmwareKill, AKillAtAnyStepOfAnUploadsEndLeadsToTheImageInstalled) {
    struct Case {
        char const* what;
        // The segment whose reply the simulator holds while the test kills;
        // none: the child kills itself after `step`.
        std::optional<uint16_t> heldSegment;
        std::optional<std::string> step;
        // As the kill leaves them: the board holds the image, the report
        // says so, the image is still in the firmware directory.
        bool committed;
        char const* report;
        bool imageLeft;
    };
    char const* const selected = R"({"psu":{"state":"pendingInstallation","version":123}})";
    char const* const installed = R"({"psu":{"state":"pendingReboot","version":123}})";
    std::vector<Case> const cases{
        {"before the last segment", Segments - 1, std::nullopt, false, selected, true},
        {"the last segment committed, its answer not yet read", Segments, std::nullopt, true,
         selected, true},
        {"the report saved", std::nullopt, "report", true, installed, true},
        {"the image moved", std::nullopt, "move", true, installed, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        engine.reset();
        machine.sim.reset();
        std::filesystem::remove_all(appDir());
        std::filesystem::create_directories(appDir());
        psuBehindWithLongImage(Segments);
        if (c.heldSegment) {
            machine.sim.addRule({upload(Psu, *c.heldSegment), boardsim::Action::held()});
        }
        pid_t const child = startChild(c.step);
        ASSERT_GT(child, 0);
        if (c.heldSegment) {
            EXPECT_TRUE(replyHeld());
        }
        ASSERT_TRUE(killed(child, c.heldSegment.has_value()));
        machine.sim.clearRules();
        EXPECT_EQ(machine.sim.pendingFirmware(Psu).has_value(), c.committed);
        EXPECT_EQ(reportText(), c.report);
        EXPECT_EQ(std::filesystem::exists(firmwaresDir() + "/psu-123.bin"), c.imageLeft);
        restartAndApply();
    }
}

// The light board is gone when its reboot comes. A kill right after that
// reboot was sent, or during the wait for the board, leaves both reports in
// the file, and the next start's apply installs what both boards hold.
TEST_F(EngineFirmwareKill, AKillDuringApplyLosesNoReport) {
    struct Case {
        char const* what;
        // Requests that look for the light board after its reboot, before the kill.
        size_t looks;
    };
    char const* const bothWait = R"({"lightController":{"state":"pendingReboot","version":15},)"
                                 R"("psu":{"state":"pendingReboot","version":123}})";
    boardsim::Filter const toLight{Light};
    // Neither acted on nor answered.
    boardsim::Action gone = boardsim::Action::errorReply(0x84);
    gone.drop = true;
    for (Case const c : {Case{"during the wait for the light board", 5},
                         Case{"right after the light board's reboot was sent", 0}}) {
        SCOPED_TRACE(c.what);
        engine.reset();
        machine.sim.reset();
        std::filesystem::remove_all(appDir());
        std::filesystem::create_directories(appDir());
        bothBehind();
        machine.sim.addRule({reboot(Light), gone});
        // Half a second for a reply: the rule below is in place before the
        // child gives up on the reboot's reply and looks for the board.
        pid_t const child = startChild("apply", 500);
        ASSERT_GT(child, 0);
        bool const sent = machine.sim.waitFor(reboot(Light), 1, ChildBoundMs);
        machine.sim.addRule({toLight, gone});
        bool const looked =
            sent &&
            machine.sim.waitFor(toLight, machine.sim.requestCount(toLight) + c.looks, ChildBoundMs);
        ASSERT_TRUE(killed(child, true));
        ASSERT_TRUE(sent);
        EXPECT_TRUE(looked);
        machine.sim.clearRules();

        // Neither board restarted, and both still wait for it.
        EXPECT_EQ(reportText(), bothWait);
        EXPECT_EQ(machine.sim.requestCount(reboot(Psu)), 0u);
        EXPECT_EQ(machine.sim.boardInfo(Light).firmwareVersion, 10);
        EXPECT_TRUE(machine.sim.pendingFirmware(Light).has_value());

        // The next start, the light board back, on mains.
        rebuildEngine();
        startServing();
        auto const outcome = engine->firmwareUpgradeApply();
        engine->stop();
        EXPECT_EQ(outcome.code, ErrorCode::Success);
        EXPECT_TRUE(outcome.notApplied.empty());
        EXPECT_EQ(machine.sim.boardInfo(Light).firmwareVersion, 15);
        EXPECT_EQ(machine.sim.boardInfo(Psu).firmwareVersion, 123);
        EXPECT_EQ(reportText(), "{}");
    }
}

} // namespace
} // namespace enginetest
