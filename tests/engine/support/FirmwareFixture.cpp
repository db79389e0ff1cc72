/*
 * Helpers for the firmware upgrade tests, built on the engine fixture. They reach an engine's
 * report, bus, board caches and image files. `SetUp` and `restartWithReport` rebuild the
 * `UpgradeEvents` recorder after the engine, because it attaches to one engine instance. `online`,
 * `cacheInfo` and `runAutomatic` drive an upgrade step by step on the test thread. `startServing`
 * instead runs the real engine and waits until its automatic run has settled.
 */
#include "support/FirmwareFixture.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace enginetest {

BoardInfo const MainInfo{"main", 1, {}, "main", 100};
BoardInfo const PsuInfo{"psu", 2, {}, "psu", 123};
BoardInfo const LightInfo{"lights", 1, {}, "lights", 15};

BoardInfo withVersion(BoardInfo info, uint16_t version) {
    info.firmwareVersion = version;
    return info;
}

void expectReport(std::optional<Firmwares::Firmware> const& report, Firmwares::State state,
                  uint8_t version) {
    ASSERT_TRUE(report.has_value());
    // States are compared as text, so a failure prints the state names.
    EXPECT_EQ(Firmwares::stateToStr(report->state), Firmwares::stateToStr(state));
    EXPECT_EQ(report->version, version);
}

void FirmwareFixture::SetUp() {
    EngineFixture::SetUp();
    events = std::make_unique<UpgradeEvents>(*engine);
}

void FirmwareFixture::restartWithReport(std::string const& report) {
    // Written before the rebuild, so the new engine loads this report.
    machine.dir.write("app/boards-state.json", report);
    rebuildEngine();
    // The old recorder was attached to the engine just replaced.
    events = std::make_unique<UpgradeEvents>(*engine);
}

void FirmwareFixture::online(std::initializer_list<uint8_t> addresses) {
    startBus();
    uint32_t uptime = 0;
    // The main board answers first, then each listed address in order.
    ASSERT_EQ(engine->parser.heartbeat(Main, uptime), ErrorCode::Success);
    for (uint8_t address : addresses) {
        ASSERT_EQ(engine->parser.heartbeat(address, uptime), ErrorCode::Success);
    }
}

void FirmwareFixture::cacheInfo(uint8_t address, BoardInfo const& info) {
    engine->editCache(address, [&](BoardCache& cache) {
        cache.boardInfo = {ErrorCode::Success, info};
    });
}

void FirmwareFixture::runAutomatic() {
    // `running` is set around the call, so the automatic upgrade runs to its end on the test
    // thread.
    engine->running = true;
    engine->upgrades().applyFirmwareUpgrades();
    engine->running = false;
}

void FirmwareFixture::startServing() {
    machine.sim.putFile("schema.xml", machine.schema.getBinary());
    engine->start();
    // The run lets an apply in before it settles the status: it is over
    // once the status no longer says an upload runs.
    auto const runUnsettled = [this] {
        return engine->state.with([](EngineState const& s) {
            return s.automaticRun ||
                   s.status.getFirmwareUpgrade() == Status::FirmwareUpgrade::InProgress;
        });
    };
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (runUnsettled() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(runUnsettled());
}

void FirmwareFixture::restartAndApply() {
    rebuildEngine();
    startServing();
    EXPECT_EQ(status(), Status::FirmwareUpgrade::PendingReboot);
    // On mains, as the simulator's power supply reports.
    EXPECT_EQ(engine->firmwareUpgradeApply().code, ErrorCode::Success);
    engine->stop();
    // After the apply, the simulated psu reports 123, the report is empty, and the image has moved
    // from the firmware directory to the accepted one.
    EXPECT_EQ(machine.sim.boardInfo(Psu).firmwareVersion, 123);
    EXPECT_EQ(reportText(), "{}");
    EXPECT_FALSE(std::filesystem::exists(firmwaresDir() + "/psu-123.bin"));
    EXPECT_TRUE(std::filesystem::exists(acceptedDir() + "/psu-123.bin"));
}

std::vector<uint8_t> FirmwareFixture::image(std::string const& name, ImageHeader const& fields) {
    // Creates the accepted directory in advance; `restartAndApply` expects installed images to end
    // up there.
    std::filesystem::create_directories(acceptedDir());
    return writeFirmwareImage(firmwaresDir() + "/" + name, fields);
}

void FirmwareFixture::psuBehindWithLongImage(size_t segments) {
    machine.sim.putFile("schema.xml", machine.schema.getBinary());
    boardsim::BoardInfo info = machine.sim.boardInfo(Psu);
    // The board reports 120 against the image's 123, so the psu counts as behind.
    info.firmwareVersion = 120;
    machine.sim.setBoardInfo(Psu, info);
    std::vector<uint8_t> bytes = testsupport::firmwareImage({"psu", 123, "psu", 2, "RELEASE"});
    // Pads the image to 128 bytes per segment with 0x5a, for example 512 bytes for four segments.
    // A longer image would be cut to that size.
    bytes.resize(128 * segments, 0x5a);
    std::filesystem::create_directories(acceptedDir());
    std::ofstream(firmwaresDir() + "/psu-123.bin", std::ios::binary)
        .write(reinterpret_cast<char const*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

std::optional<Firmwares::Firmware> FirmwareFixture::report(uint8_t address) const {
    // `firmwareUpgradeGet` returns a copy of the reports, so the found entry is copied out before
    // that copy goes away.
    Firmwares const reports = engine->firmwareUpgradeGet();
    auto const found = reports.find(address);
    return found == reports.end() ? std::nullopt : std::make_optional(found->second);
}

} // namespace enginetest
