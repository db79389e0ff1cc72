/*
 * Tests how the engine fills, applies, saves and reloads the configuration cache of simulated
 * boards. Values come from the stored configuration document, from per-board copy files in a
 * copies directory, or from the board itself through the simulator's config get and set commands.
 * StoredConfiguration brings the Psu board online and marks it initialised, then clears the
 * simulator's request log so that each test counts only its own traffic. ConfigurationCopies also
 * creates the copies directory before each test. Cases that need a fresh cache call rebuildEngine
 * first, and any board they use must be brought online again.
 */
#include "support/EngineFixture.h"
#include "support/LogCapture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace enginetest {
namespace {

using testsupport::LogCapture;
using Json = nlohmann::json;

// Command numbers that the simulator's request filter counts by; get is the read of a config slot,
// set the write.
constexpr uint8_t ConfigGetCommand = 2;
constexpr uint8_t ConfigSetCommand = 3;

class StoredConfiguration : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        bringOnline(Psu);
        markInitialized(Psu);
        // Bring-up traffic is dropped here, so the counts in each test start at zero.
        machine.sim.clearRequests();
    }

    // Uses the engine's own board description for option names; `at` throws on an unknown address
    // or slot, so a wrong case fails loudly.
    std::string optionName(uint8_t address, uint8_t slot) const {
        return engine->getBoards().at(address).getConfigs().at(slot).name;
    }

    // Counts Psu requests of one command across all slots.
    size_t requests(uint8_t command) const {
        return machine.sim.requestCount(boardsim::Filter{Psu, command});
    }

    void setDocument(Json const& document) {
        // The document is replaced inside the state's lock, the same way the engine reaches it.
        engine->state.with([&](EngineState& s) { s.config.setBoardConfig(Psu, document); });
    }
};

TEST_F(StoredConfiguration, ABoardWithoutADocumentLoadsNothing) {
    BoardCache const before = engine->getBoardCache(Psu);
    LogCapture log;
    EXPECT_EQ(engine->boardConfigCacheFromConfigFile(Psu), ErrorCode::Success);
    EXPECT_EQ(log.count("Loading psu configuration from config file"), 1u);
    // Psu's option slots are 0, 1, 2 and 4; slot 3 has no option, so no message names it.
    for (uint8_t slot : {0, 1, 2, 4}) {
        EXPECT_EQ(log.count("Could not load psu option " + optionName(Psu, slot) +
                            ": Not found in config file"),
                  1u)
            << log.text();
    }
    EXPECT_EQ(engine->getBoardCache(Psu).configs, before.configs);
}

// Loading checks only the JSON kind: 1 is refused for the boolean slot, 500 passes because no
// range is checked yet, an unknown key is ignored, and nothing is sent to the board.
TEST_F(StoredConfiguration, ValuesOfTheRightKindAreLoaded) {
    Json document = {{optionName(Psu, 0), "high"},
                     {optionName(Psu, 1), 1},   // not a boolean
                     {optionName(Psu, 2), 500}, // out of range, yet an integer
                     {"Something Else", 3}};
    setDocument(document);
    LogCapture log;
    EXPECT_EQ(engine->boardConfigCacheFromConfigFile(Psu), ErrorCode::Success);
    EXPECT_EQ(log.count("Could not load psu option " + optionName(Psu, 1) + ": InvalidParameter"),
              1u)
        << log.text();
    EXPECT_EQ(
        log.count("Could not load psu option " + optionName(Psu, 4) + ": Not found in config file"),
        1u);
    BoardCache const cache = engine->getBoardCache(Psu);
    EXPECT_EQ(cache.configs.at(0), (BoardCache::Entry<Json>{ErrorCode::Success, "high"}));
    // Timeout is the cache's mark for a value not known; a refused stored value leaves the slot in
    // that state.
    EXPECT_EQ(cache.configs.at(1).first, ErrorCode::Timeout);
    EXPECT_EQ(cache.configs.at(2), (BoardCache::Entry<Json>{ErrorCode::Success, 500}));
    EXPECT_TRUE(machine.sim.requests().empty());
}

TEST_F(StoredConfiguration, AStoredValueThatCouldNotBeSentIsNotLoadedAndTheBoardsIsRead) {
    struct Case {
        uint8_t address;
        uint8_t slot;
        Json stored;
        char const* refusal;
    };
    Case const cases[] = {
        {Psu, 0, "medium", "BusInvalidValue"},
        {Psu, 2, int64_t{1} << 32, "InvalidParameter"},
        {Psu, 4, 3e7, "InvalidParameter"}, // beyond 32 bits once multiplied
        // A colour channel is a byte: never sent cut to its low bits.
        {Light, 20, {{"r", 300}, {"g", 0}, {"b", 0}}, "InvalidParameter"},
        {Light, 20, {{"r", 0}, {"g", 0}, {"b", int64_t{1} << 32}}, "InvalidParameter"},
    };
    // Each case gets a new engine, so a slot refused in an earlier case cannot carry over into
    // this one.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.stored.dump());
        rebuildEngine();
        bringOnline(c.address);
        markInitialized(c.address);
        engine->state.with([&](EngineState& s) {
            s.config.setBoardConfig(c.address, {{optionName(c.address, c.slot), c.stored}});
        });
        LogCapture log;
        EXPECT_EQ(engine->boardConfigCacheFromConfigFile(c.address), ErrorCode::Success);
        std::string const boardName = engine->getBoards().at(c.address).getName();
        EXPECT_EQ(log.count("Could not load " + boardName + " option " +
                            optionName(c.address, c.slot) + ": " + c.refusal),
                  1u)
            << log.text();
        EXPECT_EQ(engine->getBoardCache(c.address).configs.at(c.slot).first, ErrorCode::Timeout);

        // Applied, the slot is read from the board instead.
        machine.sim.clearRequests();
        // Applying sends no set for the refused slot and reads the board's value instead, which
        // turns the slot to Success.
        EXPECT_EQ(engine->boardConfigCacheApply(c.address), ErrorCode::Success);
        EXPECT_EQ(machine.sim.requestCount(boardsim::Filter{c.address, ConfigSetCommand}), 0u);
        EXPECT_EQ(engine->getBoardCache(c.address).configs.at(c.slot).first, ErrorCode::Success);
    }
}

TEST_F(StoredConfiguration, ApplyingReadsUnknownValuesAndWritesKnownOnes) {
    // A fresh cache: every slot is read, none written.
    EXPECT_EQ(engine->boardConfigCacheApply(Psu), ErrorCode::Success);
    // A fresh cache knows no slot, so all four Psu slots are read; slot 2 then holds the
    // simulator's default of 20.
    EXPECT_EQ(requests(ConfigGetCommand), 4u);
    EXPECT_EQ(requests(ConfigSetCommand), 0u);
    EXPECT_EQ(engine->getBoardCache(Psu).configs.at(2),
              (BoardCache::Entry<Json>{ErrorCode::Success, 20}));

    // Now every slot holds a value: all are written back, none read.
    engine->editCache(Psu, [](BoardCache& cache) {
        // Slots 0, 1 and 2 are now Success and are written, which makes 3 sets; slot 4 is marked
        // failed, so it is read again, which makes 1 get.
        cache.configs.at(2).second = 42;
        cache.configs.at(4).first = ErrorCode::BusTimeout;
    });
    machine.sim.clearRequests();
    EXPECT_EQ(engine->boardConfigCacheApply(Psu), ErrorCode::Success);
    EXPECT_EQ(requests(ConfigSetCommand), 3u);
    EXPECT_EQ(requests(ConfigGetCommand), 1u);
    // Checks the value that reached the simulator's config table, not only the count of writes.
    EXPECT_EQ(machine.sim.raw(Psu, boardsim::SlotTable::Config, 2), 42);
}

// 500 passes loading but the board refuses it on apply; the refused key is dropped from the stored
// document, the slot 1 entry stays, and the refusal signal fires once for Psu.
TEST_F(StoredConfiguration, AStoredValueTheBoardRefusesLeavesTheDocument) {
    Json const kept = {{optionName(Psu, 1), true}};
    Json document = kept;
    document[optionName(Psu, 2)] = 500; // above the board's maximum
    setDocument(document);
    int refusals = 0;
    engine->boardConfigRefused.connect([&](uint8_t address) {
        EXPECT_EQ(address, Psu);
        ++refusals;
    });
    LogCapture log(Log::Level::Warning);

    ASSERT_EQ(engine->boardConfigCacheFromConfigFile(Psu), ErrorCode::Success);
    EXPECT_EQ(engine->boardConfigCacheApply(Psu), ErrorCode::BusInvalidValue);

    EXPECT_EQ(log.count("psu refused option " + optionName(Psu, 2) +
                        " with value '500': BusInvalidValue"),
              1u)
        << log.text();
    EXPECT_EQ(refusals, 1);
    EXPECT_EQ(engine->state.with([](EngineState const& s) { return s.config.getBoardConfig(Psu); }),
              kept);
    // What the board holds is answered in its place.
    Json const answered = engine->getBoardsConfig()["psu"];
    // After the refusal the board's own value is reported in place of the refused one.
    EXPECT_EQ(answered[optionName(Psu, 2)], machine.sim.raw(Psu, boardsim::SlotTable::Config, 2));
    EXPECT_EQ(answered[optionName(Psu, 1)], true);
}

// Slot 2 holds 150, which the simulator refuses; slot 0 is refused by a rule. The cache stores
// BusInvalidSlot for slot 0, but the call returns BusInvalidValue from slot 2, the last failed
// write in slot order.
TEST_F(StoredConfiguration, ApplyingAnswersTheLastFailedWrite) {
    engine->editCache(Psu, [](BoardCache& cache) {
        cache.configs.at(0) = {ErrorCode::Success, "low"};
        cache.configs.at(1) = {ErrorCode::Success, false};
        cache.configs.at(2) = {ErrorCode::Success, 150}; // above the board's maximum
    });
    auto refuse = [this](uint8_t slot, uint8_t error) {
        boardsim::Rule rule;
        rule.match = boardsim::Filter{Psu, ConfigSetCommand, slot};
        rule.action = boardsim::Action::errorReply(error);
        machine.sim.addRule(rule);
    };
    refuse(0, 0x85);
    EXPECT_EQ(engine->boardConfigCacheApply(Psu), ErrorCode::BusInvalidValue);
    // Every write was tried; a failure is cached with its code, and for a
    // value refused the board's own is read back.
    EXPECT_EQ(requests(ConfigSetCommand), 3u);
    // Slot 1 was not refused, so its false reached the board.
    EXPECT_FALSE(machine.sim.raw(Psu, boardsim::SlotTable::Config, 1));
    BoardCache const cache = engine->getBoardCache(Psu);
    EXPECT_EQ(cache.configs.at(0).first, ErrorCode::BusInvalidSlot);
    EXPECT_EQ(cache.configs.at(2),
              (BoardCache::Entry<Json>{ErrorCode::Success,
                                       machine.sim.raw(Psu, boardsim::SlotTable::Config, 2)}));

    // The first apply overwrote slots 0 and 2 in the cache, so they are set again. Only slot 1 is
    // refused this time, so its code is what the call returns.
    machine.sim.clearRules();
    refuse(1, 0x85);
    engine->editCache(Psu, [](BoardCache& edited) {
        edited.configs.at(0) = {ErrorCode::Success, "low"};
        edited.configs.at(2) = {ErrorCode::Success, 30};
    });
    EXPECT_EQ(engine->boardConfigCacheApply(Psu), ErrorCode::BusInvalidSlot);
}

// The per-board copies in the engine's copies directory.
class ConfigurationCopies : public StoredConfiguration {
protected:
    void SetUp() override {
        StoredConfiguration::SetUp();
        // Every copies test needs the directory; without it loads report FileNotFound.
        ASSERT_TRUE(engine->boardConfigCacheTempFsCreate());
    }

    std::string copyPath(std::string const& board) const { return copiesDir() + "/" + board; }
    void writeCopy(std::string const& board, std::string const& text) const {
        // The text is written exactly as given, so cases control blank lines, trailing spaces and
        // line endings.
        machine.dir.write("copies/" + board, text);
    }
};

TEST_F(ConfigurationCopies, LinesAreReadByTheirSlotNumberAndTheSlotsType) {
    struct Case {
        char const* text;
        uint8_t address;
        uint8_t slot;
        Json expected; // null: nothing stored
        std::string warning;
    };
    // The slot number is read with its base prefix: "0x0A" and "012" both give 10. "258" keeps
    // only the low byte, 258 & 0xFF = 2. A line with no blank uses the same text for slot and
    // value. Values are JSON of the slot's kind.
    Case const cases[] = {
        {"0x0A 5", Light, 10, 5, ""},
        {"012 7", Light, 10, 7, ""},
        {"10", Light, 10, 10, ""}, // no blank: slot and value alike
        {"20 {\"r\":1,\"g\":2,\"b\":3}\n", Light, 20, {{"r", 1}, {"g", 2}, {"b", 3}}, ""},
        {"258 30", Psu, 2, 30, ""}, // only the low 8 bits count
        {"258 x", Psu, 2, nullptr, "Error while loading tempfs config 258 x: "},
        {"2 500", Psu, 2, 500, ""},       // no range check here
        {"2 10\n2 20\n", Psu, 2, 20, ""}, // a later line wins
        {"2  7 \r\n", Psu, 2, 7, ""},     // blanks around the value
        {"1 true", Psu, 1, true, ""},
        {"1 1", Psu, 1, nullptr, "Could not load option outputEnabled: InvalidParameter"},
        {"0 \"high\"", Psu, 0, "high", ""},
        {"3 5", Psu, 3, nullptr, "Slot 3 not supported"},
        {"\n", Psu, 0, nullptr, "Error while loading tempfs config : "},
        {"", Psu, 0, nullptr, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        // The board name is taken from the engine built before the rebuild; it does not depend on
        // the cache.
        std::string const board = engine->getBoards().at(c.address).getName();
        rebuildEngine();
        writeCopy(board, c.text);
        LogCapture log;
        EXPECT_EQ(engine->boardConfigCacheFromTempfs(c.address), ErrorCode::Success);
        std::string const text = log.text();
        EXPECT_NE(text.find("Found tempfs config file for " + board + ". Loading it..."),
                  std::string::npos);
        if (!c.warning.empty()) {
            EXPECT_NE(text.find(c.warning), std::string::npos) << text;
        }
        BoardCache const cache = engine->getBoardCache(c.address);
        auto const entry = cache.configs.find(c.slot);
        // A null expectation means no slot of the board may be known after the load, not only the
        // slot named in the case.
        if (c.expected.is_null()) {
            for (auto const& [slot, value] : cache.configs) {
                EXPECT_EQ(value.first, ErrorCode::Timeout) << int(slot);
            }
        } else {
            ASSERT_NE(entry, cache.configs.end());
            EXPECT_EQ(entry->second, (BoardCache::Entry<Json>{ErrorCode::Success, c.expected}));
        }
    }
}

TEST_F(ConfigurationCopies, AMissingCopyIsNotFound) {
    LogCapture log;
    EXPECT_EQ(engine->boardConfigCacheFromTempfs(Psu), ErrorCode::FileNotFound);
    EXPECT_EQ(log.text(), "");
}

// Four ways the copies directory can fail to be private. In each, loading and storing report
// FileNotFound, and removing reports Success but leaves the file. The log is captured outside the
// loop, so the warning must appear once across all cases and boards.
TEST_F(ConfigurationCopies, CopiesOutsideAPrivateDirectoryOfOursAreNotTrusted) {
    std::string const real = machine.dir.path("real");
    struct Case {
        char const* name;
        std::function<void()> arrange;
    };
    Case const cases[] = {
        {"symbolic link",
         [&] {
             // The directory is replaced by a symbolic link to another directory, which is where
             // the copy is then written.
             ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
             ASSERT_EQ(::rmdir(copiesDir().c_str()), 0);
             ASSERT_EQ(::symlink(real.c_str(), copiesDir().c_str()), 0);
         }},
        {"writable by others", [&] { ASSERT_EQ(::chmod(copiesDir().c_str(), 0777), 0); }},
        {"writable by the group", [&] { ASSERT_EQ(::chmod(copiesDir().c_str(), 0775), 0); }},
        {"another owner",
         [&] { ASSERT_EQ(::chown(copiesDir().c_str(), ::geteuid() + 1, ::getegid()), 0); }},
    };
    // Every board's load, store and removal asks: the warning comes once in all.
    LogCapture log(Log::Level::Warning);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        writeCopy("psu", "2 30\n");
        for (uint8_t address : {Main, Psu, Light}) {
            EXPECT_EQ(engine->boardConfigCacheFromTempfs(address), ErrorCode::FileNotFound);
        }
        EXPECT_EQ(engine->getBoardCache(Psu).configs.at(2).first, ErrorCode::Timeout);
        EXPECT_EQ(engine->boardConfigCacheTempFsStore(Light), ErrorCode::FileNotFound);
        // Nothing in it is removed either.
        EXPECT_EQ(engine->boardConfigCacheTempFsRemove(Psu), ErrorCode::Success);
        // The copy must still exist after the removal call.
        struct stat info {};
        EXPECT_EQ(::stat(copyPath("psu").c_str(), &info), 0);

        // Back to a private directory for the next case.
        ::unlink(copiesDir().c_str());
        std::filesystem::remove_all(copiesDir());
        std::filesystem::remove_all(real);
        // Recreated with 0755 so the next case starts from a private directory.
        ASSERT_EQ(::mkdir(copiesDir().c_str(), 0755), 0);
    }
    EXPECT_EQ(log.count("Ignoring configuration copies in " + copiesDir()), 1u) << log.text();
}

TEST_F(ConfigurationCopies, RemovingACopy) {
    writeCopy("psu", "2 30\n");
    EXPECT_EQ(engine->boardConfigCacheTempFsRemove(Psu), ErrorCode::Success);
    EXPECT_NE(::access(copyPath("psu").c_str(), F_OK), 0);
    {
        LogCapture log;
        // Removing a copy that is already gone succeeds without logging anything.
        EXPECT_EQ(engine->boardConfigCacheTempFsRemove(Psu), ErrorCode::Success);
        EXPECT_EQ(log.text(), "");
    }
    // Only regular files are ours to remove.
    ASSERT_EQ(::mkdir(copyPath("psu").c_str(), 0755), 0);
    LogCapture log;
    // A directory where the copy should be is left in place and reported as an error.
    EXPECT_EQ(engine->boardConfigCacheTempFsRemove(Psu), ErrorCode::FileGeneralError);
    EXPECT_EQ(log.count("Could not remove tempfs file: " + copyPath("psu")), 1u) << log.text();
}

TEST_F(ConfigurationCopies, StoringWritesTheValuesThatAreKnown) {
    engine->editCache(Psu, [](BoardCache& cache) {
        // Only Success slots are stored, one "slot value" line each in slot order with the value
        // as JSON. Slot 1 is marked failed, so it is left out.
        cache.configs.at(4) = {ErrorCode::Success, 13.8};
        cache.configs.at(0) = {ErrorCode::Success, "low"};
        cache.configs.at(1) = {ErrorCode::BusTimeout, true};
    });
    EXPECT_EQ(engine->boardConfigCacheTempFsStore(Psu), ErrorCode::Success);
    EXPECT_EQ(machine.dir.read("copies/psu"), "0 \"low\"\n4 13.8\n");

    // And read back into a fresh engine.
    rebuildEngine();
    EXPECT_EQ(engine->boardConfigCacheFromTempfs(Psu), ErrorCode::Success);
    EXPECT_EQ(engine->getBoardCache(Psu).configs.at(0).second, "low");
}

// A value written through the service since the start, while the board was
// away or while it was served, wins over the board's copy at every later
// initialisation. Where nothing was written the copy is read as before, and
// the stored document takes what the board was given, so that "config",
// the file and the board agree.
TEST_F(ConfigurationCopies, AValueWrittenSinceTheStartWinsOverTheCopyAtEveryInitialisation) {
    std::string const option = optionName(Psu, 2);
    struct Case {
        char const* name;
        bool away;
        std::optional<int> written;
        int held; // by the board, the cache and the stored document
    };
    // 50 in the document, 20 in the copy. A write through setBoardsConfig, whether the board was
    // online or not, keeps 77; with no write, the copy's 20 wins and is also put into the
    // document.
    Case const cases[] = {
        {"written while served", false, 77, 77},
        {"written while away", true, 77, 77},
        {"nothing written", false, std::nullopt, 20},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        rebuildEngine();
        setDocument({{option, 50}});
        if (!c.away) {
            bringOnline(Psu);
            markInitialized(Psu);
        }
        if (c.written) {
            EXPECT_TRUE(engine->setBoardsConfig({{"psu", {{option, *c.written}}}}).empty());
        }
        bringOnline(Psu);
        writeCopy("psu", "2 20\n");
        // A second initialisation shows the written value still wins over the copy after it has
        // been applied once.
        for (int initialisation = 1; initialisation <= 2; ++initialisation) {
            SCOPED_TRACE(initialisation);
            ASSERT_EQ(engine->boardInitEmergency(Psu), ErrorCode::Success);
            EXPECT_EQ(machine.sim.raw(Psu, boardsim::SlotTable::Config, 2), c.held);
            EXPECT_EQ(engine->getBoardCache(Psu).configs.at(2).second, c.held);
            Json const stored = engine->state.with(
                [](EngineState const& s) { return s.config.getBoardConfig(Psu); });
            EXPECT_EQ(stored.at(option), c.held);
        }
    }
}

TEST_F(ConfigurationCopies, CreatingTheDirectory) {
    ASSERT_EQ(::rmdir(copiesDir().c_str()), 0);
    {
        LogCapture log;
        EXPECT_TRUE(engine->boardConfigCacheTempFsCreate());
        EXPECT_EQ(log.count("Creating " + copiesDir() + " directory"), 1u);
    }
    struct stat info {};
    ASSERT_EQ(::stat(copiesDir().c_str(), &info), 0);
    // The directory is created with mode 0755, group and others unable to write, as the trust
    // checks require.
    EXPECT_EQ(info.st_mode & 0777, 0755u);

    // A file in its place counts as present, and holds no copies.
    ASSERT_EQ(::rmdir(copiesDir().c_str()), 0);
    machine.dir.write("copies", "");
    // A plain file at the path makes creation report success, yet loads from it find no copy.
    EXPECT_TRUE(engine->boardConfigCacheTempFsCreate());
    EXPECT_EQ(engine->boardConfigCacheFromTempfs(Psu), ErrorCode::FileNotFound);

    // A directory that cannot be made.
    auto other = makeTestEngine(machine, appDir(), machine.dir.path("missing/copies"));
    LogCapture log;
    EXPECT_FALSE(other->boardConfigCacheTempFsCreate());
    EXPECT_EQ(log.count("Could not create directory " + machine.dir.path("missing/copies")), 1u);
}

} // namespace
} // namespace enginetest
