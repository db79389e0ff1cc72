/*
 * Tests the setting limits through two entry points: check, which refuses a written document by
 * throwing std::invalid_argument whose text names every fault at once, and withDefaults, which
 * repairs a configuration file by putting each faulty value back to its default or leaving it out,
 * with one error log line per fault. Each case builds a small document from slash paths, captures
 * the refusal text or the log, and also checks that secrets and huge values never appear whole.
 * The last tests compare the declared limits with the owners' own defaults and with the README
 * reference table.
 */
#include "config/SettingLimits.h"

#include "bus/Config.h"
#include "engine/Config.h"
#include "mqtt/Config.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using nlohmann::json;
using velt::ZRV480::BoardManager::Config::SettingLimit;
using velt::ZRV480::BoardManager::Config::SettingLimits;

namespace {

// Segments are not escaped, so a "~1" inside a path stays a pointer escape and becomes a '/'
// inside one key; assigning through the pointer on an empty json creates each missing parent
// object.
json::json_pointer pointerTo(std::string const& path) {
    return json::json_pointer("/" + path);
}

// Linear search by exact path; a case naming a path with no declared limit throws out_of_range,
// which gtest reports as a failure instead of comparing against nothing.
SettingLimit const& limitAt(std::string const& path) {
    for (auto const& limit : SettingLimits::all()) {
        if (limit.path == path) {
            return limit;
        }
    }
    throw std::out_of_range(path);
}

// The refusal of the document; empty when it is accepted.
std::string refusalOf(json const& document) {
    // Only invalid_argument is taken as a refusal; any other exception escapes and fails the test.
    try {
        SettingLimits::check(document);
        return "";
    } catch (std::invalid_argument const& e) {
        return e.what();
    }
}

// Each case holds one value at one path in an otherwise empty document, so a refusal can only come
// from that setting; cases sit on both sides of each bound, e.g. statusPeriod accepts 10 and
// 3600000 but refuses 9 and 3600001.
TEST(SettingLimitsTest, EverySettingTakesItsBoundsAndRefusesBeyondThemOrOfAnotherType) {
    struct Case {
        char const* path;
        json value;
        bool accepted;
    };
    // Exactly the longest clientId and username; one more 'x' must be refused.
    std::string const x128(128, 'x');
    std::string const x256(256, 'x');
    std::string umlauts;
    // U+00FC is two bytes in UTF-8, so this is 100 characters but 200 bytes, over the 128 allowed
    // for clientId: lengths are counted in bytes, and a cut refusal must not split a pair.
    for (int i = 0; i < 100; ++i) {
        umlauts += "\u00fc";
    }
    // Byte bounds traced: 251 'h' plus ":1883" is 256 bytes and passes, 252 gives 257 and fails;
    // "velt/zrv/" is 9 bytes, so 247 'b' reaches 256 and 248 exceeds it; 16 << 20 is a 16 MiB
    // clientId, which tests that the refusal stays short.
    Case const cases[] = {
        {"device/statusPeriod", 9, false},
        {"device/statusPeriod", 10, true},
        {"device/statusPeriod", 3600000, true},
        {"device/statusPeriod", 3600001, false},
        {"device/statusPeriod", "fast", false},
        {"device/timeoutMs", 0, false},
        {"device/timeoutMs", 10, true},
        {"device/timeoutMs", 10000, true},
        {"device/timeoutMs", 10001, false},
        {"device/timeoutMs", json::array({1}), false},
        {"device/retransmissions", -1, false},
        {"device/retransmissions", 0, true},
        {"device/retransmissions", 10, true},
        {"device/retransmissions", 11, false},
        {"device/retransmissions", 2.5, false},
        {"device/cacheBatchSize", 0, false},
        {"device/cacheBatchSize", 1, true},
        {"device/cacheBatchSize", 256, true},
        {"device/cacheBatchSize", 257, false},
        {"device/cacheBatchSize", uint64_t(18446744073709551615u), false},
        {"device/cacheBatchSize", "20", false},
        {"device/socket/address", "127.0.0.1", true},
        {"device/socket/address", "256.0.0.1", false},
        {"device/socket/address", "localhost", false},
        {"device/socket/address", 2130706433, false},
        {"device/socket/port", 0, false},
        {"device/socket/port", 1, true},
        {"device/socket/port", 65535, true},
        {"device/socket/port", 65536, false},
        {"device/socket/port", "10000", false},
        {"device/socket/timeoutMs", 0, false},
        {"device/socket/timeoutMs", 1, true},
        {"device/socket/timeoutMs", 9999, true},
        {"device/socket/timeoutMs", 10000, false},
        {"device/socket/timeoutMs", true, false},
        {"mqtt/url", "127.0.0.1:0", false},
        {"mqtt/url", "127.0.0.1:1", true},
        {"mqtt/url", "tcp://broker.local:65535", true},
        {"mqtt/url", "mqtt://[::1]:1883", true},
        {"mqtt/url", "127.0.0.1:65536", false},
        {"mqtt/url", "127.0.0.1", false},
        {"mqtt/url", ":1883", false},
        {"mqtt/url", "ssl://host:8883", false},
        {"mqtt/url", "my broker:1883", false},
        {"mqtt/url", std::string(251, 'h') + ":1883", true},
        {"mqtt/url", std::string(252, 'h') + ":1883", false},
        {"mqtt/url", 1883, false},
        {"mqtt/username", "", true},
        {"mqtt/username", x256, true},
        {"mqtt/username", x256 + "x", false},
        {"mqtt/username", std::string("us\0er", 5), false},
        {"mqtt/username", nullptr, false},
        {"mqtt/password", "", true},
        {"mqtt/password", std::string(65535, 'p'), true},
        {"mqtt/password", std::string(65536, 'p'), false},
        {"mqtt/password", 1234, false},
        {"mqtt/clientId", "", true},
        {"mqtt/clientId", x128, true},
        {"mqtt/clientId", x128 + "x", false},
        {"mqtt/clientId", std::string(16 << 20, 'c'), false},
        {"mqtt/clientId", 7, false},
        {"mqtt/clientId", umlauts, false},
        {"mqtt/base", "", true},
        {"mqtt/base", "b", true},
        {"mqtt/base", "velt/zrv/" + std::string(247, 'b'), true},
        {"mqtt/base", "velt/zrv/" + std::string(248, 'b'), false},
        {"mqtt/base", "velt/+/boardman", false},
        {"mqtt/base", "velt/#", false},
        {"mqtt/base", "/velt", false},
        {"mqtt/base", "velt/", false},
        {"mqtt/base", "velt//boardman", false},
        {"mqtt/base", json::object(), false},
        {"mqtt/keepAliveSec", 0, false},
        {"mqtt/keepAliveSec", 1, true},
        {"mqtt/keepAliveSec", 3600, true},
        {"mqtt/keepAliveSec", 3601, false},
        {"mqtt/keepAliveSec", "20", false},
        {"mqtt/log/payload", true, true},
        {"mqtt/log/payload", 1, false},
        {"mqtt/log/published", false, true},
        {"mqtt/log/published", "false", false},
        {"mqtt/log/received", true, true},
        {"mqtt/log/received", nullptr, false},
        {"mqtt/log/subscriptions", false, true},
        {"mqtt/log/subscriptions", 0, false},
    };
    for (auto const& c : cases) {
        // Only the first 40 characters go into the trace, so the 16 MiB case does not flood the
        // output.
        std::string const shown = c.value.dump();
        SCOPED_TRACE(std::string(c.path) + " = " + shown.substr(0, 40));
        json document;
        document[pointerTo(c.path)] = c.value;
        std::string const refusal = refusalOf(document);
        if (c.accepted) {
            EXPECT_EQ(refusal, "");
        } else {
            // A refusal must quote the path and contain the same allowed() text that the
            // declaration gives, so both stay in step.
            EXPECT_NE(refusal.find("\"" + std::string(c.path) + "\""), std::string::npos)
                << refusal;
            EXPECT_NE(refusal.find(limitAt(c.path).allowed()), std::string::npos) << refusal;
            EXPECT_LT(refusal.size(), 1000u); // a huge value is not repeated whole
            // nlohmann's dump throws on invalid UTF-8 with its default error handler, so this
            // catches a cut made inside a multi-byte character.
            EXPECT_NO_THROW(json(refusal).dump()) << "the cut left broken UTF-8";
        }
    }
}

TEST(SettingLimitsTest, SectionsThatAreNoObjectsAreRefused) {
    struct Case {
        json document;
        char const* named; // empty: accepted
    };
    // A non-object section is described only by kind or byte count ("broker" gives 6 bytes), never
    // by its content; a key that itself contains '/', like "log/payload", is reported under the
    // joined path and is unknown; a null board and an empty document pass.
    Case const cases[] = {
        {{{"device", nullptr}}, "section \"device\" must be an object, got null"},
        {{{"device", 5}}, "section \"device\" must be an object, got a number"},
        {{{"mqtt", nullptr}}, "section \"mqtt\" must be an object, got null"},
        {{{"mqtt", "broker"}}, "section \"mqtt\" must be an object, got 6 bytes"},
        {{{"mqtt", {"s3cret"}}}, "section \"mqtt\" must be an object, got an array"},
        {{{"device", {{"socket", nullptr}}}}, "section \"device/socket\" must be an object"},
        {{{"device", {{"socket", 10000}}}}, "section \"device/socket\" must be an object"},
        {{{"mqtt", {{"log", nullptr}}}}, "section \"mqtt/log\" must be an object"},
        {{{"mqtt", {{"log", true}}}}, "section \"mqtt/log\" must be an object"},
        {{{"boards", nullptr}}, "section \"boards\" must be an object, got null"},
        {{{"boards", {1}}}, "section \"boards\" must be an object, got an array"},
        {{{"boards", {{"psu", false}}}}, "section \"boards/psu\" must be an object"},
        {{{"device", {{"socket", {{"speed", 1}}}}}}, "\"device/socket/speed\" is unknown"},
        {{{"mqtt", {{"log/payload", "yes"}}}}, "\"mqtt/log/payload\" is unknown"},
        {json(7), "the configuration must be a JSON object of sections, got a number"},
        {json::array({{{"device", {{"statusPeriod", 0}}}}}),
         "the configuration must be a JSON object of sections, got an array"},
        {{{"boards", {{"psu", {{"fanMode", -1}}}, {"other", json::object()}}}}, ""},
        {{{"boards", {{"psu", nullptr}}}}, ""}, // as a read answers a board without values
        {json::object(), ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.document.dump());
        std::string const refusal = refusalOf(c.document);
        // An empty expected text marks a case that must be accepted.
        if (*c.named == '\0') {
            EXPECT_EQ(refusal, "");
        } else {
            EXPECT_NE(refusal.find(c.named), std::string::npos) << refusal;
        }
    }
}

// A member that no setting has may be a misspelt password: a write naming
// one is refused whole, a file's is left out, each by its name only.
TEST(SettingLimitsTest, UnknownMembersOfEverySectionAreNamedNeverShown) {
    struct Case {
        std::string path;
        std::string named;
    };
    // The pointer turns "payload~1all" into the key "payload/all", which is named joined; a
    // 300-byte name is cut to its first 64 bytes ("device/" plus 57 'n') followed by "...".
    Case const cases[] = {
        {"Mqtt", "section \"Mqtt\" is unknown"},
        {"device/statusPeriode", "setting \"device/statusPeriode\" is unknown"},
        {"device/socket/speed", "setting \"device/socket/speed\" is unknown"},
        {"mqtt/Password", "setting \"mqtt/Password\" is unknown"},
        {"mqtt/pasword", "setting \"mqtt/pasword\" is unknown"},
        {"mqtt/log/Payload", "setting \"mqtt/log/Payload\" is unknown"},
        {"mqtt/log/payload~1all", "setting \"mqtt/log/payload/all\" is unknown"},
        {"device/" + std::string(300, 'n'),
         "setting \"device/" + std::string(57, 'n') + "...\" is unknown"},
    };
    int number = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        // A distinct secret per case, so any leak into the log can be traced to its case.
        std::string const secret = "CaseSecret" + std::to_string(++number);
        json document = {{"mqtt", {{"keepAliveSec", 30}}}};
        document[json::json_pointer("/" + c.path)] = secret;
        // Debug level captures every line, so the secret check covers all log levels.
        testsupport::LogCapture capture(Log::Level::Debug);

        std::string const refusal = refusalOf(document);
        // The same document goes through both paths: the write is refused whole, while the file
        // keeps everything except the unknown member.
        json const applied = SettingLimits::withDefaults(document, Logger("Config"));

        EXPECT_EQ(refusal, c.named);
        json expected = {{"mqtt", {{"keepAliveSec", 30}}}};
        // A section left empty by removing its only member stays as an empty object; "Mqtt" lies
        // at the root, so nothing is added, and /mqtt already holds keepAliveSec.
        json::json_pointer const section = json::json_pointer("/" + c.path).parent_pointer();
        if (!section.empty() && section.to_string() != "/mqtt") {
            expected[section] = json::object(); // the section itself stays
        }
        EXPECT_EQ(applied, expected);
        std::string const log = capture.text();
        EXPECT_NE(log.find("[Config] Config file: " + c.named + "; left out"), std::string::npos)
            << log;
        // The value stored under the unknown name must not appear anywhere in the log.
        EXPECT_EQ(log.find(secret), std::string::npos) << log;
    }
}

TEST(SettingLimitsTest, ARefusedSecretSaysOnlyWhatKindAndSizeItGot) {
    struct Case {
        json value;
        std::string got;
    };
    // 3 plus 69997 gives exactly 70000 bytes, the size the refusal must report.
    std::string const longOne = "Wq3" + std::string(69997, 'w');
    // The embedded NUL shows that the size counts all 5 bytes, not the C-string length; containers
    // and booleans are given only by kind.
    Case const cases[] = {
        {987654321, "got a number"},
        {longOne, "got 70000 bytes"},
        {std::string("kQ\0zv", 5), "got 5 bytes"},
        {{"s3cret"}, "got an array"},
        {{{"v", "s3cret"}}, "got an object"},
        {true, "got a boolean"},
    };
    testsupport::LogCapture capture(Log::Level::Debug);
    Logger const logger("Config");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.value.dump().substr(0, 40));
        json const document = {{"mqtt", {{"password", c.value}}}};
        std::string const refusal = refusalOf(document);
        EXPECT_EQ(refusal,
                  "setting \"mqtt/password\" must be a text of 0 to 65535 bytes, " + c.got);
        // In a file, the refused password falls back to its declared default, the empty text.
        EXPECT_EQ(SettingLimits::withDefaults(document, logger),
                  json({{"mqtt", {{"password", ""}}}}));
    }
    std::string const log = capture.text();
    EXPECT_NE(log.find("[Config] Config file: setting \"mqtt/password\" must be a text of 0 to "
                       "65535 bytes, got a number; using the default \"\""),
              std::string::npos)
        << log;
    // "Wq3" opens the long secret and "kQ" comes before its NUL, so these probes find even a
    // partial echo.
    for (std::string const secret : {"987654321", "Wq3", "s3cret", "kQ"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
}

TEST(SettingLimitsTest, EveryFaultOfAWriteIsNamedAtOnce) {
    // statusPeriod is valid and goes unnamed; the two faults are joined with "; ", device before
    // mqtt, and the write shows -1 only as "a number", whereas the file log for the same fault
    // quotes -1.
    std::string const refusal = refusalOf(
        {{"device", {{"cacheBatchSize", -1}, {"statusPeriod", 1000}}}, {"mqtt", {{"base", "#"}}}});
    EXPECT_EQ(refusal,
              "setting \"device/cacheBatchSize\" must be an integer from 1 to 256, got a "
              "number; setting \"mqtt/base\" must be a topic of 0 to 256 bytes without '+', "
              "'#' or an empty level, got 1 byte");
}

TEST(SettingLimitsTest, FileValuesOutOfTheirLimitsGiveWayToTheDefaultsWithAnErrorLine) {
    // Mixes faults of every kind: values out of range or of the wrong type, an unknown socket
    // member, a non-object log section and a non-object board, next to valid values that must
    // survive.
    json const file = {
        {"device",
         {{"cacheBatchSize", -1},
          {"statusPeriod", 1000},
          {"timeoutMs", "fast"},
          {"socket", {{"address", "127.0.0.1"}, {"port", 70000}, {"speed", 9}}}}},
        {"mqtt", {{"log", "all"}, {"url", "127.0.0.1:2000"}}},
        {"boards", {{"psu", {{"fanMode", "high"}}}, {"main", nullptr}, {"lights", 7}}}};
    // Error level: each repair must be logged at error level or above to show up here.
    testsupport::LogCapture capture(Log::Level::Error);
    Logger const logger("Config");

    json const applied = SettingLimits::withDefaults(file, logger);

    // Faulty values take their defaults (20, 500, 10000), speed, log and lights are dropped, and
    // the board content "fanMode": "high" is kept unchecked.
    EXPECT_EQ(applied, json({{"device",
                              {{"cacheBatchSize", 20},
                               {"statusPeriod", 1000},
                               {"timeoutMs", 500},
                               {"socket", {{"address", "127.0.0.1"}, {"port", 10000}}}}},
                             {"mqtt", {{"url", "127.0.0.1:2000"}}},
                             {"boards", {{"psu", {{"fanMode", "high"}}}, {"main", nullptr}}}}));
    // The null the service writes for a board without values stays, in a
    // file as in a write.
    EXPECT_EQ(refusalOf(applied), "");
    std::string const log = capture.text();
    // Unlike refusals of a write, these file lines quote non-secret values such as -1, "fast" and
    // 70000.
    for (char const* line :
         {"[Config] Config file: setting \"device/cacheBatchSize\" must be an integer from 1 to "
          "256, got -1; using the default 20",
          "[Config] Config file: setting \"device/timeoutMs\" must be an integer from 10 to "
          "10000, got \"fast\"; using the default 500",
          "[Config] Config file: setting \"device/socket/port\" must be an integer from 1 to "
          "65535, got 70000; using the default 10000",
          "[Config] Config file: setting \"device/socket/speed\" is unknown; left out",
          "[Config] Config file: section \"mqtt/log\" must be an object, got 3 bytes; left out",
          "[Config] Config file: section \"boards/lights\" must be an object, got a number; left "
          "out"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
}

TEST(SettingLimitsTest, FileSectionsThatAreNoObjectsAreLeftOutWithAnErrorLine) {
    struct Case {
        json section;
        char const* got;
    };
    // A string section counts its bytes: "x" gives "1 byte", singular.
    Case const cases[] = {{nullptr, "null"}, {7, "a number"}, {"x", "1 byte"}, {{1}, "an array"}};
    for (auto const& c : cases) {
        for (std::string const name : {"device", "mqtt", "boards"}) {
            SCOPED_TRACE(name + " = " + c.section.dump());
            testsupport::LogCapture capture(Log::Level::Error);
            json const file = {{name, c.section}};

            // Dropping the only section leaves an empty object, not null.
            EXPECT_EQ(SettingLimits::withDefaults(file, Logger("Config")), json::object());
            EXPECT_NE(capture.text().find("[Config] Config file: section \"" + name +
                                          "\" must be an object, got " + c.got + "; left out"),
                      std::string::npos)
                << capture.text();
        }
    }
}

// Each owner's own defaults, where the service takes them from, against the
// declaration: a setting added to an owner without limits, or a default
// changed on one side only, shows here.
TEST(SettingLimitsTest, DeclarationHoldsEveryOwnersSettingWithItsDefault) {
    // Default-constructed owner configs give the defaults the service really uses; MQTT::Config
    // needs a base and a name to build.
    json const owners = {
        {"device", velt::ZRV480::BoardManager::Manager::Config().toJson()},
        {"mqtt", MQTT::Config("velt/zrv/boardman", "MQTT").toJson()},
    };
    json expected = owners;
    // The bus socket defaults sit under device/socket, matching the declared paths.
    expected["device"]["socket"] = velt::ZRV480::Bus::Config().toJson();

    json declared;
    // Rebuilding from each limit's path and default means the equality fails on a missing path, an
    // extra path or a differing default.
    for (auto const& limit : SettingLimits::all()) {
        declared[pointerTo(limit.path)] = limit.defaultValue;
    }
    EXPECT_EQ(declared, expected);
}

// Collects the table rows ("| `" lines) under a heading that must match exactly; any later "## "
// line ends the section, and a file that cannot be opened yields no rows.
std::vector<std::string> tableRowsOf(std::string const& file, std::string const& heading) {
    std::ifstream in(file);
    std::vector<std::string> rows;
    bool inSection = false;
    for (std::string line; std::getline(in, line);) {
        // rfind with start position 0 is the starts-with test.
        if (line.rfind("## ", 0) == 0) {
            inSection = line == heading;
        } else if (inSection && line.rfind("| `", 0) == 0) {
            rows.push_back(line);
        }
    }
    return rows;
}

TEST(SettingLimitsTest, ReadmeReferenceListsEverySettingAsDeclared) {
    std::vector<std::string> expected;
    for (auto const& limit : SettingLimits::all()) {
        // Each row must repeat path, type, dumped default, allowed range and effect in declaration
        // order, so any edit to a limit must update the README too.
        expected.push_back("| `" + limit.path + "` | " + limit.type() + " | `" +
                           limit.defaultValue.dump() + "` | " + limit.allowed() + " | " +
                           limit.effect + " |");
    }
    // BM_FIXTURES_DIR is pasted as a string literal; the README is found two levels above it.
    EXPECT_EQ(tableRowsOf(BM_FIXTURES_DIR "/../../README.md", "## Configuration reference"),
              expected);
}

} // namespace
