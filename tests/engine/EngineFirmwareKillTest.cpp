// A service killed at any step of an upload's end leaves what the next start
// needs: the upload done again, or a report that waits for the reboot that
// installs the image the board holds.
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
#include <vector>

extern char** environ;

namespace enginetest {
namespace {

using namespace std::chrono_literals;

// The power supply's image: the header and four segments.
constexpr size_t Segments = 4;
constexpr auto ChildBound = std::chrono::seconds(60 * testsupport::TimeScale);

class EngineFirmwareKill : public FirmwareFixture {
protected:
    // Starts a service on the machine with the image waiting for it; with
    // a step, it kills itself right after it.
    pid_t startChild(std::optional<std::string> const& step) {
        nlohmann::json const settings = {{"timeoutMs", TimeoutMs},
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

} // namespace
} // namespace enginetest
