/*
 * Exercises an MQTT client that serves a tree of getter and setter nodes under the base topic "b",
 * through get, set and monitor commands and through the call form that answers on request/response
 * topics. The fixture builds one tree and subscribes it before each test starts the client. Tests
 * then either publish through the broker with the recorder or hand messages straight to
 * onMessageReceived, and take what the client published. The node values sit in fixture fields
 * guarded by one mutex, and change() updates a value and then emits its signal, which is what
 * drives the monitors.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/LambdaTree.h"
#include "foundation/Signal.h"
#include "mqtt/Client.h"
#include "support/ClientHarness.h"
#include "support/LogCapture.h"
#include "support/LogWatch.h"
#include "support/mqtt/Recorder.h"

namespace {

using json = nlohmann::json;
using mqtttest::Received;

// A small published tree:
//   x/y   readable and writable integer
//   bad   a getter that always fails
//   a, c, r  values with change signals
//   obj   a getter whose object members change shape
//   cfg   a writable object whose setter renews its registrations
class TreeTopics : public ::testing::Test {
protected:
    // Subscribing with an empty prefix grafts the nodes directly under the base topic. It happens
    // before any test calls startClient, so the first connection registers every topic.
    TreeTopics() {
        LambdaTree tree;
        // A group node without a getter of its own, so "x" is served by reading its only child,
        // x/y.
        tree.insert({"x", LambdaTree(LambdaTree::Children{
                              {"y", LambdaTree([this] { return read(y); },
                                               [this](json const& value) { return write(value); })},
                          })});
        // The error object returned here is what the reports below show under the key "bad", and
        // the node's value then reads as null.
        tree.insert({"bad", LambdaTree([] {
                         return std::make_pair(false, json{{"code", 1}, {"what", "Timeout"}});
                     })});
        // The signal makes "a" monitorable. The getter reads the field under the mutex, so it sees
        // whatever change() stored last.
        tree.insert({"a", LambdaTree([this] { return read(a); }, aChanged)});
        tree.insert({"c", LambdaTree([this] { return read(c); }, cChanged)});
        tree.insert({"r", LambdaTree([this] { return read(r); }, rChanged)});
        // With neither a setter nor a signal, "obj" offers no set or monitor topic. Its object
        // members p and q still get topics of their own, such as b/obj/q/get.
        tree.insert({"obj", LambdaTree([this] { return read(obj); })});
        // Like the service's configuration node, its setter renews the
        // node's registrations from inside the write.
        tree.insert({"cfg", LambdaTree([this] { return read(cfg); },
                                       [this](json const& value) {
                                           {
                                               // The lock is released before the renewal. If the
                                               // renewal reads cfg through read(), holding this
                                               // non-recursive mutex there would deadlock.
                                               std::lock_guard<std::mutex> lock(mutex);
                                               cfg = value;
                                           }
                                           // The result is kept so that a test can check that
                                           // renewing from inside the setter succeeded.
                                           renewed = harness.client->updateLambdaTreeSubscriptions(
                                               "cfg", true);
                                           // Echoing the value with true marks the write as
                                           // accepted, and the client then publishes b/cfg.
                                           return std::make_pair(true, value);
                                       })});
        harness.client->subscribeLambdaTree(tree, "");
    }

    // Returns a copy taken under the lock, so the client's threads never see a value half-written
    // by change().
    std::pair<bool, json> read(json const& value) {
        std::lock_guard<std::mutex> lock(mutex);
        return {true, value};
    }

    std::pair<bool, json> write(json const& value) {
        // The counter goes up before the type check, so refused writes are counted too. Tests use
        // this to tell that the setter ran at all, as opposed to a payload refused earlier as
        // malformed.
        ++writes;
        // Only integers are accepted. For example, "text" or [] comes back as false with a
        // description, and y keeps its old value.
        if (!value.is_number_integer()) {
            return {false, {{"description", "integer expected"}}};
        }
        std::lock_guard<std::mutex> lock(mutex);
        y = value;
        return {true, value};
    }

    // The value is stored under the lock, but the signal is emitted after the lock is released, so
    // slots that read the value through read() can take the mutex.
    void change(Signal<>& signal, json& value, json const& to) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            value = to;
        }
        signal.emit();
    }

    // Sends a call-form request straight to the client and takes its response. The static counter
    // is shared by every test in the process and starts at 100, so the first call uses suffix 101
    // and never meets the "1" that some tests publish by hand.
    std::string rpc(std::string const& name, std::string const& payload, int qos = 0) {
        static int id = 100;
        std::string const suffix = std::to_string(++id);
        harness.client->onMessageReceived("b/" + name + "/request/" + suffix, payload, qos, false);
        return harness.recorder->takePayload("b/" + name + "/response/" + suffix);
    }

    // An empty payload becomes a string sentinel, because parsing empty input would throw. A
    // failed expectation then prints "nothing published" instead.
    json takeJson(std::string const& topic) {
        std::string const payload = harness.recorder->takePayload(topic);
        return payload.empty() ? json("nothing published") : json::parse(payload);
    }

    // Signals first: the client's copies of the nodes refer to them.
    Signal<> aChanged;
    Signal<> cChanged;
    Signal<> rChanged;
    std::mutex mutex; // guards the values below
    json y = 1;
    json a = "a0";
    json c = "c0";
    json r = "r0";
    json obj = {{"p", 1}, {"q", 2}};
    json cfg = {{"k1", 1}};
    // Both are atomic because the client's threads set them and the test thread reads them.
    std::atomic<bool> renewed{false};
    std::atomic<int> writes{0};
    // Members are destroyed in reverse order, so the harness, declared last, goes first. The
    // client is therefore gone before the signals and values that its node lambdas use.
    mqtttest::ClientHarness harness;
};

TEST_F(TreeTopics, TheFirstConnectionServesEveryNodeInBothForms) {
    ASSERT_TRUE(harness.startClient());
    struct Get {
        char const* request;
        char const* valueTopic;
    };
    // Covers a leaf, a group, the root, and a member of obj's object value, each answered on its
    // value topic.
    for (auto const& get : {Get{"b/x/y/get", "b/x/y"}, Get{"b/x/get", "b/x"}, Get{"b/get", "b"},
                            Get{"b/obj/q/get", "b/obj/q"}}) {
        // Publishing through the broker shows that the first connection actually subscribed these
        // topics, not just that the client would handle them.
        ASSERT_TRUE(harness.recorder->publish(get.request, ""));
        EXPECT_NE(harness.recorder->takePayload(get.valueTopic), "") << get.request;
    }
    // Writable nodes and the groups above them take sets; an empty one
    // publishes without writing.
    for (auto const& set : {Get{"b/x/y/set", "b/x/y"}, Get{"b/x/set", "b/x"}, Get{"b/set", "b"}}) {
        ASSERT_TRUE(harness.recorder->publish(set.request, ""));
        EXPECT_NE(harness.recorder->takePayload(set.valueTopic), "") << set.request;
    }
    // None of the empty sets reached the setter.
    EXPECT_EQ(writes, 0);
    // Every command also answers in call form, here with call id "1". For "a/monitor" this enables
    // a monitor without publishing b/a.
    for (char const* name : {"x/y/get", "x/y/set", "x/get", "x/set", "get", "set", "a/monitor"}) {
        std::string const topic = std::string("b/") + name + "/request/1";
        ASSERT_TRUE(harness.recorder->publish(topic, ""));
        EXPECT_NE(harness.recorder->takePayload(std::string("b/") + name + "/response/1"), "")
            << name;
    }
    // A node without a change signal offers no monitor; a read-only one no
    // set. (The root's get above reported the failing getter: drop that.)
    harness.recorder->clear();
    for (char const* topic : {"b/x/y/monitor", "b/obj/set"}) {
        // Delivered directly, because a topic the client never subscribed would not come back from
        // the broker.
        harness.client->onMessageReceived(topic, "", 0, false);
        EXPECT_EQ(takeJson("b/error")["error"], "Unknown topic") << topic;
    }
}

// The tree's topics are derived at each client's first connection, not
// only at the first one in the process.
TEST_F(TreeTopics, AnotherClientOfTheProcessServesItsOwnTree) {
    ASSERT_TRUE(harness.startClient());
    // The constructor argument is this client's base topic, which is why its node answers on
    // "o/v".
    mqtttest::ClientHarness other("o");
    LambdaTree tree;
    tree.insert({"v", LambdaTree([] { return std::make_pair(true, json(3)); })});
    other.client->subscribeLambdaTree(tree, "");
    ASSERT_TRUE(other.startClient());
    ASSERT_TRUE(other.recorder->publish("o/v/get", ""));
    EXPECT_EQ(other.recorder->takePayload("o/v"), "3");
    // The fixture's client still serves its own tree after the second client registered.
    EXPECT_EQ(rpc("x/y/get", ""), R"({"completed":true,"data":1})");
}

TEST_F(TreeTopics, GetPublishesTheValueAndReportsFailingGetters) {
    ASSERT_TRUE(harness.startClient());
    // The payload of a get is ignored.
    harness.client->onMessageReceived("b/get", "ignored", 0, false);
    json const whole = takeJson("b");
    EXPECT_EQ(whole["x"], json({{"y", 1}}));
    EXPECT_EQ(whole["obj"], json({{"p", 1}, {"q", 2}}));
    // A failing getter reads as null in the whole tree, and its error is reported separately.
    EXPECT_TRUE(whole["bad"].is_null());
    // The whole tree's get also reports the failing getter.
    EXPECT_EQ(takeJson("b/error")["error"], json({{"bad", {{"code", 1}, {"what", "Timeout"}}}}));

    harness.client->onMessageReceived("b/bad/get", "", 0, false);
    // The command form adds the command's path, relative to the base topic, and still publishes
    // the failing node's value as null.
    EXPECT_EQ(takeJson("b/error"),
              json::parse(R"({"command":"bad/get","error":{"bad":{"code":1,"what":"Timeout"}}})"));
    EXPECT_EQ(harness.recorder->takePayload("b/bad"), "null");

    EXPECT_EQ(rpc("x/y/get", ""), R"({"completed":true,"data":1})");
    // A failed call has completed false and no data, only the error keyed by the node's path.
    EXPECT_EQ(rpc("bad/get", ""),
              R"({"completed":false,"error":{"bad":{"code":1,"what":"Timeout"}}})");
    // Gets in call form answer only on the response topic, so the value topic stays quiet.
    EXPECT_TRUE(harness.recorder->quiet("b/x/y", 200));
}

TEST_F(TreeTopics, SetWritesParsedPayloadsAndRefusesMalformedOnes) {
    ASSERT_TRUE(harness.startClient());
    // A payload that does not parse never reaches the setter and publishes no value.
    harness.client->onMessageReceived("b/x/y/set", "{", 0, false);
    EXPECT_EQ(takeJson("b/error"),
              json::parse(R"({"command":"x/y/set","error":"Malformed json"})"));
    EXPECT_TRUE(harness.recorder->quiet("b/x/y", 200));

    // Trace of writes: "5" is the first, {"y":7} through the group is the second, and "text" is
    // the third (refused), giving the 3 checked below.
    harness.client->onMessageReceived("b/x/y/set", "5", 0, false);
    EXPECT_EQ(harness.recorder->takePayload("b/x/y"), "5");
    harness.client->onMessageReceived("b/x/set", R"({"y":7})", 0, false);
    EXPECT_EQ(harness.recorder->takePayload("b/x"), R"({"y":7})");

    // A refused write reports the setter's error under the node's path and
    // still publishes the node.
    harness.client->onMessageReceived("b/x/y/set", R"("text")", 0, false);
    EXPECT_EQ(
        takeJson("b/error"),
        json::parse(R"({"command":"x/y/set","error":{"x/y":{"description":"integer expected"}}})"));
    // A refused write leaves y at 7, the value that is published.
    EXPECT_EQ(harness.recorder->takePayload("b/x/y"), "7");
    EXPECT_EQ(writes, 3);

    // After this line, "{" is refused before the setter and "9" makes write 4. "[]" reaches the
    // setter and is refused as write 5, and its reply still carries the current value 9. The empty
    // payload only reads, so writes ends at 5.
    EXPECT_EQ(rpc("x/y/set", "{"),
              R"({"completed":false,"error":{"description":"Malformed json"}})");
    EXPECT_EQ(rpc("x/y/set", "9"), R"({"completed":true,"data":9})");
    EXPECT_EQ(harness.recorder->takePayload("b/x/y"), "9");
    EXPECT_EQ(rpc("x/y/set", "[]"),
              R"({"completed":false,"data":9,"error":{"x/y":{"description":"integer expected"}}})");
    EXPECT_EQ(rpc("x/y/set", ""), R"({"completed":true,"data":9})");
    EXPECT_EQ(writes, 5);
}

TEST_F(TreeTopics, PayloadsNestedDeeperThan64LevelsAreMalformed) {
    ASSERT_TRUE(harness.startClient());
    // For example, nested(2) is "[[]]": an array two levels deep.
    auto nested = [](size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    // A bracket inside a string does not count.
    std::string const quoted = "[\"" + std::string(100, '[') + "\"]";
    // At 64 levels the payload parses and reaches the setter, which refuses it because an array is
    // not an integer. This is the first counted write.
    EXPECT_EQ(rpc("x/y/set", nested(64)),
              R"({"completed":false,"data":1,"error":{"x/y":{"description":"integer expected"}}})");
    // The brackets inside the string add no depth, so this also reaches the setter, giving write
    // 2.
    EXPECT_EQ(rpc("x/y/set", quoted),
              R"({"completed":false,"data":1,"error":{"x/y":{"description":"integer expected"}}})");
    EXPECT_EQ(writes, 2);
    // One level more is refused as malformed before any write.
    EXPECT_EQ(rpc("x/y/set", nested(65)),
              R"({"completed":false,"error":{"description":"Malformed json"}})");
    // 100000 levels give the same refusal on the error topic.
    harness.client->onMessageReceived("b/x/y/set", nested(100000), 0, false);
    EXPECT_EQ(takeJson("b/error")["error"], "Malformed json");
    // The depth limit also applies to monitor requests.
    EXPECT_EQ(rpc("a/monitor", "{\"active\":" + nested(65) + "}"),
              R"({"completed":false,"error":{"description":"Malformed json"}})");
    EXPECT_EQ(writes, 2);
}

TEST_F(TreeTopics, MonitorRequestsReadTheirPayloads) {
    ASSERT_TRUE(harness.startClient());
    struct MonitorCase {
        char const* payload;
        char const* reply;
    };
    std::string const skipRefusal =
        R"({"code":22,"description":"'skipChangesForMs' must be a whole number of milliseconds )"
        R"(from 0 to 86400000","what":"InvalidParameter"})";
    std::string const skipRefusedText = R"({"completed":false,"error":)" + skipRefusal + "}";
    // The pointer stays valid because skipRefusedText outlives the loop that uses the cases.
    char const* const SkipRefused = skipRefusedText.c_str();
    // An empty payload means active with no skip. skipChangesForMs must be a whole number from 0
    // to 86400000. For example, 1e3 is accepted as 1000, while 2.5, "9", null, -1, 86400001 and
    // 2^64-1 are refused. The value is checked even when "active" is false.
    MonitorCase const cases[] = {
        {"", R"({"completed":true,"data":{"active":true,"skipChangesForMs":0}})"},
        {"{", R"({"completed":false,"error":{"description":"Malformed json"}})"},
        {"{}", R"({"completed":false,"error":{"description":"'active' must be boolean"}})"},
        {"true", R"({"completed":false,"error":{"description":"'active' must be boolean"}})"},
        {R"({"active":1})",
         R"({"completed":false,"error":{"description":"'active' must be boolean"}})"},
        {R"({"active":true,"skipChangesForMs":-1})", SkipRefused},
        {R"({"active":true,"skipChangesForMs":1e300})", SkipRefused},
        {R"({"active":true,"skipChangesForMs":86400001})", SkipRefused},
        {R"({"active":true,"skipChangesForMs":18446744073709551615})", SkipRefused},
        {R"({"active":true,"skipChangesForMs":2.5})", SkipRefused},
        {R"({"active":true,"skipChangesForMs":"9"})", SkipRefused},
        {R"({"active":true,"skipChangesForMs":null})", SkipRefused},
        {R"({"active":false,"skipChangesForMs":-1})", SkipRefused},
        {R"({"active":true,"skipChangesForMs":250})",
         R"({"completed":true,"data":{"active":true,"skipChangesForMs":250}})"},
        {R"({"active":true,"skipChangesForMs":86400000})",
         R"({"completed":true,"data":{"active":true,"skipChangesForMs":86400000}})"},
        {R"({"active":true,"skipChangesForMs":1e3})",
         R"({"completed":true,"data":{"active":true,"skipChangesForMs":1000}})"},
        {R"({"active":true,"skipChangesForMs":0})",
         R"({"completed":true,"data":{"active":true,"skipChangesForMs":0}})"},
        {R"({"active":false})", R"({"completed":true,"data":{"active":false}})"},
        // Disabling what is not enabled answers the same.
        {R"({"active":false})", R"({"completed":true,"data":{"active":false}})"},
    };
    // Each case goes to node "a" in call form. The last two cases disable, so no monitor remains
    // when the loop ends.
    for (auto const& testCase : cases) {
        EXPECT_EQ(rpc("a/monitor", testCase.payload), testCase.reply) << testCase.payload;
    }
    // The command form reports the same errors on the error topic.
    harness.client->onMessageReceived("b/a/monitor", "{}", 0, false);
    EXPECT_EQ(takeJson("b/error"),
              json::parse(R"({"command":"a/monitor","error":"'active' must be boolean"})"));
    harness.client->onMessageReceived("b/a/monitor", R"({"active":true,"skipChangesForMs":-1})", 0,
                                      false);
    EXPECT_EQ(takeJson("b/error"),
              json({{"command", "a/monitor"}, {"error", json::parse(skipRefusal)}}));
    // Refused command-form requests publish no value on b/a.
    EXPECT_TRUE(harness.recorder->quiet("b/a", 200));
}

TEST_F(TreeTopics, MonitorsPublishChangesUntilDisabled) {
    // The watch is created before the client starts, so it sees every line logged in this test.
    testsupport::LogWatch log;
    ASSERT_TRUE(harness.startClient());
    // The command form publishes the value at once; enabling again replaces
    // the monitor.
    harness.client->onMessageReceived("b/a/monitor", "", 0, false);
    EXPECT_EQ(harness.recorder->takePayload("b/a"), R"("a0")");
    // The second enable stops the first monitor and starts a new one, which is logged once.
    harness.client->onMessageReceived("b/a/monitor", "", 0, false);
    EXPECT_EQ(harness.recorder->takePayload("b/a"), R"("a0")");
    EXPECT_EQ(log.count("Monitor 'a' already enabled. Disabling"), 1u);

    change(aChanged, a, "a1");
    EXPECT_EQ(harness.recorder->takePayload("b/a"), R"("a1")");
    // Only one publication follows the change, so the replaced monitor left no callback behind.
    EXPECT_TRUE(harness.recorder->quiet("b/a", 200)) << "one callback per monitor";

    // A monitor on the root reports a change anywhere below it.
    EXPECT_EQ(rpc("monitor", ""),
              R"({"completed":true,"data":{"active":true,"skipChangesForMs":0}})");
    EXPECT_TRUE(harness.recorder->quiet("b", 200)) << "the call form publishes nothing on enabling";
    // "c" has no monitor of its own, so only the root monitor publishes, and its value is the
    // whole tree.
    change(cChanged, c, "c1");
    EXPECT_EQ(takeJson("b")["c"], "c1");

    // The skip time given with a disable is only logged, as the table below shows with 7ms.
    harness.client->onMessageReceived("b/a/monitor", R"({"active":false,"skipChangesForMs":7})", 0,
                                      false);
    EXPECT_EQ(rpc("monitor", R"({"active":false})"),
              R"({"completed":true,"data":{"active":false}})");
    change(aChanged, a, "a2");
    EXPECT_TRUE(harness.recorder->quiet("b/a", 300));
    // The 300 ms already waited above covers this topic too, so no further wait is needed.
    EXPECT_TRUE(harness.recorder->quiet("b", 0));

    struct LogLine {
        char const* text;
        size_t times;
    };
    // The root's path is the empty string, hence ''. 'a' was enabled twice by the two command-form
    // enables at the start.
    LogLine const lines[] = {
        {"[MQTT::Client] Requested monitor enable 'a' (skipChangesForMs=0ms)", 2},
        {"[MQTT::Client] Activating monitor for 'a'", 2},
        {"[MQTT::Client] Requested monitor enable '' (skipChangesForMs=0ms)", 1},
        {"[MQTT::Client] Activating monitor for ''", 1},
        {"[MQTT::Client] Requested monitor disable 'a' (skipChangesForMs=7ms)", 1},
        {"[MQTT::Client] Stopping monitor 'a'", 1},
        {"[MQTT::Client] Requested monitor disable '' (skipChangesForMs=0ms)", 1},
        {"[MQTT::Client] Stopping monitor ''", 1},
    };
    for (auto const& line : lines) {
        EXPECT_EQ(log.count(line.text), line.times) << line.text;
    }
}

// A client may send thousands of monitor requests a second: at the default
// level none of them leaves a line.
TEST_F(TreeTopics, MonitorRequestsLeaveNoLineAtTheDefaultLevel) {
    ASSERT_TRUE(harness.startClient());
    // The capture only begins after startClient, so only lines from the requests below are
    // examined.
    testsupport::LogCapture log(Log::Level::Info);
    for (char const* payload : {"", "", R"({"active":false})"}) {
        harness.client->onMessageReceived("b/a/monitor", payload, 0, false);
    }
    EXPECT_EQ(rpc("monitor", ""),
              R"({"completed":true,"data":{"active":true,"skipChangesForMs":0}})");
    EXPECT_EQ(rpc("monitor", ""),
              R"({"completed":true,"data":{"active":true,"skipChangesForMs":0}})");
    // "onitor" matches both "Monitor" and "monitor".
    EXPECT_EQ(log.text().find("onitor"), std::string::npos) << log.text();
}

// A client can repeat a bad request at will: each kind is refused every
// time on the error topic, but warned of once a minute with the count, and
// one kind does not hide the first warning of another.
TEST_F(TreeTopics, RepeatedBadRequestsWarnOnceAMinutePerKind) {
    ASSERT_TRUE(harness.startClient());
    struct Case {
        char const* what;
        char const* topic;
        char const* payload;
        char const* line;
    };
    // Each kind is repeated 20 times. Every repetition must publish on b/error, yet each kind's
    // line is logged exactly once.
    Case const cases[] = {
        {"an unknown topic", "b/nothing", "", "Handling of topic 'nothing' failed"},
        {"malformed JSON", "b/x/y/set", "{", "failed: \"Malformed json\""},
        {"a refused value", "b/x/y/set", R"("text")", "failed: {\"x/y\""},
        {"a failing get (an absent board)", "b/bad/get", "", "failed: {\"bad\""},
        {"a malformed monitor request", "b/a/monitor", "{}", "'active' must be boolean"},
        {"an empty call id", "b/x/y/get/request/", "", "failed: \"Empty call id\""},
    };
    // All repeats run well within a minute, so only the first of each kind may be logged.
    int const repeats = 20;
    testsupport::LogCapture log(Log::Level::Info);
    for (Case const& request : cases) {
        for (int i = 0; i < repeats; ++i) {
            harness.client->onMessageReceived(request.topic, request.payload, 0, false);
            EXPECT_NE(takeJson("b/error"), json("nothing published")) << request.what;
        }
    }
    for (Case const& request : cases) {
        EXPECT_EQ(log.count(request.line), 1u) << request.what << "\n" << log.text();
    }
}

// A whole-tree monitor whose value the broker would refuse is not published
// at any change; the warning comes once a minute with the count, however
// often the tree changes.
TEST_F(TreeTopics, AMonitorTooLargeForTheBrokerWarnsOnceAMinute) {
    testsupport::LogWatch log;
    // The broker is restarted with a 300-byte packet limit, so the recorder is rebuilt, connected
    // to the new broker, and subscribed to every topic.
    harness.broker.configure("max_packet_size 300");
    ASSERT_TRUE(harness.broker.restart());
    harness.recorder = std::make_unique<mqtttest::Recorder>(harness.broker.url());
    ASSERT_TRUE(harness.recorder->connect());
    ASSERT_TRUE(harness.recorder->subscribe("#"));
    ASSERT_TRUE(harness.startClient());
    // A root monitor publishes the whole tree at each change.
    EXPECT_EQ(rpc("monitor", ""),
              R"({"completed":true,"data":{"active":true,"skipChangesForMs":0}})");
    for (int i = 0; i < 4; ++i) {
        // A value of 400 characters makes the whole tree exceed the 300-byte limit at every
        // change, for example 400 'a's on the first pass and 400 'b's on the second.
        change(aChanged, a, std::string(400, static_cast<char>('a' + i)));
        ASSERT_TRUE(log.waitFor("[MQTT::Client] Message to 'b' not published: packet of"));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Four refused publications leave a single warning line.
    EXPECT_EQ(log.count("not published"), 1u) << log.text();
    EXPECT_TRUE(harness.recorder->quiet("b", 0));
}

// Grafts below the root a node "hook" whose getter calls hook first, so a
// test can make a refresh of the root slow or hold it.
void graftHook(MQTT::Client& client, std::function<void()> hook) {
    // The tree is grafted at the empty path, so "hook" becomes a sibling of the fixture's nodes,
    // and a refresh of the root calls it. An ASSERT failure here returns only from this helper;
    // the calling test goes on.
    LambdaTree tree;
    tree.insert({"hook", LambdaTree([hook] {
                     hook();
                     return std::make_pair(true, json(0));
                 })});
    ASSERT_TRUE(client.subscribeLambdaTree(tree, ""));
}

// The values of a in the root's publications, taken until none came for
// 300 ms.
std::vector<std::string> publishedValuesOfA(mqtttest::Recorder& recorder) {
    std::vector<std::string> values;
    mqtttest::Received message;
    // Each take waits up to 300 ms, so the loop ends 300 ms after the last publication. The 20000
    // cap bounds it if publications never stop.
    while (values.size() < 20000 && recorder.take("b", message, 300)) {
        // The payload is parsed without exceptions, and only the value of key "a" is kept.
        values.push_back(json::parse(message.payload, nullptr, false).value("a", ""));
    }
    return values;
}

// Holds the threads that pass it while closed (bounded); shared with the
// getters that outlive a test's locals.
class Gate {
public:
    // Records whether this pass found the gate closed and wakes holdsAThread. It then waits at
    // most 10 s for the gate to open, so a failing test cannot hold a client thread for good. An
    // open gate resets held to false.
    void pass() {
        std::unique_lock<std::mutex> lock(mutex);
        held = closed;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(10), [this] { return !closed; });
    }
    // Nothing waits for the gate to close, so no notification is needed here.
    void close() {
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
    }
    void open() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            closed = false;
        }
        changed.notify_all();
    }
    // Waits up to 5 s for a thread to pass while the gate is closed. It returns false if none
    // came.
    bool holdsAThread() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), [this] { return held; });
    }

private:
    std::mutex mutex; // guards closed and held
    std::condition_variable changed;
    bool closed = false;
    bool held = false;
};

TEST_F(TreeTopics, ChangesWhileARefreshWaitsJoinIt) {
    ASSERT_TRUE(harness.startClient());
    // Shared ownership lets the getter keep the gate alive after the test's locals are gone,
    // should the client call the getter later.
    auto const gate = std::make_shared<Gate>();
    graftHook(*harness.client, [gate] { gate->pass(); });
    EXPECT_EQ(rpc("monitor", ""),
              R"({"completed":true,"data":{"active":true,"skipChangesForMs":0}})");

    // The first change's refresh is held while a burst of changes comes.
    gate->close();
    change(aChanged, a, "a0");
    // From here on, a client thread is blocked inside the first change's refresh, and later
    // changes must queue behind it.
    ASSERT_TRUE(gate->holdsAThread());
    int const burst = 10000;
    // These 10000 changes are emitted from the test thread while the refresh is held.
    for (int i = 1; i <= burst; ++i) {
        change(aChanged, a, "a" + std::to_string(i));
    }
    gate->open();

    // The held refresh, then one for the whole burst, with its last value.
    std::vector<std::string> const values = publishedValuesOfA(*harness.recorder);
    // Exactly two publications: the held refresh, and a single refresh for the whole burst instead
    // of one per change.
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values.back(), "a" + std::to_string(burst));
}

TEST_F(TreeTopics, ASustainedRateOfChangesKeepsTheMonitorCurrent) {
    ASSERT_TRUE(harness.startClient());
    // Each refresh of the root costs 2 ms; changes come about ten times as
    // often for a second.
    graftHook(*harness.client, [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); });
    EXPECT_EQ(rpc("monitor", ""),
              R"({"completed":true,"data":{"active":true,"skipChangesForMs":0}})");
    auto const begin = std::chrono::steady_clock::now();
    int changes = 0;
    // Stops after 1 s or 10000 changes, whichever comes first.
    while (changes < 10000 && std::chrono::steady_clock::now() - begin < std::chrono::seconds(1)) {
        change(aChanged, a, "a" + std::to_string(++changes));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    auto const end = std::chrono::steady_clock::now();

    // No backlog: the publications end soon after the changes, the last
    // with the final value, no more of them than the refreshes' time allowed.
    std::vector<std::string> const values = publishedValuesOfA(*harness.recorder);
    auto const drainedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - end)
                               .count();
    // This includes the 300 ms that publishedValuesOfA waits after the last publication.
    EXPECT_LT(drainedMs, 1000);
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.back(), "a" + std::to_string(changes));
    // At most one publication per 2 ms of changing, plus two. For example, 1000 ms allows 502.
    EXPECT_LE(values.size(), static_cast<size_t>((end - begin) / std::chrono::milliseconds(2) + 2));
}

TEST_F(TreeTopics, TheSkipTimeIsSharedByAllMonitorsOfAForm) {
    ASSERT_TRUE(harness.startClient());
    // "a" and "c" use the command form with a 1000 ms skip. "r" below uses the call form with
    // none.
    harness.client->onMessageReceived("b/a/monitor", R"({"active":true,"skipChangesForMs":1000})",
                                      0, false);
    harness.client->onMessageReceived("b/c/monitor", R"({"active":true,"skipChangesForMs":1000})",
                                      0, false);
    ASSERT_EQ(harness.recorder->takePayload("b/a"), R"("a0")");
    ASSERT_EQ(harness.recorder->takePayload("b/c"), R"("c0")");
    EXPECT_EQ(rpc("r/monitor", ""),
              R"({"completed":true,"data":{"active":true,"skipChangesForMs":0}})");

    // The first change of a form starts its clock and is not published with
    // a skip time; with none it is.
    change(aChanged, a, "a1");
    change(rChanged, r, "r1");
    EXPECT_EQ(harness.recorder->takePayload("b/r"), R"("r1")");
    // Waiting 1100 ms shows that the dropped change is not published late, and it also lets the
    // 1000 ms window run out.
    EXPECT_TRUE(harness.recorder->quiet("b/a", 1100));

    change(aChanged, a, "a2");
    auto const published = std::chrono::steady_clock::now();
    EXPECT_EQ(harness.recorder->takePayload("b/a"), R"("a2")");
    std::this_thread::sleep_until(published + std::chrono::milliseconds(300));
    // This change falls 300 ms into the window started by a2's publication. "c" shares that clock
    // with "a", so it is dropped.
    change(cChanged, c, "c1");
    // The call form keeps its own clock.
    change(rChanged, r, "r2");
    EXPECT_EQ(harness.recorder->takePayload("b/r"), R"("r2")");
    EXPECT_TRUE(harness.recorder->quiet("b/c", 200));
    std::this_thread::sleep_until(published + std::chrono::milliseconds(1200));
    // At 1200 ms the window has passed, so c2 is published.
    change(cChanged, c, "c2");
    EXPECT_EQ(harness.recorder->takePayload("b/c"), R"("c2")");
}

TEST_F(TreeTopics, RegistrationsFollowTheTreesShape) {
    ASSERT_TRUE(harness.startClient());
    {
        std::lock_guard<std::mutex> lock(mutex);
        // obj's members change from p, q to p, r, and the update below re-registers the node's
        // topics to match.
        obj = {{"p", 1}, {"r", 3}};
    }
    EXPECT_TRUE(harness.client->updateLambdaTreeSubscriptions("obj", true));
    ASSERT_TRUE(harness.probe());
    harness.client->onMessageReceived("b/obj/q/get", "", 0, false);
    EXPECT_EQ(takeJson("b/error")["error"], "Unknown topic");
    // The call form of the removed member is gone as well.
    harness.client->onMessageReceived("b/obj/q/request/5", "", 0, false);
    EXPECT_EQ(takeJson("b/error")["error"], "Unknown topic");
    ASSERT_TRUE(harness.recorder->publish("b/obj/r/get", ""));
    EXPECT_EQ(harness.recorder->takePayload("b/obj/r"), "3");

    // Updating a path that is not in the tree fails.
    EXPECT_FALSE(harness.client->updateLambdaTreeSubscriptions("no/such/node", true));
    MQTT::Client empty("b", "MQTT");
    // A client that never subscribed a tree has nothing to update.
    EXPECT_FALSE(empty.updateLambdaTreeSubscriptions("", false));
}

TEST_F(TreeTopics, ASetterMayRenewTheRegistrationsOfItsNode) {
    ASSERT_TRUE(harness.startClient());
    // The setter replaces {"k1":1} with {"k2":2} and renews cfg's registrations from inside the
    // write.
    ASSERT_TRUE(harness.recorder->publish("b/cfg/set", R"({"k2":2})"));
    EXPECT_EQ(harness.recorder->takePayload("b/cfg"), R"({"k2":2})");
    EXPECT_TRUE(renewed);
    ASSERT_TRUE(harness.probe());
    ASSERT_TRUE(harness.recorder->publish("b/cfg/k2/get", ""));
    EXPECT_EQ(harness.recorder->takePayload("b/cfg/k2"), "2");
    harness.client->onMessageReceived("b/cfg/k1/get", "", 0, false);
    // The member that the new value dropped lost its topic.
    EXPECT_EQ(takeJson("b/error")["error"], "Unknown topic");
}

TEST_F(TreeTopics, ASubtreeGraftedWhileRunningIsServed) {
    ASSERT_TRUE(harness.startClient());
    LambdaTree late;
    late.insert(
        {"late",
         LambdaTree(LambdaTree::Children{
             {"v", LambdaTree([] { return std::make_pair(true, json(42)); },
                              [](json const& value) { return std::make_pair(true, value); })}})});
    // Grafts the nodes two levels below the root on a client that is already running.
    EXPECT_TRUE(harness.client->subscribeLambdaTree(late, "added/below"));
    ASSERT_TRUE(harness.probe());
    ASSERT_TRUE(harness.recorder->publish("b/added/below/late/v/get", ""));
    EXPECT_EQ(harness.recorder->takePayload("b/added/below/late/v"), "42");
    // The setter echoes 1, but the reply holds 42, the getter's value, so a group's set answers
    // with what its nodes read after the write.
    ASSERT_TRUE(harness.recorder->publish("b/added/below/late/set/request/1", R"({"v":1})"));
    EXPECT_EQ(harness.recorder->takePayload("b/added/below/late/set/response/1"),
              R"({"completed":true,"data":{"v":42}})");
}

// A get's reply is written from the tree's nodes without building the value;
// it must hold the bytes that the JSON library writes for the same reply
// built as a document: keys in order and escaped, empty values left out.
TEST(TreeReplies, AGetsReplyIsTheTextOfTheSameReplyBuiltAsADocument) {
    // The keys exercise escaping in both paths and values: quotes, a backslash, a tab, DEL and
    // non-ASCII. They also include a failing read and empty object, array and null values.
    std::map<std::string, std::pair<bool, json>> const reads = {
        {"b1/mode", {true, "au\"to\n"}},
        {"b1/temperature", {true, 21.5}},
        {"b1/status", {true, {{"code", 0}, {"message", "ok"}, {"bits", {true, false}}}}},
        {"b2/voltage", {true, -3}},
        {"b2/timeout", {false, {{"code", 1}, {"what", "Timeout"}}}},
        {"b2/empty", {true, json::object()}},
        {"b2/none", {true, json::array()}},
        {"b2/null", {true, nullptr}},
        {"\u00fcml\"aut/x", {true, "\u00e9"}},
        {"q\"uote/back\\slash", {true, "\t"}},
        {"tab\there/del\x7f", {true, 1}},
    };
    LambdaTree tree;
    // Each path is split at its first '/' into a group and a child name.
    for (auto const& [path, answer] : reads) {
        std::string const group = path.substr(0, path.find('/'));
        std::string const name = path.substr(path.find('/') + 1);
        // The init-capture copies the answer, because a structured binding cannot be captured
        // directly in C++17.
        tree[group].insert({name, LambdaTree([answer = answer] { return answer; })});
    }
    tree["idle"]; // a group without children reads null
    MQTT::Client client("b", "MQTT");
    ASSERT_TRUE(client.subscribeLambdaTree(tree, ""));

    json data;
    json errors = json::object();
    // The expected document is built with JSON pointers from the same paths. A failing read
    // contributes null as its value and its error under the full path, such as "b2/timeout".
    for (auto const& [path, answer] : reads) {
        json::json_pointer const pointer("/" + path);
        data[pointer] = answer.first ? answer.second : json();
        if (!answer.first) {
            errors[path] = answer.second;
        }
    }
    data["idle"] = nullptr;
    struct Case {
        std::string path;
        json value;
        json errors;
    };
    // The cases cover the root, each group, a nested object value, an empty object leaf, and a
    // group without children.
    Case const cases[] = {
        {"", data, errors},
        {"b1", data["b1"], json::object()},
        {"b2", data["b2"], errors},
        {"b1/status", data["b1"]["status"], json::object()},
        {"b2/empty", json::object(), json::object()},
        {"idle", nullptr, json::object()},
    };
    for (auto const& c : cases) {
        // completed is true exactly when no error was collected. data is left out only when the
        // whole value is empty, for example null for "idle" or {} for "b2/empty", while empty
        // members inside a value stay.
        json expected = {{"completed", c.errors.empty()}};
        if (!c.value.empty()) {
            expected["data"] = c.value;
        }
        if (!c.errors.empty()) {
            expected["error"] = c.errors;
        }
        // The comparison is byte for byte. The expected text is the library's compact dump, whose
        // object keys come out in sorted order.
        EXPECT_EQ(client.handleLambdaTreeRpcGet(c.path, "", "", "1"), expected.dump())
            << "'" << c.path << "'";
    }
}

} // namespace
