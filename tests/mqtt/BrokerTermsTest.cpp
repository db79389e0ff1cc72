#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "foundation/Utils.h"
#include "mqtt/Client.h"
#include "support/ClientHarness.h"
#include "support/LogWatch.h"
#include "support/mqtt/BrokerFront.h"
#include "support/mqtt/Recorder.h"

namespace {

using mqtttest::ClientHarness;
using mqtttest::Received;

// Far beyond the broker's 15 s, for a loaded machine.
constexpr int PingWaitMs = 60000;

MQTT::Client::RpcHandler completed(std::atomic<int>& calls) {
    return [&calls](std::string const&, std::string const&, std::string const&) {
        ++calls;
        return MQTT::Client::makeRpcCompleted(nullptr);
    };
}

// Under each of the broker's terms the client stays on the broker and
// serves: what it publishes keeps to them, so the broker never drops it.
TEST(BrokerTerms, TheClientKeepsToThemAndServes) {
    struct Case {
        char const* setting;
        // Logged once, at the first connection.
        char const* line;
        // The broker keeps a retained publication for later subscribers.
        bool retains;
        // The highest QoS that reaches a subscriber of QoS 2, and that a
        // request may have.
        int maximumQos;
    };
    Case const cases[] = {
        {"retain_available false",
         "The broker keeps no retained messages: what the service would retain is published as "
         "a plain message",
         false, 2},
        {"max_qos 0", "The broker takes messages of QoS 0 at most", true, 0},
        {"max_qos 1", "The broker takes messages of QoS 1 at most", true, 1},
        {"max_inflight_messages 1", "The broker takes 1 messages of QoS 1 and 2 at a time", true,
         2},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.setting);
        testsupport::LogWatch log;
        ClientHarness harness;
        ASSERT_TRUE(harness.configureBroker(c.setting)) << harness.broker.logText();
        std::atomic<int> calls{0};
        harness.client->subscribeRpc("n", completed(calls));
        ASSERT_TRUE(harness.startClient());

        // A burst of publications of every kind, then calls of every QoS.
        for (int i = 0; i < 5; ++i) {
            harness.client->publish(MQTT::Message("state", std::to_string(i), MQTT::Retained::Yes,
                                                  MQTT::QoS::ExactlyOnce),
                                    true);
        }
        Received state{};
        for (int i = 0; i < 5; ++i) {
            ASSERT_TRUE(harness.recorder->take("b/state", state)) << log.text();
            EXPECT_EQ(state.payload, std::to_string(i));
            EXPECT_EQ(state.qos, c.maximumQos);
        }
        mqtttest::Recorder later(harness.broker.url());
        ASSERT_TRUE(later.connect());
        ASSERT_TRUE(later.subscribe("b/state"));
        EXPECT_EQ(later.takePayload("b/state", c.retains ? 5000 : 300), c.retains ? "4" : "");
        for (int qos = 0; qos <= c.maximumQos; ++qos) {
            std::string const id = std::to_string(qos);
            ASSERT_TRUE(harness.recorder->publish("b/n/request/" + id, "", qos));
            EXPECT_EQ(harness.recorder->takePayload("b/n/response/" + id), R"({"completed":true})")
                << log.text();
        }
        EXPECT_EQ(calls, c.maximumQos + 1);
        EXPECT_EQ(log.count(c.line), 1u) << log.text();
        EXPECT_EQ(log.count("Disconnected from broker."), 0u) << log.text();
        EXPECT_EQ(log.count("Connected to broker"), 1u) << log.text();
    }
}

// A broker that holds clients to a shorter keep-alive than the setting's:
// the client connects again at once with the broker's, and an idle client
// is never dropped. The library alone would keep its own interval.
TEST(BrokerTerms, AShorterKeepAliveIsKept) {
    testsupport::LogWatch log;
    ClientHarness harness;
    ASSERT_TRUE(harness.configureBroker("max_keepalive 10", 10)) << harness.broker.logText();
    ASSERT_TRUE(harness.startClient());
    EXPECT_EQ(log.count("The broker keeps connections alive for at most 10 s, not 20: connecting "
                        "again with its interval"),
              1u)
        << log.text();
    EXPECT_EQ(log.count("Disconnected from broker."), 0u);

    // The broker drops a client silent for one and a half of its intervals
    // (15 s). An idle client that kept its own 20 s would be dropped before
    // its first keep-alive ping; one on the broker's pings within 10 s, on
    // the same connection.
    std::string const ping = "Received PINGREQ from " + Utils::getProcessId() + "\n";
    EXPECT_TRUE(harness.broker.logCountReaches(ping, 1, PingWaitMs)) << harness.broker.logText();
    EXPECT_EQ(log.count("Disconnected from broker."), 0u) << log.text();
    EXPECT_EQ(log.count("Connected to broker"), 1u) << log.text();
    EXPECT_EQ(harness.broker.logText().find("exceeded timeout"), std::string::npos)
        << harness.broker.logText();
    ASSERT_TRUE(harness.recorder->publish("b/ping", ""));
    EXPECT_TRUE(harness.probe());

    // A restart starts from the setting again, and learns the interval anew.
    MQTT::Config settings = harness.settings();
    settings.setClientId("renamed");
    harness.client->setConfig(settings);
    ASSERT_TRUE(harness.settled());
    EXPECT_EQ(log.count("The broker keeps connections alive"), 2u) << log.text();
}

// A broker without wildcard subscriptions or subscription identifiers
// (mosquitto has both: a front takes them away in its CONNACK): the client
// says so, subscribes no wildcard filter and no identifier, which such a
// broker would drop the connection for, and serves the whole topics.
TEST(BrokerTerms, WithoutWildcardsOrSubscriptionIdsWholeTopicsAreServed) {
    testsupport::LogWatch log;
    ClientHarness harness;
    // Wildcard Subscription Available 0, Subscription Identifiers Available 0.
    mqtttest::BrokerFront const front(harness.broker.port(), std::string("\x28\x00\x29\x00", 4));
    MQTT::Config settings = harness.settings();
    settings.setUrl(front.url());
    harness.client->setConfig(settings);
    std::atomic<int> calls{0};
    harness.client->subscribeRpc("n", completed(calls));
    std::atomic<int> gets{0};
    harness.client->subscribeCommand(
        "x/get", [&](MQTT::Message const&) { ++gets; }, true);
    harness.client->subscribeCommand(
        "ext/#", [](MQTT::Message const&) {}, false);
    ASSERT_TRUE(harness.startClient()) << log.text();

    EXPECT_EQ(log.count("The broker takes no wildcard subscriptions: no filter with '+' or '#' is "
                        "subscribed"),
              1u)
        << log.text();
    EXPECT_EQ(log.count("The broker takes no subscription identifiers"), 1u);
    std::string const brokerLog = harness.broker.logText();
    EXPECT_NE(brokerLog.find(" b/x/get\n"), std::string::npos) << brokerLog;
    EXPECT_EQ(brokerLog.find(" b/n/request/+"), std::string::npos) << brokerLog;
    EXPECT_EQ(brokerLog.find(" ext/#"), std::string::npos) << brokerLog;
    ASSERT_TRUE(harness.recorder->publish("b/x/get", ""));
    for (int i = 0; i < 100 && gets == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(gets, 1);
    EXPECT_EQ(log.count("Failed to subscribe"), 0u) << log.text();
    EXPECT_EQ(log.count("Disconnected from broker."), 0u) << log.text();
}

} // namespace
