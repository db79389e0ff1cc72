/*
 * Tests how the engine reads and writes its device section and its per-board configuration
 * section. Each test checks what is stored in the engine state, what reaches the simulated psu as
 * ConfigSet requests, what the board cache holds and what is logged. Board sections are keyed by
 * board name and map option names to values. The helpers look up option names and fan mode value
 * names in the psu's board description rather than writing them out. A board that is not
 * initialised only has its values stored, while an initialised board is written first and keeps
 * its stored value when it refuses a write.
 */
#include "support/EngineFixture.h"
#include "support/LogCapture.h"

#include "bus/Protocol.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace enginetest {
namespace {

namespace Protocol = velt::ZRV480::Bus::Protocol;
using boardsim::Filter;
using nlohmann::json;
using testsupport::LogCapture;

// Command code of a configuration write, used to count the writes that reach the psu, in total or
// per slot.
constexpr uint8_t ConfigSet = static_cast<uint8_t>(Protocol::Command::ConfigSet);
constexpr uint8_t FanModeSlot = 0;   // psu, enumeration Auto, Low, High
constexpr uint8_t ThresholdSlot = 2; // psu, 0..100

class Sections : public EngineFixture {
protected:
    // The reference points into the engine's board description, so callers use it at once rather
    // than keeping it.
    std::string const& name(uint8_t slot) const {
        return engine->getBoards().at(Psu).getConfigs().at(slot).name;
    }
    // The name of one of the psu fan mode's values.
    std::string const& fanMode(uint8_t index) const {
        return engine->getBoards().at(Psu).getConfigEnumValues(FanModeSlot).at(index);
    }
    // Returns a copy of the board's stored section taken through state.with, so later writes do
    // not change a result already taken.
    json stored(uint8_t address) const {
        return engine->state.with(
            [&](EngineState const& s) { return s.config.getBoardConfig(address); });
    }
};

TEST_F(Sections, TheDeviceSectionHoldsTheSettingsAndTheTransport) {
    // A fresh engine on the fixture's paths shows the default settings together with the socket
    // transport. The running engine's socket section equals the simulator's own socket config.
    TestEngine fresh(machine.schema, Engine::Paths{appDir(), copiesDir()});
    EXPECT_EQ(fresh.getDeviceConfig(),
              json::parse(R"({"cacheBatchSize": 20, "retransmissions": 2, "socket":
                  {"address": "10.10.10.4", "port": 10000, "timeoutMs": 100},
                  "statusPeriod": 5000, "timeoutMs": 500})"));
    EXPECT_EQ(engine->getDeviceConfig().at("socket"), machine.socketConfig());
}

TEST_F(Sections, ADeviceSectionAppliesTheKnownSettingsOnly) {
    // The string "0x28" is taken as a 40 ms request timeout and the unknown key is dropped.
    // Retransmissions, not given here, keeps its default.
    engine->setDeviceConfig({{"statusPeriod", 1000}, {"timeoutMs", "0x28"}, {"other", 1}});
    json device = engine->getDeviceConfig();
    EXPECT_EQ(device.at("statusPeriod"), 1000);
    EXPECT_FALSE(device.contains("other"));
    EXPECT_EQ(engine->parser.configGet().udpTimeoutMs, 40);
    EXPECT_EQ(engine->parser.configGet().retransmit, Retransmissions);

    // The transport alone: the settings and the request defaults stay.
    engine->setDeviceConfig({{"socket", {{"timeoutMs", 200}}}});
    device = engine->getDeviceConfig();
    EXPECT_EQ(device.at("socket").at("timeoutMs"), 200);
    EXPECT_EQ(device.at("socket").at("port"), machine.port);
    EXPECT_EQ(device.at("statusPeriod"), 1000);
    EXPECT_EQ(engine->parser.configGet().udpTimeoutMs, 40);

    // Null, an empty object and an empty array change nothing, while a number, a string and a
    // non-empty array throw. The last check shows that none of the six altered the section.
    for (json const& nothing : {json(nullptr), json::object(), json::array()}) {
        engine->setDeviceConfig(nothing);
    }
    for (json const& refused : {json(5), json("text"), json::array({1})}) {
        SCOPED_TRACE(refused.dump());
        EXPECT_THROW(engine->setDeviceConfig(refused), json::exception);
    }
    EXPECT_EQ(engine->getDeviceConfig(), device);
}

TEST_F(Sections, AnUninitialisedBoardKeepsTheValuesThatCouldBeSentWithoutSendingThem) {
    LogCapture log(Log::Level::Warning);
    using Refused = std::map<std::string, ErrorCode>;
    // The first call refuses only the threshold given as text: the fan mode is kept, notASlot is
    // ignored, the non-object lightController section is logged and the null mainBoard section
    // passes silently. Refusals come back keyed as "psu/" plus the option name.
    EXPECT_EQ(engine->setBoardsConfig({{"psu",
                                        {{name(ThresholdSlot), "no number"},
                                         {name(FanModeSlot), fanMode(2)},
                                         {"notASlot", 1}}},
                                       {"lightController", 5},
                                       {"mainBoard", nullptr}}),
              (Refused{{"psu/" + name(ThresholdSlot), ErrorCode::InvalidParameter}}));
    // The second call stores 42, but "turbo" is no fan mode name, so the stored fan mode stays
    // fanMode(2).
    EXPECT_EQ(engine->setBoardsConfig(
                  {{"psu", {{name(ThresholdSlot), 42}, {name(FanModeSlot), "turbo"}}}}),
              (Refused{{"psu/" + name(FanModeSlot), ErrorCode::BusInvalidValue}}));
    EXPECT_EQ(stored(Psu), json({{name(ThresholdSlot), 42}, {name(FanModeSlot), fanMode(2)}}));
    // The psu is not initialised, so neither call sends a single write.
    EXPECT_EQ(machine.sim.requestCount(Filter{Psu, ConfigSet}), 0u);
    EXPECT_EQ(log.count("Could not set lightController config: json field is not an object"), 1u);
    EXPECT_EQ(log.count("Could not set mainBoard"), 0u);
    // The refused string is reported by its length: "turbo" is 5 bytes.
    EXPECT_EQ(log.count("Config for psu on slot '0' failed with 5 bytes: "
                        "BusInvalidValue"),
              1u)
        << log.text();

    // Boards with nothing stored appear as null in the section rather than being absent from it.
    json const boards = engine->getBoardsConfig();
    EXPECT_EQ(boards.at("psu"), stored(Psu));
    EXPECT_TRUE(boards.at("lightController").is_null());
    EXPECT_TRUE(boards.at("mainBoard").is_null());
}

TEST_F(Sections, AnInitialisedBoardIsWrittenAndARefusedValueKeepsTheStoredOne) {
    bringOnline(Psu);
    markInitialized(Psu);
    engine->setBoardsConfig({{"psu", {{name(ThresholdSlot), 42}}}});
    EXPECT_EQ(machine.sim.raw(Psu, boardsim::SlotTable::Config, ThresholdSlot), 42);
    EXPECT_EQ(stored(Psu), json({{name(ThresholdSlot), 42}}));

    // From here on, the psu refuses every write to the threshold slot.
    machine.sim.addRule(
        {Filter{Psu, ConfigSet, ThresholdSlot}, boardsim::Action::errorReply(0x86)});
    LogCapture log(Log::Level::Debug);
    // The refused 77 is reported and the stored threshold stays 42, while the fan mode the board
    // accepted is added.
    EXPECT_EQ(engine->setBoardsConfig(
                  {{"psu", {{name(ThresholdSlot), 77}, {name(FanModeSlot), fanMode(1)}}}}),
              (std::map<std::string, ErrorCode>{
                  {"psu/" + name(ThresholdSlot), ErrorCode::BusInvalidValue}}));
    EXPECT_EQ(stored(Psu), json({{name(FanModeSlot), fanMode(1)}, {name(ThresholdSlot), 42}}));
    // Only names the board lacks: the stored document stays as it was.
    engine->setBoardsConfig({{"psu", {{"notASlot", 1}}}});
    EXPECT_EQ(stored(Psu), json({{name(FanModeSlot), fanMode(1)}, {name(ThresholdSlot), 42}}));
    // The refused value is logged as a number. Both calls since the capture began log a final
    // config, including the one that changed nothing.
    EXPECT_EQ(log.count("Config for psu on slot '2' failed with a number: "), 1u);
    EXPECT_EQ(log.count("Final psu config is "), 2u);

    // Names without a stored value come from the cache of an initialised board.
    json const psu = engine->getBoardsConfig().at("psu");
    EXPECT_EQ(psu.at(name(ThresholdSlot)), 42);
    EXPECT_EQ(psu.at(name(FanModeSlot)), fanMode(1));
}

// Values written back as read are not sent to a board that holds them; one
// that differs, or whose last read failed, is.
TEST_F(Sections, AValueTheBoardHoldsIsNotSentAgain) {
    bringOnline(Psu);
    markInitialized(Psu);
    engine->setBoardsConfig(
        {{"psu", {{name(ThresholdSlot), 42}, {name(FanModeSlot), fanMode(1)}}}});
    // Both values differ from what the board held, so both are sent.
    ASSERT_EQ(machine.sim.requestCount(Filter{Psu, ConfigSet}), 2u);

    machine.sim.clearRequests();
    json const boards = engine->getBoardsConfig();
    // Nor does a write log a line of its own at the default level.
    LogCapture log;
    // Writing the section back exactly as read, five times over, sends nothing, refuses nothing
    // and leaves the stored document equal to what was read.
    for (int write = 0; write < 5; ++write) {
        EXPECT_TRUE(engine->setBoardsConfig(boards).empty());
    }
    EXPECT_EQ(machine.sim.requestCount(Filter{Psu, ConfigSet}), 0u);
    EXPECT_EQ(stored(Psu), boards.at("psu"));

    engine->setBoardsConfig(
        {{"psu", {{name(ThresholdSlot), 43}, {name(FanModeSlot), fanMode(1)}}}});
    // Only the changed threshold, 43, is sent, and the unchanged fan mode is not.
    EXPECT_EQ(machine.sim.requestCount(Filter{Psu, ConfigSet, ThresholdSlot}), 1u);
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(machine.sim.requestCount(Filter{Psu, ConfigSet, FanModeSlot}), 0u);
    // Marking the cached fan mode as a failed read makes the same value unknown on the board, so
    // writing it sends it again.
    engine->editCache(
        Psu, [](BoardCache& cache) { cache.configs.at(FanModeSlot).first = ErrorCode::Timeout; });
    engine->setBoardsConfig({{"psu", {{name(FanModeSlot), fanMode(1)}}}});
    EXPECT_EQ(machine.sim.requestCount(Filter{Psu, ConfigSet, FanModeSlot}), 1u);
}

TEST_F(Sections, ANameRefusedBeforeSendingLeavesTheBoardsValueToTheSection) {
    bringOnline(Psu);
    markInitialized(Psu);
    engine->editCache(Psu, [&](BoardCache& cache) {
        cache.configs.at(FanModeSlot) = {ErrorCode::Success, fanMode(1)};
    });
    LogCapture log;
    // "medium" is not a fan mode name, so it is refused before sending. The section then reports
    // the board's cached fanMode(1) rather than the refused text.
    engine->setBoardsConfig({{"psu", {{name(FanModeSlot), "medium"}}}});
    EXPECT_EQ(machine.sim.requestCount(Filter{Psu, ConfigSet}), 0u);
    EXPECT_EQ(engine->getBoardsConfig().at("psu").at(name(FanModeSlot)), fanMode(1));
    // The refused set is logged as such, and no read of the value is said to fail.
    EXPECT_EQ(log.count("Skipping psu config " + name(FanModeSlot) + ": BusInvalidValue"), 1u)
        << log.text();
    EXPECT_EQ(log.count("Could not get config option '" + name(FanModeSlot)), 0u) << log.text();
}

// Every get of the section while a board's values are missing meets the same
// failures: logged once, the repeats counted into the next line.
TEST_F(Sections, MissingValuesOfRepeatedGetsAreLoggedOnce) {
    // The psu is initialised but every cached option is a Timeout with a null value, so each get
    // misses every option.
    markInitialized(Psu);
    engine->editCache(Psu, [](BoardCache& cache) {
        for (auto& entry : cache.configs) {
            entry.second = {ErrorCode::Timeout, json()};
        }
    });
    LogCapture log;
    for (int get = 0; get < 3; ++get) {
        engine->getBoardsConfig();
    }
    // Three gets meet the same failures, yet only one line appears at the default level.
    EXPECT_EQ(log.count("Could not get config option '"), 1u) << log.text();
}

TEST_F(Sections, AValueTheBoardAcceptsOnItsOwnIsStoredAndAnnounced) {
    // The values are stored while the psu is not yet initialised. A single-slot write to the
    // initialised board then replaces only the threshold and fires boardConfigStored once with the
    // psu's address.
    engine->setBoardsConfig(
        {{"psu", {{name(ThresholdSlot), 42}, {name(FanModeSlot), fanMode(2)}}}});
    bringOnline(Psu);
    markInitialized(Psu);
    std::vector<uint8_t> announced;
    engine->boardConfigStored.connect([&](uint8_t address) { announced.push_back(address); });

    json threshold = 55;
    ASSERT_EQ(engine->boardConfigSet(Psu, ThresholdSlot, threshold), ErrorCode::Success);
    json const written = {{name(ThresholdSlot), 55}, {name(FanModeSlot), fanMode(2)}};
    EXPECT_EQ(stored(Psu), written);
    EXPECT_EQ(engine->getBoardsConfig().at("psu"), written);
    EXPECT_EQ(announced, std::vector<uint8_t>{Psu});

    // Refused by the board: nothing stored, nothing announced.
    machine.sim.addRule(
        {Filter{Psu, ConfigSet, ThresholdSlot}, boardsim::Action::errorReply(0x86)});
    // The refused 77 leaves the stored 55 and adds no announcement.
    threshold = 77;
    EXPECT_NE(engine->boardConfigSet(Psu, ThresholdSlot, threshold), ErrorCode::Success);
    EXPECT_EQ(stored(Psu), written);
    EXPECT_EQ(announced, std::vector<uint8_t>{Psu});
}

TEST_F(Sections, AValueAcceptedButNotSavedIsInEffectAndSaysWhy) {
    bringOnline(Psu);
    markInitialized(Psu);
    std::vector<std::string> order;
    // The saver's text makes boardConfigSet return FileStorageError and copy that text out. The
    // order vector shows the saver runs before the boardConfigStored listeners.
    engine->setBoardConfigSaver([&](uint8_t address) {
        order.push_back("saved " + std::to_string(address));
        return "in effect but not saved: no room";
    });
    // Told after the save; a listener has no say in its result.
    engine->boardConfigStored.connect(
        [&](uint8_t address) { order.push_back("stored " + std::to_string(address)); });

    json threshold = 55;
    std::string notSaved;
    EXPECT_EQ(engine->boardConfigSet(Psu, ThresholdSlot, threshold, &notSaved),
              ErrorCode::FileStorageError);
    EXPECT_EQ(notSaved, "in effect but not saved: no room");
    std::string const psu = std::to_string(Psu);
    EXPECT_EQ(order, (std::vector<std::string>{"saved " + psu, "stored " + psu}));
    // Despite the failed save, the board holds 55, the stored section has it and the cached read
    // returns it.
    EXPECT_EQ(machine.sim.raw(Psu, boardsim::SlotTable::Config, ThresholdSlot), 55);
    EXPECT_EQ(stored(Psu), json({{name(ThresholdSlot), 55}}));
    json cached;
    EXPECT_EQ(engine->boardConfigGet(Psu, ThresholdSlot, cached), ErrorCode::Success);
    EXPECT_EQ(cached, 55);
}

TEST_F(Sections, ABoardWhoseValuesCannotBeReadKeepsTheValuesLastAnswered) {
    struct Case {
        char const* unreadable;
        std::function<void()> make;
    };
    // Each case rebuilds the engine, caches values the board answered, then makes the board
    // unreadable. The section must still report the values answered before.
    Case const cases[] = {
        {"not initialised",
         [&] { engine->editCache(Psu, [](BoardCache& cache) { cache.initialized = false; }); }},
        {"another firmware",
         [&] {
             engine->editCache(Psu, [](BoardCache& cache) {
                 cache.firmwareOk = false; // and its values as the monitoring loop leaves them
                 for (auto& entry : cache.configs) {
                     entry.second = {ErrorCode::InvalidBoardVersion, nullptr};
                 }
             });
         }},
        {"offline",
         [&] {
             // Removing the psu and polling its heartbeat once is enough for the parser to count
             // it offline.
             machine.sim.setPresent(Psu, false);
             uint32_t uptime = 0;
             engine->parser.heartbeat(Psu, uptime);
             ASSERT_FALSE(engine->parser.isOnline(Psu));
         }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.unreadable);
        rebuildEngine();
        bringOnline(Psu);
        markInitialized(Psu);
        // Values the file never held: read from the board only.
        engine->editCache(Psu, [&](BoardCache& cache) {
            cache.setConfig(ThresholdSlot, {ErrorCode::Success, 42});
            cache.setConfig(FanModeSlot, {ErrorCode::Success, fanMode(1)});
        });
        json const answered = engine->getBoardsConfig().at("psu");
        ASSERT_EQ(answered.at(name(ThresholdSlot)), 42);

        c.make();
        EXPECT_EQ(engine->getBoardsConfig().at("psu"), answered);
        // Presence is restored so that the next case's rebuilt engine reaches the psu again.
        machine.sim.setPresent(Psu, true);
    }
}

} // namespace
} // namespace enginetest
