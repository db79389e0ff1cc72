// A save that failed stops the step that needed it: the upload counts as
// failed, its image stays in the firmware directory for the next start, and
// nothing on disk or in the announcements says that it was installed.
#include "support/FirmwareFixture.h"
#include "support/LogCapture.h"

#include "bus/Protocol.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

namespace enginetest {
namespace {

using Events = std::vector<std::string>;
using State = Firmwares::State;
namespace File = velt::ZRV480::Bus::Protocol::File;

// The power supply's image: the header and four segments.
constexpr size_t Segments = 4;
char const* const Selected = R"({"psu":{"state":"pendingInstallation","version":123}})";
char const* const Failed = R"({"psu":{"state":"failed","version":123}})";

class EngineFirmwareSaves : public FirmwareFixture {
protected:
    // A fresh service directory and engine; the power supply behind, its
    // image waiting.
    void prepare() {
        engine.reset();
        machine.sim.reset();
        std::filesystem::remove_all(appDir());
        std::filesystem::create_directories(appDir());
        psuBehindWithLongImage(Segments);
        restartWithReport("{}");
        online({Psu});
        cacheInfo(Main, MainInfo);
        cacheInfo(Psu, withVersion(PsuInfo, 120));
        cacheInfo(Light, LightInfo);
    }

    // The file can no longer be replaced: the place of its temporary is
    // taken (a test run as root writes whatever a mode forbids).
    void blockReplacing(std::string const& name) const {
        std::filesystem::create_directories(appDir() + "/" + name + ".tmp/taken");
    }
    void unblockReplacing(std::string const& name) const {
        std::filesystem::remove_all(appDir() + "/" + name + ".tmp");
    }

    // Runs `work` with the reply to `last` held back, makes `fault` meanwhile,
    // then lets it end.
    void withFaultAt(boardsim::Filter const& last, std::function<void()> const& fault,
                     std::function<void()> const& work) {
        machine.sim.addRule({last, boardsim::Action::held(), 0, 1});
        std::future<void> done = std::async(std::launch::async, work);
        ASSERT_TRUE(machine.sim.waitFor(last, 1, 5000));
        fault();
        machine.sim.release();
        ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    }

    bool imageLeft(std::string const& name) const {
        return std::filesystem::is_regular_file(firmwaresDir() + "/" + name) &&
               !std::filesystem::is_regular_file(acceptedDir() + "/" + name);
    }
};

TEST_F(EngineFirmwareSaves, AnUploadAtStartWhoseEndCannotBeSavedFailsAndComesBackAtTheNextStart) {
    struct Case {
        char const* what;
        char const* taken; // below the service directory: a directory in the way
        char const* file;  // as the failure leaves it
        char const* line;
    };
    for (Case const c :
         {Case{"the report not saved", "boards-state.json.tmp", Selected, "Could not write file"},
          Case{"the image not moved", "firmwares/accepted/psu-123.bin", Failed,
               "Failed to move 'psu-123.bin'"}}) {
        SCOPED_TRACE(c.what);
        prepare();
        std::string const taken = appDir() + "/" + c.taken;
        testsupport::LogCapture log;
        withFaultAt(
            upload(Psu, Segments), [&] { std::filesystem::create_directories(taken + "/x"); },
            [this] { runAutomatic(); });

        EXPECT_EQ(events->sequence(),
                  (Events{"status InProgress", "finished 1 FileStorageError", "status None"}));
        expectReport(report(Psu), State::failed, 123);
        EXPECT_EQ(reportText(), c.file);
        EXPECT_TRUE(imageLeft("psu-123.bin"));
        EXPECT_GE(log.count(c.line), 1u) << log.text();
        EXPECT_EQ(log.count("Firmware upload to psu not kept as installed: a file could not be "
                            "saved; '" +
                            firmwaresDir() + "/psu-123.bin' is left for the next start"),
                  1u);
        EXPECT_EQ(log.count("Moved 'psu-123.bin'"), 0u);

        // The next start finds the image again: installed, then applied.
        std::filesystem::remove_all(taken);
        restartAndApply();
    }
}

TEST_F(EngineFirmwareSaves, AConsoleImageWhoseEndCannotBeSavedFailsAndStays) {
    struct Case {
        char const* what;
        char const* blocked;
        char const* line;
    };
    for (Case const c : {Case{"the report not saved", "boards-state.json", "Could not write file"},
                         Case{"the version file not saved", "serviceConsoleFirmwareVersion",
                              "Could not update serviceConsoleFirmwareVersion: "}}) {
        SCOPED_TRACE(c.what);
        prepare();
        cacheInfo(Psu, PsuInfo); // only the console needs an image
        machine.dir.write("app/serviceConsoleFirmwareVersion", "7\n");
        image("console-8.bin", {"ZRV480_Service", 8, "ZRV480_Service", 2, "OTA"});
        testsupport::LogCapture log;
        withFaultAt(
            mainFile(File::Write, 1), [&] { blockReplacing(c.blocked); },
            [this] { runAutomatic(); });

        EXPECT_EQ(events->sequence(),
                  (Events{"status InProgress", "finished 200 FileStorageError", "status None"}));
        expectReport(report(200), State::failed, 8);
        EXPECT_EQ(reportText().find("pendingReboot"), std::string::npos) << reportText();
        EXPECT_EQ(machine.dir.read("app/serviceConsoleFirmwareVersion"), "7\n");
        EXPECT_TRUE(imageLeft("console-8.bin"));
        EXPECT_GE(log.count(c.line), 1u) << log.text();
        EXPECT_EQ(log.count("Updated service console firmware version"), 0u);
    }
}

TEST_F(EngineFirmwareSaves, AManualUpgradeIsRefusedOrFailsWhenItsReportCannotBeSaved) {
    std::string const path = firmwaresDir() + "/psu-123.bin";
    // Accepted only when the file can say that it is being installed.
    prepare();
    blockReplacing("boards-state.json");
    EXPECT_EQ(engine->boardOtaFirmwareUpgrade(Psu, path, false), ErrorCode::FileStorageError);
    EXPECT_FALSE(report(Psu).has_value());
    EXPECT_EQ(machine.sim.requestCount(upload(Psu)), 0u);
    EXPECT_TRUE(events->sequence().empty());
    EXPECT_EQ(status(), Status::FirmwareUpgrade::None);
    unblockReplacing("boards-state.json");

    // Uploaded, but its end not saved: failed, as the file still says
    // "installing", which the next start reads as failed.
    testsupport::LogCapture log;
    withFaultAt(
        upload(Psu, Segments), [this] { blockReplacing("boards-state.json"); },
        [&] {
            ASSERT_EQ(engine->boardOtaFirmwareUpgrade(Psu, path, false), ErrorCode::Success);
            ASSERT_TRUE(events->waitEvents(3));
        });
    EXPECT_EQ(events->sequence(),
              (Events{"status InProgress", "finished 1 FileStorageError", "status None"}));
    expectReport(report(Psu), State::failed, 123);
    EXPECT_EQ(reportText(), R"({"psu":{"state":"installing","version":123}})");
    EXPECT_EQ(log.count("Firmware upload to psu not kept as installed: a file could not be saved; "
                        "ask for the upload of '" +
                        path + "' again (FileStorageError)"),
              1u)
        << log.text();
}

} // namespace
} // namespace enginetest
