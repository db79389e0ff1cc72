/*
 * Tests the MQTT adaptor's light calls (play, multiplay and transition) against a simulated board.
 * Each request goes through the adaptor and is answered as a reply. Each test then reads the
 * requests the simulator recorded on the bus, filtered by light address and command, and checks
 * their bytes. Simulator rules make the board echo other values or refuse, so the tests can check
 * how echoes and board errors shape the reply. SetUp clears the simulator's log after bring-up, so
 * every recorded request comes from the test itself.
 */
#include "support/AdaptorFixture.h"
#include "support/CallReplies.h"
#include "support/LogCapture.h"

#include "BoardSim.h"

#include <cstdint>
#include <string>
#include <vector>

namespace devicetest {
namespace {

// Command codes here and slot numbers below are what lightRequests filters on and what each
// recorded request's slot is compared with.
constexpr uint8_t Misc = 5;      // pattern requests
constexpr uint8_t ConfigSet = 3; // transitions
constexpr uint8_t LightP1 = 10;
constexpr uint8_t LightRgb1 = 20;

class LightsTest : public AdaptorFixture {
protected:
    // The simulator's log is cleared last, so the traffic from connecting and bringing up the
    // light board is not counted.
    void SetUp() override {
        AdaptorFixture::SetUp();
        connect();
        bringUp(Light);
        machine.sim.clearRequests();
    }

    // Keeps the recorded order, so index 0 is the first request the adaptor sent.
    std::vector<boardsim::RequestRecord> lightRequests(uint8_t command) const {
        std::vector<boardsim::RequestRecord> found;
        for (auto const& request : machine.sim.requests()) {
            if (request.address == Light && request.command == command) {
                found.push_back(request);
            }
        }
        return found;
    }

    // Each call gets a fresh id string, starting at "1", so no two replies within a test share a
    // request id.
    int nextId = 1;
    json request(std::string const& name, std::string const& payload) {
        return call(name, payload, std::to_string(nextId++));
    }
};

// Every case is refused while the request is still being parsed or checked. A value above 255 is
// answered InvalidParameter, while a wrong type or shape is answered Malformed or a failure naming
// the field.
TEST_F(LightsTest, RefusedRequestsAnswerAtOnceAndSendNothing) {
    json const OutOfRange = failed(ErrorCode::InvalidParameter, "InvalidParameter");
    std::vector<CallCase> const cases{
        {"light/action/lightRgb1/play", "{\"pattern\":", NotJson},
        {"light/action/lightRgb1/play", "[]", Malformed},
        {"light/action/lightRgb1/play", R"({"repeat": -1, "pattern": []})",
         failed("repeat: must be unsigned int")},
        {"light/action/lightRgb1/play", R"({"repeat": 2.5, "pattern": []})",
         failed("repeat: must be unsigned int")},
        {"light/action/lightRgb1/play", R"({"pattern": null})",
         failed("pattern: must be an array")},
        {"light/action/lightRgb1/play", R"({"pattern": [7]})", failed("step: must be an object")},
        {"light/action/lightRgb1/play", R"({"pattern": [{}]})",
         failed("duration: must be unsigned int")},
        {"light/action/lightRgb1/play", R"({"pattern": [{"duration": 5}]})",
         failed("color: must be an object")},
        {"light/action/lightRgb1/play",
         R"({"pattern": [{"duration": 5, "color": {"r": 1, "g": 2}}]})",
         failed("r/g/b: must be unsigned int")},
        {"light/action/lightP1/play",
         R"({"pattern": [{"duration": 5, "color": {"r": 1, "g": 2, "b": 3}}]})",
         failed("brightness: must be unsigned int")},
        {"light/action/multiplay", "{", NotJson},
        {"light/action/multiplay", "5", Malformed},
        {"light/action/multiplay", R"({"lightRgb1": {"pattern": []}, "lightX": {"pattern": []}})",
         Malformed},
        {"light/action/multiplay", R"({"lightP1": [1]})", Malformed},
        {"light/action/multiplay",
         R"({"lightP1": {"pattern": []}, "lightRgb1": {"pattern": [{}]}})",
         failed("duration: must be unsigned int")},
        {"light/action/lightRgb1/transition", "r=1", NotJson},
        {"light/action/lightRgb1/transition", "7", Malformed},
        {"light/action/lightRgb1/transition", R"({"r": 10, "g": 20})",
         failed("r/g/b: must be unsigned int")},
        {"light/action/lightP1/transition", "", NotJson},
        {"light/action/lightP1/transition", R"({"value": 128})", Malformed},
        {"light/action/lightP1/transition", "-1", Malformed},
        // A whole number over a byte (a channel, a brightness, a repeat count):
        // the code, as a colour configuration value answers it.
        {"light/action/lightP1/transition", "256", OutOfRange},
        {"light/action/lightP1/play", R"({"pattern": [{"duration": 5, "brightness": 256}]})",
         OutOfRange},
        {"light/action/lightRgb1/play", R"({"repeat": 256, "pattern": []})", OutOfRange},
        {"light/action/multiplay",
         R"({"lightP2": {"pattern": [{"duration": 5, "brightness": 256}]}})", OutOfRange},
        {"light/action/multiplay", R"({"lightP2": {"repeat": 256, "pattern": []}})", OutOfRange},
        {"light/action/lightRgb1/transition", R"({"r": 10, "g": 20, "b": 256})", OutOfRange},
        {"light/action/lightRgb1/play",
         R"({"pattern": [{"duration": 5, "color": {"r": 256, "g": 2, "b": 3}}]})", OutOfRange},
        {"light/action/multiplay",
         R"({"lightRgb2": {"pattern": [{"duration": 5, "color": {"r": 1, "g": 999, "b": 3}}]}})",
         OutOfRange},
    };
    // The trace names the failing case, because the loop itself reports only one line.
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.payload);
        EXPECT_EQ(request(c.name, c.payload), c.reply);
    }
    // None of the refused cases may have reached the bus.
    EXPECT_TRUE(machine.sim.requests().empty());
}

// The warning comes once a minute: a client can repeat the request at will.
TEST_F(LightsTest, UnknownLightIsNamedInAWarningOnceAMinute) {
    // Ten repeats of the same unknown key must log its warning once; a value that is not an object
    // logs nothing at warning level.
    testsupport::LogCapture log(Log::Level::Warning);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(request("light/action/multiplay", R"({"lightRgb9": {"pattern": []}})"),
                  Malformed);
        EXPECT_EQ(request("light/action/multiplay", R"({"lightRgb2": true})"), Malformed);
    }
    EXPECT_EQ(log.count("[MqttAdaptor] Key 'lightRgb9' is not a known light"), 1u);
    EXPECT_EQ(log.count("[MqttAdaptor] Value of 'lightRgb2' is not an object"), 0u);
}

// Step bytes on the bus: b, g, r, transition, then the duration little-endian.
TEST_F(LightsTest, PlaySendsOnePatternWithItsSteps) {
    // Traced from the expected bytes: the first byte is the step count and the second is the
    // repeat, which is 1 when absent. Each step then takes eight bytes, so 500 becomes 0xF4, 1, 0,
    // 0.
    EXPECT_EQ(request("light/action/lightRgb1/play",
                      R"({"pattern": [{"duration": 500, "color": {"r": 255, "g": 0, "b": 0}},
                                      {"duration": 500, "color": {"r": 0, "g": 0, "b": 255},
                                       "transition": true}]})"),
              Completed);
    // A single-channel light puts its brightness in the first colour byte and zeros in the other
    // two. The string "yes" for transition gives a 0 byte, so only the boolean true sets it.
    EXPECT_EQ(request("light/action/lightP1/play",
                      R"({"repeat": 3, "pattern": [{"duration": 100, "brightness": 80,
                                                     "transition": "yes"}]})"),
              Completed);

    // Transitions use another command, so filtering on Misc keeps only the two plays.
    auto const played = lightRequests(Misc);
    ASSERT_EQ(played.size(), 2u);
    EXPECT_EQ(played[0].slot, LightRgb1);
    EXPECT_EQ(played[0].payload,
              (boardsim::Bytes{2, 1, 0, 0, 255, 0, 0xF4, 1, 0, 0, 255, 0, 0, 1, 0xF4, 1, 0, 0}));
    EXPECT_EQ(played[1].slot, LightP1);
    EXPECT_EQ(played[1].payload, (boardsim::Bytes{1, 3, 80, 0, 0, 0, 100, 0, 0, 0}));
}

TEST_F(LightsTest, MultiplayPlaysEveryLightInSlotOrder) {
    EXPECT_EQ(request("light/action/multiplay",
                      R"({"lightRgb1": {"pattern": [{"duration": 1,
                                                      "color": {"r": 1, "g": 2, "b": 3}}]},
                          "lightP1": {"repeat": 0, "pattern": []}})"),
              Completed);
    // The JSON lists lightRgb1 first, yet lightP1 (slot 10) is sent before lightRgb1 (slot 20).
    auto const played = lightRequests(Misc);
    ASSERT_EQ(played.size(), 2u);
    EXPECT_EQ(played[0].slot, LightP1);
    // An empty pattern with repeat 0 is still sent, as a step count of 0 and a repeat of 0.
    EXPECT_EQ(played[0].payload, (boardsim::Bytes{0, 0}));
    EXPECT_EQ(played[1].slot, LightRgb1);
    // A missing repeat is sent as 1 here too: count 1, repeat 1, then b=3, g=2, r=1, no
    // transition, and duration 1.
    EXPECT_EQ(played[1].payload, (boardsim::Bytes{1, 1, 3, 2, 1, 0, 1, 0, 0, 0}));

    // Nothing to play completes.
    machine.sim.clearRequests();
    EXPECT_EQ(request("light/action/multiplay", "{}"), Completed);
    EXPECT_TRUE(machine.sim.requests().empty());
}

// The echo bytes are read in b, g, r order: 30, 20, 10 become b=30, g=20, r=10. A single-channel
// light answers with the first echoed byte alone, 77.
TEST_F(LightsTest, TransitionsAnswerWhatTheBoardEchoed) {
    // The board echoes other values than those sent: the reply carries the echo.
    machine.sim.addRule({boardsim::Filter{Light, ConfigSet, LightRgb1},
                         boardsim::Action::echoOverride({30, 20, 10, 0})});
    machine.sim.addRule({boardsim::Filter{Light, ConfigSet, LightP1},
                         boardsim::Action::echoOverride({77, 0, 0, 0})});
    EXPECT_EQ(request("light/action/lightRgb1/transition", R"({"r": 1, "g": 2, "b": 3})"),
              (json{{"completed", true}, {"data", {{"b", 30}, {"g", 20}, {"r", 10}}}}));
    EXPECT_EQ(request("light/action/lightP1/transition", "128"),
              (json{{"completed", true}, {"data", 77}}));
    // Both transitions went out as ConfigSet requests even though the replies came from the echo.
    EXPECT_EQ(lightRequests(ConfigSet).size(), 2u);
}

TEST_F(LightsTest, BoardRefusalsAnswerWithTheirCode) {
    // With no slot in the filter, the rule refuses every request to the light board.
    machine.sim.addRule({boardsim::Filter{Light}, boardsim::Action::errorReply(0x86)});
    json const refused = failed(ErrorCode::BusInvalidValue, "BusInvalidValue");
    EXPECT_EQ(request("light/action/lightRgb1/play", R"({"pattern": []})"), refused);
    EXPECT_EQ(request("light/action/lightP1/transition", "1"), refused);
    EXPECT_EQ(request("light/action/lightRgb1/transition", R"({"r": 1, "g": 2, "b": 3})"), refused);
    // Every light is tried; the last failure answers.
    EXPECT_EQ(request("light/action/multiplay",
                      R"({"lightP1": {"pattern": []}, "lightRgb1": {"pattern": []}})"),
              refused);
    // One play plus the two lights of multiplay give three; the two transitions use ConfigSet and
    // are not counted.
    EXPECT_EQ(lightRequests(Misc).size(), 3u);
}

TEST_F(LightsTest, OnlyBoardsWithAColourSlotHaveLightCalls) {
    // The power supply's configuration slots get no light calls: nobody answers.
    ASSERT_TRUE(
        recorder->publish(below("light/action/fanMode/play/request/1"), "{\"pattern\":[]}"));
    // Silence on the response topic shows the call is not routed. The lightP1 play that follows
    // shows the adaptor still answers after it.
    EXPECT_TRUE(recorder->quiet(below("light/action/fanMode/play/response/1"), 300));
    EXPECT_EQ(request("light/action/lightP1/play", "{\"pattern\":[]}"), Completed);
}

} // namespace
} // namespace devicetest
