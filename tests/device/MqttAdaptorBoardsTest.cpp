/*
 * Checks how MqttAdaptor exposes each board as a LambdaTree built from the fixture's schema. It
 * covers which nodes each board offers for get, set and notify, the shape of the root document,
 * publication of monitored values, and getters answering from the engine's cache. It also covers
 * configuration writes, including refusals, bus failures and a failed save. Each test drives the
 * simulated machine in `machine.sim` to set board state, inject replies and count the requests
 * sent, and brings boards up through the fixture before reading from them. Errors come back as
 * JSON objects with "code" and "what", plus "description" when one is given.
 */
#include "support/AdaptorFixture.h"

#include "foundation/LambdaTree.h"

#include <string>
#include <vector>

namespace devicetest {
namespace {

using Topics = std::vector<std::string>;

// This is the error each getter answers while its board is not up.
json const Timeout = {{"code", 1}, {"what", "Timeout"}};

class BoardsTest : public AdaptorFixture {};

// topicDump lists every node offering the given ability in post-order: children in name order,
// each parent after its children, and the root "" last. The lists follow the fixture schema, so a
// node added there must be added here. Notify lists hold only status and telemetry nodes, and Set
// lists hold only writable config and misc nodes.
TEST_F(BoardsTest, SubtreesOfTheFixtureSchema) {
    struct Case {
        uint8_t address;
        LambdaTree::Ability ability;
        Topics topics;
    };
    Case const cases[] = {
        {Main,
         LambdaTree::Get,
         {"board",
          "config/busSpeed",
          "config",
          "misc/bootloader/flags",
          "misc/bootloader/status",
          "misc/bootloader",
          "misc/busStatistics",
          "misc/info",
          "misc/network/dhcp",
          "misc/network/dns",
          "misc/network/ip",
          "misc/network/server",
          "misc/network/status",
          "misc/network",
          "misc/timestamp",
          "misc/uptime",
          "misc",
          "status/busError",
          "status",
          "telemetry/boardTemperature",
          "telemetry/uptime",
          "telemetry",
          ""}},
        {Main,
         LambdaTree::Set,
         {"config/busSpeed", "config", "misc/bootloader/flags", "misc/bootloader",
          "misc/network/dhcp", "misc/network/dns", "misc/network/ip", "misc/network/server",
          "misc/network", "misc/timestamp", "misc", ""}},
        {Main,
         LambdaTree::Notify,
         {"status/busError", "status", "telemetry/boardTemperature", "telemetry/uptime",
          "telemetry", ""}},
        {Psu,
         LambdaTree::Get,
         {"board",
          "config/batteryLowThreshold",
          "config/chargeVoltageLimit",
          "config/fanMode",
          "config/outputEnabled",
          "config",
          "misc/bootloader/flags",
          "misc/bootloader/status",
          "misc/bootloader",
          "misc/info",
          "misc/uptime",
          "misc",
          "status/mainsLost",
          "status/onBattery",
          "status/overTemperature",
          "status",
          "telemetry/batteryLevel",
          "telemetry/chargerState",
          "telemetry/inputVoltage",
          "telemetry/mainsPresent",
          "telemetry",
          ""}},
        {Psu,
         LambdaTree::Set,
         {"config/batteryLowThreshold", "config/chargeVoltageLimit", "config/fanMode",
          "config/outputEnabled", "config", "misc/bootloader/flags", "misc/bootloader", "misc",
          ""}},
        {Psu,
         LambdaTree::Notify,
         {"status/mainsLost", "status/onBattery", "status/overTemperature", "status",
          "telemetry/batteryLevel", "telemetry/chargerState", "telemetry/inputVoltage",
          "telemetry/mainsPresent", "telemetry", ""}},
        {Light,
         LambdaTree::Get,
         {"board", "config/lightP1", "config/lightRgb1", "config", "misc/bootloader/flags",
          "misc/bootloader/status", "misc/bootloader", "misc/info", "misc/uptime", "misc",
          "status/ledDriverFault", "status", "telemetry/actualColour", "telemetry/ledCurrent",
          "telemetry", ""}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::to_string(c.address) + " ability " + std::to_string(c.ability));
        EXPECT_EQ(adaptor->boardToLambda(c.address).topicDump("", c.ability), c.topics);
    }
}

// A "get" call on the root with an empty payload answers the whole tree under "data". That tree
// holds the manager's own nodes (firmwareUpgrade, info, statistics, status) and one subtree per
// board named after the board. items() yields keys in sorted order, which is why the expected list
// is alphabetical.
TEST_F(BoardsTest, RootHoldsTheManagerNodesAndOneSubtreePerBoard) {
    connect();
    json const root = call("get", "", "root");
    ASSERT_TRUE(root.contains("data")) << root;
    Topics children;
    for (auto const& [name, value] : root["data"].items()) {
        children.push_back(name);
    }
    EXPECT_EQ(children, (Topics{"firmwareUpgrade", "info", "lightController", "mainBoard", "psu",
                                "statistics", "status"}));
    EXPECT_TRUE(root["data"]["statistics"].contains("bus"));
    EXPECT_TRUE(root["data"]["statistics"].contains("cache"));
}

// Monitoring is switched on per node with {"active": true} on "<node>/monitor". Only after that
// are the simulated board's changes to a telemetry value and a status slot expected to be
// published.
TEST_F(BoardsTest, MonitoredValuesArePublishedWhenTheEngineSeesThemChange) {
    connect();
    startEngine();
    for (char const* node : {"psu/telemetry/batteryLevel", "psu/status/mainsLost"}) {
        EXPECT_EQ(call(std::string(node) + "/monitor", R"({"active":true})", "m1")["completed"],
                  true);
    }
    machine.sim.setRaw(Psu, boardsim::SlotTable::Telemetry, 1, 55);
    machine.sim.setStatusText(Psu, 4, 1, "Mains lost");
    machine.sim.setStatus(Psu, 1U << 4, 0); // the status pass reads the slots flagged here

    // Publications of the values before the change may come first.
    auto const published = [this](std::string const& node, json const& value) {
        mqtttest::Received message;
        while (recorder->take(below(node), message)) {
            if (json::parse(message.payload, nullptr, false) == value) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(published("psu/telemetry/batteryLevel", 55));
    EXPECT_TRUE(published("psu/status/mainsLost", {{"code", 1}, {"message", "Mains lost"}}));
}

// With no bringUp, update("") runs every getter and each lambda leaf answers Timeout. Trace: the
// Psu Get list has 22 entries; the 6 interior nodes (config, misc/bootloader, misc, status,
// telemetry and the root) are not lambdas, which leaves 16. A leaf that failed reads back as null.
TEST_F(BoardsTest, GettersAnswerTimeoutWhileTheBoardIsNotUp) {
    LambdaTree psu = adaptor->boardToLambda(Psu);
    LambdaTree::Errors const errors = psu.update("");
    LambdaTree::Errors expected;
    for (auto const& leaf : psu.topicDump("", LambdaTree::Get)) {
        if (psu.target(leaf, "").getKind() == LambdaTree::Kind::Lambda) {
            expected[leaf] = Timeout;
        }
    }
    EXPECT_EQ(expected.size(), 16U);
    EXPECT_EQ(errors, expected);
    EXPECT_EQ(psu.get("misc/info"), nullptr);
}

TEST_F(BoardsTest, GettersAnswerTheCachedValues) {
    // The two masks are set before bringUp so they are in place when the board comes up. Their
    // effect shows in the "board" status and errors expected below.
    machine.sim.setStatus(Psu, (1U << 1) | (1U << 4), (1U << 0) | (1U << 6));
    bringUp(Psu);
    // Fills the cache that the getters read; the slots are the ones the expected document lists
    // values for.
    for (uint8_t slot : {0, 1, 2, 3}) {
        engine->monitor.cacheTelemetry(Psu, slot);
    }
    for (uint8_t slot : {0, 1, 2, 4}) {
        engine->monitor.cacheConfig(Psu, slot);
    }

    LambdaTree psu = adaptor->boardToLambda(Psu);
    // Enum telemetry carries no value.
    EXPECT_EQ(psu.update(""), (LambdaTree::Errors{{"telemetry/chargerState",
                                                   {{"code", 22}, {"what", "InvalidParameter"}}}}));
    json value = psu.get("");
    // Uptime depends on the running clock, so only a lower bound is checked and then the node is
    // removed. Bootloader status is removed and flags is narrowed to allowDowngrade, keeping
    // `expected` fixed.
    EXPECT_GE(value["misc"]["uptime"].get<uint64_t>(), 3600U);
    value["misc"].erase("uptime");
    value["misc"]["bootloader"].erase("status");
    value["misc"]["bootloader"]["flags"] = value["misc"]["bootloader"]["flags"]["allowDowngrade"];
    json const expected = {
        // Slot 0 reads false whatever its bits say; it has no status node.
        {"board",
         {{"status",
           {{"fatal", false},
            {"mainsLost", true},
            {"onBattery", false},
            {"overTemperature", true}}},
          {"errors",
           {{"fatal", false},
            {"mainsLost", false},
            {"onBattery", true},
            {"overTemperature", false}}}}},
        {"config",
         {{"batteryLowThreshold", 20},
          {"chargeVoltageLimit", 13.8},
          {"fanMode", "auto"},
          {"outputEnabled", true}}},
        {"misc",
         {{"bootloader", {{"flags", true}}},
          {"info",
           {{"boardId", "00555350-00000000-00000000-02000000"},
            {"boardName", "psu"},
            {"boardVersion", 2},
            {"firmwareName", "psu"},
            {"firmwareVersion", 123}}}}},
        {"status",
         {{"mainsLost", {{"code", 0}, {"message", "Mains present"}}},
          {"onBattery", {{"code", 0}, {"message", "On mains"}}},
          {"overTemperature", {{"code", 0}, {"message", "OK"}}}}},
        {"telemetry",
         {{"batteryLevel", 87},
          {"chargerState", nullptr},
          {"inputVoltage", 24.12},
          {"mainsPresent", true}}},
    };
    EXPECT_EQ(value, expected);
}

// A successful set answers no errors, and the value reads back. Refusals are checked to send
// nothing and to leave the node's earlier value in place.
TEST_F(BoardsTest, ConfigurationWritesGoThroughTheEngine) {
    bringUp(Light);
    bringUp(Psu);
    LambdaTree light = adaptor->boardToLambda(Light);
    EXPECT_TRUE(light.set("config/lightRgb1", {{"r", 1}, {"g", 2}, {"b", 3}}).empty());
    EXPECT_EQ(light.get("config/lightRgb1"), (json{{"r", 1}, {"g", 2}, {"b", 3}}));
    // A channel is a byte: a larger one is refused like a negative one, not cut.
    for (json const& refused :
         {json{{"r", 300}, {"g", 0}, {"b", 513}}, json{{"r", 4294967296ULL}, {"g", 0}, {"b", 0}},
          json{{"r", -1}, {"g", 0}, {"b", 0}}}) {
        SCOPED_TRACE(refused.dump());
        size_t const sent = machine.sim.requests().size();
        EXPECT_EQ(light.set("config/lightRgb1", refused),
                  (LambdaTree::Errors{
                      {"config/lightRgb1", {{"code", 22}, {"what", "InvalidParameter"}}}}));
        EXPECT_EQ(machine.sim.requests().size(), sent);
        EXPECT_EQ(light.get("config/lightRgb1"), (json{{"r", 1}, {"g", 2}, {"b", 3}}));
    }

    // Refused by the engine before anything is sent: the node keeps its value.
    LambdaTree psu = adaptor->boardToLambda(Psu);
    // Caches slot 2 so that batteryLowThreshold reads 20 before the refused write. That makes it
    // visible that 3.5 did not change it.
    engine->monitor.cacheConfig(Psu, 2);
    size_t const before = machine.sim.requests().size();
    EXPECT_EQ(psu.set("config/batteryLowThreshold", 3.5),
              (LambdaTree::Errors{
                  {"config/batteryLowThreshold", {{"code", 22}, {"what", "InvalidParameter"}}}}));
    EXPECT_EQ(psu.get("config/batteryLowThreshold"), 20);
    EXPECT_EQ(machine.sim.requests().size(), before);
}

// A write whose reply says what went wrong answers that, as the log does,
// though it took the board offline and the value can no longer be read back.
TEST_F(BoardsTest, AFailedConfigurationWriteAnswersWhatWentWrong) {
    struct Case {
        char const* name;
        boardsim::Action action;
        json answer;
    };
    Case const cases[] = {
        {"general error",
         boardsim::Action::errorReply(0x81),
         {{"code", 101}, {"what", "BusGeneralError"}}},
        {"bus time-out",
         boardsim::Action::errorReply(0x82),
         {{"code", 102}, {"what", "BusTimeout"}}},
        {"protocol error",
         boardsim::Action::errorReply(0x83),
         {{"code", 103}, {"what", "BusProtocolError"}}},
        {"garbled",
         boardsim::Action::withCommand(0x70),
         {{"code", 50}, {"what", "MalformedResponse"}}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // bringUp runs for every case because a failed write can take the board offline. The rule
        // is removed at the end of each iteration so the next case starts with no injected reply.
        bringUp(Psu);
        LambdaTree psu = adaptor->boardToLambda(Psu);
        boardsim::Rule rule;
        rule.match = boardsim::Filter{Psu, 3, 2}; // its ConfigSet of slot 2
        rule.action = c.action;
        int const added = machine.sim.addRule(rule);
        EXPECT_EQ(psu.set("config/batteryLowThreshold", 42),
                  (LambdaTree::Errors{{"config/batteryLowThreshold", c.answer}}));
        machine.sim.removeRule(added);
    }
}

// The saver reports that the value is in effect but could not be stored. The write still answers
// as an error: code 190 with the saver's text as "description", while the new value is kept.
TEST_F(BoardsTest, AConfigurationWriteThatCannotBeSavedSaysSo) {
    bringUp(Psu);
    engine->setBoardConfigSaver([](uint8_t) { return "in effect but not saved: no room"; });
    LambdaTree psu = adaptor->boardToLambda(Psu);

    EXPECT_EQ(psu.set("config/batteryLowThreshold", 42),
              (LambdaTree::Errors{{"config/batteryLowThreshold",
                                   {{"code", 190},
                                    {"what", "FileStorageError"},
                                    {"description", "in effect but not saved: no room"}}}}));
    EXPECT_EQ(psu.get("config/batteryLowThreshold"), 42); // in effect all the same
}

// Only a JSON object is accepted. An array, a boolean or a string answers MalformedRequest without
// sending a request. A successful set returns the resulting flags object, and the getter
// afterwards answers the same Result.
TEST_F(BoardsTest, BootloaderFlagsAreWrittenOnlyFromAnObject) {
    bringUp(Psu);
    auto const setter = adaptor->boardBootloaderFlagsSet(Psu);
    json const malformed = {{"code", 21}, {"what", "MalformedRequest"}};
    for (json const& refused : {json::array({true}), json(true), json("noChecks")}) {
        SCOPED_TRACE(refused.dump());
        size_t const before = machine.sim.requests().size();
        EXPECT_EQ(setter(refused), MqttAdaptor::Result(false, malformed));
        EXPECT_EQ(machine.sim.requests().size(), before);
    }

    auto const result = setter({{"noChecks", true}});
    ASSERT_TRUE(result.first) << result.second;
    EXPECT_EQ(result.second["noChecks"], true);
    EXPECT_EQ(machine.sim.bootloaderFlags(Psu), 0);
    EXPECT_EQ(adaptor->boardBootloaderFlagsGet(Psu)(), result);
}

} // namespace
} // namespace devicetest
