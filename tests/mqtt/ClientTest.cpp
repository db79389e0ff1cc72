#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "foundation/Log.h"
#include "foundation/Utils.h"
#include "mqtt/Client.h"
#include "mqtt/MQTTClientListener.h"
#include "support/ClientHarness.h"
#include "support/LogWatch.h"
#include "support/MosquittoBroker.h"
#include "support/SilentPort.h"
#include "support/TimeScale.h"
#include "support/mqtt/BrokerFront.h"
#include "support/mqtt/Recorder.h"

namespace {

using mqtttest::ClientHarness;
using mqtttest::Received;
using Clock = std::chrono::steady_clock;

constexpr int WaitMs = testsupport::EventWaitMs;

long elapsedMs(Clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

TEST(ClientLifecycle, ANeverStartedClientMakesNoAttempt) {
    testsupport::LogWatch log;
    ClientHarness harness;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(harness.client->isConnected());
    EXPECT_FALSE(harness.client->waitConnected(0));
    EXPECT_EQ(log.count("[MQTT::Client]"), 0u) << log.text();
    EXPECT_EQ(harness.broker.logText().find(" as " + Utils::getProcessId() + " "),
              std::string::npos);
}

TEST(ClientLifecycle, ConnectsUnderTheProcessIdOrTheConfiguredClientId) {
    testsupport::LogWatch log;
    ClientHarness harness;
    ASSERT_TRUE(harness.startClient());
    EXPECT_TRUE(harness.client->isRunning());
    EXPECT_TRUE(harness.client->isConnected());
    std::string const pid = Utils::getProcessId();
    EXPECT_NE(harness.broker.logText().find(" as " + pid + " "), std::string::npos)
        << harness.broker.logText();
    EXPECT_TRUE(log.waitFor("[MQTT::Client] Connecting to broker:" + harness.broker.url() +
                            " with clientId: " + pid + ")."));
    EXPECT_TRUE(log.waitFor("[MQTT::Client] Connected to broker: '" + harness.broker.url() + "'"));

    MQTT::Config named = harness.settings();
    named.setClientId("svc-under-test");
    harness.client->setConfig(named);
    ASSERT_TRUE(harness.client->waitConnected(WaitMs));
    EXPECT_NE(harness.broker.logText().find(" as svc-under-test "), std::string::npos);
}

TEST(ClientLifecycle, StartAndStopAreIdempotentAndAStopIsNotReconnected) {
    testsupport::LogWatch log;
    ClientHarness harness;
    int stoppingSeen = 0;
    harness.client->stopping.connect([&] { ++stoppingSeen; });
    ASSERT_TRUE(harness.startClient());
    harness.client->start();
    EXPECT_EQ(log.count("Starting..."), 1u);

    auto const before = Clock::now();
    harness.client->stop();
    EXPECT_GE(elapsedMs(before), 200);
    EXPECT_FALSE(harness.client->isRunning());
    harness.client->stop();
    EXPECT_EQ(stoppingSeen, 1);
    EXPECT_EQ(log.count("Stopping..."), 1u);
    EXPECT_TRUE(log.waitFor("[MQTT::Client] Stopped!"));
    EXPECT_TRUE(log.waitFor("Disconnected from broker."));

    // Past the reconnection delay nothing has connected again.
    std::this_thread::sleep_for(std::chrono::milliseconds(2600));
    EXPECT_EQ(log.count("Connected to broker:"), 1u) << log.text();
    EXPECT_FALSE(harness.client->isConnected());

    // A new start connects again.
    EXPECT_TRUE(harness.startClient());
}

TEST(ClientLifecycle, AStopSaysWhetherTheDisconnectedNoticeFollows) {
    struct Case {
        char const* what;
        bool brokerUp;
    };
    for (Case const c : {Case{"connected", true}, Case{"nothing listens", false}}) {
        SCOPED_TRACE(c.what);
        testsupport::LogWatch log;
        ClientHarness harness;
        std::atomic<int> notices{0};
        harness.client->disconnected.connect([&] { ++notices; });
        if (c.brokerUp) {
            ASSERT_TRUE(harness.startClient());
        } else {
            harness.broker.stop();
            harness.client->start();
            ASSERT_TRUE(log.waitFor("Connection failed (reason=", WaitMs)) << log.text();
        }
        // A shutdown waits for the notice only when one comes.
        EXPECT_EQ(harness.client->stop(), c.brokerUp);
        if (c.brokerUp) {
            EXPECT_TRUE(log.waitFor("Disconnected from broker."));
        }
        harness.client->close();
        int const seen = notices;
        EXPECT_EQ(seen, c.brokerUp ? 1 : 0);
        EXPECT_FALSE(harness.client->stop()); // nothing left to stop
    }
}

// Publications still queued when a stop comes are dropped with the
// connection: a stop, not a failure, logged once with their number. A
// broker that reads nothing (frozen) keeps them queued.
TEST(ClientLifecycle, AStopCountsThePublicationsItLeftUnsentOnce) {
    testsupport::LogWatch log;
    ClientHarness harness;
    ASSERT_TRUE(harness.startClient());
    harness.broker.freeze();
    for (int i = 0; i < 300; ++i) {
        harness.client->publish(MQTT::Message("flood/" + std::to_string(i),
                                              std::string(64 << 10, 'f'), MQTT::Retained::No,
                                              MQTT::QoS::AtMostOnce),
                                true);
    }
    harness.client->stop();
    harness.client->close();
    harness.broker.resume();
    EXPECT_EQ(log.count("Message send failed"), 0u);
    EXPECT_EQ(log.count("[MQTT::Client] Messages left unsent at the stop: "), 1u) << log.text();
}

// A stop that comes while a restart asked for by new settings is under way
// (the shell stopping just after a "config" write) ends it: after close no
// library client is made again, and nothing logs a failure. The restart is
// held between its stop and its start by a handler still running, whose
// end the old library client's release waits for.
TEST(ClientLifecycle, AStopDuringARestartEndsItForGood) {
    testsupport::LogWatch log;
    ClientHarness harness;
    std::atomic<bool> held{false};
    harness.client->subscribeCommand(
        "hold",
        [&](MQTT::Message const&) {
            held = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
        },
        true);
    ASSERT_TRUE(harness.startClient());
    ASSERT_TRUE(harness.recorder->publish("b/hold", ""));
    for (int i = 0; i < 250 && !held; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(held);
    MQTT::Config changed = harness.settings();
    changed.setKeepAlive(33);
    harness.client->setConfig(changed);
    ASSERT_TRUE(log.waitFor("[MQTT::Client] Stopped!"));
    harness.client->stop();
    harness.client->close();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_FALSE(harness.client->isRunning());
    EXPECT_FALSE(harness.client->isConnected());
    EXPECT_EQ(log.count("failed"), 0u) << log.text();
}

TEST(ClientLifecycle, EqualSettingsChangeNothing) {
    testsupport::LogWatch log;
    ClientHarness harness;
    ASSERT_TRUE(harness.startClient());
    EXPECT_TRUE(harness.client->setConfig(harness.settings()));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(log.count("Stopping..."), 0u);
    EXPECT_EQ(log.count("Starting..."), 1u);
}

TEST(ClientConnection, ARefusedLoginIsReportedAndRetried) {
    testsupport::LogWatch log;
    testsupport::MosquittoBroker broker("svc", "secret");
    ASSERT_TRUE(broker.start()) << broker.logText();
    MQTT::Client client("b", "MQTT");
    MQTT::Config settings("b", "MQTT");
    settings.setUrl(broker.url());
    client.setConfig(settings);
    client.start();
    std::string const refused = "Connection attempt failed (reason=Not authorized)";
    EXPECT_TRUE(log.waitFor(refused, 2 * WaitMs, 2)) << log.text();
    EXPECT_EQ(log.count("[MQTT::Client] Connection failed (reason=Not authorized)."), 1u);
    EXPECT_FALSE(client.waitConnected(0));

    // Another reason is told at once, with the count of the last one's
    // failures not yet told.
    broker.stop();
    ASSERT_TRUE(log.waitFor("Connection failed (reason=Connection refused).", 2 * WaitMs))
        << log.text();
    EXPECT_EQ(log.count("Connection failed (reason=Connection refused). (before it, " +
                        std::to_string(log.count(refused) - 1) +
                        " more failed (reason=Not authorized))"),
              1u)
        << log.text();
    ASSERT_TRUE(broker.start()) << broker.logText();

    // New credentials restart the running client, which then gets in.
    settings.setUsername("svc");
    settings.setPassword("secret");
    client.setConfig(settings);
    EXPECT_TRUE(client.waitConnected(WaitMs));
    EXPECT_TRUE(log.waitFor("Stopping..."));
}

// Each failure is tried again 2000 ms after it and logged at debug as what
// happened; the first of a run is an error, the rest are counted once a
// minute.
TEST(ClientConnection, AFailedConnectionIsLoggedForWhatHappened) {
    testsupport::MosquittoBroker closed;
    ASSERT_TRUE(closed.start());
    std::string const closedUrl = closed.url();
    closed.stop();
    testsupport::MosquittoBroker guarded("svc", "secret");
    ASSERT_TRUE(guarded.start()) << guarded.logText();
    testsupport::SilentPort silent(true);
    struct Case {
        char const* what;
        std::string url;
        char const* username;
        char const* password;
        char const* reason;
        // The broker answers at once: two failure lines are the pause apart.
        bool answers;
    };
    for (Case const& c :
         {Case{"closed port", closedUrl, "", "", "Connection refused", true},
          Case{"wrong password", guarded.url(), "svc", "wrong", "Not authorized", true},
          Case{"password without a user name", guarded.url(), "", "secret", "Not authorized", true},
          Case{"no answer", silent.url(), "", "", "Connection timeout", false}}) {
        SCOPED_TRACE(c.what);
        testsupport::LogWatch log;
        MQTT::Client client("b", "MQTT");
        MQTT::Config settings("b", "MQTT");
        settings.setUrl(c.url);
        settings.setUsername(c.username);
        settings.setPassword(c.password);
        client.setConfig(settings);
        auto const started = Clock::now();
        client.start();
        std::string const line =
            std::string("[MQTT::Client] Connection attempt failed (reason=") + c.reason + ")";
        ASSERT_TRUE(log.waitFor(line, 4 * WaitMs)) << log.text();
        auto const first = Clock::now();
        EXPECT_TRUE(log.waitFor(line, 4 * WaitMs, 2)) << log.text();
        EXPECT_GE(elapsedMs(started), 2000);
        if (c.answers) {
            // The shorter of two gaps: a loaded machine may stretch one.
            long const firstGap = elapsedMs(first);
            auto const second = Clock::now();
            EXPECT_TRUE(log.waitFor(line, 4 * WaitMs, 3)) << log.text();
            EXPECT_LE(std::min(firstGap, elapsedMs(second)), 2800);
        }
        EXPECT_EQ(log.count("Connection attempt failed"), log.count(line)) << log.text();
        EXPECT_EQ(log.count("Connection failed"), 1u) << log.text();
        EXPECT_EQ(
            log.count(std::string("[MQTT::Client] Connection failed (reason=") + c.reason + ")."),
            1u);
        client.stop();
    }

    // The broker comes back: the next attempt gets in.
    MQTT::Client client("b", "MQTT");
    MQTT::Config settings("b", "MQTT");
    settings.setUrl(closedUrl);
    client.setConfig(settings);
    client.start();
    ASSERT_TRUE(closed.start());
    EXPECT_TRUE(client.waitConnected(WaitMs));
}

// A broker that speaks MQTT 3.1.1 only refuses MQTT 5: the client connects
// with 3.1.1 at once, says so, and serves. There a retained request is
// reported as it is replayed, and an empty message after it is taken as
// its clearing.
TEST(ClientConnection, ABrokerThatRefusesMqtt5IsUsedWithMqtt311) {
    testsupport::LogWatch log;
    ClientHarness harness;
    mqtttest::BrokerFront const front(harness.broker.port());
    MQTT::Config settings = harness.settings();
    settings.setUrl(front.url());
    harness.client->setConfig(settings);
    std::atomic<int> calls{0};
    harness.client->subscribeRpc("n",
                                 [&](std::string const&, std::string const&, std::string const&) {
                                     ++calls;
                                     return MQTT::Client::makeRpcCompleted(nullptr);
                                 });
    ASSERT_TRUE(harness.recorder->publish("b/n/request/r", "{}", 0, true));
    ASSERT_TRUE(harness.startClient());
    EXPECT_EQ(front.refused(), 1);
    EXPECT_EQ(log.count("The broker refused MQTT 5: connecting with MQTT 3.1.1"), 1u);
    EXPECT_EQ(log.count("Connection failed"), 0u) << log.text();
    EXPECT_TRUE(log.waitFor("Retained request 'b/n/request/r' not carried out"));

    ASSERT_TRUE(harness.recorder->publish("b/n/request/1", ""));
    EXPECT_EQ(harness.recorder->takePayload("b/n/response/1"), R"({"completed":true})");
    ASSERT_TRUE(harness.recorder->publish("b/n/request/r", "", 0, true));
    EXPECT_TRUE(log.waitFor("Retained request 'b/n/request/r' cleared, not carried out"));
    EXPECT_EQ(calls, 1);
}

TEST(ClientConnection, AUrlTheLibraryRejectsIsLoggedAndRetried) {
    testsupport::LogWatch log;
    MQTT::Client client("b", "MQTT");
    MQTT::Config settings("b", "MQTT");
    settings.setUrl("nonsense://127.0.0.1:1");
    client.setConfig(settings);
    auto const started = Clock::now();
    client.start();
    EXPECT_TRUE(log.waitFor("[MQTT::Client] Started!"));
    std::string const failed = "Connection attempt failed (reason=Connection request refused: ";
    EXPECT_TRUE(log.waitFor(failed, WaitMs, 2)) << log.text();
    EXPECT_GE(elapsedMs(started), 2000);
    // Refused again at every retry: the first at error, the rest counted.
    EXPECT_EQ(log.count("Connection failed (reason=Connection request refused: "), 1u)
        << log.text();
    client.stop();

    // A stopped client makes no further attempt.
    size_t const attempts = log.count(failed);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(log.count(failed), attempts);
}

TEST(ClientConnection, ARestartedBrokerIsReconnectedAndEverySubscriptionRenewed) {
    testsupport::LogWatch log;
    ClientHarness harness;
    std::atomic<int> disconnects{0};
    harness.client->disconnected.connect([&] { ++disconnects; });
    std::atomic<bool> received{false};
    harness.client->subscribeCommand(
        "x/get", [&](MQTT::Message const& message) { received = message.payload == "again"; },
        true);
    harness.client->start();
    ASSERT_TRUE(log.waitFor("Connected to broker:"));
    // The first connection's "connected" taken here: the wait after the
    // restart must not end on it, before the new subscriptions are sent.
    ASSERT_TRUE(harness.settled());

    // Away long enough for two attempts to fail, then back: the next
    // attempt, at most 2 s later, gets in at once, and its line counts the
    // failures held back since the one logged.
    harness.recorder.reset();
    harness.broker.stop();
    EXPECT_TRUE(log.waitFor("Disconnected from broker."));
    std::string const failed = "Connection attempt failed (reason=Connection refused)";
    ASSERT_TRUE(log.waitFor(failed, 2 * WaitMs, 2));
    ASSERT_TRUE(harness.broker.start());
    auto const back = Clock::now();
    ASSERT_TRUE(log.waitFor("Connected to broker:", WaitMs + 2000, 2));
    EXPECT_LE(elapsedMs(back), 2800);
    EXPECT_EQ(log.count("Connection failed (reason=Connection refused)."), 1u) << log.text();
    EXPECT_EQ(log.count("Connected to broker: '" + harness.broker.url() + "' (after " +
                        std::to_string(log.count(failed) - 1) + " more failed attempts)"),
              1u)
        << log.text();
    EXPECT_EQ(disconnects, 1);
    // One count per connection, kept until taken.
    EXPECT_TRUE(harness.client->waitConnected(1000));
    EXPECT_TRUE(harness.client->waitConnected(1000));
    EXPECT_FALSE(harness.client->waitConnected(0));

    harness.recorder = std::make_unique<mqtttest::Recorder>(harness.broker.url());
    ASSERT_TRUE(harness.recorder->connect());
    ASSERT_TRUE(harness.settled());
    ASSERT_TRUE(harness.recorder->publish("b/x/get", "again", 1));
    for (int i = 0; i < 100 && !received; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(received);
}

// A broker whose dynamic security plugin an administrator drives, and the
// service's client, of the user "svc", which each test creates.
class AdministeredBroker : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(broker.administer("admin", "admin-secret"));
        ASSERT_TRUE(broker.start()) << broker.logText();
        admin = std::make_unique<mqtttest::Recorder>(broker.url());
        ASSERT_TRUE(admin->connect("admin", "admin-secret"));
        MQTT::Config settings("b", "MQTT");
        settings.setUrl(broker.url());
        settings.setUsername("svc");
        settings.setPassword("svc-secret");
        client.setConfig(settings);
    }

    // The administration acts on the user name's connections: the broker
    // sends each an MQTT 5 DISCONNECT of its own and closes it.
    bool administer(std::string const& command, std::string const& arguments) {
        return admin->publish("$CONTROL/dynamic-security/v1",
                              R"({"commands":[{"command":")" + command + "\"," + arguments + "}]}",
                              1);
    }

    // Sends on topic until the handler counted it (bounded).
    bool served(std::string const& topic, std::atomic<int> const& count) {
        mqtttest::Recorder sender(broker.url());
        if (!sender.connect()) {
            return false;
        }
        for (int i = 0; i < 100 && count == 0; ++i) {
            sender.publish(topic, "", 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return count > 0;
    }

    testsupport::MosquittoBroker broker;
    std::unique_ptr<mqtttest::Recorder> admin;
    MQTT::Client client{"b", "MQTT"};
};

// A connection the broker ends itself while the client is idle (an
// operator cutting it off) is noticed at once and made again, with its
// subscriptions.
TEST_F(AdministeredBroker, AConnectionTheBrokerEndsIsMadeAgain) {
    std::string const user = R"("username":"svc")";
    ASSERT_TRUE(administer("createClient", user + R"(,"password":"svc-secret")"));
    testsupport::LogWatch log;
    std::atomic<int> received{0};
    client.subscribeCommand(
        "x/get", [&](MQTT::Message const&) { ++received; }, true);
    client.start();
    ASSERT_TRUE(client.connected.emittedSemaphore().Wait(WaitMs));

    auto const cutOff = Clock::now();
    ASSERT_TRUE(administer("disableClient", user));
    EXPECT_TRUE(log.waitFor("[MQTT::Client] Disconnected from broker.", 1000)) << log.text();
    EXPECT_LT(elapsedMs(cutOff), 1000);
    EXPECT_EQ(log.count("[MQTTClient] The broker ended the connection (reason="), 1u);
    ASSERT_TRUE(administer("enableClient", user));
    ASSERT_TRUE(client.connected.emittedSemaphore().Wait(WaitMs + 2000)) << log.text();
    EXPECT_TRUE(served("b/x/get", received));
}

// A subscription the broker refuses (an operator's rule) is asked for again
// every 2 s, and at every connection, but logged once a minute; the rest is
// served.
TEST_F(AdministeredBroker, ARefusedSubscriptionIsLoggedOnceAMinuteAndTheRestServed) {
    ASSERT_TRUE(administer("createRole",
                           R"("rolename":"no-secret","acls":[{"acltype":"subscribePattern",)"
                           R"("topic":"b/secret/#","allow":false}])"));
    ASSERT_TRUE(administer("createClient", R"("username":"svc","password":"svc-secret",)"
                                           R"("roles":[{"rolename":"no-secret"}])"));
    testsupport::LogWatch log;
    std::atomic<int> received{0};
    client.subscribeCommand(
        "secret/get", [](MQTT::Message const&) {}, true);
    client.subscribeCommand(
        "open/get", [&](MQTT::Message const&) { ++received; }, true);
    client.start();
    ASSERT_TRUE(client.connected.emittedSemaphore().Wait(WaitMs)) << log.text();
    EXPECT_TRUE(log.waitFor("Failed to subscribe to topic 'b/secret/get'")) << log.text();

    // Refused again at a new connection and at two retries after it.
    std::string const asked = "\tb/secret/get (QoS";
    size_t const before = broker.logCount(asked);
    client.restart();
    ASSERT_TRUE(client.connected.emittedSemaphore().Wait(WaitMs)) << log.text();
    EXPECT_TRUE(broker.logCountReaches(asked, before + 3, WaitMs)) << broker.logText();
    EXPECT_EQ(log.count("Failed to subscribe"), 1u) << log.text();
    EXPECT_TRUE(served("b/open/get", received));
}

// A broker whose rules refuse the error topic drops the reports, at QoS 0,
// without a word: a connection's first goes at QoS 1, and the refusal an
// MQTT 5 broker then gives is told once.
TEST_F(AdministeredBroker, AnErrorTopicTheBrokerRefusesIsToldOnce) {
    ASSERT_TRUE(administer("createRole",
                           R"("rolename":"no-errors","acls":[{"acltype":"publishClientSend",)"
                           R"("topic":"b/error","allow":false}])"));
    ASSERT_TRUE(administer("createClient", R"("username":"svc","password":"svc-secret",)"
                                           R"("roles":[{"rolename":"no-errors"}])"));
    testsupport::LogWatch log;
    std::atomic<int> received{0};
    client.subscribeCommand(
        "x/get",
        [&](MQTT::Message const&) {
            ++received;
            throw std::runtime_error("broken");
        },
        true);
    client.start();
    ASSERT_TRUE(client.connected.emittedSemaphore().Wait(WaitMs)) << log.text();
    EXPECT_TRUE(served("b/x/get", received));
    EXPECT_TRUE(log.waitFor("The broker refuses the error reports on 'b/error' (reason=Not "
                            "authorized): they go at QoS 0"))
        << log.text();
    EXPECT_EQ(log.count("The broker refuses the error reports"), 1u) << log.text();
}

// Another client that connects under the service's client id takes its
// connection over: the broker (mosquitto 2.0) closes it without a reason,
// the log says what is known, and the service is back at its next attempt
// (taking the id back).
TEST(ClientConnection, AClientIdTakeoverIsNoticedAndLogged) {
    testsupport::LogWatch log;
    ClientHarness harness;
    MQTT::Config settings = harness.settings();
    settings.setClientId("svc");
    harness.client->setConfig(settings);
    ASSERT_TRUE(harness.startClient());

    mqtttest::Recorder other(harness.broker.url(), "svc");
    ASSERT_TRUE(other.connect());
    auto const takenOver = Clock::now();
    EXPECT_TRUE(log.waitFor("[MQTT::Client] Disconnected from broker.", 1000)) << log.text();
    EXPECT_LT(elapsedMs(takenOver), 1000) << harness.broker.logText();
    EXPECT_EQ(log.count("[MQTTClient] The connection was lost (reason=none given: the broker "
                        "closed it or stopped answering)."),
              1u)
        << log.text();
    EXPECT_TRUE(harness.settled()) << log.text();
}

// Another client that keeps taking the client id ends a connection every
// few seconds: at the default level the first loss and its reconnection are
// told, the later ones only counted (once a minute, with their count).
TEST(ClientConnection, AClientThatKeepsTakingTheIdIsToldOnceAMinute) {
    testsupport::LogWatch log;
    ClientHarness harness;
    MQTT::Config settings = harness.settings();
    settings.setClientId("svc");
    harness.client->setConfig(settings);
    ASSERT_TRUE(harness.startClient());
    Log::setLevel(Log::Level::Info);

    // Each takes the id, and the service takes it back at its next attempt
    // (and the other may take it again).
    size_t const takeovers = 2;
    for (size_t i = 1; i <= takeovers; ++i) {
        mqtttest::Recorder other(harness.broker.url(), "svc");
        ASSERT_TRUE(other.connect()) << i;
        ASSERT_TRUE(harness.client->connected.emittedSemaphore().Wait(WaitMs)) << i << log.text();
    }
    // Counted before the level goes back: the fight may go on, and its
    // later lines are written at the debug level.
    size_t const lost = log.count("The connection was lost");
    size_t const disconnected = log.count("Disconnected from broker.");
    size_t const connected = log.count("Connected to broker:");
    Log::setLevel(Log::Level::Debug);
    EXPECT_EQ(lost, 1u) << log.text();
    EXPECT_EQ(disconnected, 1u) << log.text();
    EXPECT_EQ(connected, 2u) << log.text();
}

// Lines that another client or the broker can repeat at will: the first is
// written, the rest of the minute only counted.
TEST(ClientLog, RepeatableLinesAreWrittenOnceAMinute) {
    testsupport::LogWatch log;
    ClientHarness harness;
    harness.client->subscribeRpc("n",
                                 [](std::string const&, std::string const&, std::string const&) {
                                     return MQTT::Client::makeRpcCompleted(nullptr);
                                 });
    ASSERT_TRUE(harness.startClient());
    // As the library reports to the client.
    MQTTClientListener& client = *harness.client;
    struct Case {
        char const* line;
        std::function<void(int)> repeat;
    };
    Case const cases[] = {
        {"Retained request 'b/n/request/",
         [&](int i) { client.onMessageReceived("b/n/request/" + std::to_string(i), "", 0, true); }},
        {"Failed to unsubscribe from topic 'b/gone/",
         [&](int i) { client.onUnsubscribeFailed("b/gone/" + std::to_string(i)); }},
        {"Message send failed (id=", [&](int i) { client.onMessageSendFailed(i); }},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.line);
        for (int i = 0; i < 3; ++i) {
            c.repeat(i);
        }
        EXPECT_TRUE(log.waitFor(c.line, WaitMs)) << log.text();
        EXPECT_EQ(log.count(c.line), 1u) << log.text();
    }
}

TEST(ClientConnection, AUrlChangedFromAMessageHandlerMovesTheClient) {
    testsupport::LogWatch log;
    ClientHarness harness;
    testsupport::MosquittoBroker second;
    ASSERT_TRUE(second.start());
    MQTT::Config moved = harness.settings();
    moved.setUrl(second.url());
    // The handler runs on the library's receive thread, as a "config" write does.
    harness.client->subscribeCommand(
        "config/set", [&](MQTT::Message const&) { harness.client->setConfig(moved); }, true);
    ASSERT_TRUE(harness.startClient());

    ASSERT_TRUE(harness.recorder->publish("b/config/set", "{}"));
    ASSERT_TRUE(harness.client->waitConnected(WaitMs));
    EXPECT_TRUE(log.waitFor("Connected to broker: '" + second.url() + "'"));

    mqtttest::Recorder watcher(second.url());
    ASSERT_TRUE(watcher.connect());
    ASSERT_TRUE(watcher.subscribe("b/#"));
    harness.client->publish(
        MQTT::Message("moved", "yes", MQTT::Retained::No, MQTT::QoS::AtMostOnce), true);
    EXPECT_EQ(watcher.takePayload("b/moved"), "yes");
}

TEST(ClientPublish, JoinsBelowTheBaseAndConvertsTheEnumerations) {
    ClientHarness harness;
    ASSERT_TRUE(harness.startClient());
    harness.client->publish(
        MQTT::Message("x/kept", "1", MQTT::Retained::Yes, MQTT::QoS::AtMostOnce), true);
    harness.client->publish(
        MQTT::Message("x/live", "2", MQTT::Retained::No, MQTT::QoS::AtLeastOnce), true);
    harness.client->publish(
        MQTT::Message("abs/topic", "3", MQTT::Retained::No, MQTT::QoS::ExactlyOnce), false);

    Received message{};
    ASSERT_TRUE(harness.recorder->take("b/x/live", message));
    EXPECT_EQ(message.qos, 1);
    ASSERT_TRUE(harness.recorder->take("abs/topic", message));
    EXPECT_EQ(message.qos, 2);
    EXPECT_EQ(message.payload, "3");

    // Only a late subscriber sees the broker's retained copy.
    mqtttest::Recorder late(harness.broker.url());
    ASSERT_TRUE(late.connect());
    ASSERT_TRUE(late.subscribe("b/x/#", 2));
    ASSERT_TRUE(late.take("b/x/kept", message));
    EXPECT_TRUE(message.retained);
    EXPECT_EQ(message.qos, 0);
    EXPECT_TRUE(late.quiet("b/x/live", 300));
}

// What is published while the broker is away is dropped, not sent late
// after the reconnection, which publishes every retained node again with
// its current value instead.
TEST(ClientPublish, WhatIsPublishedWhileTheBrokerIsAwayIsDropped) {
    testsupport::LogWatch log;
    ClientHarness harness;
    ASSERT_TRUE(harness.startClient());
    harness.recorder.reset();
    harness.broker.stop();
    ASSERT_TRUE(log.waitFor("Disconnected from broker."));
    for (MQTT::QoS const qos : {MQTT::QoS::AtMostOnce, MQTT::QoS::AtLeastOnce}) {
        for (int i = 0; i < 5; ++i) {
            harness.client->publish(MQTT::Message("away/" + std::to_string(MQTT::toMqttQos(qos)),
                                                  std::to_string(i), MQTT::Retained::Yes, qos),
                                    true);
        }
    }
    ASSERT_TRUE(harness.broker.start());
    ASSERT_TRUE(log.waitFor("Connected to broker:", WaitMs + 2000, 2));
    harness.client->publish(MQTT::Message("back", "1", MQTT::Retained::Yes, MQTT::QoS::AtMostOnce),
                            true);

    // Retained, any of them would still be at the broker.
    mqtttest::Recorder late(harness.broker.url());
    ASSERT_TRUE(late.connect());
    ASSERT_TRUE(late.subscribe("b/#", 1));
    EXPECT_EQ(late.takePayload("b/back"), "1");
    EXPECT_TRUE(late.quiet("b/away/0", 500));
    EXPECT_TRUE(late.quiet("b/away/1", 1));
}

TEST(ClientPublish, BaseTopicsWithATrailingSlashOrNoneAtAll) {
    struct BaseCase {
        char const* base;
        char const* topic;
    };
    for (auto const& c : {BaseCase{"b/", "b/x/y"}, BaseCase{"", "x/y"}}) {
        ClientHarness harness(c.base);
        ASSERT_TRUE(harness.startClient());
        std::string const payload = std::string("base '") + c.base + "'";
        harness.client->publish(
            MQTT::Message("x/y", payload, MQTT::Retained::No, MQTT::QoS::AtMostOnce), true);
        EXPECT_EQ(harness.recorder->takePayload(c.topic), payload);
    }
}

// Each switch adds its own line; the payload shows only with "log/payload".
TEST(ClientLog, SwitchesLogPublishedAndReceivedMessages) {
    struct Switches {
        bool published;
        bool received;
        bool payload;
    };
    for (auto const& c :
         {Switches{false, false, true}, Switches{true, false, false}, Switches{true, false, true},
          Switches{false, true, false}, Switches{false, true, true}}) {
        SCOPED_TRACE(std::to_string(c.published) + std::to_string(c.received) +
                     std::to_string(c.payload));
        testsupport::LogWatch log;
        MQTT::Client client("b", "MQTT");
        MQTT::Config settings("b", "MQTT");
        settings.setLogPublished(c.published);
        settings.setLogReceived(c.received);
        settings.setLogPayload(c.payload);
        client.setConfig(settings);
        // Never started: a publication goes nowhere but is logged all the same.
        client.publish(MQTT::Message("out", "\"p1\"", MQTT::Retained::Yes, MQTT::QoS::AtLeastOnce),
                       true);
        client.publish(MQTT::Message("abs", "[2]", MQTT::Retained::No, MQTT::QoS::ExactlyOnce),
                       false);
        client.onMessageReceived("b/in", "\"r1\"", 1, true);
        client.onMessageReceived("other", "{}", 0, false);

        size_t const published = c.published ? 1 : 0;
        size_t const received = c.received ? 1 : 0;
        EXPECT_EQ(log.count("[MQTT::Client] Publishing retained message (qos=1): b/out"),
                  published);
        EXPECT_EQ(log.count("[MQTT::Client] Publishing message (qos=2): abs"), published);
        EXPECT_EQ(log.count("[MQTT::Client] Retained message received (qos=1): b/in"), received);
        EXPECT_EQ(log.count("[MQTT::Client] New message received (qos=0): other"), received);
        EXPECT_EQ(log.count("b/out : \"p1\""), c.payload ? published : 0);
        EXPECT_EQ(log.count("abs : [2]"), c.payload ? published : 0);
        EXPECT_EQ(log.count("b/in : \"r1\""), c.payload ? received : 0);
        EXPECT_EQ(log.count("other : {}"), c.payload ? received : 0);
    }
}

TEST(ClientLog, AReceivedPasswordNeverReachesTheLog) {
    testsupport::LogWatch log;
    MQTT::Client client("b", "MQTT");
    MQTT::Config settings("b", "MQTT");
    settings.setLogReceived(true);
    settings.setLogPayload(true);
    client.setConfig(settings);
    client.onMessageReceived("b/config/set", R"({"mqtt":{"password":"s3cret"}})", 0, false);
    client.onMessageReceived("b/config/set", R"({"mqtt":{"password":"s3cret")", 0, false);

    EXPECT_EQ(log.text().find("s3cret"), std::string::npos) << log.text();
    EXPECT_EQ(log.count(R"(b/config/set : {"mqtt":{"password":"***"}})"), 1u) << log.text();
    EXPECT_EQ(log.count(R"(b/config/set : {"***":{"***":"***")"), 1u) << log.text();
}

TEST(ClientSubscriptions, AreRenewedInTheirOrderAfterConnecting) {
    testsupport::LogWatch log;
    ClientHarness harness;
    MQTT::Config settings = harness.settings();
    settings.setLogSubscriptions(true);
    harness.client->setConfig(settings);
    auto const noop = [](MQTT::Message const&) {};
    harness.client->subscribeExpectedResponse("resp/one");
    harness.client->subscribeExpectedRpc("other/call");
    harness.client->subscribeRpc("do/it", [](std::string const&, std::string const&,
                                             std::string const&) { return std::string(); });
    harness.client->subscribeCommand("x/get", noop, true);
    harness.client->subscribeCommand("ext/#", noop, false);
    ASSERT_TRUE(harness.startClient());

    std::string const text = log.text();
    std::vector<std::string> const lines = {
        "Subscribing to external command 'ext/#'...",
        "Subscribing to command 'b/x/get'...",
        "Subscribing to rpc 'b/do/it/request/+'...",
        "Subscribing to rpc 'b/do/it/request/+/+'...",
        "Subscribing to expected rpc 'other/call/response/+'...",
        "Subscribing to expected response 'resp/one'...",
    };
    size_t at = 0;
    for (auto const& line : lines) {
        size_t const found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << text;
        at = found;
    }
    EXPECT_TRUE(log.waitFor("Subscribed to topic 'b/do/it/request/+/+'."));
    EXPECT_TRUE(log.waitFor("Subscriptions thread ended!"));
}

} // namespace
