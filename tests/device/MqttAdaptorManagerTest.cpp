/*
 * Checks the adaptor's manager getters (info, status and the bus and monitor statistics) against a
 * simulated machine provided by `AdaptorFixture`. `read` unwraps each getter's result, `bringUp`
 * makes boards answer, and direct edits to engine state or cache show up in the next read. The
 * last test builds its own engine from a schema that could not be read.
 */
#include "support/AdaptorFixture.h"

#include "engine/Status.h"
#include "support/ScratchDir.h"

#include <chrono>
#include <memory>
#include <string>

namespace devicetest {
namespace {

using velt::ZRV480::BoardManager::Manager::BoardCache;
using velt::ZRV480::BoardManager::Manager::EngineState;
using velt::ZRV480::BoardManager::Manager::InitAttempts;
using velt::ZRV480::BoardManager::Manager::Status;

class ManagerTest : public AdaptorFixture {
protected:
    // Runs the getter once and returns only its JSON half. A false flag is recorded as a non-fatal
    // failure, so the test still goes on to compare the document.
    static json read(MqttAdaptor::Getter const& getter) {
        auto const result = getter();
        EXPECT_TRUE(result.first) << "manager getters never fail";
        return result.second;
    }
};

TEST_F(ManagerTest, InfoDescribesTheServiceAndEveryBoard) {
    // Before any board is brought up, every board key is present and null. The full dump
    // comparison therefore checks both the set of keys and their null values.
    json const unknown = {{"lightController", nullptr}, {"mainBoard", nullptr}, {"psu", nullptr}};
    json info = read(adaptor->getManagerInfo());
    EXPECT_EQ(info.dump(), json({{"device",
                                  {{"boards", unknown},
                                   {"manufacturer", "velt"},
                                   {"path", "127.0.0.1:" + std::to_string(machine.port)},
                                   {"type", "udp"}}},
                                 {"service", {{"type", "zrv480-boardman"}, {"version", "3.1.5"}}}})
                               .dump());

    // `bringUp` initialises Main before Psu, so psu (and mainBoard) get documents while
    // lightController stays null.
    bringUp(Psu);
    info = read(adaptor->getManagerInfo());
    EXPECT_EQ(info["device"]["boards"]["psu"]["boardName"], "psu");
    EXPECT_EQ(info["device"]["boards"]["psu"]["firmwareVersion"], 123);
    EXPECT_EQ(info["device"]["boards"]["lightController"], nullptr);

    // The path follows the transport settings in effect.
    engine->setDeviceConfig({{"socket", {{"port", 9}}}});
    EXPECT_EQ(read(adaptor->getManagerInfo())["device"]["path"], "127.0.0.1:9");
}

// A board that answers but whose initialisation attempts are used up says
// why it is not served, in `info` and in its own gets; one that is away
// stays null.
TEST_F(ManagerTest, InfoSaysWhyABoardThatAnswersIsNotServed) {
    bringUp(Psu);
    for (uint8_t const address : {Psu, Light}) {
        engine->editCache(address, [](BoardCache& cache) {
            cache.initialized = false;
            // Running `begin` `Limit` times uses up the attempts. With `initialized` false, psu
            // answers but is not served. The same edit leaves lightController null, because it
            // never answered.
            for (uint32_t attempt = 0; attempt < InitAttempts::Limit; ++attempt) {
                cache.initAttempts.begin(InitAttempts::Clock::now(), std::chrono::minutes(1));
            }
        });
    }
    json const why = {{"code", 110}, {"what", "BoardInitFailed"}};
    json const boards = read(adaptor->getManagerInfo())["device"]["boards"];
    EXPECT_EQ(boards["psu"], why);
    EXPECT_EQ(boards["lightController"], nullptr); // never answered
    EXPECT_EQ(boards["mainBoard"]["boardName"], "main");
    // The board's own get fails with the same error document that `info` shows.
    EXPECT_EQ(adaptor->boardInfo(Psu)(), (MqttAdaptor::Result{false, why}));
}

TEST_F(ManagerTest, StatusShowsTheServiceAndTheManagersState) {
    EXPECT_EQ(
        read(adaptor->getManagerStatus()),
        (json{{"device", {{"active", true}, {"firmwareUpgrade", "None"}}}, {"service", false}}));
    // Changing the status under the engine state's `with` is visible to the next status read.
    engine->state.with([&](EngineState& s) {
        s.status.setFirmwareUpgrade(Status::FirmwareUpgrade::PendingReboot);
    });
    EXPECT_EQ(read(adaptor->getManagerStatus())["device"]["firmwareUpgrade"], "PendingReboot");
}

TEST_F(ManagerTest, StatisticsCountRequestsOnceThereAreAny) {
    // Bus statistics are null until a request has run. The monitor statistics already hold a
    // "caheAge" entry for psu before any board is brought up.
    EXPECT_EQ(read(adaptor->getManagerBusStatistics()), nullptr);
    json const cache = read(adaptor->getManagerMonitorStatistics());
    EXPECT_TRUE(cache.contains("caheAge")) << cache;
    EXPECT_TRUE(cache["caheAge"].contains("psu")) << cache;

    bringUp(Psu);
    json const bus = read(adaptor->getManagerBusStatistics());
    EXPECT_GT(bus["psu"]["completed"].get<uint64_t>(), 0U) << bus;
}

TEST(ManagerWithoutBoardsTest, InfoListsBoardsAsNull) {
    // A schema that could not be read leaves the engine without boards.
    testsupport::ScratchDir dir;
    // A schema whose file is missing leaves the engine without boards. "boards" is then present
    // but null, not an object of nulls.
    velt::ZRV480::Bus::Schema const schema(dir.path("missing.xml"));
    auto engine =
        std::make_shared<TestEngine>(schema, Engine::Paths{dir.path(""), dir.path("copies")});
    engine->parser.socketConfigSet({{"address", "127.0.0.1"}, {"port", 9}});
    auto client = std::make_shared<MQTT::Client>(Base, "MQTT");
    MqttAdaptor adaptor(engine, client);
    auto const info = adaptor.getManagerInfo()();
    ASSERT_TRUE(info.first);
    EXPECT_TRUE(info.second["device"].contains("boards"));
    EXPECT_EQ(info.second["device"]["boards"], nullptr);
}

} // namespace
} // namespace devicetest
