#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/LambdaTree.h"
#include "mqtt/Client.h"
#include "mqtt/MQTTPublisher.h"
#include "mqtt/Message.h"
#include "mqtt/SendBacklog.h"

// A client built on an outbox of its own runs without a broker: a message
// handed to onMessageReceived is dispatched on the caller's thread, and what
// the client answers is in the outbox when the call returns.
namespace {

using json = nlohmann::json;

struct Published {
    std::string topic;
    std::string payload;
    int qos;
    bool retained;
};

// Counts what it takes on as waiting to be sent, as the library client
// does, until the test says it was written.
class Outbox : public MQTTPublisher {
public:
    std::string publish(std::string const& topic, std::string const& payload, int qos,
                        bool retained) override {
        SendBacklog::Connection connection = 0;
        std::string refusal = backlog.add(topic.size() + payload.size(), connection);
        if (refusal.empty()) {
            std::lock_guard<std::mutex> lock(mutex);
            messages.push_back({topic, payload, qos, retained});
        }
        return refusal;
    }
    size_t queuedBytes() const override { return backlog.bytes(); }
    SendBacklog backlog{MQTT::MaxQueuedBytes};
    std::vector<Published> take() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Published> taken;
        taken.swap(messages);
        return taken;
    }

private:
    std::mutex mutex;
    std::vector<Published> messages;
};

// A client below "b" with one call ("echo") and one tree node ("node",
// value 5), its tree topics registered as on a first connection.
class BrokerFree : public ::testing::Test {
protected:
    BrokerFree() {
        client.subscribeRpc("echo",
                            [](std::string const&, std::string const& payload, std::string const&) {
                                return MQTT::Client::makeRpcCompleted(json::parse(payload));
                            });
        LambdaTree tree;
        tree.insert({"node", LambdaTree([] { return std::make_pair(true, json(5)); })});
        client.subscribeLambdaTree(tree, "");
        client.updateLambdaTreeSubscriptions("", false);
    }

    Outbox outbox;
    MQTT::Client client{"b", "MQTT", outbox};
};

TEST_F(BrokerFree, ReceivedMessagesAreAnsweredBeforeTheCallReturns) {
    struct Case {
        char const* topic;
        char const* payload;
        int qos;
        Published reply;
    };
    Case const cases[] = {
        {"b/echo/request/7",
         R"("x")",
         1,
         {"b/echo/response/7", R"({"completed":true,"data":"x"})", 1, false}},
        {"b/echo/request/ui/8",
         "2",
         0,
         {"b/echo/response/ui/8", R"({"completed":true,"data":2})", 0, false}},
        {"b/node/get", "", 2, {"b/node", "5", 0, false}},
        {"b/node/get/request/9",
         "",
         0,
         {"b/node/get/response/9", R"({"completed":true,"data":5})", 0, false}},
        {"b/nothing",
         "",
         0,
         {"b/error", R"({"command":"nothing","error":"Unknown topic"})", 0, false}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.topic);
        client.onMessageReceived(c.topic, c.payload, c.qos, false);
        auto const published = outbox.take();
        ASSERT_EQ(published.size(), 1u);
        EXPECT_EQ(published[0].topic, c.reply.topic);
        EXPECT_EQ(published[0].payload, c.reply.payload);
        EXPECT_EQ(published[0].qos, c.reply.qos);
        EXPECT_EQ(published[0].retained, c.reply.retained);
    }
    EXPECT_FALSE(client.isConnected());
}

TEST_F(BrokerFree, PublicationsReachTheOutboxInTheBrokersTerms) {
    client.publish(MQTT::Message("status", "{}", MQTT::Retained::Yes, MQTT::QoS::AtLeastOnce),
                   true);
    client.publish(MQTT::Message("other/abs", "x", MQTT::Retained::No, MQTT::QoS::ExactlyOnce),
                   false);
    client.publishLambdaTreeNode("node", MQTT::Retained::Yes, MQTT::QoS::AtMostOnce);
    auto const published = outbox.take();
    ASSERT_EQ(published.size(), 3u);
    EXPECT_EQ(published[0].topic, "b/status");
    EXPECT_EQ(published[0].qos, 1);
    EXPECT_TRUE(published[0].retained);
    EXPECT_EQ(published[1].topic, "other/abs");
    EXPECT_EQ(published[1].qos, 2);
    EXPECT_FALSE(published[1].retained);
    EXPECT_EQ(published[2].topic, "b/node");
    EXPECT_EQ(published[2].payload, "5");
    EXPECT_EQ(published[2].qos, 0);
    EXPECT_TRUE(published[2].retained);
}

// The bytes waiting to be sent are bounded as well as their number: a
// publication that would take them over the bound is refused, and taken
// again once enough were written.
TEST_F(BrokerFree, PublicationsOverTheBytesWaitingToBeSentAreRefusedUntilSomeAreWritten) {
    // "b/x" and its payload: a mebibyte, a sixteenth of the bound.
    size_t const each = 1u << 20;
    MQTT::Message const message("x", std::string(each - 3, 'p'), MQTT::Retained::No,
                                MQTT::QoS::AtMostOnce);
    for (size_t i = 0; i < MQTT::MaxQueuedBytes / each; ++i) {
        ASSERT_TRUE(client.publish(message, true)) << i;
    }
    EXPECT_EQ(outbox.backlog.bytes(), MQTT::MaxQueuedBytes);
    EXPECT_EQ(client.tryPublish(message, true), "16777216 bytes wait to be sent, at most 16777216");
    EXPECT_EQ(outbox.take().size(), MQTT::MaxQueuedBytes / each);

    outbox.backlog.remove(each, 0);
    EXPECT_TRUE(client.publish(message, true));
    EXPECT_FALSE(client.publish(message, true));
    EXPECT_EQ(outbox.take().size(), 1u);
}

// Threads that publish at once are held to the bound together: the bytes
// waiting never pass it, however the checks interleave.
TEST_F(BrokerFree, ThreadsPublishingAtOnceNeverPassTheBytesWaitingBound) {
    size_t const each = 1u << 20;
    MQTT::Message const message("x", std::string(each - 3, 'p'), MQTT::Retained::No,
                                MQTT::QoS::AtMostOnce);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            while (!go) {
                std::this_thread::yield();
            }
            for (int i = 0; i < 8; ++i) {
                client.publish(message, true);
            }
        });
    }
    go = true;
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(outbox.backlog.bytes(), MQTT::MaxQueuedBytes);
    EXPECT_EQ(outbox.take().size(), MQTT::MaxQueuedBytes / each);
}

} // namespace
