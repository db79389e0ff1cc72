#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/MQTTClient.h"
#include "mqtt/MQTTClientListener.h"
#include "support/LogWatch.h"
#include "support/MosquittoBroker.h"
#include "support/mqtt/Recorder.h"

namespace {

// Writes every listener call as one line, e.g. "subscribed a/b".
class EventLog : public MQTTClientListener {
public:
    void onConnected() override { add("connected"); }
    void onDisconnected() override { add("disconnected"); }
    void onSubscribed(std::string const& topic) override { add("subscribed " + topic); }
    void onUnsubscribed(std::string const& topic) override { add("unsubscribed " + topic); }
    void onMessageSent(int) override { add("sent"); }
    void onMessageDelivered(int) override { add("delivered"); }
    void onMessageReceived(std::string const& topic, std::string const& payload, int qos,
                           bool retained) override {
        add("received " + topic + " '" + payload + "' " + std::to_string(qos) +
            (retained ? " retained" : ""));
    }
    void onConnectFailed(std::string const& reason, bool versionRefused) override {
        add("connect failed " + reason + (versionRefused ? " (version)" : ""));
    }
    void onSubscribeFailed(std::string const& topic) override { add("subscribe failed " + topic); }
    void onUnsubscribeFailed(std::string const& topic) override {
        add("unsubscribe failed " + topic);
    }
    void onMessageSendFailed(int) override { add("send failed"); }

    // Waits (bounded) for the event.
    bool waitFor(std::string const& event) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), [&] {
            for (auto const& seen : events) {
                if (seen == event) {
                    return true;
                }
            }
            return false;
        });
    }
    std::vector<std::string> all() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }

private:
    void add(std::string const& event) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            events.push_back(event);
        }
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;
};

TEST(BrokerWrapper, RequestsBeforeTheFirstConnectFail) {
    testsupport::LogWatch log;
    EventLog events;
    MQTTClient wrapper(&events);
    wrapper.setLogEnabled(true);
    EXPECT_FALSE(wrapper.isConnected());
    EXPECT_FALSE(wrapper.disconnect(0));
    EXPECT_FALSE(wrapper.subscribe("a", 0));
    EXPECT_FALSE(wrapper.unsubscribe("a"));
    // Lost for want of a client, which the wrapper logs itself.
    EXPECT_EQ(wrapper.publish("a", "p", 0, false), "");
    EXPECT_FALSE(wrapper.wait(0));
    EXPECT_EQ(log.count("[MQTTClient] Client not connected."), 4u);
    EXPECT_EQ(wrapper.clientId(), "velt_mqtt_client");

    // An address the library rejects fails the connect itself.
    wrapper.setUrl("nonsense://127.0.0.1:1");
    EXPECT_FALSE(wrapper.connect());
    EXPECT_TRUE(log.waitFor("[MQTTClient] [ERROR] "));
    EXPECT_TRUE(events.all().empty());
}

TEST(BrokerWrapper, ReportsEveryRequestsOutcome) {
    testsupport::MosquittoBroker broker;
    ASSERT_TRUE(broker.start());
    EventLog events;
    MQTTClient wrapper(&events);
    wrapper.setUrl(broker.url());
    wrapper.setClientId("wrapper-test");
    wrapper.setUsername("someone");
    EXPECT_EQ(wrapper.username(), "someone");
    EXPECT_EQ(wrapper.password(), "");
    ASSERT_TRUE(wrapper.connect());
    ASSERT_TRUE(events.waitFor("connected"));
    EXPECT_TRUE(wrapper.isConnected());
    EXPECT_NE(broker.logText().find(" as wrapper-test "), std::string::npos);

    ASSERT_TRUE(wrapper.subscribe("w/#", 2));
    ASSERT_TRUE(events.waitFor("subscribed w/#"));
    mqtttest::Recorder peer(broker.url());
    ASSERT_TRUE(peer.connect());
    ASSERT_TRUE(peer.publish("w/empty", "", 1, false));
    EXPECT_TRUE(events.waitFor("received w/empty '' 1"));
    // The retain flag as it was published, also on a live message.
    ASSERT_TRUE(peer.publish("w/kept", "k", 0, true));
    EXPECT_TRUE(events.waitFor("received w/kept 'k' 0 retained"));

    ASSERT_EQ(wrapper.publish("w/mine", "m", 1, false), "");
    EXPECT_TRUE(events.waitFor("sent"));
    EXPECT_TRUE(events.waitFor("delivered"));
    EXPECT_TRUE(events.waitFor("received w/mine 'm' 1"));
    EXPECT_TRUE(wrapper.wait(-1));

    ASSERT_TRUE(wrapper.unsubscribe("w/#"));
    EXPECT_TRUE(events.waitFor("unsubscribed w/#"));

    // A requested disconnect is reported like a lost connection; the next
    // connect reuses the library client and reaches the same broker.
    ASSERT_TRUE(wrapper.disconnect(0));
    EXPECT_TRUE(events.waitFor("disconnected"));
    ASSERT_TRUE(wrapper.connect());
    EXPECT_TRUE(wrapper.wait(5000));
    EXPECT_TRUE(wrapper.isConnected());

    // A lost connection too.
    broker.stop();
    for (int i = 0; i < 250 && wrapper.isConnected(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(wrapper.isConnected());
    auto const all = events.all();
    EXPECT_EQ(std::count(all.begin(), all.end(), "disconnected"), 2);
}

// Two brokers, for a wrapper that moves from the first to the second.
class BrokerWrapperMoving : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(first.start());
        ASSERT_TRUE(second.start());
    }

    testsupport::MosquittoBroker first;
    testsupport::MosquittoBroker second;
};

TEST_F(BrokerWrapperMoving, ANewAddressMakesANewLibraryClient) {
    EventLog events;
    MQTTClient wrapper(&events);
    wrapper.setUrl(first.url());
    wrapper.setClientId("mover");
    ASSERT_TRUE(wrapper.connect());
    ASSERT_TRUE(wrapper.wait(5000));
    wrapper.setUrl(second.url());
    ASSERT_TRUE(wrapper.connect());
    ASSERT_TRUE(wrapper.wait(5000));
    EXPECT_TRUE(wrapper.isConnected());
    EXPECT_NE(second.logText().find(" as mover "), std::string::npos);
}

// Holds the callback of a message on "hold" for longer than the wrapper
// waits before it logs an old client that is still busy.
class HoldingListener : public EventLog {
public:
    void onMessageReceived(std::string const& topic, std::string const& payload, int qos,
                           bool retained) override {
        if (topic != "hold") {
            EventLog::onMessageReceived(topic, payload, qos, retained);
            return;
        }
        held = true;
        std::this_thread::sleep_for(std::chrono::seconds(11));
        released = true;
    }

    std::atomic<bool> held{false};
    std::atomic<bool> released{false};
};

// Connects wrapper to the peer's broker at url, and has the peer publish on
// "hold" until the listener holds that message's callback.
template <typename Listener>
bool holdCallback(MQTTClient& wrapper, Listener& listener, std::string const& url,
                  mqtttest::Recorder& peer) {
    wrapper.setUrl(url);
    if (!wrapper.connect() || !wrapper.wait(5000) || !wrapper.subscribe("hold", 0) ||
        !listener.waitFor("subscribed hold") || !peer.connect() || !peer.publish("hold", "")) {
        return false;
    }
    for (int i = 0; i < 250 && !listener.held; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return listener.held;
}

TEST_F(BrokerWrapperMoving, AnOldClientOutlivesItsLongestCallback) {
    testsupport::LogWatch log;
    HoldingListener listener;
    MQTTClient wrapper(&listener);
    mqtttest::Recorder peer(first.url());
    ASSERT_TRUE(holdCallback(wrapper, listener, first.url(), peer));

    // A new address retires the old client: only once the handler returned,
    // the long wait logged on the way.
    wrapper.setUrl(second.url());
    ASSERT_TRUE(wrapper.connect());
    EXPECT_TRUE(listener.released);
    EXPECT_EQ(log.count("[MQTTClient] Old client still in use after 10 s: waiting for its "
                        "callbacks to return"),
              1u);
    EXPECT_TRUE(wrapper.wait(5000));
    EXPECT_TRUE(wrapper.isConnected());
}

// Holds the callback of a message on "hold" until released.
class GateListener : public EventLog {
public:
    void onMessageReceived(std::string const& topic, std::string const& payload, int qos,
                           bool retained) override {
        EventLog::onMessageReceived(topic, payload, qos, retained);
        held = true;
        for (int i = 0; i < 500 && !open; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        held = false;
    }

    std::atomic<bool> held{false};
    std::atomic<bool> open{false};
};

// Replacing a library client must never wait for a handler (a firmware run
// holds one for minutes): while one runs the client is kept, else it goes at
// once, whatever arrives meanwhile.
TEST(BrokerWrapper, AClientIsClosedOnlyWhileNoCallbackRuns) {
    testsupport::MosquittoBroker broker;
    ASSERT_TRUE(broker.start());
    GateListener listener;
    MQTTClient wrapper(&listener);
    mqtttest::Recorder peer(broker.url());
    ASSERT_TRUE(holdCallback(wrapper, listener, broker.url(), peer));

    auto const asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(wrapper.closeIfIdle());
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(500));
    EXPECT_TRUE(wrapper.isConnected());

    listener.open = true;
    for (int i = 0; i < 250 && listener.held; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Messages keep coming while it goes: none holds it back. One whose
    // short callback runs at the moment asked keeps it for another try.
    for (int i = 0; i < 20; ++i) {
        peer.publish("hold", std::to_string(i));
    }
    bool closed = false;
    for (int i = 0; i < 100 && !closed; ++i) {
        closed = wrapper.closeIfIdle();
    }
    EXPECT_TRUE(closed);
    EXPECT_FALSE(wrapper.isConnected());
    EXPECT_TRUE(wrapper.connect());
    EXPECT_TRUE(wrapper.wait(5000));
}

// Messages of QoS 1 in flight when the connection is lost stay in the
// library's store; a new library client starts a clean session, so a closed
// one leaves nothing there, however often the broker goes away.
TEST(BrokerWrapper, AClosedClientLeavesNothingInTheMessageStore) {
    testsupport::MosquittoBroker broker;
    // One message in flight at a time: most of the burst still waits when
    // the broker goes.
    broker.configure("max_inflight_messages 1");
    ASSERT_TRUE(broker.start());
    EventLog events;
    MQTTClient wrapper(&events);
    wrapper.setUrl(broker.url());
    size_t lost = 0;
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(wrapper.connect());
        ASSERT_TRUE(wrapper.wait(5000));
        for (int i = 0; i < 1000; ++i) {
            ASSERT_EQ(wrapper.publish("s/" + std::to_string(i), std::string(1000, 's'), 1, false),
                      "");
        }
        broker.stop();
        lost += wrapper.storedMessages();
        wrapper.close();
        EXPECT_EQ(wrapper.storedMessages(), 0u) << round;
        ASSERT_TRUE(broker.start());
    }
    EXPECT_GT(lost, 0u) << "no message was in flight at a loss";
}

TEST(BrokerWrapper, ANullListenerDropsEveryEvent) {
    testsupport::MosquittoBroker broker;
    ASSERT_TRUE(broker.start());
    MQTTClient wrapper(nullptr);
    wrapper.setUrl(broker.url());
    ASSERT_TRUE(wrapper.connect());
    ASSERT_TRUE(wrapper.wait(5000));
    ASSERT_TRUE(wrapper.subscribe("n/#", 1));
    ASSERT_EQ(wrapper.publish("n/x", "x", 1, false), "");
    EXPECT_TRUE(wrapper.wait(5000));
    ASSERT_TRUE(wrapper.disconnect(0));
    EXPECT_TRUE(wrapper.wait(5000));
}

// A stop closes the library client when its disconnection has not ended in
// time: with messages of its own still in flight, the library may hold the
// disconnection for a second or more, and closing the client then ends both.
// That is a clean stop, with no failure in the log.
TEST(BrokerWrapper, AClientClosedWhileItsDisconnectionWaitsLogsNoFailure) {
    testsupport::MosquittoBroker broker;
    ASSERT_TRUE(broker.start());
    testsupport::LogWatch log;
    bool closedFirst = false;
    std::string identity;
    for (int attempt = 0; attempt < 10 && !closedFirst; ++attempt) {
        identity = "closer" + std::to_string(attempt);
        EventLog events;
        MQTTClient wrapper(&events);
        wrapper.setUrl(broker.url());
        wrapper.setClientId(identity);
        ASSERT_TRUE(wrapper.connect());
        ASSERT_TRUE(events.waitFor("connected"));
        ASSERT_TRUE(wrapper.subscribe("f/#", 1));
        for (int i = 0; i < 50; ++i) {
            ASSERT_EQ(wrapper.publish("f/" + std::to_string(i), std::string(1000, 'f'), 1, false),
                      "");
        }
        ASSERT_TRUE(wrapper.disconnect(0));
        wrapper.close();
        closedFirst = log.waitFor("[MQTTClient] Disconnect: the client was closed first", 1000);
        auto const all = events.all();
        EXPECT_EQ(std::count(all.begin(), all.end(), "disconnected"), closedFirst ? 0 : 1);
    }
    EXPECT_TRUE(closedFirst) << "no disconnection was left to the close";
    EXPECT_EQ(log.count("Disconnect failed"), 0u) << log.text();
    // Closing ended the connection: the broker let the client go.
    bool ended = false;
    for (int i = 0; i < 250 && !ended; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::string const text = broker.logText();
        ended = text.find("Client " + identity + " disconnected") != std::string::npos ||
                text.find("Client " + identity + " closed its connection") != std::string::npos;
    }
    EXPECT_TRUE(ended) << broker.logText();
}

// Descriptor 0 closed for the length of a test, and given back after it.
class StandardInputClosed {
public:
    StandardInputClosed() : saved(dup(STDIN_FILENO)) { close(STDIN_FILENO); }
    ~StandardInputClosed() {
        dup2(saved, STDIN_FILENO);
        close(saved);
    }
    StandardInputClosed(StandardInputClosed const&) = delete;
    StandardInputClosed& operator=(StandardInputClosed const&) = delete;

private:
    int saved;
};

// The library itself may close descriptor 0 (its two threads closing one
// connection at once), and takes a socket given 0 for none: a connection
// made on it never reached the broker's acknowledgement.
TEST(BrokerWrapper, ConnectsAfterDescriptorZeroWasClosed) {
    testsupport::MosquittoBroker broker;
    ASSERT_TRUE(broker.start());
    StandardInputClosed const closed;
    EventLog events;
    MQTTClient wrapper(&events);
    wrapper.setUrl(broker.url());
    wrapper.setClientId("zero");
    ASSERT_TRUE(wrapper.connect());
    EXPECT_TRUE(events.waitFor("connected")) << broker.logText();
    // Given back as a service is started: onto /dev/null.
    struct stat zero {};
    struct stat null {};
    ASSERT_EQ(fstat(STDIN_FILENO, &zero), 0);
    ASSERT_EQ(stat("/dev/null", &null), 0);
    EXPECT_EQ(zero.st_rdev, null.st_rdev);
    wrapper.close();
}

} // namespace
