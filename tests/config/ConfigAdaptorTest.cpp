/*
 * Tests that ConfigAdaptor carries the "device" and "boards" sections between a Config file and an
 * Engine that is never started, and rewrites the file when the engine reports a stored or refused
 * board value. ConfigNodeTest adds an MqttAdaptor over an MQTT client and drives its "config" node
 * through the client's tree RPC read and write handlers. The ConfigFiles fixture supplies the file
 * path, readText, writeText and the captured log. The cases cover sections refused or partly
 * applied, a file that cannot be written, names the schema lacks, and refusals kept short however
 * many members a write names.
 */
#include "config/ConfigAdaptor.h"
#include "config/Config.h"
#include "config/MqttAdaptor.h"
#include "engine/Engine.h"
#include "mqtt/Client.h"

#include "support/ConfigFiles.h"
#include "support/SimulatedMachine.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

using nlohmann::json;
using velt::ZRV480::BoardManager::Config::Config;
using velt::ZRV480::BoardManager::Config::MqttAdaptor;
using velt::ZRV480::BoardManager::Manager::ConfigAdaptor;
using velt::ZRV480::BoardManager::Manager::Engine;

namespace {

// Saves a board's document as the engine does once a board accepted a value.
class SavingEngine : public Engine {
public:
    using Engine::Engine;
    using Engine::saveBoardConfig;
};

// The adaptor over an engine of the fixture schema that is never started:
// its boards are not initialised, so board values are stored as received.
class ConfigAdaptorTest : public configtest::ConfigFiles {
protected:
    // The constructor body runs after every member is initialised, so the adaptor exists when it
    // is declared. The destructor removes it before the members are destroyed.
    ConfigAdaptorTest() { config->declareConfigurable(adaptor); }
    ~ConfigAdaptorTest() override { config->clearConfigurables(); }

    testsupport::SimulatedMachine machine;
    std::string const file = path("zrv480-boardman.json");
    std::shared_ptr<Config> config = std::make_shared<Config>(file);
    // The engine's paths come from the simulated machine's directory, with copies in its "copies"
    // subdirectory.
    std::shared_ptr<SavingEngine> engine = std::make_shared<SavingEngine>(
        machine.schema, Engine::Paths{machine.dir.path(), machine.dir.path("copies")});
    // This is declared after config and engine because members are initialised in declaration
    // order and the adaptor takes both.
    std::shared_ptr<ConfigAdaptor> adaptor = std::make_shared<ConfigAdaptor>(config, engine);
};

TEST_F(ConfigAdaptorTest, SectionsReachTheEngineAndAreReadBack) {
    // The "mqtt" section is not one the adaptor answers for: onConfigGet returns only two
    // sections, and a board with no stored values reads as null.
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

    // The device section is not an object, so the call throws, yet the boards section is still
    // applied while the device config stays as it was.
    EXPECT_ANY_THROW(
        adaptor->onConfigSet({{"device", 5}, {"boards", {{"psu", {{"outputEnabled", true}}}}}}));

    EXPECT_EQ(engine->getDeviceConfig(), before);
    EXPECT_EQ(engine->getBoardsConfig()["psu"], json({{"outputEnabled", true}}));
}

TEST_F(ConfigAdaptorTest, StartUpCompleteRewritesTheFileWithTheEngineSections) {
    // Emitting boardConfigChanged makes the adaptor write the engine's sections to the file and
    // log the rewrite.
    engine->boardConfigChanged.emit();

    json const written = json::parse(readText(file));
    EXPECT_EQ(written["device"], engine->getDeviceConfig());
    EXPECT_EQ(written["boards"], engine->getBoardsConfig());
    EXPECT_NE(logged().find("[EngineConfigAdaptor] Calling config rewrite"), std::string::npos);
}

TEST_F(ConfigAdaptorTest, ABoardsStoredValueRewritesTheFile) {
    adaptor->onConfigSet({{"boards", {{"psu", {{"outputEnabled", true}}}}}});
    // An empty string means the file was written; a failure returns its reason, as a later test
    // shows.
    EXPECT_EQ(engine->saveBoardConfig(testsupport::Psu), "");

    json const written = json::parse(readText(file));
    EXPECT_EQ(written["boards"], engine->getBoardsConfig());
}

// A value a board took is saved without a line at the default level (one a
// write on a busy machine); the rewrite at start says so there.
TEST_F(ConfigAdaptorTest, OnlyTheStartUpRewriteIsLoggedAtTheDefaultLevel) {
    // The marker is printed at Warning so that it passes the Info filter. Exactly two lines after
    // it, the marker and the rewrite, show that saveBoardConfig logged nothing at this level.
    Log::setLevel(Log::Level::Info);
    Log::print(Log::Level::Warning, std::string("-- from here --"));
    ASSERT_EQ(engine->saveBoardConfig(testsupport::Psu), "");
    engine->boardConfigChanged.emit();

    std::string const all = logged();
    std::string const log = all.substr(all.find("-- from here --\n"));
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
    EXPECT_NE(log.find("] [EngineConfigAdaptor] Calling config rewrite\n"), std::string::npos);
}

// The engine's sections together with the "config" node, over a client that
// never connects.
class ConfigNodeTest : public ConfigAdaptorTest {
protected:
    // The device config gets the simulated machine's socket so the node's read carries a usable
    // device section.
    ConfigNodeTest() {
        config->declareConfigurable(node);
        engine->setDeviceConfig({{"socket", machine.socketConfig()}});
    }

    // A write goes through the client's tree RPC handler, and its JSON reply carries "completed"
    // and, on refusal, "error".
    json write(std::string const& path, json const& payload) {
        return json::parse(client->handleLambdaTreeRpcSet(path, "", payload.dump(), "write"));
    }

    std::shared_ptr<MQTT::Client> client =
        std::make_shared<MQTT::Client>("velt/zrv/boardman", "MQTT");
    std::shared_ptr<MqttAdaptor> node = std::make_shared<MqttAdaptor>(config, client);
};

TEST_F(ConfigNodeTest, WhatTheNodeAnswersIsAcceptedWrittenBack) {
    adaptor->onConfigSet({{"boards", {{"psu", {{"outputEnabled", false}}}}}});
    json const read =
        json::parse(client->handleLambdaTreeRpcGet("config", "", "", "read")).at("data");
    // The node's own read is written back unchanged, with one edit, as a subtree, and as a null
    // board. Every write must complete, and the null board must not log "json field is not an
    // object".
    ASSERT_TRUE(read["boards"]["lightController"].is_null()) << read; // a board without values
    json edited = read;
    edited["device"]["statusPeriod"] = 1000;
    struct Case {
        std::string path;
        json payload;
    };
    Case const cases[] = {
        {"config", read},
        {"config", edited},
        {"config/boards", read["boards"]},
        {"config/boards/lightController", nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path + " = " + c.payload.dump());
        json const reply = write(c.path, c.payload);
        EXPECT_EQ(reply["completed"], true) << reply;
    }
    EXPECT_EQ(engine->getDeviceConfig()["statusPeriod"], 1000);
    json const written = json::parse(readText(file));
    EXPECT_EQ(written["boards"]["psu"], json({{"outputEnabled", false}}));
    EXPECT_TRUE(written["boards"]["lightController"].is_null());
    EXPECT_EQ(logged().find("json field is not an object"), std::string::npos);
}

TEST_F(ConfigAdaptorTest, ValuesABoardRefusedLeaveTheFileWhichIsKeptAsItWas) {
    std::string const text = R"({"boards": {"psu": {"batteryLowThreshold": 500}}})";
    writeText(file, text);

    // The original text is kept as ".bad", and the file is rewritten from the engine, in which psu
    // has no values. A second refusal finds nothing more to drop, so no ".bad.1" is written and it
    // reads as empty.
    engine->boardConfigRefused.emit(testsupport::Psu);

    EXPECT_EQ(readText(file + ".bad"), text);
    json const written = json::parse(readText(file));
    EXPECT_EQ(written["boards"], engine->getBoardsConfig());
    EXPECT_TRUE(written["boards"]["psu"].is_null());
    // Nothing more dropped: no other copy.
    engine->boardConfigRefused.emit(testsupport::Psu);
    EXPECT_EQ(readText(file + ".bad.1"), "");
}

TEST_F(ConfigAdaptorTest, AtStartAFileValueThatCouldNeverBeSentLeavesTheFileWhichIsKept) {
    std::string const text = R"({"boards": {"psu": {"fanMode": "turbo", "outputEnabled": false}}})";
    writeText(file, text);

    // At load, "turbo" is refused by the board as BusInvalidValue. The value is left out, the rest
    // is kept, and the original file is kept as ".bad".
    config->update();

    EXPECT_EQ(readText(file + ".bad"), text);
    EXPECT_EQ(json::parse(readText(file))["boards"]["psu"], json({{"outputEnabled", false}}));
    EXPECT_NE(logged().find("Config for psu on slot '0' failed with 5 bytes: "
                            "BusInvalidValue"),
              std::string::npos);
}

TEST_F(ConfigNodeTest, AWriteLeavingValuesOutSaysWhichAndKeepsTheRest) {
    // The read comes first so that the node's members can be reached by path.
    client->handleLambdaTreeRpcGet("config", "", "", "read");

    json const reply =
        write("config/boards/psu",
              {{"fanMode", "turbo"}, {"batteryLowThreshold", "x"}, {"outputEnabled", false}});

    EXPECT_EQ(reply["completed"], false) << reply;
    json const refusal = reply["error"]["config"];
    // Values are taken by name, so "batteryLowThreshold" (22, InvalidParameter) comes before
    // "fanMode" (106) and its code heads the refusal. outputEnabled is still applied and saved.
    EXPECT_EQ(refusal["code"], 22) << reply; // the first by name
    EXPECT_EQ(
        refusal["notApplied"],
        json({{"boards/psu/batteryLowThreshold", {{"code", 22}, {"what", "InvalidParameter"}}},
              {"boards/psu/fanMode", {{"code", 106}, {"what", "BusInvalidValue"}}}}))
        << reply;
    json const psu = json::parse(readText(file))["boards"]["psu"];
    EXPECT_EQ(psu, json({{"outputEnabled", false}}));
    EXPECT_EQ(engine->getBoardsConfig()["psu"], psu);
}

TEST_F(ConfigNodeTest, AWriteThatCannotBeSavedSaysSoAndStaysInEffect) {
    config->reWrite();
    std::string const before = readText(file);
    // The new file cannot be made: a directory stands in its place.
    ASSERT_EQ(::mkdir((file + ".tmp").c_str(), 0755), 0);
    std::string const notSaved = "in effect but not saved: writing '" + file + "' failed: ";
    client->handleLambdaTreeRpcGet("config", "", "", "read"); // its members are reachable now

    json const reply = write("config/device/statusPeriod", 400);

    EXPECT_EQ(reply["completed"], false) << reply;
    json const refusal = reply["error"]["config"];
    EXPECT_EQ(refusal["code"], 190) << reply;
    EXPECT_EQ(refusal["what"], "FileStorageError");
    EXPECT_EQ(refusal["description"].get<std::string>().rfind(notSaved, 0), 0u) << reply;
    EXPECT_GT(refusal["description"].get<std::string>().size(), notSaved.size());
    EXPECT_EQ(engine->getDeviceConfig()["statusPeriod"], 400);
    EXPECT_EQ(readText(file), before);

    // A board's value accepted on its own topic: the engine is told why.
    std::string const why = engine->saveBoardConfig(testsupport::Psu);
    // A board value saved outside a write returns the same reason as a string.
    EXPECT_EQ(why.rfind(notSaved, 0), 0u) << why;
}

TEST_F(ConfigNodeTest, AWriteThatLeavesValuesOutAndCannotBeSavedSaysBoth) {
    config->reWrite();
    std::string const before = readText(file);
    ASSERT_EQ(::mkdir((file + ".tmp").c_str(), 0755), 0);
    client->handleLambdaTreeRpcGet("config", "", "", "read");

    json const reply = write("config/boards/psu", {{"fanMode", "turbo"}, {"outputEnabled", false}});

    EXPECT_EQ(reply["completed"], false) << reply;
    json const refusal = reply["error"]["config"];
    // The code comes from the left-out value, and the description joins both reasons with "; ",
    // the value left out before the failed save.
    EXPECT_EQ(refusal["code"], 106) << reply;
    EXPECT_EQ(refusal["what"], "BusInvalidValue");
    EXPECT_EQ(refusal["notApplied"],
              json({{"boards/psu/fanMode", {{"code", 106}, {"what", "BusInvalidValue"}}}}))
        << reply;
    std::string const both = "not applied: boards/psu/fanMode (BusInvalidValue); in effect but "
                             "not saved: writing '" +
                             file + "' failed: ";
    EXPECT_EQ(refusal.value("description", "").rfind(both, 0), 0u) << reply;
    EXPECT_EQ(engine->getBoardsConfig()["psu"], json({{"outputEnabled", false}}));
    EXPECT_EQ(readText(file), before);
}

// A misspelt board or value is named, and its value never repeated: it may
// be a secret put in the wrong place.
TEST_F(ConfigAdaptorTest, BoardsAndValuesTheSchemaLacksAreRefusedOrLeftOutByName) {
    // The values look like secrets: the misspelt board "lightz" and setting "outputEnable" must be
    // named but their values never repeated.
    json const document = {{"boards",
                            {{"psu", {{"outputEnabled", false}, {"outputEnable", "CaseSecret1"}}},
                             {"lightz", {{"lightP1", "CaseSecret2"}}},
                             {"mainBoard", json::object()}}}};
    std::string const named = "board \"lightz\" is unknown; setting \"boards/psu/outputEnable\" is "
                              "unknown";
    try {
        // check names the unknown board and then the unknown setting, joined by "; ". The empty
        // mainBoard object is accepted. set refuses the whole document and applies nothing.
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
    // Loaded from the file, the unknown names are left out with a log line each and the known
    // value is applied. The original is kept as ".bad", and neither the new file nor the log
    // contains the secrets or the misspelt names.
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

// A write may name any number of members: its refusal names the first few
// and counts the rest, so that a request under the size limit cannot make
// an answer many times its size.
TEST_F(ConfigAdaptorTest, ARefusalNamesAFewMembersAndCountsTheRest) {
    struct Case {
        json document;
        std::string refusal;
    };
    // There are 80000 unknown keys from 100000 to 179999, so five are named and 80000 - 5 = 79995
    // are counted.
    json many = json::object();
    for (int i = 0; i < 80000; ++i) {
        many[std::to_string(100000 + i)] = 1;
    }
    // These four device values are refused before any board setting, so with "a" they fill the
    // five names and "b" is the one counted.
    json settings = {
        {"statusPeriod", 1}, {"timeoutMs", 1}, {"retransmissions", 99}, {"cacheBatchSize", 0}};
    Case const cases[] = {
        {{{"boards", {{"psu", many}}}},
         "setting \"boards/psu/100000\" is unknown; setting \"boards/psu/100001\" is unknown; "
         "setting \"boards/psu/100002\" is unknown; setting \"boards/psu/100003\" is unknown; "
         "setting \"boards/psu/100004\" is unknown; and 79995 more"},
        // Out of range and unknown together: five named, one counted.
        {{{"device", settings}, {"boards", {{"psu", {{"a", 1}, {"b", 2}}}}}},
         "; setting \"boards/psu/a\" is unknown; and 1 more"},
    };
    for (auto const& c : cases) {
        try {
            config->check(c.document);
            ADD_FAILURE() << "accepted";
        } catch (std::invalid_argument const& e) {
            std::string const refusal = e.what();
            EXPECT_LT(refusal.size(), 1024u);
            ASSERT_GE(refusal.size(), c.refusal.size());
            // Only the tail is compared, so the wording of the device refusals is not fixed here;
            // the whole refusal must stay under 1024 characters.
            EXPECT_EQ(refusal.substr(refusal.size() - c.refusal.size()), c.refusal);
        }
    }
}

} // namespace
