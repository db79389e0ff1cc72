#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/Client.h"
#include "mqtt/RequestLoad.h"
#include "support/ClientHarness.h"
#include "support/LogWatch.h"
#include "support/ScratchDir.h"
#include "support/TimeScale.h"
#include "support/mqtt/Recorder.h"

namespace {

using json = nlohmann::json;
using mqtttest::ClientHarness;
using mqtttest::Received;

// What handlers saw, taken on the library's receive thread.
class Seen {
public:
    MQTT::Client::CommandHandler handler(std::string const& tag) {
        return [this, tag](MQTT::Message const& message) {
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back({tag, message.topic, message.payload, message.retained, message.qos});
        };
    }
    struct Entry {
        std::string tag;
        std::string topic;
        std::string payload;
        MQTT::Retained retained;
        MQTT::QoS qos;
    };
    // Waits (bounded) until n entries are there.
    std::vector<Entry> wait(size_t n) {
        for (int i = 0; i < 250; ++i) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (seen.size() >= n) {
                    return seen;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }

private:
    std::mutex mutex;
    std::vector<Entry> seen;
};

// Serves the call "n" with a reply of as many bytes as its payload asks
// for, counting the calls.
void serveSizedReplies(ClientHarness& harness, std::atomic<int>& calls) {
    harness.client->subscribeRpc(
        "n", [&calls](std::string const&, std::string const& payload, std::string const&) {
            ++calls;
            return std::string(std::stoul(payload), 'r');
        });
}

json errorReport(mqtttest::Recorder& recorder) {
    Received message{};
    if (!recorder.take("b/error", message)) {
        return nullptr;
    }
    EXPECT_FALSE(message.retained);
    // A connection's first report goes at QoS 1, so that a broker's refusal shows.
    EXPECT_LE(message.qos, 1);
    return json::parse(message.payload);
}

TEST(Commands, InternalAndExternalTopicsReachTheirHandlers) {
    ClientHarness harness;
    Seen seen;
    harness.client->subscribeCommand("x/get", seen.handler("internal"), true);
    harness.client->subscribeCommand("x/+/set", seen.handler("plus"), true);
    harness.client->subscribeCommand("other/#", seen.handler("external"), false);
    // A second registration keeps the first handler.
    harness.client->subscribeCommand("x/get", seen.handler("second"), true);
    ASSERT_TRUE(harness.startClient());

    ASSERT_TRUE(harness.recorder->publish("b/x/get", "p1", 1));
    auto entries = seen.wait(1);
    ASSERT_TRUE(harness.recorder->publish("b/x/1/set", "p2", 0));
    entries = seen.wait(2);
    ASSERT_TRUE(harness.recorder->publish("other/y", "p3", 0));
    entries = seen.wait(3);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].tag, "internal");
    EXPECT_EQ(entries[0].topic, "x/get");
    EXPECT_EQ(entries[0].payload, "p1");
    // The client subscribes with QoS 0, so the broker delivers at most that.
    EXPECT_EQ(entries[0].qos, MQTT::QoS::AtMostOnce);
    EXPECT_EQ(entries[0].retained, MQTT::Retained::No);
    EXPECT_EQ(entries[1].tag, "plus");
    EXPECT_EQ(entries[1].topic, "x/1/set");
    EXPECT_EQ(entries[2].tag, "external");
    EXPECT_EQ(entries[2].topic, "other/y");
    EXPECT_EQ(harness.recorder->takePayload("b/error", 200), "");

    // QoS 2 passes to the handler unchanged.
    harness.client->onMessageReceived("b/x/get", "p4", 2, false);
    entries = seen.wait(4);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[3].topic, "x/get");
    EXPECT_EQ(entries[3].qos, MQTT::QoS::ExactlyOnce);
}

TEST(Commands, WhereAnExactTopicAndAFilterBothMatchTheFirstInOrderTakesIt) {
    ClientHarness harness;
    Seen seen;
    // '+' sorts before letters, so "x/+" comes before "x/get"; "y/get"
    // comes before the filter that extends it.
    for (auto const& [topic, tag] : {std::pair{"x/get", "x exact"}, std::pair{"y/get", "y exact"},
                                     std::pair{"y/get/#", "y filter"}}) {
        harness.client->subscribeCommand(topic, seen.handler(tag), true);
    }
    ASSERT_TRUE(harness.startClient());
    // Registered while running.
    harness.client->subscribeCommand("x/+", seen.handler("x filter"), true);

    harness.client->onMessageReceived("b/x/get", "1", 0, false);
    harness.client->onMessageReceived("b/y/get", "2", 0, false);
    harness.client->onMessageReceived("b/y/get/z", "3", 0, false);
    // Without the filter the exact topic takes it again.
    EXPECT_TRUE(harness.client->unsubscribeCommand("x/+", true));
    harness.client->onMessageReceived("b/x/get", "4", 0, false);
    harness.client->onMessageReceived("b/x/set", "5", 0, false);

    auto const entries = seen.wait(4);
    std::vector<std::string> tags;
    for (auto const& entry : entries) {
        tags.push_back(entry.tag + " " + entry.payload);
    }
    EXPECT_EQ(tags,
              (std::vector<std::string>{"x filter 1", "y exact 2", "y filter 3", "x exact 4"}));
    EXPECT_EQ(errorReport(*harness.recorder),
              json::parse(R"({"command":"x/set","error":"Unknown topic"})"));
}

TEST(Commands, ARemovedCommandBecomesAnUnknownTopic) {
    testsupport::LogWatch log;
    ClientHarness harness;
    Seen seen;
    harness.client->subscribeCommand("x/get", seen.handler("x"), true);
    EXPECT_FALSE(harness.client->unsubscribeCommand("never/registered", true));
    ASSERT_TRUE(harness.startClient());
    EXPECT_TRUE(harness.client->unsubscribeCommand("x/get", true));
    EXPECT_FALSE(harness.client->unsubscribeCommand("x/get", true));

    // A message that still arrives for it finds no handler.
    harness.client->onMessageReceived("b/x/get", "", 0, false);
    EXPECT_EQ(errorReport(*harness.recorder),
              json::parse(R"({"command":"x/get","error":"Unknown topic"})"));
    harness.client->onMessageReceived("b/nothing", "", 0, false);
    Received report{};
    ASSERT_TRUE(harness.recorder->take("b/error", report));
    EXPECT_EQ(report.payload, R"({"command":"nothing","error":"Unknown topic"})");
    // The warning comes once a minute: the second is only counted.
    EXPECT_TRUE(log.waitFor("Handling of topic 'x/get' failed: \"Unknown topic\""));
    EXPECT_EQ(log.count("Handling of topic 'nothing'"), 0u);
    EXPECT_EQ(seen.wait(0).size(), 0u);
}

TEST(Commands, AThrowingHandlerIsReportedAndTheClientGoesOn) {
    ClientHarness harness;
    Seen seen;
    harness.client->subscribeCommand(
        "x/get", [](MQTT::Message const&) { throw std::runtime_error("boom"); }, true);
    harness.client->subscribeCommand("y/get", seen.handler("y"), true);
    ASSERT_TRUE(harness.startClient());
    ASSERT_TRUE(harness.recorder->publish("b/x/get", ""));
    // Named below the base topic, as the handlers' own reports are.
    EXPECT_EQ(errorReport(*harness.recorder), json::parse(R"({"command":"x/get","error":"boom"})"));
    ASSERT_TRUE(harness.recorder->publish("b/y/get", "after"));
    EXPECT_EQ(seen.wait(1).size(), 1u);
}

// Every error report names its topic below the base: the client sent it
// there and may subscribe below it only. A topic elsewhere (an external
// command's) is named whole; so is one that merely contains the base.
TEST(Commands, EveryErrorReportNamesItsTopicBelowTheBase) {
    ClientHarness harness;
    auto const fail = [](MQTT::Message const&) { throw std::runtime_error("boom"); };
    harness.client->subscribeCommand("x/get", fail, true);
    harness.client->subscribeCommand("b/ext", fail, false);
    harness.client->subscribeCommand("elsewhere/ext", fail, false);
    harness.client->subscribeRpc("n",
                                 [](std::string const&, std::string const&, std::string const&) {
                                     return MQTT::Client::makeRpcCompleted(nullptr);
                                 });
    ASSERT_TRUE(harness.startClient());
    struct Case {
        char const* what;
        char const* topic;
        char const* error;
        char const* command;
    };
    Case const cases[] = {
        {"unknown topic", "b/nothing/here", "Unknown topic", "nothing/here"},
        {"unknown topic with an empty level", "b/nothing//here", "Unknown topic", "nothing//here"},
        {"unknown topic holding the base", "xb/b/y", "Unknown topic", "xb/b/y"},
        {"empty call id", "b/n/request/", "Empty call id", "n/request/"},
        {"a command's handler failed", "b/x/get", "boom", "x/get"},
        {"an external command under the base failed", "b/ext", "boom", "ext"},
        {"an external command elsewhere failed", "elsewhere/ext", "boom", "elsewhere/ext"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        harness.client->onMessageReceived(c.topic, "", 0, false);
        json const report = errorReport(*harness.recorder);
        EXPECT_EQ(report.value("error", ""), c.error);
        EXPECT_EQ(report.value("command", ""), c.command);
    }
}

// One command sent back to back through the broker, 20 ms each: once
// requests have waited half a second behind it, it is refused until the
// service has caught up, with one notice on the error topic however many
// are refused (the log counts them), while another command is still
// carried out.
TEST(Commands, ACommandThatKeepsTheServiceBusyIsRefusedWithOneNoticeUntilCaughtUp) {
    testsupport::LogWatch log;
    ClientHarness harness;
    std::atomic<int> carriedOut{0};
    harness.client->subscribeCommand(
        "x/get",
        [&carriedOut](MQTT::Message const&) {
            ++carriedOut;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        },
        true);
    Seen seen;
    harness.client->subscribeCommand("y/get", seen.handler("y"), true);
    ASSERT_TRUE(harness.startClient());
    mqtttest::Recorder sender(harness.broker.url());
    ASSERT_TRUE(sender.connect());

    // 1.6 s of work in all.
    int const requests = 80;
    for (int i = 0; i < requests; ++i) {
        ASSERT_TRUE(sender.publish("b/x/get", ""));
    }
    ASSERT_TRUE(sender.publish("b/y/get", ""));
    EXPECT_EQ(seen.wait(1).size(), 1u);
    EXPECT_GE(carriedOut, 10);
    EXPECT_LE(carriedOut, 60);

    json const notice = errorReport(*harness.recorder);
    EXPECT_EQ(notice.value("command", ""), "x/get") << notice;
    EXPECT_EQ(notice["error"].value("code", 0), 72) << notice;
    EXPECT_TRUE(harness.recorder->quiet("b/error", 300));
    EXPECT_EQ(log.count("[MQTT::Client] Request 'b/x/get' refused"), 1u) << log.text();

    // Caught up: carried out again.
    int const before = carriedOut;
    ASSERT_TRUE(sender.publish("b/x/get", ""));
    auto const deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(testsupport::EventWaitMs);
    while (carriedOut == before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(carriedOut, before + 1);
}

// One client floods the broker with a command that publishes its answer
// and takes a millisecond, as a whole-tree get does, faster than the
// client under test carries it out; another client's request, sent as the
// flood's last has gone, is carried out within half the flood's work (the
// flood refused meanwhile: on an idle machine within a second, under a
// sanitizer on a loaded one within four), not after the whole of it.
TEST(Commands, AnotherClientIsServedSoonAfterAFloodEnds) {
    ClientHarness harness;
    std::atomic<bool> ended{false};
    std::atomic<int> carriedOut{0};
    harness.client->subscribeCommand(
        "x/get",
        [&harness, &ended, &carriedOut](MQTT::Message const&) {
            if (ended) {
                return;
            }
            ++carriedOut;
            harness.client->publish(MQTT::Message("x/value", std::string(2000, 'v'),
                                                  MQTT::Retained::No, MQTT::QoS::AtMostOnce),
                                    true);
            auto const until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
            while (std::chrono::steady_clock::now() < until) {
            }
        },
        true);
    Seen seen;
    harness.client->subscribeCommand("y/get", seen.handler("y"), true);
    ASSERT_TRUE(harness.startClient());
    mqtttest::Recorder flooder(harness.broker.url());
    mqtttest::Recorder other(harness.broker.url());
    ASSERT_TRUE(flooder.connect());
    ASSERT_TRUE(other.connect());

    // Over 10 s of work in all.
    for (int i = 0; i < 10000; ++i) {
        ASSERT_TRUE(flooder.publish("b/x/get", ""));
    }
    auto const end = std::chrono::steady_clock::now();
    ASSERT_TRUE(other.publish("b/y/get", ""));
    auto const bound = std::chrono::seconds(5 * testsupport::TimeScale);
    while (seen.wait(1).empty() && std::chrono::steady_clock::now() - end < bound) {
    }
    EXPECT_EQ(seen.wait(0).size(), 1u) << "not carried out within the bound";
    EXPECT_LT(std::chrono::steady_clock::now() - end, bound)
        << carriedOut << " of the flood carried out";
    // What is left of the flood goes by without using the harness, which
    // goes first.
    ended = true;
}

// A command "x/set" and a call "n" that count what reaches them.
class CommandAndCall : public ::testing::Test {
protected:
    CommandAndCall() {
        harness.client->subscribeCommand("x/set", seen.handler("x"), true);
        harness.client->subscribeRpc(
            "n", [this](std::string const&, std::string const&, std::string const&) {
                ++calls;
                return MQTT::Client::makeRpcCompleted(nullptr);
            });
    }

    ClientHarness harness;
    Seen seen;
    std::atomic<int> calls{0};
};

TEST_F(CommandAndCall, ARequestBeyondTheLimitIsRefusedUnreadInBothForms) {
    testsupport::LogWatch log;
    ASSERT_TRUE(harness.startClient());
    std::string const atLimit(MQTT::MaxRequestBytes, 'x');
    std::string const beyond = atLimit + 'x';
    std::string const refusal = "Payload too large: 1048577 bytes, at most 1048576";

    // Each is refused; the warning comes once a minute with the count.
    for (int i = 0; i < 3; ++i) {
        harness.client->onMessageReceived("b/x/set", beyond, 0, false);
        EXPECT_EQ(errorReport(*harness.recorder), json({{"command", "x/set"}, {"error", refusal}}));
    }
    EXPECT_EQ(log.count("Handling of topic 'x/set' failed"), 1u) << log.text();
    harness.client->onMessageReceived("b/n/request/1", beyond, 0, false);
    EXPECT_EQ(harness.recorder->takePayload("b/n/response/1"),
              json({{"completed", false}, {"error", {{"description", refusal}}}}).dump());
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(seen.wait(0).size(), 0u);

    harness.client->onMessageReceived("b/x/set", atLimit, 0, false);
    harness.client->onMessageReceived("b/n/request/2", atLimit, 0, false);
    EXPECT_EQ(seen.wait(1).size(), 1u);
    EXPECT_EQ(harness.recorder->takePayload("b/n/response/2"), R"({"completed":true})");
    EXPECT_EQ(calls, 1);
}

// The broker replays a retained message at every subscription: a retained
// request would be carried out again at each connection. It is reported
// once per connection with the way to clear it, and clearing it is no
// request either.
TEST_F(CommandAndCall, RetainedRequestsAreReportedNotCarriedOut) {
    testsupport::LogWatch log;
    auto const warning = [](std::string const& topic) {
        return "Retained request '" + topic +
               "' not carried out: the broker would repeat it at every connection. Clear it by "
               "publishing an empty retained message there (mosquitto_pub -r -n -t '" +
               topic + "')";
    };
    // Retained before the client is there, as an operator leaves them.
    ASSERT_TRUE(harness.recorder->publish("b/x/set", "55", 0, true));
    ASSERT_TRUE(harness.recorder->publish("b/n/request/1", "{}", 0, true));
    ASSERT_TRUE(harness.startClient());
    EXPECT_TRUE(log.waitFor(warning("b/x/set")));
    EXPECT_TRUE(log.waitFor(warning("b/n/request/1")));
    // Once per topic on a connection, however often it comes.
    harness.client->onMessageReceived("b/x/set", "55", 0, true);
    // Requests without the flag are carried out meanwhile.
    ASSERT_TRUE(harness.recorder->publish("b/n/request/2", ""));
    EXPECT_EQ(harness.recorder->takePayload("b/n/response/2"), R"({"completed":true})");
    harness.client->onMessageReceived("b/x/set", "56", 0, false);
    ASSERT_EQ(seen.wait(1).size(), 1u);
    EXPECT_EQ(seen.wait(1)[0].payload, "56");
    EXPECT_EQ(log.count(warning("b/x/set")), 1u);

    // The next connection reports them again.
    harness.client->restart();
    ASSERT_TRUE(harness.settled());
    EXPECT_TRUE(log.waitFor(warning("b/x/set"), 5000, 2));
    EXPECT_TRUE(log.waitFor(warning("b/n/request/1"), 5000, 2));

    // The clearing empty message is no request either.
    ASSERT_TRUE(harness.recorder->publish("b/n/request/1", "", 0, true));
    EXPECT_TRUE(log.waitFor("Retained request 'b/n/request/1' cleared, not carried out"));
    EXPECT_TRUE(harness.recorder->quiet("b/n/response/1", 200));
    // After that an empty request there is one.
    ASSERT_TRUE(harness.recorder->publish("b/n/request/1", ""));
    EXPECT_EQ(harness.recorder->takePayload("b/n/response/1"), R"({"completed":true})");
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(seen.wait(2).size(), 1u);
    EXPECT_TRUE(harness.recorder->quiet("b/error", 100));
}

// The broker keeps each message's retain flag as published: a request
// published retained while the client is subscribed, and its clearing, are
// no requests, while an ordinary empty one always is, whatever came before
// on its topic.
TEST_F(CommandAndCall, OnlyMessagesWithoutTheRetainFlagAreCarriedOut) {
    testsupport::LogWatch log;
    ASSERT_TRUE(harness.recorder->publish("b/n/request/1", "", 0, false));
    ASSERT_TRUE(harness.recorder->publish("b/n/request/r", "{}", 0, true));
    ASSERT_TRUE(harness.startClient());
    ASSERT_TRUE(log.waitFor("Retained request 'b/n/request/r' not carried out"));

    // Published retained while the client listens, then cleared.
    ASSERT_TRUE(harness.recorder->publish("b/n/request/live", "{}", 0, true));
    EXPECT_TRUE(log.waitFor("Retained request 'b/n/request/live' not carried out"));
    ASSERT_TRUE(harness.recorder->publish("b/n/request/live", "", 0, true));
    EXPECT_TRUE(log.waitFor("Retained request 'b/n/request/live' cleared, not carried out"));
    ASSERT_TRUE(harness.recorder->publish("b/x/set", "7", 0, true));
    ASSERT_TRUE(harness.recorder->publish("b/x/set", "", 0, true));
    EXPECT_TRUE(harness.recorder->quiet("b/n/response/live", 300));
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(seen.wait(0).size(), 0u);

    // Empty ordinary requests on the topics of reported ones, as a get or a
    // call without arguments are sent, are answered.
    for (char const* id : {"r", "live"}) {
        ASSERT_TRUE(harness.recorder->publish(std::string("b/n/request/") + id, ""));
        EXPECT_EQ(harness.recorder->takePayload(std::string("b/n/response/") + id),
                  R"({"completed":true})")
            << id;
    }
    ASSERT_TRUE(harness.recorder->publish("b/x/set", ""));
    EXPECT_EQ(seen.wait(1).size(), 1u);
    EXPECT_EQ(calls, 2);
    ASSERT_TRUE(harness.recorder->publish("b/n/request/r", "", 0, true));
}

// The warning's command, pasted into a POSIX shell, names exactly the topic
// of the request and runs nothing else, whatever the topic holds.
TEST_F(CommandAndCall, TheClearingCommandQuotesAnyTopicForTheShell) {
    testsupport::LogWatch log;
    testsupport::ScratchDir const dir;
    ASSERT_TRUE(harness.startClient());
    std::string const marker = "(mosquitto_pub -r -n -t ";
    for (std::string const id :
         {"x'$(touch PWNED)'", "a'b", "`touch PWNED`", "$(touch PWNED)", "two words  and more",
          "\xc3\xa9t\xc3\xa9 \xe6\xb8\xa9\xe5\xba\xa6", "''", "\"$HOME\" ; touch PWNED"}) {
        SCOPED_TRACE(id);
        std::string const topic = "b/n/request/" + id;
        ASSERT_TRUE(harness.recorder->publish(topic, "{}", 0, true));
        std::string const line = "Retained request '" + topic + "' not carried out";
        ASSERT_TRUE(log.waitFor(line));
        std::string const text = log.text();
        size_t const from = text.find(marker, text.find(line)) + marker.size();
        size_t const to = text.find('\n', from);
        ASSERT_NE(to, std::string::npos);
        std::string const quoted = text.substr(from, to - from - 1); // without ")"
        std::string const command = "cd '" + dir.path() + "' && printf %s " + quoted;
        std::string printed;
        FILE* const shell = popen(command.c_str(), "r");
        ASSERT_NE(shell, nullptr);
        char buffer[256];
        for (size_t got; (got = fread(buffer, 1, sizeof(buffer), shell)) > 0;) {
            printed.append(buffer, got);
        }
        EXPECT_EQ(pclose(shell), 0);
        EXPECT_EQ(printed, topic);
        EXPECT_EQ(dir.listing(), "");
        ASSERT_TRUE(harness.recorder->publish(topic, "", 0, true));
    }
    EXPECT_EQ(calls, 0);
}

// Any client can retain requests under fresh topics of up to 64 KiB: what
// the client remembers of them per connection is bounded in bytes, not only
// in count. Those beyond are still not carried out.
TEST_F(CommandAndCall, TheRememberedRetainedRequestsAreBoundedInBytes) {
    testsupport::LogWatch log;
    ASSERT_TRUE(harness.startClient());
    for (int i = 0; i < 100; ++i) {
        std::string const id = std::to_string(i) + std::string(65000, 'i');
        harness.client->onMessageReceived("b/n/request/" + id, "{}", 0, true);
    }
    size_t const reported = log.count("' not carried out");
    EXPECT_GE(reported, 1u);
    EXPECT_LE(reported, 5u);
    EXPECT_EQ(calls, 0);
    // A short one still fits.
    harness.client->onMessageReceived("b/n/request/short", "{}", 0, true);
    EXPECT_EQ(log.count("' not carried out"), reported + 1);
}

TEST(Commands, AResponseAwaitedByACommandGoesToItFirst) {
    ClientHarness harness;
    Seen seen;
    harness.client->subscribeCommand("resp/#", seen.handler("command"), false);
    ASSERT_TRUE(harness.startClient());

    std::pair<bool, std::string> result;
    std::thread caller([&] { result = harness.client->command("req/do", "resp/do", "ask", 5000); });
    Received request{};
    ASSERT_TRUE(harness.recorder->take("req/do", request));
    EXPECT_EQ(request.payload, "ask");
    EXPECT_EQ(request.qos, 2);
    ASSERT_TRUE(harness.recorder->publish("resp/do", "answer"));
    caller.join();
    EXPECT_TRUE(result.first);
    EXPECT_EQ(result.second, "answer");
    EXPECT_EQ(seen.wait(0).size(), 0u);

    // Without a responder a zero time-out gives up at once; a late answer
    // then goes on to the other handlers.
    result = harness.client->command("req/do", "resp/do", "ask", 0);
    EXPECT_FALSE(result.first);
    EXPECT_EQ(result.second, "");
    ASSERT_TRUE(harness.recorder->publish("resp/do", "late"));
    auto const entries = seen.wait(1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].payload, "late");
}

MQTT::Client::RpcHandler echo(std::vector<std::string>& calls, std::mutex& mutex) {
    return [&calls, &mutex](std::string const& name, std::string const& payload,
                            std::string const& id) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(name + "|" + payload + "|" + id);
        return MQTT::Client::makeRpcCompleted(json::parse(payload));
    };
}

TEST(Rpc, RequestsAreAnsweredOnTheMatchingResponseTopic) {
    ClientHarness harness;
    std::vector<std::string> calls;
    std::mutex mutex;
    harness.client->subscribeRpc("main/action/fileDelete", echo(calls, mutex));
    harness.client->subscribeRpc("main/action/fileDelete",
                                 [](std::string const&, std::string const&, std::string const&) {
                                     return std::string("second handler");
                                 });
    ASSERT_TRUE(harness.startClient());

    ASSERT_TRUE(harness.recorder->publish("b/main/action/fileDelete/request/42", "\"f\"", 1));
    Received reply{};
    ASSERT_TRUE(harness.recorder->take("b/main/action/fileDelete/response/42", reply));
    EXPECT_EQ(reply.payload, R"({"completed":true,"data":"f"})");
    EXPECT_FALSE(reply.retained);
    EXPECT_EQ(reply.qos, 0);

    ASSERT_TRUE(harness.recorder->publish("b/main/action/fileDelete/request/ui/43", "1"));
    ASSERT_TRUE(harness.recorder->take("b/main/action/fileDelete/response/ui/43", reply));

    // The reply keeps the request's QoS, and is never retained.
    harness.client->onMessageReceived("b/main/action/fileDelete/request/45", "1", 1, false);
    ASSERT_TRUE(harness.recorder->take("b/main/action/fileDelete/response/45", reply));
    EXPECT_EQ(reply.qos, 1);

    harness.client->onMessageReceived("b/main/action/fileDelete/request/44", "2", 2, false);
    ASSERT_TRUE(harness.recorder->take("b/main/action/fileDelete/response/44", reply));
    EXPECT_EQ(reply.qos, 2);
    EXPECT_FALSE(reply.retained);

    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "main/action/fileDelete|\"f\"|42", "main/action/fileDelete|1|43",
                         "main/action/fileDelete|1|45", "main/action/fileDelete|2|44"}));
}

// A request without a call id is refused: its reply would not say whose
// call it answers.
TEST(Rpc, MalformedRequestTopicsAreRefused) {
    ClientHarness harness;
    std::vector<std::string> calls;
    std::mutex mutex;
    harness.client->subscribeRpc("n", echo(calls, mutex));
    ASSERT_TRUE(harness.startClient());
    // A call's report names its topic below the base, as a command's does,
    // empty levels and all.
    struct Case {
        char const* topic;
        char const* error;
        char const* command;
    };
    for (Case const c : {Case{"b/n/request/", "Empty call id", "n/request/"},
                         Case{"b/n/request/ui/", "Empty call id", "n/request/ui/"},
                         Case{"b/n/request//42", "Unknown topic", "n/request//42"},
                         Case{"b/m/request/1", "Unknown topic", "m/request/1"}}) {
        harness.client->onMessageReceived(c.topic, "", 0, false);
        json const report = errorReport(*harness.recorder);
        EXPECT_EQ(report.value("error", ""), c.error) << c.topic;
        EXPECT_EQ(report.value("command", ""), c.command);
    }
    EXPECT_TRUE(harness.recorder->quiet("b/n/response/", 200));
    EXPECT_TRUE(harness.recorder->quiet("b/n/response/ui/", 0));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(calls.empty());
}

TEST(Rpc, AThrowingHandlerIsAnsweredAsFailed) {
    ClientHarness harness;
    harness.client->subscribeRpc(
        "n", [](std::string const&, std::string const&, std::string const&) -> std::string {
            throw std::invalid_argument("bad things");
        });
    ASSERT_TRUE(harness.startClient());
    ASSERT_TRUE(harness.recorder->publish("b/n/request/9", "{}"));
    EXPECT_EQ(harness.recorder->takePayload("b/n/response/9"),
              R"({"completed":false,"error":{"description":"bad things"}})");
    EXPECT_TRUE(harness.recorder->quiet("b/error", 200));
    EXPECT_FALSE(harness.client->unsubscribeRpc("never"));
    EXPECT_TRUE(harness.client->unsubscribeRpc("n"));
}

// A reply the broker would refuse is not published (the broker would drop
// the connection for it): the request is reported on the error topic,
// named by the head of its topic below the base, in one warning, and the
// connection serves on. A call not even the shortest reply of which could
// be published is not carried out; the report says whether it was.
TEST(Rpc, AReplyTheBrokerWouldRefuseIsReportedInsteadOfSent) {
    struct Case {
        char const* what;
        char const* brokerSetting;
        std::string request;
        char const* payload;
        std::string refusal;
        int calls;
    };
    // The longest topic MQTT allows.
    std::string const longest = "b/n/request/" + std::string(65535 - 12, 'i');
    // At the broker's 2000 bytes, a reply topic of 1976 bytes leaves room
    // for the shortest reply (18 bytes) and none more; one of 1977 does not.
    std::string const roomForTheShortest = "b/n/request/" + std::string(1976 - 13, 'i');
    Case const cases[] = {
        {"a reply topic one byte over MQTT's limit", "", longest, "3000",
         "Reply not published: topic of 65536 bytes, at most 65535; the call was not carried "
         "out",
         0},
        {"a reply larger than the broker takes", "max_packet_size 2000", "b/n/request/big", "3000",
         "Reply not published: packet of 3022 bytes, the broker takes at most 2000; the call "
         "was carried out",
         1},
        {"a reply one byte longer than the shortest", "max_packet_size 2000", roomForTheShortest,
         "19",
         "Reply not published: packet of 2001 bytes, the broker takes at most 2000; the call "
         "was carried out",
         1},
        {"a reply topic that leaves no room for the shortest reply", "max_packet_size 2000",
         roomForTheShortest + "i", "3000",
         "Reply not published: packet of 2001 bytes, the broker takes at most 2000; the call "
         "was not carried out",
         0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::LogWatch log;
        ClientHarness harness;
        if (*c.brokerSetting) {
            ASSERT_TRUE(harness.configureBroker(c.brokerSetting));
        }
        std::atomic<int> calls{0};
        serveSizedReplies(harness, calls);
        ASSERT_TRUE(harness.startClient());

        ASSERT_TRUE(harness.recorder->publish(c.request, c.payload));
        json const report = errorReport(*harness.recorder);
        EXPECT_EQ(report.value("error", ""), c.refusal);
        std::string const named = report.value("command", "");
        EXPECT_EQ(named.substr(0, 10), c.request.substr(2, 10));
        EXPECT_LE(named.size(), 300u);
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(log.count("Handling of topic"), 1u);

        // A reply of exactly 2000 bytes goes out.
        ASSERT_TRUE(harness.recorder->publish("b/n/request/ok", "1979"));
        EXPECT_EQ(harness.recorder->takePayload("b/n/response/ok").size(), 1979u);
        EXPECT_EQ(log.count("Disconnected from broker."), 0u) << log.text();
    }
}

TEST(Rpc, ServedNamesBelowAnEmptyBase) {
    ClientHarness harness("");
    std::vector<std::string> calls;
    std::mutex mutex;
    harness.client->subscribeRpc("main/action/fileDelete", echo(calls, mutex));
    ASSERT_TRUE(harness.startClient());
    ASSERT_TRUE(harness.recorder->publish("main/action/fileDelete/request/7", "3"));
    EXPECT_EQ(harness.recorder->takePayload("main/action/fileDelete/response/7"),
              R"({"completed":true,"data":3})");
}

TEST(Rpc, TheClientSideCallsAndDropsUnexpectedReplies) {
    testsupport::LogWatch log;
    ClientHarness harness;
    std::vector<std::string> calls;
    std::mutex mutex;
    // The client calls a procedure that it serves itself, under its absolute name.
    harness.client->subscribeRpc("echo", echo(calls, mutex));
    ASSERT_TRUE(harness.startClient());
    auto const result = harness.client->rpc("b/echo", "17", 5000);
    EXPECT_TRUE(result.first);
    EXPECT_EQ(result.second, R"({"completed":true,"data":17})");
    {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(calls.size(), 1u);
        std::string const id = calls[0].substr(calls[0].rfind('|') + 1);
        ASSERT_EQ(id.size(), 5u);
        EXPECT_GE(std::stoi(id), 10000);
    }

    // While a call is awaited, a reply with an id nobody waits for is
    // dropped without a report.
    harness.client->subscribeExpectedRpc("other/call");
    harness.client->onMessageReceived("other/call/response/12345", "{}", 0, false);
    EXPECT_TRUE(
        log.waitFor("Detected RPC response 'other/call' with unexpected id '12345', ignoring..."));
    EXPECT_TRUE(harness.recorder->quiet("b/error", 200));

    // Nobody answers: the call times out.
    auto const silent = harness.client->rpc("nobody/home", "", 100);
    EXPECT_FALSE(silent.first);
    EXPECT_EQ(silent.second, "");
}

} // namespace

// While the broker takes nothing, the answers to a flood wait to be sent:
// their bytes stay bounded, the requests beyond are refused unread with
// RequestLimit in one warning with the count, and once the broker takes
// them again requests are carried out as before. An answer over the
// service's own bound is never sent.
TEST(Rpc, RequestsAreRefusedUnreadWhileTheirAnswersWouldPileUp) {
    testsupport::LogWatch log;
    ClientHarness harness;
    std::atomic<int> calls{0};
    serveSizedReplies(harness, calls);
    ASSERT_TRUE(harness.startClient());

    ASSERT_TRUE(harness.recorder->publish("b/n/request/huge", std::to_string((1u << 20) + 1)));
    EXPECT_EQ(errorReport(*harness.recorder).value("error", ""),
              "Reply not published: payload of 1048577 bytes, at most 1048576; the call was "
              "carried out");

    harness.broker.freeze();
    int const requests = 60;
    for (int i = 0; i < requests; ++i) {
        harness.client->onMessageReceived("b/n/request/" + std::to_string(i), "1000000", 0, false);
    }
    // What the connection's buffers took, and at most the bound beyond.
    int const carriedOut = calls;
    EXPECT_LT(carriedOut, requests);
    EXPECT_EQ(log.count("[MQTT::Client] Request 'b/n/request/"), 1u) << log.text();
    harness.broker.resume();

    std::string const refused =
        harness.recorder->takePayload("b/n/response/" + std::to_string(requests - 1), 10000);
    json const refusal = json::parse(refused)["error"];
    EXPECT_EQ(refusal["code"], 72) << refused;
    EXPECT_EQ(refusal["what"], "RequestLimit") << refused;
    EXPECT_EQ(calls, carriedOut);
    // Served again once the answers have gone out.
    bool served = false;
    for (int i = 0; i < 50 && !served; ++i) {
        ASSERT_TRUE(harness.recorder->publish("b/n/request/again", "3"));
        served = harness.recorder->takePayload("b/n/response/again", 200) == "rrr";
    }
    EXPECT_TRUE(served);
}
