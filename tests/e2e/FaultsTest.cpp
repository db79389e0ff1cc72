// The service against a broker that goes away and boards that misbehave:
// it reconnects, answers again, survives and does not grow.

#include "support/ServiceRun.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>

namespace {

using e2e::Base;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

int64_t msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The topics of the retained messages a new client gets within the wait.
std::set<std::string> retainedTopics(mqtttest::Recorder& late, int waitMs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
    std::set<std::string> topics;
    for (auto const& message : late.pending()) {
        if (message.retained) {
            topics.insert(message.topic);
        }
    }
    return topics;
}

bool includes(std::set<std::string> const& topics, std::set<std::string> const& expected) {
    return std::includes(topics.begin(), topics.end(), expected.begin(), expected.end());
}

// The process whose command line starts with the executable's path (-1
// when none runs).
pid_t pidOf(std::string const& executable) {
    pid_t found = -1;
    DIR* proc = opendir("/proc");
    while (dirent const* entry = proc ? readdir(proc) : nullptr) {
        std::string const name = entry->d_name;
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::string command;
        std::getline(std::ifstream("/proc/" + name + "/cmdline"), command, '\0');
        if (command == executable) {
            found = std::stoi(name);
        }
    }
    if (proc) {
        closedir(proc);
    }
    return found;
}

// Resident memory in kB (0 when the process is gone).
long residentKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return 0;
}

int secondsFromEnv(char const* name, int fallback) {
    char const* value = std::getenv(name);
    int const seconds = value ? std::atoi(value) : 0;
    return seconds > 0 ? seconds : fallback;
}

class FaultsTest : public e2e::ServiceRun {
protected:
    // Starts with a short status period and waits until the psu answers.
    void startQuick(int statusPeriodMs) {
        json config = exampleConfig();
        config["device"]["statusPeriod"] = statusPeriodMs;
        startWith(config);
        ASSERT_TRUE(answersFor("psu/telemetry/inputVoltage/get", 40)) << service->log();
    }

    // A call without payload (a get, an action), repeated until it
    // completes; false after `attempts`.
    bool answersFor(std::string const& name, int attempts) {
        for (int attempt = 0; attempt < attempts; ++attempt) {
            json const reply =
                json::parse(call(name, "", "ready-" + std::to_string(++calls)), nullptr, false);
            if (reply.is_object() && reply.value("completed", false)) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        return false;
    }

    void control(json const& request) const {
        json const answer = simulator->control(request);
        ASSERT_EQ(answer.value("ok", false), true) << request << " -> " << answer;
    }

    // What a client subscribing to everything below the base gets retained,
    // once it includes `expected` or after a bounded wait.
    std::set<std::string> retainedOnceIncluding(std::set<std::string> const& expected) {
        std::set<std::string> topics;
        for (int attempt = 0; attempt < 20 && !includes(topics, expected); ++attempt) {
            topics = retainedTopics(*subscriber(std::string(Base) + "/#"), 500);
        }
        return topics;
    }

    // The status node of every status slot of the fixture's boards.
    std::set<std::string> statusNodes() {
        std::set<std::string> nodes;
        for (std::string const board : {"mainBoard", "psu", "lightController"}) {
            json const reply = json::parse(call(board + "/status/get", "", board), nullptr, false);
            EXPECT_TRUE(reply.is_object() && reply.value("completed", false)) << board << reply;
            json const statuses = reply.value("data", json::object());
            for (auto const& status : statuses.items()) {
                nodes.insert(topic(board + "/status/" + status.key()));
            }
        }
        return nodes;
    }

    int calls = 0;
};

TEST_F(FaultsTest, BrokerAwayTenSecondsIsReconnectedResubscribedAndRepublished) {
    startQuick(200);
    // Retained values are published once the engine has read the boards:
    // the service's own nodes and every board's status nodes.
    std::set<std::string> expected = statusNodes();
    ASSERT_GE(expected.size(), 5u);
    for (char const* node : {"status", "info", "config"}) {
        expected.insert(topic(node));
    }
    std::set<std::string> const before = retainedOnceIncluding(expected);
    ASSERT_TRUE(includes(before, expected));

    broker.stop();
    ASSERT_TRUE(service->waitLog("[MQTT::Client] Disconnected from broker.", e2e::ReplyMs));
    std::this_thread::sleep_for(std::chrono::seconds(10));
    std::string const connected = "[MQTT::Client] Connected to broker";
    size_t const connections = e2e::occurrences(service->log(), connected);
    ASSERT_TRUE(broker.restart()) << broker.logText();
    auto const back = Clock::now();

    while (e2e::occurrences(service->log(), connected) == connections && msSince(back) < 10000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    int64_t const reconnectMs = msSince(back);
    // The next attempt, at most 2 s away, with a new library client that
    // connects at once.
    EXPECT_LE(reconnectMs, 3000) << service->log();
    ASSERT_TRUE(awaitServing(2)) << service->log();
    // The restarted broker kept nothing: every topic retained before is
    // retained again by the service's republication.
    std::set<std::string> const after = retainedOnceIncluding(before);
    for (auto const& retained : before) {
        EXPECT_EQ(after.count(retained), 1u) << retained << " not republished";
    }

    // Each request is handled once: one reply, one write to the board.
    client = subscriber(std::string(Base) + "/#");
    EXPECT_EQ(json::parse(call("psu/telemetry/inputVoltage/get", "", "after-get")),
              json({{"completed", true}, {"data", 24.12}}));
    EXPECT_EQ(json::parse(call("psu/config/fanMode/set", "\"high\"", "after-set")),
              json({{"completed", true}, {"data", "high"}}));
    EXPECT_TRUE(client->quiet(topic("psu/telemetry/inputVoltage/get/response/after-get"), 1000));
    EXPECT_TRUE(client->quiet(topic("psu/config/fanMode/set/response/after-set"), 1));
    EXPECT_EQ(service->connections(), 2u);
    std::cout << "reconnected " << reconnectMs << " ms after the broker's return\n";
}

TEST_F(FaultsTest, MisbehavingBoardsAndGatewayNeitherStopTheServiceNorGrowIt) {
    // The child's allocator keeps freed blocks back for a while under the
    // address sanitizer; a small quarantine lets its resident size show
    // growth instead.
    std::string const sanitizer = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    setenv("ASAN_OPTIONS", (sanitizer + ":quarantine_size_mb=4").c_str(), 1);
    startQuick(100);
    setenv("ASAN_OPTIONS", sanitizer.c_str(), 1);
    pid_t const pid = pidOf(service->path("zrv480-boardman"));
    ASSERT_GT(pid, 0);

    // The light controller (16) misbehaves at random; psu and main board
    // answer properly whenever the gateway talks.
    int const faulty = 16;
    json const faults[] = {
        {{"drop", true}},   {{"seq", "+1"}},   {{"truncate", 3}},
        {{"append", "a5"}}, {{"error", 0x83}}, {{"error", 0x85}},
        {{"error", 0x86}},  {{"short", 2}},    {{"delay", 150}},
    };
    uint32_t seed = 1;
    for (json const& action : faults) {
        control({{"op", "rule"},
                 {"match", {{"addr", faulty}}},
                 {"action", action},
                 {"probability", 0.03},
                 {"seed", seed++}});
    }
    // Set away from the scenario's value, so that a re-initialised psu
    // shows by getting it again.
    ASSERT_EQ(json::parse(call("psu/config/fanMode/set", "\"high\"", "fan")),
              json({{"completed", true}, {"data", "high"}}));

    int const seconds = secondsFromEnv("BM_FAULT_SECONDS", 60);
    int64_t const runMs = seconds * 1000LL;
    int64_t const settledMs = std::min<int64_t>(60000, runMs / 5);
    int64_t const gatewayEveryMs = 15000;
    int64_t const psuCycleAtMs = runMs / 2;
    auto const start = Clock::now();
    long settledKb = 0;
    bool gatewaySilent = false;
    bool psuCycled = false;
    int64_t disturbedUntilMs = 0; // gets before this may fail
    int64_t nextLightCycleMs = 4000;
    int rounds = 0;
    int answered = 0;
    int completed = 0;
    int healthyRounds = 0;
    int healthyFailures = 0;
    std::string firstFailure;

    for (int round = 0; msSince(start) < runMs && round < 100000; ++round) {
        int64_t const now = msSince(start);
        if (settledKb == 0 && now >= settledMs) {
            settledKb = residentKb(pid);
        }
        // Two seconds of silence from the gateway every quarter minute.
        bool const silent = now % gatewayEveryMs >= gatewayEveryMs - 2000;
        if (silent != gatewaySilent) {
            control({{"op", "gatewayOnline"}, {"value", !silent}});
            gatewaySilent = silent;
            disturbedUntilMs = now + (silent ? 2000 : 5000);
        }
        if (now >= nextLightCycleMs) {
            control({{"op", "powerCycle"}, {"addr", faulty}});
            nextLightCycleMs = now + 7000;
        }
        if (!psuCycled && now >= psuCycleAtMs) {
            control({{"op", "powerCycle"}, {"addr", 1}});
            psuCycled = true;
            disturbedUntilMs = std::max(disturbedUntilMs, now + 5000);
        }

        ++rounds;
        std::string const id = "run-" + std::to_string(round);
        json const reply =
            json::parse(call("psu/telemetry/inputVoltage/get", "", id), nullptr, false);
        answered += reply.is_object() ? 1 : 0;
        bool const ok = reply.is_object() && reply.value("completed", false);
        completed += ok ? 1 : 0;
        bool const healthy = now > disturbedUntilMs && !gatewaySilent;
        healthyRounds += healthy ? 1 : 0;
        if (!ok && healthy) {
            ++healthyFailures;
            if (firstFailure.empty()) {
                firstFailure = std::to_string(now) + " ms: " + reply.dump();
            }
        }
        ASSERT_EQ(kill(pid, 0), 0) << "the service ended\n" << service->log();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    long const endKb = residentKb(pid);

    control({{"op", "clearRules"}});
    control({{"op", "gatewayOnline"}, {"value", true}});
    EXPECT_TRUE(answersFor("psu/telemetry/inputVoltage/get", 40)) << service->log();
    // A board whose set-up failed too often is tried again once a minute; a
    // reboot request takes it back at once. It is sent once the board
    // answers its heartbeat again: a fault or power cycle of the last
    // moments may still hold it offline, and an offline board's reboot is
    // refused with Timeout.
    EXPECT_TRUE(answersFor("lightController/action/reboot", 40)) << service->log();
    EXPECT_TRUE(answersFor("lightController/telemetry/ledCurrent/get", 40));
    EXPECT_EQ(answered, rounds); // a failed get is answered with its error, never lost
    // The bus is shared: a get may time out behind the faulty board's retries
    // now and then, but the psu keeps being served.
    EXPECT_LE(healthyFailures * 20, healthyRounds) << "first: " << firstFailure;
    // The power-cycled psu was set up again with the value the service keeps.
    EXPECT_EQ(json::parse(call("psu/config/fanMode/get", "", "fan-after")),
              json({{"completed", true}, {"data", "high"}}));
    EXPECT_EQ(simulator->control({{"op", "raw"}, {"addr", 1}, {"table", "config"}, {"slot", 0}})
                  .value("raw", -1),
              2);
    EXPECT_GT(settledKb, 0);
    EXPECT_LE(endKb, settledKb + settledKb / 10) << "resident " << settledKb << " kB -> " << endKb;
    EXPECT_EQ(service->stop(SIGTERM), 0);
    EXPECT_EQ(service->log().find("ERROR: "), std::string::npos); // no sanitizer report
    std::cout << seconds << " s: " << answered << " psu gets answered, " << completed
              << " completed (" << healthyFailures << " of " << healthyRounds
              << " failed outside the disturbances); resident " << settledKb << " kB after "
              << settledMs / 1000 << " s, " << endKb << " kB at the end\n";
}

} // namespace
