#include "support/AdaptorFixture.h"
#include "support/BoardRequests.h"
#include "support/CallReplies.h"
#include "support/FirmwareImage.h"
#include "support/LogCapture.h"

#include "engine/Firmwares.h"

#include "BoardSim.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace devicetest {
namespace {

using velt::ZRV480::BoardManager::Manager::EngineState;
using velt::ZRV480::BoardManager::Manager::Firmwares;
using State = Firmwares::State;
using testsupport::reboot;
using testsupport::upload;
using velt::ZRV480::BoardManager::Manager::Status;

constexpr uint8_t Service = 200;

// The next firmware of the light board (it runs version 15).
testsupport::ImageHeader const LightNext{"lights", 16, "lights", 1, "RELEASE"};

class FirmwareTest : public AdaptorFixture {
protected:
    void SetUp() override {
        AdaptorFixture::SetUp();
        connect();
    }

    std::string image(std::string const& name, testsupport::ImageHeader const& header) {
        std::string const path = machine.dir.path(name);
        testsupport::writeFirmwareImage(path, header);
        return path;
    }

    std::string upgradeRequest(std::string const& path, json force = nullptr) const {
        json request{{"firmware", path}};
        if (!force.is_null()) {
            request["force"] = force;
        }
        return request.dump();
    }

    void setReport(uint8_t address, State state, uint8_t version) {
        engine->state.with([&](EngineState& s) { s.firmwares[address] = {state, version}; });
    }

    json node() { return adaptor->firmwareUpgradeProgressGet()().second; }

    // The next `count` "firmwareUpgrade" publications, and none after them.
    std::vector<json> takeNodes(size_t count) {
        std::vector<json> nodes;
        mqtttest::Received message;
        while (nodes.size() < count && recorder->take(below("firmwareUpgrade"), message)) {
            EXPECT_FALSE(message.retained);
            nodes.push_back(json::parse(message.payload));
        }
        EXPECT_TRUE(recorder->quiet(below("firmwareUpgrade"), 200));
        return nodes;
    }

    // Every "firmwareUpgrade" publication not yet taken, in order.
    std::vector<json> publishedNodes() {
        std::vector<json> nodes;
        for (auto const& message : recorder->pending()) {
            if (message.topic == below("firmwareUpgrade")) {
                EXPECT_FALSE(message.retained);
                nodes.push_back(json::parse(message.payload));
            }
        }
        return nodes;
    }

    // Takes the finished notice of request `id` of the board and checks that
    // no second one follows.
    void expectFinished(std::string const& board, std::string const& id) {
        std::string const topic = below(board + "/action/firmwareUpgrade/finished/" + id);
        EXPECT_EQ(recorder->takePayload(topic), "{\"completed\":true}") << topic;
        EXPECT_TRUE(recorder->quiet(topic, 200)) << "a second notice on " << topic;
    }
};

TEST_F(FirmwareTest, NodeShowsReportsOfReadableBoards) {
    // Nothing uploaded: no progress to show.
    EXPECT_EQ(node().dump(), R"({"boards":{},"progress":0})");

    bringUp(Light);
    setReport(Light, State::pendingReboot, 16);
    setReport(Psu, State::pendingReboot, 124); // the power supply is not initialised
    EXPECT_EQ(node().dump(), R"({"boards":{"lightController":{"current":{"version":15},)"
                             R"("new":{"version":16},"progress":100,"state":"pendingReboot"}},)"
                             R"("progress":100.0})");

    bringUp(Psu);
    // Its initialisation found it rebooted and dropped its report.
    setReport(Psu, State::failed, 124);
    json const both = node();
    EXPECT_EQ(both["boards"]["psu"], (json{{"current", {{"version", 123}}},
                                           {"new", {{"version", 124}}},
                                           {"progress", 0},
                                           {"state", "failed"}}));
    EXPECT_EQ(both["progress"], 50.0);

    // A progress step, when the board has one, is its progress.
    engine->firmwareUpgradeProgress.emit(Psu, 12.5f);
    engine->firmwareUpgradeProgress.emit(Psu, 12.5f);
    takeNodes(2);
    EXPECT_EQ(node()["boards"]["psu"]["progress"], 10);

    // The service console is shown with the version its file recorded.
    engine->state.with([&](EngineState& s) {
        s.firmwares.clear();
        s.serviceConsoleVersion = 7;
    });
    setReport(Service, State::installing, 9);
    EXPECT_EQ(node().dump(), R"({"boards":{"service":{"current":{"version":7},"new":{"version":9},)"
                             R"("progress":0,"state":"installing"}},"progress":0.0})");
}

TEST_F(FirmwareTest, ProgressPublishesTheNodeEveryFiveSteps) {
    bringUp(Light);
    setReport(Light, State::installing, 16);
    for (int percent = 0; percent <= 100; ++percent) {
        engine->firmwareUpgradeProgress.emit(Light, static_cast<float>(percent));
    }
    // As the engine ends an upload: the report first, then the signal.
    // Uploads without a request (the service console's, the automatic run's)
    // end without a notice.
    setReport(Light, State::pendingReboot, 16);
    engine->firmwareUpgradeFinished.emit(Service, ErrorCode::Success);
    engine->firmwareUpgradeFinished.emit(Light, ErrorCode::Success);

    std::vector<json> progress;
    std::vector<json> states;
    for (auto const& published : takeNodes(22)) {
        progress.push_back(published["boards"]["lightController"]["progress"]);
        states.push_back(published["boards"]["lightController"]["state"]);
    }
    // Each publication shows the report as it stood at the step it reports,
    // however late it goes out.
    std::vector<json> expectedStates(20, "installing");
    expectedStates.insert(expectedStates.end(), {"pendingReboot", "pendingReboot"});
    EXPECT_EQ(states, expectedStates);
    // 20 steps from 0 to 95, each shown as reached (100 is the end's); then
    // the two ends show the step the board stays at.
    std::vector<json> expected;
    for (int step = 0; step <= 95; step += 5) {
        expected.push_back(step);
    }
    expected.insert(expected.end(), {100, 100});
    EXPECT_EQ(progress, expected);
    EXPECT_EQ(node()["boards"]["lightController"]["progress"], 100);
}

TEST_F(FirmwareTest, TheEndOfAnUploadShowsWhereItEnded) {
    struct Case {
        uint8_t address;
        char const* board;
        int segments; // sent of seven
        ErrorCode result;
        State state;
        int shown; // at the end, and by a get afterwards
    };
    // Images of seven segments. The steps show the share of segments sent,
    // rounded down to a step, up to 95 while the upload runs: 100 is shown
    // only by a completed end. The last failure came after every segment was
    // sent (the report could not be saved): it stays where it stood.
    for (Case const c :
         {Case{Light, "lightController", 7, ErrorCode::Success, State::pendingReboot, 100},
          Case{Psu, "psu", 4, ErrorCode::Timeout, State::failed, 55},
          Case{Main, "mainBoard", 7, ErrorCode::FileStorageError, State::failed, 95}}) {
        SCOPED_TRACE(c.board);
        bringUp(c.address);
        setReport(c.address, State::installing, 124);
        int const segments = c.segments;
        for (int segment = 1; segment <= segments; ++segment) {
            engine->firmwareUpgradeProgress.emit(c.address, 100.0f * segment / 7);
        }
        setReport(c.address, c.state, 124);
        engine->firmwareUpgradeFinished.emit(c.address, c.result);

        std::vector<json> progress;
        for (auto const& published : takeNodes(static_cast<size_t>(segments) + 1)) {
            progress.push_back(published["boards"][c.board]["progress"]);
        }
        std::vector<json> expected;
        for (int segment = 1; segment <= segments; ++segment) {
            expected.push_back(std::min(100 * segment / 7 / 5 * 5, 95));
        }
        expected.push_back(c.shown);
        EXPECT_EQ(progress, expected);
        EXPECT_EQ(node()["boards"][c.board]["progress"], c.shown);

        // The board's next upload stands at 0 until it reports, not where
        // this one ended.
        setReport(c.address, State::installing, 125);
        EXPECT_EQ(node()["boards"][c.board]["progress"], 0);
    }
}

TEST_F(FirmwareTest, AFailedBoardIsShownAtTheStepItReachedWhateverItsState) {
    struct Case {
        char const* what;
        uint8_t address;
        char const* board;
        int lastPercent; // of the progress reports, none below 0
        int shown;
    };
    // Uploads that no request started, as the automatic run's: progress, the
    // report failed, then the end. The first two boards were never read.
    Case const cases[] = {
        {"failed at 45 %, offline", Psu, "psu", 45, 45},
        {"failed before any progress, offline", Main, "mainBoard", -1, 0},
        {"failed after its last segment, online", Light, "lightController", 100, 95},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.address == Light) {
            bringUp(Light);
        }
        engine->state.with([](EngineState& s) { s.firmwares.clear(); });
        setReport(c.address, State::installing, 124);
        for (int percent = 0; percent <= c.lastPercent; ++percent) {
            engine->firmwareUpgradeProgress.emit(c.address, static_cast<float>(percent));
        }
        setReport(c.address, State::failed, 124);
        engine->firmwareUpgradeFinished.emit(c.address, ErrorCode::Timeout);

        json const shown = node();
        ASSERT_TRUE(shown["boards"].contains(c.board)) << shown;
        EXPECT_EQ(shown["boards"][c.board]["state"], "failed");
        EXPECT_EQ(shown["boards"][c.board]["new"], json({{"version", 124}}));
        EXPECT_EQ(shown["boards"][c.board]["progress"], c.shown);
        EXPECT_EQ(shown["progress"], static_cast<float>(c.shown));
    }
    EXPECT_EQ(node()["boards"]["lightController"]["current"], json({{"version", 15}}));
}

TEST_F(FirmwareTest, RefusedRequestsAnswerAtOnceAndLeaveNoRequestBehind) {
    bringUp(Light);
    machine.sim.clearRequests();
    std::string const current = image("current.bin", {"lights", 15, "lights", 1, "RELEASE"});
    std::string const debug = image("debug.bin", {"lights", 16, "lights", 1, "DEBUG"});
    json const invalid = failed(ErrorCode::InvalidParameter, "InvalidParameter");
    std::vector<CallCase> const cases{
        {"lightController/action/firmwareUpgrade", "firmware", NotJson},
        {"lightController/action/firmwareUpgrade", R"(["a.bin"])", Malformed},
        {"lightController/action/firmwareUpgrade", R"({"force": true})", Malformed},
        {"lightController/action/firmwareUpgrade", R"({"firmware": 5})", Malformed},
        {"lightController/action/firmwareUpgrade", R"({"firmware": "/nonexistent.bin"})", invalid},
    };
    int id = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.payload);
        EXPECT_EQ(call(c.name, c.payload, "r" + std::to_string(++id)), c.reply);
    }
    // The rules refuse an image of the running version, and a debug build
    // unless forced; a "force" that is not a boolean does not force.
    EXPECT_EQ(call("lightController/action/firmwareUpgrade", upgradeRequest(current), "same"),
              invalid);
    EXPECT_EQ(call("lightController/action/firmwareUpgrade", upgradeRequest(debug, "true"), "s"),
              invalid);
    EXPECT_EQ(call("lightController/action/firmwareUpgrade", upgradeRequest(debug, 1), "one"),
              invalid);
    EXPECT_TRUE(machine.sim.requests().empty());

    // An upload's end finds no request of these.
    engine->firmwareUpgradeFinished.emit(Light, ErrorCode::Success);
    EXPECT_TRUE(recorder->quiet(below("lightController/action/firmwareUpgrade/finished/#"), 300));
    for (auto const& message : recorder->pending()) {
        EXPECT_EQ(message.topic.find("/finished/"), std::string::npos) << message.topic;
    }
}

TEST_F(FirmwareTest, UpgradeCommitsOnTheBoardWithProgressAndItsNotice) {
    bringUp(Light);
    recorder->clear();
    std::string const path = image("lights.bin", LightNext);
    EXPECT_EQ(call("lightController/action/firmwareUpgrade", upgradeRequest(path), "up-1"),
              Completed);
    expectFinished("lightController", "up-1");
    EXPECT_TRUE(machine.sim.pendingFirmware(Light).has_value());

    std::vector<json> const nodes = publishedNodes();
    ASSERT_GE(nodes.size(), 2u);
    EXPECT_EQ(nodes.front()["boards"]["lightController"]["new"]["version"], 16);
    // One publication per segment, each at the share of segments sent so
    // far, rounded down to a step of 5, at most 95 before the end.
    size_t const segments = nodes.size() - 1;
    for (size_t i = 0; i < segments; ++i) {
        EXPECT_EQ(nodes[i]["boards"]["lightController"]["progress"],
                  std::min<size_t>(100 * (i + 1) / segments / 5 * 5, 95));
    }
    // The last publication is the end's: the outcome shows in the state, and
    // the progress stands where the upload ended.
    EXPECT_EQ(nodes.back()["boards"]["lightController"]["state"], "pendingReboot");
    EXPECT_EQ(nodes.back()["boards"]["lightController"]["progress"], 100);
    // With the request done its step is gone: the report's state decides.
    EXPECT_EQ(node()["boards"]["lightController"]["progress"], 100);

    // A refused request changes nothing shown.
    EXPECT_EQ(
        call("lightController/action/firmwareUpgrade", upgradeRequest("/nonexistent.bin"), "up-2"),
        failed(ErrorCode::InvalidParameter, "InvalidParameter"));
    EXPECT_EQ(node()["boards"]["lightController"]["progress"], 100);
    EXPECT_EQ(node()["progress"], 100.0);
}

TEST_F(FirmwareTest, AFailedUploadEndsShowingWhereItFailedAndItsNoticeSaysWhy) {
    bringUp(Light);
    recorder->clear();
    std::string const path = image("lights.bin", LightNext);
    // Six segments; the third is never answered, also when the upload is
    // started again.
    machine.sim.addRule({upload(Light, 3), boardsim::Action::dropReply()});
    testsupport::LogCapture log;
    EXPECT_EQ(call("lightController/action/firmwareUpgrade", upgradeRequest(path), "up"),
              Completed);
    std::string const topic = below("lightController/action/firmwareUpgrade/finished/up");
    // The segment waits 5 s for its reply.
    EXPECT_EQ(json::parse(recorder->takePayload(topic, 20000)),
              failed(ErrorCode::Timeout, "Timeout"));
    EXPECT_EQ(log.count("[Engine] Firmware upgrade of lightController failed: Timeout"), 1u);

    // The end shows the board failed at the last step published, though
    // its information cannot be read any more.
    std::vector<json> const nodes = publishedNodes();
    ASSERT_FALSE(nodes.empty());
    json const& end = nodes.back();
    json const& light = end["boards"]["lightController"];
    EXPECT_EQ(light["state"], "failed") << end;
    EXPECT_EQ(light["current"], json({{"version", 15}})) << end;
    EXPECT_EQ(light["new"], json({{"version", 16}})) << end;
    // Where it stopped, not 100 nor back at 0.
    EXPECT_GE(light["progress"], 5) << end;
    EXPECT_LT(light["progress"], 100) << end;
    EXPECT_EQ(end["progress"], light["progress"]) << end;
    // And so it stays while the board is gone.
    EXPECT_EQ(node(), end);
}

TEST_F(FirmwareTest, WhileAnUploadRunsFurtherRequestsAreRefusedAtOnce) {
    bringUp(Light);
    bringUp(Psu);
    std::string const psu = image("psu.bin", {"psu", 124, "psu", 2, "DEBUG"});
    std::string const lights = image("lights.bin", LightNext);
    // The power supply's upload waits at its first segment until released.
    machine.sim.addRule({upload(Psu, 1), boardsim::Action::held(), 0, 1});

    EXPECT_EQ(call("psu/action/firmwareUpgrade", upgradeRequest(psu, true), "p"), Completed);
    ASSERT_TRUE(machine.sim.waitFor(upload(Psu, 1), 1, 5000));
    // The bus uploads one image at a time: a second request for the board,
    // or one for another board, is refused; the notice stays the first's.
    testsupport::LogCapture log;
    EXPECT_EQ(call("psu/action/firmwareUpgrade", upgradeRequest(psu, true), "p2"),
              failed(ErrorCode::OtaLimit, "OtaLimit"));
    EXPECT_EQ(call("lightController/action/firmwareUpgrade", upgradeRequest(lights), "l"),
              failed(ErrorCode::OtaLimit, "OtaLimit"));
    EXPECT_EQ(log.count("[MqttAdaptor] Firmware upgrade for psu refused: its upload has not "
                        "ended (OtaLimit)"),
              1u);
    EXPECT_EQ(engine->getStatus().getFirmwareUpgrade(),
              velt::ZRV480::BoardManager::Manager::Status::FirmwareUpgrade::InProgress);

    machine.sim.release();
    expectFinished("psu", "p");
    for (char const* topic : {"psu/action/firmwareUpgrade/finished/p2",
                              "lightController/action/firmwareUpgrade/finished/l"}) {
        EXPECT_TRUE(recorder->quiet(below(topic), 200)) << topic;
    }
    EXPECT_TRUE(machine.sim.pendingFirmware(Psu).has_value());
    EXPECT_EQ(machine.sim.requestCount(upload(Light)), 0u);
    json const shown = node();
    EXPECT_EQ(shown["boards"]["psu"]["state"], "pendingReboot");
    EXPECT_FALSE(shown["boards"].contains("lightController"));
}

TEST_F(FirmwareTest, AnUploadsEndIsShownAsItEndedWhenTheNextOneFollowsAtOnce) {
    bringUp(Light);
    recorder->clear();
    std::string const first = image("lights-16.bin", LightNext);
    std::string const second = image("lights-17.bin", {"lights", 17, "lights", 1, "RELEASE"});
    // The first upload waits at its second segment, then fails at its third.
    machine.sim.addRule({upload(Light, 2), boardsim::Action::held(), 1});
    machine.sim.addRule({upload(Light, 3), boardsim::Action::withResult(0x85), 1});

    EXPECT_EQ(call("lightController/action/firmwareUpgrade", upgradeRequest(first), "one"),
              Completed);
    ASSERT_TRUE(machine.sim.waitFor(upload(Light, 2), 1, 5000));
    // Publications of another board's uploads (each reports once, then
    // fails) keep the adaptor's thread busy well past the first upload's end
    // and the second request.
    for (int i = 0; i < 750; ++i) {
        engine->firmwareUpgradeProgress.emit(Service, 100.0f);
        engine->firmwareUpgradeFinished.emit(Service, ErrorCode::Timeout);
    }
    machine.sim.release();
    auto const ended = [this] {
        auto const reports = engine->firmwareUpgradeGet();
        auto const light = reports.find(Light);
        return light != reports.end() && light->second.state == State::failed &&
               engine->getStatus().getFirmwareUpgrade() != Status::FirmwareUpgrade::InProgress;
    };
    for (int wait = 0; wait < 5000 && !ended(); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(ended());
    EXPECT_EQ(call("lightController/action/firmwareUpgrade", upgradeRequest(second), "two"),
              Completed);
    EXPECT_EQ(json::parse(recorder->takePayload(
                  below("lightController/action/firmwareUpgrade/finished/one"), 20000)),
              failed(ErrorCode::OtaStorageError, "OtaStorageError"));
    EXPECT_EQ(
        recorder->takePayload(below("lightController/action/firmwareUpgrade/finished/two"), 20000),
        "{\"completed\":true}");

    // Every publication shows the upload it went out for: the first one
    // installing, its end once, failed at the step it reached; then the
    // second one installing, and its end.
    std::vector<std::string> shown;
    for (json const& published : publishedNodes()) {
        json const& light = published["boards"]["lightController"];
        std::string entry =
            light["new"]["version"].dump() + " " + light["state"].get<std::string>();
        bool const installing = light["state"] == "installing";
        if (!installing) {
            entry += " " + light["progress"].dump();
        }
        // The progress publications of one upload count as one.
        if (!installing || shown.empty() || shown.back() != entry) {
            shown.push_back(entry);
        }
    }
    EXPECT_EQ(shown, (std::vector<std::string>{"16 installing", "16 failed 30", "17 installing",
                                               "17 pendingReboot 100"}));
}

TEST_F(FirmwareTest, TheReportsArePublishedWhenTheServiceHasStarted) {
    // As the start found an upload that a kill cut short; the board has not
    // restarted since.
    setReport(Psu, State::failed, 124);
    machine.sim.setScratchpad(Psu, Engine::ScratchpadCell, Engine::ScratchpadMarker);
    startEngine();
    json const published = json::parse(recorder->takePayload(below("firmwareUpgrade")));
    EXPECT_EQ(published["boards"]["psu"], (json{{"current", {{"version", 123}}},
                                                {"new", {{"version", 124}}},
                                                {"progress", 0},
                                                {"state", "failed"}}));
}

TEST_F(FirmwareTest, ApplyAnswersWithTheEnginesResult) {
    // Before the boards were initialised nothing is known to be up: refused.
    EXPECT_EQ(call("firmwareUpgrade/apply", "", "early"), failed(ErrorCode::OtaLimit, "OtaLimit"));
    // As a start leaves it once its boards and its run are done. Nothing
    // waits for a reboot: completed at once.
    engine->upgrades().markAutomaticRun(false);
    EXPECT_EQ(call("firmwareUpgrade/apply", "", "nothing"), Completed);

    // On batteries the power supply is not rebooted, and the light board
    // refuses its reboot: the answer names both boards that still wait, and
    // why; the failed one that was not rebooted either is not named.
    bringUp(Psu);
    bringUp(Light);
    setReport(Psu, State::pendingReboot, 124);
    setReport(Light, State::pendingReboot, 16);
    setReport(Main, State::failed, 101);
    engine->editCache(Psu, [](auto& cache) {
        cache.statuses[4] = {ErrorCode::Success, {1, "Mains lost"}};
        cache.statuses[6] = {ErrorCode::Success, {1, "On battery"}};
    });
    machine.sim.addRule({reboot(Light), boardsim::Action::errorReply(0x84)});
    machine.sim.addRule({reboot(Main), boardsim::Action::errorReply(0x84)});
    machine.sim.clearRequests();
    engine->running = true; // as started: its reboots are waited for
    json expected = failed(ErrorCode::OnBatteries, "OnBatteries");
    expected["data"] = {{"lightController", {{"code", 104}, {"what", "BusNodeError"}}},
                        {"psu", {{"code", 150}, {"what", "OnBatteries"}}}};
    EXPECT_EQ(call("firmwareUpgrade/apply", "{}", "batteries"), expected);
    engine->running = false;
    EXPECT_EQ(machine.sim.requestCount(reboot(Psu)), 0u);
}

TEST_F(FirmwareTest, ApplyRebootsTheUpgradedBoardsBeforeItAnswers) {
    startEngine();
    // Applying is refused until the upgrades at the start have ended.
    auto const upgradesAtStart = [this] {
        return engine->state.with([](EngineState const& s) { return s.automaticRun; });
    };
    for (int i = 0; i < 1000 && upgradesAtStart(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(upgradesAtStart());
    setReport(Light, State::pendingReboot, 15);
    machine.sim.clearRequests();
    // The reboots are waited for on the broker library's thread before the
    // reply (up to 10 s per board), while the board's return is published.
    ASSERT_TRUE(recorder->publish(below("firmwareUpgrade/apply/request/a"), "ignored"));
    EXPECT_EQ(recorder->takePayload(below("firmwareUpgrade/apply/response/a"), 25000),
              "{\"completed\":true}");
    EXPECT_EQ(machine.sim.requestCount(reboot(Light)), 1u);
    EXPECT_FALSE(engine->firmwareUpgradeGet().contains(Light));
}

} // namespace
} // namespace devicetest
