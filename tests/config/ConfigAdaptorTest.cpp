#include "config/ConfigAdaptor.h"
#include "config/Config.h"
#include "engine/Engine.h"

#include "support/ConfigFiles.h"
#include "support/SimulatedMachine.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

using nlohmann::json;
using velt::ZRV480::BoardManager::Config::Config;
using velt::ZRV480::BoardManager::Manager::ConfigAdaptor;
using velt::ZRV480::BoardManager::Manager::Engine;

namespace {

// The adaptor over an engine of the fixture schema that is never started:
// its boards are not initialised, so board values are stored as received.
class ConfigAdaptorTest : public configtest::ConfigFiles {
protected:
    ConfigAdaptorTest() { config->declareConfigurable(adaptor); }
    ~ConfigAdaptorTest() override { config->clearConfigurables(); }

    testsupport::SimulatedMachine machine;
    std::string const file = path("zrv480-boardman.json");
    std::shared_ptr<Config> config = std::make_shared<Config>(file);
    std::shared_ptr<Engine> engine = std::make_shared<Engine>(
        machine.schema, Engine::Paths{machine.dir.path(), machine.dir.path("copies")});
    std::shared_ptr<ConfigAdaptor> adaptor = std::make_shared<ConfigAdaptor>(config, engine);
};

TEST_F(ConfigAdaptorTest, SectionsReachTheEngineAndAreReadBack) {
    adaptor->onConfigSet({{"device", {{"statusPeriod", 1000}, {"socket", machine.socketConfig()}}},
                          {"boards", {{"psu", {{"outputEnabled", false}}}}},
                          {"mqtt", {{"url", "ignored here"}}}});

    json const sections = adaptor->onConfigGet();
    EXPECT_EQ(sections.size(), 2u);
    EXPECT_EQ(sections["device"]["statusPeriod"], 1000);
    EXPECT_EQ(sections["device"]["socket"]["port"], machine.port);
    EXPECT_EQ(sections["boards"]["psu"], json({{"outputEnabled", false}}));
    EXPECT_EQ(sections["boards"]["mainBoard"], nullptr);
}

TEST_F(ConfigAdaptorTest, RefusedDeviceSectionStillLetsTheBoardsSectionApply) {
    json const before = engine->getDeviceConfig();

    EXPECT_ANY_THROW(
        adaptor->onConfigSet({{"device", 5}, {"boards", {{"psu", {{"outputEnabled", true}}}}}}));

    EXPECT_EQ(engine->getDeviceConfig(), before);
    EXPECT_EQ(engine->getBoardsConfig()["psu"], json({{"outputEnabled", true}}));
}

TEST_F(ConfigAdaptorTest, StartUpCompleteRewritesTheFileWithTheEngineSections) {
    engine->boardConfigChanged.emit();

    json const written = json::parse(readText(file));
    EXPECT_EQ(written["device"], engine->getDeviceConfig());
    EXPECT_EQ(written["boards"], engine->getBoardsConfig());
    EXPECT_NE(logged().find("[EngineConfigAdaptor] Calling config rewrite"), std::string::npos);
}

TEST_F(ConfigAdaptorTest, ABoardsStoredValueRewritesTheFile) {
    adaptor->onConfigSet({{"boards", {{"psu", {{"outputEnabled", true}}}}}});
    engine->boardConfigStored.emit(testsupport::Psu);

    json const written = json::parse(readText(file));
    EXPECT_EQ(written["boards"], engine->getBoardsConfig());
}

// A misspelt board or value is named, and its value never repeated: it may
// be a secret put in the wrong place.
TEST_F(ConfigAdaptorTest, BoardsAndValuesTheSchemaLacksAreRefusedOrLeftOutByName) {
    json const document = {{"boards",
                            {{"psu", {{"outputEnabled", false}, {"outputEnable", "CaseSecret1"}}},
                             {"lightz", {{"lightP1", "CaseSecret2"}}},
                             {"mainBoard", json::object()}}}};
    std::string const named = "board \"lightz\" is unknown; setting \"boards/psu/outputEnable\" is "
                              "unknown";
    try {
        config->check(document);
        ADD_FAILURE() << "accepted";
    } catch (std::invalid_argument const& e) {
        EXPECT_EQ(e.what(), named);
    }
    EXPECT_THROW(config->set(document), std::invalid_argument);
    EXPECT_EQ(engine->getBoardsConfig()["psu"], nullptr); // nothing applied
    EXPECT_NO_THROW(config->check({{"boards", {{"psu", {{"fanMode", "auto"}}}}}}));

    std::string const text = document.dump();
    writeText(file, text);
    config->update();

    EXPECT_EQ(engine->getBoardsConfig()["psu"], json({{"outputEnabled", false}}));
    std::string const written = readText(file);
    EXPECT_EQ(json::parse(written)["boards"]["psu"], json({{"outputEnabled", false}}));
    EXPECT_EQ(readText(file + ".bad"), text);
    std::string const log = logged();
    for (char const* line : {"[Config] Config file: board \"lightz\" is unknown; left out",
                             "[Config] Config file: setting \"boards/psu/outputEnable\" is "
                             "unknown; left out",
                             "held settings that were refused or replaced; kept as it was in"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    for (std::string const secret : {"CaseSecret1", "CaseSecret2", "lightz", "outputEnable\""}) {
        EXPECT_EQ(written.find(secret), std::string::npos) << secret;
    }
    EXPECT_EQ(log.find("CaseSecret"), std::string::npos) << log;
}

} // namespace
