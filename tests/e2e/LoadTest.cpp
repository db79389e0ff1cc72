// Many gets a second while the monitoring loop runs: every request is
// answered once and the loop keeps its pace.
//
// BM_LOAD_SECONDS (15) and BM_LOAD_RATE (1000 gets a second) set the run.
// Senders that fall behind the rate send on as fast as they can: the run
// then reports the rate reached, and requires no loss at that rate.

#include "support/ServiceRun.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using e2e::Base;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

int constexpr PeriodMs = 50;
char const* const Getter = "psu/telemetry/inputVoltage/get";
// Requests and replies travel at QoS 1: every message the broker accepted
// is its to deliver, so a missing reply was lost by the service or by the
// broker, whose log then says so.
int constexpr Qos = 1;

int fromEnv(char const* name, int fallback) {
    char const* value = std::getenv(name);
    int const number = value ? std::atoi(value) : 0;
    return number > 0 ? number : fallback;
}

// The lines of a log that tell of dropped messages.
std::string droppedLines(std::string const& log) {
    std::istringstream lines(log);
    std::string found;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("dropped") != std::string::npos && found.size() < 2000) {
            found += line + "\n";
        }
    }
    return found;
}

// The monitoring cycle under load against its idle time. The aim, 1.2, holds
// for an optimised build; a sanitizer build running beside the rest of the
// suite measures mostly its own slowdown and the machine's load, so there the
// bound only catches a cycle that the requests stall.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double PaceRatio = 2.0;
constexpr double PaceSlackMs = 20;
#else
constexpr double PaceRatio = 1.2;
constexpr double PaceSlackMs = 5;
#endif

class LoadTest : public e2e::ServiceRun {
protected:
    // The mean over the boards of the time between two status passes, less
    // the period the loop waits between cycles: the cycle's own time.
    double cycleMs(std::string const& id) {
        json const reply = json::parse(call("statistics/cache/get", "", id), nullptr, false);
        if (!reply.is_object() || !reply.value("completed", false)) {
            ADD_FAILURE() << "statistics not answered: " << reply;
            return 0;
        }
        double sum = 0;
        int boards = 0;
        for (auto const& board : reply["data"]["caheAge"]) {
            sum += board["status"].get<double>() - PeriodMs;
            ++boards;
        }
        return boards > 0 ? sum / boards : 0;
    }

    // The median of a few samples, half a second apart.
    double sampledCycleMs(std::string const& name, int samples) {
        std::vector<double> values;
        for (int sample = 0; sample < samples; ++sample) {
            values.push_back(cycleMs(name + std::to_string(sample)));
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    }
};

TEST_F(LoadTest, ThousandGetsPerSecondAreEachAnsweredOnceWhileMonitoringKeepsItsPace) {
    json config = exampleConfig();
    config["device"]["statusPeriod"] = PeriodMs;
    startWith(config);
    // Only the statistics replies reach the main client; the load has its own.
    client = subscriber(topic("statistics/cache/get/response/+"));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    double const idleMs = sampledCycleMs("idle-", 10);

    int const seconds = fromEnv("BM_LOAD_SECONDS", 15);
    int const rate = fromEnv("BM_LOAD_RATE", 1000);
    int const total = seconds * rate;
    mqtttest::Recorder replies(broker.url());
    ASSERT_TRUE(replies.connect());
    ASSERT_TRUE(replies.subscribe(topic(std::string(Getter) + "/response/+"), Qos));
    // Eight clients, each sending its share in steps on a schedule that does
    // not drift; monitoring sampled beside them. A sender gives up at a
    // deadline far beyond the schedule, so the run is bounded in time too.
    int constexpr Senders = 8;
    std::vector<std::shared_ptr<mqtttest::Recorder>> senders;
    std::vector<std::future<bool>> connected;
    for (int first = 0; first < Senders; ++first) {
        senders.push_back(std::make_shared<mqtttest::Recorder>(broker.url()));
        connected.push_back(std::async(std::launch::async,
                                       [sender = senders.back()] { return sender->connect(); }));
    }
    for (auto& each : connected) {
        ASSERT_TRUE(each.get());
    }
    // The schedule starts once every sender is connected: one that began
    // late would catch up in a burst, a load beyond the steady one.
    auto const loadStart = Clock::now();
    auto const giveUp = loadStart + std::chrono::seconds(10 + 4 * seconds);
    std::vector<char> sent(total, 0); // each sender writes only its own ids
    std::atomic<int> refused{0};
    std::vector<std::thread> load;
    for (int first = 0; first < Senders; ++first) {
        load.emplace_back([&, sender = senders[first], first] {
            for (int id = first; id < total && Clock::now() < giveUp;) {
                for (int step = 0; step < 10 && id < total; ++step, id += Senders) {
                    std::string const request = "/request/load-" + std::to_string(id);
                    sent[id] = sender->publish(topic(Getter + request), "", Qos) ? 1 : 0;
                    refused += sent[id] ? 0 : 1;
                }
                std::this_thread::sleep_until(loadStart +
                                              std::chrono::microseconds(id * 1000000LL / rate));
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    double const loadedMs = sampledCycleMs("loaded-", std::max(3, (seconds - 2) * 2 - 2));
    for (auto& sender : load) {
        sender.join();
    }
    double const sendSeconds = std::chrono::duration<double>(Clock::now() - loadStart).count();
    int const sentCount = static_cast<int>(std::count(sent.begin(), sent.end(), 1));

    // Every request has exactly one reply, with the value.
    std::vector<mqtttest::Received> received;
    auto const deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
        received = replies.pending();
        if (received.size() >= static_cast<size_t>(sentCount)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // a late second reply
    received = replies.pending();
    std::map<std::string, int> perId;
    int wrong = 0;
    std::string firstWrong;
    for (auto const& message : received) {
        ++perId[message.topic.substr(message.topic.rfind('/') + 1)];
        if (json::parse(message.payload, nullptr, false) !=
            json({{"completed", true}, {"data", 24.12}})) {
            firstWrong = firstWrong.empty() ? message.topic + " " + message.payload : firstWrong;
            ++wrong;
        }
    }
    int missing = 0;
    std::string missingIds;
    int twice = 0;
    for (int id = 0; id < total; ++id) {
        auto const found = perId.find("load-" + std::to_string(id));
        bool const lost = sent[id] && found == perId.end();
        if (lost && missingIds.size() < 80) {
            missingIds += " load-" + std::to_string(id);
        }
        missing += lost ? 1 : 0;
        twice += found != perId.end() && found->second > 1 ? 1 : 0;
    }
    EXPECT_EQ(sentCount, total) << refused << " refused by the broker, the rest not sent in time";
    EXPECT_EQ(missing, 0) << "among them" << missingIds << "\nbroker:\n"
                          << droppedLines(broker.logText()) << "service:\n"
                          << droppedLines(service->log());
    EXPECT_EQ(twice, 0);
    EXPECT_EQ(wrong, 0) << "first: " << firstWrong;
    EXPECT_EQ(perId.size(), static_cast<size_t>(sentCount - missing)); // none for an id not sent

    std::cout << sentCount << " gets sent in " << sendSeconds << " s (" << sentCount / sendSeconds
              << " a second, aim " << rate << "), " << sentCount - missing << " answered, "
              << missing << " lost; monitoring cycle " << idleMs << " ms idle, " << loadedMs
              << " ms under load (ratio " << (idleMs > 0 ? loadedMs / idleMs : 0) << ")\n";
    EXPECT_LE(loadedMs, PaceRatio * idleMs + PaceSlackMs) << service->log().substr(0, 2000);
}

} // namespace
