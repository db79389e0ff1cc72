#include "support/AdaptorFixture.h"
#include "support/BoardRequests.h"
#include "support/LogCapture.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace devicetest {
namespace {

using velt::ZRV480::BoardManager::Manager::InitAttempts;

json const Completed = {{"completed", true}};
json const NotRestarted = json::parse(R"({"completed":false,"error":{"code":1,"what":"Timeout"}})");
constexpr uint8_t ActionCommand = 4;
constexpr uint8_t BroadcastAddress = 255;

class ActionsTest : public AdaptorFixture {
protected:
    // The finished notices the recorder holds, as relative topics.
    std::vector<std::string> finishedNotices() {
        std::vector<std::string> notices;
        for (auto const& message : recorder->pending()) {
            if (message.topic.find("/finished/") != std::string::npos) {
                notices.push_back(message.topic.substr(std::string(Base).size() + 1));
            }
        }
        return notices;
    }

    // Every board's state changes once each way: any pending notice goes out.
    void everyBoardGoesOfflineAndBack() {
        for (auto const& [address, board] : engine->getBoards()) {
            engine->boardOffline.emit(address);
            engine->boardOnline.emit(address);
        }
    }

    void onBatteries() {
        engine->editCache(Psu, [](auto& cache) {
            cache.statuses.at(4).second.first = 1;
            cache.statuses.at(6).second.first = 1;
        });
    }
};

TEST_F(ActionsTest, RebootedBoardGetsOneFinishedNoticeWithTheRequestsId) {
    connect();
    startEngine();

    // The payload is not read.
    EXPECT_EQ(call("psu/action/reboot", "{not json", "r1"), Completed);

    mqtttest::Received notice;
    ASSERT_TRUE(recorder->take(below("psu/action/reboot/finished/r1"), notice));
    EXPECT_EQ(json::parse(notice.payload), Completed);
    EXPECT_FALSE(notice.retained);

    // The board comes back: the monitoring thread initialises it again.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!engine->getBoardCache(Psu).initialized && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(engine->getBoardCache(Psu).initialized);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(finishedNotices().empty());
}

TEST_F(ActionsTest, CallWaitingForASynchronousRebootIsAnswered) {
    connect();
    bringUp(Psu);
    engine->running = true; // lets the reboot's poll thread run, without a monitoring thread

    // As the firmware apply call does: the broker library's receive thread
    // waits for the reboot's poll thread, whose online signal reaches the
    // adaptor with a reboot notice due. Publishing it must not wait for the
    // library, which is busy with this call.
    client->subscribeRpc("test/rebootSync", [this](auto const&, auto const&, auto const&) {
        adaptor->boardReboot(Psu)("psu/action/reboot", "", "due");
        return MqttAdaptor::successOrCodeRPC(engine->boardRebootSync(Psu), nullptr);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the subscription is made
    EXPECT_EQ(call("test/rebootSync", "", "s1"), Completed);
    // Answering again is all it was seen to do: no initialisation ran to
    // find it restarted.
    EXPECT_EQ(json::parse(recorder->takePayload(below("psu/action/reboot/finished/due"))),
              NotRestarted);
}

TEST_F(ActionsTest, OnlyTheLastSuccessfulRequestIsAnnounced) {
    connect();
    bringUp(Psu);
    auto const reboot = adaptor->boardReboot(Psu);
    EXPECT_EQ(reboot("psu/action/reboot", "", "first"), Completed.dump());
    EXPECT_EQ(reboot("psu/action/reboot", "", "second"), Completed.dump());

    // Refused on batteries: nothing sent, the pending id stays.
    onBatteries();
    size_t const before = machine.sim.requests().size();
    EXPECT_EQ(reboot("psu/action/reboot", "", "third"),
              R"({"completed":false,"error":{"code":150,"what":"OnBatteries"}})");
    EXPECT_EQ(machine.sim.requests().size(), before);

    everyBoardGoesOfflineAndBack();
    mqtttest::Received notice;
    ASSERT_TRUE(recorder->take(below("psu/action/reboot/finished/second"), notice));
    // No initialisation ran to find the board restarted.
    EXPECT_EQ(json::parse(notice.payload), NotRestarted);
    EXPECT_TRUE(recorder->quiet(below("psu/action/reboot/finished/third"), 200));
    EXPECT_TRUE(finishedNotices().empty());
}

// Going away, or answering again, is no restart: the notice waits for the
// board's initialisation, and says completed only when that found the
// board restarted.
TEST_F(ActionsTest, ABoardNotSeenToRestartIsNotAnnouncedAsRebooted) {
    struct Case {
        char const* what;
        boardsim::Action action;
    };
    // Answered as a reboot is, but not acted on; or lost on the bus.
    boardsim::Action lost = boardsim::Action::errorReply(5);
    lost.drop = true;
    connect();
    startEngine();
    for (Case const& c : {Case{"ignored", boardsim::Action::errorReply(5)}, Case{"lost", lost}}) {
        SCOPED_TRACE(c.what);
        machine.sim.clearRules();
        machine.sim.addRule({testsupport::reboot(Psu), c.action});
        EXPECT_EQ(call("psu/action/reboot", "", c.what), Completed);
        EXPECT_EQ(json::parse(recorder->takePayload(
                      below(std::string("psu/action/reboot/finished/") + c.what))),
                  NotRestarted);
    }

    // Gone: no notice until it is back.
    machine.sim.clearRules();
    machine.sim.setAbsentMode(boardsim::Silence::Silent);
    machine.sim.setPresent(Psu, false);
    EXPECT_EQ(call("psu/action/reboot", "", "gone"), Completed);
    engine->boardOffline.emit(Psu);
    EXPECT_TRUE(recorder->quiet(below("psu/action/reboot/finished/gone"), 300));
}

// Back from its reboot but not served: the notice says so, and `info`
// shows why, rather than a completed reboot of a board that is not there.
TEST_F(ActionsTest, ABoardThatCannotBeInitialisedAfterItsRebootIsAnnouncedAsSuch) {
    connect();
    bringUp(Psu);
    EXPECT_EQ(call("psu/action/reboot", "", "back"), Completed);
    engine->editCache(Psu, [](auto& cache) {
        for (uint32_t attempt = 0; attempt < InitAttempts::Limit; ++attempt) {
            cache.initAttempts.begin(InitAttempts::Clock::now(), std::chrono::minutes(1));
        }
    });
    recorder->clear();
    engine->boardGivenUp.emit(Psu);
    json const why = json::parse(R"({"code":110,"what":"BoardInitFailed"})");
    mqtttest::Received info;
    ASSERT_TRUE(recorder->take(below("info"), info));
    EXPECT_EQ(json::parse(info.payload)["device"]["boards"]["psu"], why);
    EXPECT_EQ(json::parse(recorder->takePayload(below("psu/action/reboot/finished/back"))),
              (json{{"completed", false}, {"error", why}}));
}

TEST_F(ActionsTest, ARebootNeverSentToAnOfflineBoardIsAnErrorWithoutNotice) {
    connect();
    bringUp(Psu);
    machine.sim.setPresent(Psu, false);
    uint32_t uptime = 0;
    ASSERT_NE(engine->parser.heartbeat(Psu, uptime), ErrorCode::Success);
    EXPECT_EQ(call("psu/action/reboot", "", "unsent"),
              json::parse(R"({"completed":false,"error":{"code":1,"what":"Timeout"}})"));
    machine.sim.setPresent(Psu, true);
    everyBoardGoesOfflineAndBack();
    EXPECT_TRUE(recorder->quiet(below("psu/action/reboot/finished/unsent"), 200));
    EXPECT_TRUE(finishedNotices().empty());
}

TEST_F(ActionsTest, BroadcastsAreAnsweredWithoutNotices) {
    connect();
    bringUp(Psu);
    // The reboot last: the rebooting main board silences the gateway for a while.
    for (char const* name : {"broadcast/action/heartbeat", "broadcast/action/resetDefaults",
                             "broadcast/action/reboot"}) {
        SCOPED_TRACE(name);
        size_t const before = machine.sim.requestCount(boardsim::Filter{BroadcastAddress});
        json const reply = call(name, "", "b1");
        EXPECT_TRUE(reply.contains("completed")) << reply;
        EXPECT_FALSE(reply.contains("data"));
        EXPECT_TRUE(machine.sim.waitFor(boardsim::Filter{BroadcastAddress}, before + 1, 2000));
    }
    everyBoardGoesOfflineAndBack();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(finishedNotices().empty());
}

TEST_F(ActionsTest, SchemaActionsAndDefaultsReachTheirBoard) {
    connect();
    bringUp(Psu);
    EXPECT_EQ(call("psu/action/startBatteryTest", "", "a1"), Completed);
    EXPECT_EQ(machine.sim.requestCount(boardsim::Filter{Psu, ActionCommand, 0}), 1U);
    EXPECT_EQ(call("psu/action/resetDefaults", "ignored", "d1"), Completed);

    // A board that does not answer: the failure comes back with its code.
    machine.sim.setPresent(Light, false);
    json const failed = call("lightController/action/lampTest", "", "a2");
    EXPECT_EQ(failed["completed"], false);
    EXPECT_TRUE(failed["error"]["code"].is_number_integer()) << failed;
    EXPECT_NE(failed["error"]["code"], 0);

    everyBoardGoesOfflineAndBack();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(finishedNotices().empty());
}

// At the default level a call leaves no line of its own (thousands an hour
// on a busy machine); at debug each says what it did.
TEST_F(ActionsTest, CallsAreLoggedAtDebugOnly) {
    connect();
    bringUp(Psu);
    struct Case {
        std::string name, payload;
        std::vector<std::string> lines;
    };
    Case const cases[] = {
        {"psu/action/startBatteryTest", "", {"[Parser] boardAction(psu, 0)"}},
        {"psu/action/resetDefaults", "", {"[Parser] boardRestoreDefaults(psu)"}},
        {"main/action/fileChecksum",
         R"({"remote":"abc.txt"})",
         {"[Parser] mainFileChecksum(abc.txt)", "[Parser] mainFileOpen(abc.txt)",
          "[Parser] File checksum abc.txt : Success"}},
        {"main/action/fileDelete",
         R"({"remote":"abc.txt"})",
         {"[Parser] mainFileDelete(abc.txt)", "[Parser] File delete abc.txt : Success"}},
    };
    for (Log::Level const level : {Log::Level::Info, Log::Level::Debug}) {
        SCOPED_TRACE(level == Log::Level::Info ? "info" : "debug");
        machine.sim.putFile("abc.txt", {'a', 'b', 'c'});
        testsupport::LogCapture log(level);
        for (auto const& c : cases) {
            EXPECT_EQ(call(c.name, c.payload, "l")["completed"], true) << c.name;
        }
        std::string const text = log.text();
        for (auto const& c : cases) {
            for (auto const& line : c.lines) {
                EXPECT_EQ(text.find(line + "\n") != std::string::npos, level == Log::Level::Debug)
                    << line;
            }
        }
        if (level == Log::Level::Info) {
            EXPECT_EQ(text, "");
        }
    }
}

} // namespace
} // namespace devicetest
