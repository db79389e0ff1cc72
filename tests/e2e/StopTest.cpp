// A stop always wins: SIGTERM ends the service in time whatever phase it is
// in, and no request waits behind a restart of the monitoring thread.

#include "support/FirmwareImage.h"
#include "support/ServiceRun.h"
#include "support/SilentPort.h"

#include "bus/Protocol.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::SilentPort;

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// SIGTERM ends the service within two seconds plus one bus time-out (500 ms):
// a stop wakes the bus request in flight, a segment of a transfer or an
// upload as much as a value request.
constexpr int64_t StopMs = 2000 + 500;
// Without a bus request that could be in flight: two seconds.
constexpr int64_t StopWithoutBusMs = 2000;
// A get answered from the cache, while the bus is busy with an upload.
constexpr int64_t GetBoundMs = 1000;
// The control socket gives up after 10 s.
constexpr int WaitRequestMs = 9000;

namespace Protocol = velt::ZRV480::Bus::Protocol;
constexpr int Main = Protocol::AddressMain;
constexpr int Psu = 1;
constexpr int Light = 16;
constexpr int Misc = static_cast<int>(Protocol::Command::Misc);

json const UploadSegments = {{"addr", Psu},
                             {"cmd", Misc},
                             {"slot", Protocol::Misc::Bootloader},
                             {"sub", Protocol::Bootloader::Segment}};
json const MainFileWrites = {
    {"addr", Main}, {"cmd", Misc}, {"slot", Protocol::Misc::Files}, {"sub", Protocol::File::Write}};

int64_t msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class StopTest : public e2e::ServiceRun {
protected:
    json control(json const& request) const { return simulator->control(request); }

    void delay(json const& match, int ms) const {
        ASSERT_EQ(control({{"op", "rule"}, {"match", match}, {"action", {{"delay", ms}}}})["ok"],
                  true);
    }

    bool waitRequests(json const& match, int count) const {
        return control({{"op", "waitFor"},
                        {"match", match},
                        {"count", count},
                        {"timeoutMs", WaitRequestMs}})
            .value("reached", false);
    }

    void startService(json const& config) {
        service->writeConfig(config);
        service->start();
    }
    void startService() { startService(exampleConfig()); }

    // The example configuration with a broker url where no broker answers.
    json configWithout(SilentPort const& port) const {
        json config = exampleConfig();
        config["mqtt"]["url"] = port.url();
        return config;
    }

    // The power supply reports an older firmware and the image of the
    // version the schema expects waits in the firmware directory: the
    // monitoring thread uploads it at start, slowly.
    void prepareFirmwareRun() {
        json const info = {{"firmwareName", "psu"},
                           {"firmwareVersion", 122},
                           {"boardName", "psu"},
                           {"boardVersion", 2},
                           {"boardId", "50535500000000000000000000000002"}};
        ASSERT_EQ(control({{"op", "setBoardInfo"}, {"addr", Psu}, {"info", info}})["ok"], true);
        testsupport::ImageHeader header;
        header.version = 123;
        std::vector<uint8_t> image = testsupport::firmwareImage(header);
        image.resize(128 * 100, 0x5a); // a hundred segments
        std::filesystem::create_directories(service->path("firmwares"));
        std::ofstream(service->path("firmwares/psu-123.bin"), std::ios::binary)
            .write(reinterpret_cast<char const*>(image.data()),
                   static_cast<std::streamsize>(image.size()));
        delay(UploadSegments, 150); // 15 s for the whole upload
    }

    // Starts the service and waits until the upload of the firmware run goes on.
    void reachFirmwareRun() {
        prepareFirmwareRun();
        startService();
        ASSERT_TRUE(waitRequests(UploadSegments, 5));
    }

    // Sends SIGTERM and returns the time to the process's end.
    int64_t stopMs() {
        auto const begin = Clock::now();
        std::optional<int> const status = service->stop(SIGTERM, 60000);
        int64_t const took = msSince(begin);
        EXPECT_EQ(status, std::optional<int>(0)) << service->log();
        return took;
    }
};

TEST_F(StopTest, SigtermEndsTheServiceInTimeAtEveryPhase) {
    struct Phase {
        char const* name;
        // Prepares the machine and brings the service to the phase; each
        // phase lasts far longer than the bound.
        std::function<void()> reach;
        int64_t boundMs = StopMs;
        // The last line of a stop that came in this phase.
        char const* stopped = "[Engine] Stopped!";
        // A line that begins the phase, and those that would end it, where
        // the log tells whether the signal came during the phase.
        char const* began = nullptr;
        std::vector<char const*> notEnded = {};
    };
    std::optional<SilentPort> port;
    Phase const phases[] = {
        {"configuration attempts",
         [this] {
             // A silent main board fails every attempt; the stop comes in
             // the second one or its pause.
             control({{"op", "present"}, {"addr", Main}, {"value", false}});
             startService();
             ASSERT_TRUE(service->waitLog("Configuration attempt (2/3)"));
         }},
        {"synchronous reboot of the main board",
         [this] {
             startService();
             ASSERT_TRUE(waitRequests(
                 {{"addr", Main}, {"cmd", Misc}, {"slot", Protocol::Misc::Reboot}}, 1));
             // It never comes back: the start would wait 10 s for it.
             control({{"op", "present"}, {"addr", Main}, {"value", false}});
         }},
        {"waiting for the broker",
         [&] {
             port.emplace(false);
             startService(configWithout(*port));
             ASSERT_TRUE(service->waitLog("Connection failed"));
         },
         StopWithoutBusMs, "[MQTT::Client] Stopped!"},
        {"connection attempt to a broker that never answers",
         [&] {
             port.emplace(true);
             startService(configWithout(*port));
             ASSERT_TRUE(port->waitRequest(WaitRequestMs));
         },
         StopWithoutBusMs, "[MQTT::Client] Stopped!"},
        {"board initialisation",
         [this] {
             // Each request of the boards answered within the bus time-out
             // (100 ms), slowly: an initialisation takes seconds.
             for (int address : {Psu, Light}) {
                 delay({{"addr", address}}, 60);
             }
             startService();
             ASSERT_TRUE(service->waitLog("Initializing psu..."));
             ASSERT_TRUE(waitRequests({{"addr", Psu}}, 5));
         },
         StopWithoutBusMs,
         "[Engine] Stopped!",
         "Initializing psu...",
         {"Initialized psu", "Could not initialize psu", "[Engine] Started!"}},
        {"schema transfer",
         [this] {
             delay(MainFileWrites, 300); // 35 segments
             startService();
             ASSERT_TRUE(waitRequests(MainFileWrites, 3));
         }},
        {"automatic firmware run", [this] { reachFirmwareRun(); }},
        {"file transfer",
         [this] {
             startWith(exampleConfig());
             std::string const local = service->path("big.bin");
             std::ofstream(local) << std::string(128 * 200, 'x');
             delay(MainFileWrites, 30);
             control({{"op", "clearRequests"}});
             client->publish(topic("main/action/fileTransmit/request/t"),
                             json({{"local", local}, {"remote", "big.bin"}}).dump());
             ASSERT_TRUE(waitRequests(MainFileWrites, 5));
         }},
        {"monitoring restart during the firmware run",
         [this] {
             reachFirmwareRun();
             ASSERT_TRUE(awaitServing()) << service->log();
             client->publish(topic("config/set/request/w"), R"({"device":{"statusPeriod":1000}})");
             // Answered once the restart is asked for.
             ASSERT_NE(client->takePayload(topic("config/set/response/w"), e2e::ReplyMs), "");
         }},
    };
    for (Phase const& phase : phases) {
        SCOPED_TRACE(phase.name);
        control({{"op", "reset"}}); // the scenario again, without rules
        std::filesystem::remove_all(service->path("firmwares"));
        phase.reach();
        if (HasFatalFailure()) {
            return;
        }
        int64_t const took = stopMs();
        port.reset();
        std::cout << "SIGTERM during " << phase.name << ": exit after " << took << " ms"
                  << std::endl;
        EXPECT_LE(took, phase.boundMs) << service->log();
        std::string const log = service->log();
        EXPECT_NE(log.find(phase.stopped), std::string::npos) << log;
        // What the log held when the signal came.
        std::string const before = log.substr(0, log.find("Signal caught"));
        if (phase.began) {
            EXPECT_NE(before.find(phase.began), std::string::npos) << log;
        }
        for (char const* ended : phase.notEnded) {
            EXPECT_EQ(before.find(ended), std::string::npos) << ended << "\n" << log;
        }
    }
}

TEST_F(StopTest, ASigtermDuringApplyKeepsTheReportsOfTheBoardsNotRebooted) {
    // The light controller and the console wait for the reboots that
    // install their images; neither the light controller nor the power
    // supply, which installs the console's, has restarted since (their
    // scratchpads still marked by the service).
    std::string const pending = R"({"lightController":{"state":"pendingReboot","version":15},)"
                                R"("service":{"state":"pendingReboot","version":8}})";
    std::ofstream(service->path("boards-state.json")) << pending;
    for (int address : {Psu, Light}) {
        control({{"op", "setScratchpad"},
                 {"addr", address},
                 {"index", 4},
                 {"value", static_cast<int32_t>(0xDEADBEAF)}});
    }
    startWith(exampleConfig());
    // Applying waits for the upgrades at the start to end, after which the
    // monitoring loop begins.
    ASSERT_TRUE(service->waitLog("slots in batches of"));
    // Gone: applying waits up to 10 s for it to come back.
    control({{"op", "absentMode"}, {"value", "silent"}});
    control({{"op", "present"}, {"addr", Light}, {"value", false}});
    client->publish(topic("firmwareUpgrade/apply/request/a"), "");
    // Its reboot sent, applying waits for the board to be seen restarted.
    ASSERT_TRUE(waitRequests({{"addr", Light}, {"cmd", 5}, {"slot", 0}}, 1)) << service->log();
    stopMs();
    std::ifstream file(service->path("boards-state.json"));
    std::string const left((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    EXPECT_EQ(left, pending) << service->log();
}

TEST_F(StopTest, AGetIsAnsweredWhileAConfigWriteMeetsAFirmwareRun) {
    prepareFirmwareRun();
    startWith(exampleConfig());
    ASSERT_TRUE(waitRequests(UploadSegments, 5));

    client->publish(topic("config/set/request/w"), R"({"device":{"statusPeriod":1000}})");
    auto const begin = Clock::now();
    std::string const reply = call("psu/misc/uptime/get", "", "g");
    int64_t const latency = msSince(begin);
    std::cout << "get during a config write and a firmware run: " << latency << " ms" << std::endl;
    EXPECT_FALSE(reply.empty());
    EXPECT_LE(latency, GetBoundMs);
    // The run was still going: the get did not just wait for its end.
    json const uploads = control({{"op", "requestCount"}, {"match", UploadSegments}});
    EXPECT_LT(uploads.value("count", 0), 100) << uploads;
    EXPECT_EQ(json::parse(client->takePayload(topic("config/set/response/w"), e2e::ReplyMs),
                          nullptr, false)
                  .value("completed", false),
              true);
    EXPECT_LE(stopMs(), StopMs);
}

} // namespace
