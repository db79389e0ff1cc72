/*
 * Checks how the firmware report store reads, keeps, writes and guards its JSON file of per-board
 * upgrade states. A store is built from a map of board addresses to names. `load` fixes the file
 * path and parses the members. `save` writes every entry back under its board's name, and only
 * once a path is set. The tests cover refused documents, member-by-member checks, the erase and
 * reboot rules, file replacement that survives failure or an unreadable file, kept ownership and
 * mode, and concurrent saves through the engine.
 */
#include "engine/Firmwares.h"
#include "foundation/UnreadableFile.h"
#include "support/EngineFixture.h"
#include "support/LogCapture.h"
#include "support/ScratchDir.h"
#include "support/Unprivileged.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <thread>
#include <vector>

namespace enginetest {
namespace {

using testsupport::LogCapture;
using testsupport::ScratchDir;
using testsupport::Unprivileged;
using velt::ZRV480::BoardManager::Manager::Firmwares;
using State = Firmwares::State;
using Json = nlohmann::json;

// The only board names the store accepts, by address. A report member named "service" still loads,
// under address 200, which is not in this map.
std::map<uint8_t, std::string> names() {
    return {{0, "mainBoard"}, {1, "psu"}, {16, "lightController"}};
}

class FirmwareReport : public ::testing::Test {
protected:
    std::string path() const { return dir.path("boards-state.json"); }

    ScratchDir dir;
    // Built with no path: nothing can be saved until `load` has been called with one.
    Firmwares firmwares{names()};
};

TEST_F(FirmwareReport, LoadingRefusesWhatIsNoReportObject) {
    struct Case {
        char const* content; // nullptr: no file
        std::string warning;
    };
    // Each case is either a missing file or text that is not a whole JSON object. In every case
    // the load fails, the store stays empty, and the warning names the file.
    Case const cases[] = {
        {nullptr, "Could not open '"},
        {"[]", "': not a json object"},
        {"5", "': not a json object"},
        {"{\"psu\":", "': parse error at line 1, column 8: syntax error, unexpected end of input"},
        {"{\"psu\": {\"state\": \"fail",
         "': parse error at line 1, column 24: syntax error, unexpected end of input"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.content ? c.content : "no file");
        if (c.content) {
            // The no-file case comes first, so no earlier case has written the file yet; each
            // later case overwrites whatever the previous save left.
            dir.write("boards-state.json", c.content);
        }
        Firmwares store(names());
        LogCapture log;
        EXPECT_FALSE(store.load(path()));
        EXPECT_NE(log.text().find(c.warning), std::string::npos) << log.text();
        EXPECT_EQ(store.size(), 0u);
        // The path is kept, so the store can be written anew.
        EXPECT_TRUE(store.save());
        EXPECT_EQ(dir.read("boards-state.json"), "{}");
    }
}

TEST_F(FirmwareReport, MembersAreCheckedOneByOne) {
    struct Case {
        Json member;
        std::string warning;        // empty: loaded
        Firmwares::Firmware loaded; // when loaded
    };
    // Each member is checked alone. A bad state, a non-string state, a missing state, a
    // non-unsigned version or an unknown board name drops only that member. The version 300 comes
    // back as 44 (300 − 256), the value that fits in eight bits.
    Case const cases[] = {
        {{"psu", {{"state", "failed"}, {"version", 123}}}, "", {State::failed, 123}},
        {{"psu", {{"state", "pendingInstallation"}, {"version", 300}}},
         "",
         {State::pendingInstallation, 44}},
        {{"psu", {{"state", "Installing"}, {"version", 1}}},
         "State value not recognized 'Installing'",
         {}},
        {{"psu", {{"state", 1}, {"version", 1}}},
         "Could not parse board, state value must be string",
         {}},
        {{"psu", {{"version", 1}}}, "Could not parse board, state value must be string", {}},
        {{"psu", "installing"}, "Could not parse board, state value must be string", {}},
        {{"psu", {{"state", "installing"}, {"version", 5.0}}},
         "Could not parse board, version value must be unsigned",
         {}},
        {{"psu", {{"state", "installing"}, {"version", -1}}},
         "Could not parse board, version value must be unsigned",
         {}},
        {{"psu", {{"state", "installing"}, {"version", "5"}}},
         "Could not parse board, version value must be unsigned",
         {}},
        {{"power", {{"state", "installing"}, {"version", 1}}},
         "Board name 'power' not recognized",
         {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.member.dump());
        Json document = Json::object();
        // `member` is a two-element array built from the braced pair: element 0 is the board name
        // and element 1 its value.
        document[c.member[0].get<std::string>()] = c.member[1];
        // A valid second member, so the parsed count tells the two outcomes apart: 2 when the case
        // loads, 1 when it is dropped.
        document["lightController"] = {{"state", "pendingReboot"}, {"version", 16}};
        dir.write("boards-state.json", document.dump());
        Firmwares store(names());
        LogCapture log;
        EXPECT_TRUE(store.load(path()));
        if (c.warning.empty()) {
            ASSERT_TRUE(store.contains(1));
            EXPECT_EQ(store.find(1)->second.state, c.loaded.state);
            EXPECT_EQ(store.find(1)->second.version, c.loaded.version);
            EXPECT_EQ(log.count("Parsed 2 firmware reports"), 1u) << log.text();
        } else {
            EXPECT_FALSE(store.contains(1));
            EXPECT_EQ(log.count(c.warning), 1u) << log.text();
            EXPECT_EQ(log.count("Parsed 1 firmware reports"), 1u) << log.text();
        }
        // The other member loads whatever happened to this one.
        EXPECT_TRUE(store.contains(16));
    }
}

TEST_F(FirmwareReport, TheServiceConsoleIsKeptUnderItsOwnName) {
    dir.write(
        "boards-state.json",
        R"({"service":{"state":"pendingReboot","version":7},"mainBoard":{"state":"installing","version":100}})");
    ASSERT_TRUE(firmwares.load(path()));
    ASSERT_TRUE(firmwares.contains(200));
    EXPECT_EQ(firmwares.find(200)->second.version, 7);
    EXPECT_TRUE(firmwares.save());
    // Saved members come out in key order, so "mainBoard" precedes "service" whatever order the
    // file had.
    EXPECT_EQ(
        dir.read("boards-state.json"),
        R"({"mainBoard":{"state":"installing","version":100},"service":{"state":"pendingReboot","version":7}})");
}

TEST_F(FirmwareReport, RebootIsRequiredWhileAReportWaitsForIt) {
    firmwares[0] = {State::pendingReboot, 1};
    firmwares[1] = {State::pendingReboot, 2};
    // A failed report does not ask for a reboot. Once both pendingReboot entries are erased,
    // `rebootRequired` turns false.
    firmwares[16] = {State::failed, 3};
    EXPECT_TRUE(firmwares.rebootRequired());
    LogCapture log;
    EXPECT_EQ(firmwares.erase(uint8_t{0}), 1u);
    EXPECT_EQ(firmwares.erase(uint8_t{1}), 1u);
    // Erasing an absent entry returns 0 but still logs, which is why "Erasing psu" is counted
    // twice.
    EXPECT_EQ(firmwares.erase(uint8_t{1}), 0u);
    EXPECT_EQ(log.count("Erasing psu"), 2u) << log.text();
    EXPECT_FALSE(firmwares.rebootRequired());
    // An address with no name is refused with an exception rather than ignored.
    EXPECT_THROW(firmwares.erase(uint8_t{7}), std::out_of_range);
    // A new entry starts as pendingInstallation of version 0.
    EXPECT_EQ(firmwares[1].state, State::pendingInstallation);
    EXPECT_EQ(firmwares.toJson()["psu"], (Json{{"state", "pendingInstallation"}, {"version", 0}}));
    EXPECT_EQ(Firmwares::stateToStr(State::pendingReboot), "pendingReboot");
}

TEST_F(FirmwareReport, NothingIsWrittenWithoutAPath) {
    LogCapture log;
    EXPECT_FALSE(firmwares.save());
    EXPECT_EQ(log.text(), "");
}

// Reports are saved at every step of every upload: a save that works is no
// news at the default level.
TEST_F(FirmwareReport, SavesThatWorkLogNothingAtTheDefaultLevel) {
    // The file does not exist yet. The load fails, but it keeps the path, so the saves below can
    // write.
    firmwares.load(path());
    LogCapture log;
    for (State const state : {State::installing, State::pendingReboot, State::failed}) {
        firmwares[1] = {state, 124};
        ASSERT_TRUE(firmwares.save());
    }
    EXPECT_EQ(log.text(), "");
}

TEST_F(FirmwareReport, AFailedSaveKeepsThePreviousFile) {
    firmwares.load(path());
    firmwares[1] = {State::installing, 124};
    ASSERT_TRUE(firmwares.save());
    std::string const before = dir.read("boards-state.json");
    // The temporary file cannot be made: a directory stands in its place.
    ASSERT_EQ(::mkdir((path() + ".tmp").c_str(), 0755), 0);
    firmwares[1].state = State::failed;
    LogCapture log;
    EXPECT_FALSE(firmwares.save());
    EXPECT_EQ(log.count("Could not write file '" + path() + "': "), 1u) << log.text();
    EXPECT_EQ(dir.read("boards-state.json"), before);
}

// Reports that cannot be read are not replaced by an empty store (as a run
// by hand as root leaves them): the caller is told which file and why.
TEST_F(FirmwareReport, AReportFileThatCannotBeReadIsLeftAsItIs) {
    std::string const text = R"({"psu":{"state":"pendingReboot","version":3}})";
    dir.write("boards-state.json", text);
    // The mode is 0 for a non-root owner. As root it is 0600, so the unprivileged process below is
    // refused either way.
    ASSERT_EQ(chmod(path().c_str(), geteuid() == 0 ? 0600 : 0), 0);
    // The directory is opened to everyone, so a load that wrote anything could do so. The final
    // listing proves it wrote nothing.
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);

    // The child returns 0 only if the load threw `UnreadableFile` with this path and `EACCES`. It
    // returns 1 if the load returned normally and 2 if the throw carried the wrong details.
    int const status = Unprivileged::run([&] {
        Firmwares store(names());
        try {
            store.load(path());
            return 1;
        } catch (UnreadableFile const& e) {
            return e.path == path() && e.reason == EACCES ? 0 : 2;
        }
    });

    EXPECT_EQ(status, 0);
    ASSERT_EQ(chmod(path().c_str(), 0600), 0);
    EXPECT_EQ(dir.read("boards-state.json"), text);
    EXPECT_EQ(dir.listing(), "boards-state.json");
}

TEST_F(FirmwareReport, ASaveKeepsTheFilesOwnerGroupAndMode) {
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    dir.write("boards-state.json", "{}");
    // `kept` checks, through `Unprivileged::owns`, that the file still has the owner and mode 0640
    // given by `handOver`. It is checked after a save by this process and after one by the
    // unprivileged process.
    ASSERT_TRUE(Unprivileged::handOver(path(), 0640));
    auto const kept = [&] { return Unprivileged::owns(path(), 0640); };

    ASSERT_TRUE(firmwares.load(path()));
    firmwares[1] = {State::pendingReboot, 3};
    ASSERT_TRUE(firmwares.save());
    EXPECT_TRUE(kept());

    int const status = Unprivileged::run([&] {
        Firmwares store(names());
        bool const saved = store.load(path()) && store.contains(1) &&
                           (store[16] = {State::failed, 4}, store.save());
        return saved ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(kept());
    EXPECT_EQ(Json::parse(dir.read("boards-state.json"))["lightController"]["state"], "failed");
}

class EngineReportFile : public EngineFixture {};

// Four savers each write 50 reports through the engine's lock and save after each write.
// Even-numbered savers write the psu entry and odd-numbered ones the light controller's. Meanwhile
// a reader counts any read of the file that is not valid JSON, which would show a torn write.
TEST_F(EngineReportFile, SavesFromSeveralThreadsLeaveAWholeFile) {
    std::string const file = appDir() + "/boards-state.json";
    std::atomic<bool> done{false};
    std::atomic<int> unreadable{0};
    std::thread reader([&] {
        while (!done) {
            std::string const text = machine.dir.read("app/boards-state.json");
            if (!Json::accept(text)) {
                ++unreadable;
            }
        }
    });
    std::vector<std::thread> savers;
    for (int t = 0; t < 4; ++t) {
        savers.emplace_back([this, t] {
            for (int i = 0; i < 50; ++i) {
                engine->state.with([&](EngineState& s) {
                    s.firmwares[t % 2 == 0 ? Psu : Light] = {State::installing,
                                                             static_cast<uint8_t>(i)};
                });
                EXPECT_TRUE(engine->upgrades().saveFirmwares());
            }
        });
    }
    for (auto& saver : savers) {
        saver.join();
    }
    done = true;
    reader.join();
    EXPECT_EQ(unreadable, 0);
    // After all saves, the file must match the engine's in-memory reports exactly.
    EXPECT_EQ(Json::parse(machine.dir.read("app/boards-state.json")),
              engine->firmwareUpgradeGet().toJson());
}

} // namespace
} // namespace enginetest
