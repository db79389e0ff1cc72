/*
 * Checks the conversions between the program's enumerations and the MQTT library's QoS and retain
 * values, then MQTT::Config's defaults, its JSON form and how stored numbers are read back. It
 * also checks the text MQTTConnectListener gives for connection failures and the in-memory
 * persistence store. Each TEST builds its own objects, so no state is shared between them; the
 * Config tests use a LogWatch to see what is logged.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <utility>

#include "foundation/Variant.h"
#include "mqtt/Config.h"
#include "mqtt/MQTTActionListeners.h"
#include "mqtt/MQTTMemoryPersistence.h"
#include "mqtt/Message.h"
#include "support/LogWatch.h"

namespace {

using json = nlohmann::json;

// The enumerations keep their own numbering, which differs from MQTT's: AtLeastOnce is 0 here but
// travels as QoS 1, so code must convert through toMqttQos and fromMqttQos rather than cast.
TEST(Enumerations, KeepTheServicesNumbersAndConvertAtTheBoundary) {
    EXPECT_EQ(static_cast<int>(MQTT::Retained::Yes), 0);
    EXPECT_EQ(static_cast<int>(MQTT::Retained::No), 1);
    EXPECT_EQ(static_cast<int>(MQTT::QoS::AtLeastOnce), 0);
    EXPECT_EQ(static_cast<int>(MQTT::QoS::AtMostOnce), 1);
    EXPECT_EQ(static_cast<int>(MQTT::QoS::ExactlyOnce), 2);

    struct QosCase {
        MQTT::QoS qos;
        int mqtt;
    };
    // Each case is checked both ways, so the two functions are inverse on the three defined
    // values: AtLeastOnce and 1, AtMostOnce and 0, ExactlyOnce and 2.
    for (auto const& c : {QosCase{MQTT::QoS::AtLeastOnce, 1}, QosCase{MQTT::QoS::AtMostOnce, 0},
                          QosCase{MQTT::QoS::ExactlyOnce, 2}}) {
        EXPECT_EQ(MQTT::toMqttQos(c.qos), c.mqtt);
        EXPECT_EQ(MQTT::fromMqttQos(c.mqtt), c.qos);
    }
    // Values outside the enumeration travel as QoS 0 and come back as AtMostOnce.
    EXPECT_EQ(MQTT::toMqttQos(static_cast<MQTT::QoS>(7)), 0);
    EXPECT_EQ(MQTT::fromMqttQos(3), MQTT::QoS::AtMostOnce);
    EXPECT_EQ(MQTT::fromMqttQos(-1), MQTT::QoS::AtMostOnce);

    EXPECT_TRUE(MQTT::toRetainFlag(MQTT::Retained::Yes));
    EXPECT_FALSE(MQTT::toRetainFlag(MQTT::Retained::No));
    // Only Retained::Yes sets the flag; any other value, even one outside the enumeration, reads
    // as not retained.
    EXPECT_FALSE(MQTT::toRetainFlag(static_cast<MQTT::Retained>(5)));
    EXPECT_EQ(MQTT::fromRetainFlag(true), MQTT::Retained::Yes);
    EXPECT_EQ(MQTT::fromRetainFlag(false), MQTT::Retained::No);
}

TEST(Config, DefaultsAndTheirLogLine) {
    testsupport::LogWatch log;
    // A Config built with no stored settings falls back to its defaults and logs that it did so.
    MQTT::Config const config("zrv/base", "MQTT");
    EXPECT_EQ(config.getUrl(), "127.0.0.1:1883");
    EXPECT_EQ(config.getUsername(), "");
    EXPECT_EQ(config.getPassword(), "");
    EXPECT_EQ(config.getClientId(), "");
    EXPECT_EQ(config.getBase(), "zrv/base");
    EXPECT_EQ(config.getKeepAlive(), 20u);
    EXPECT_FALSE(config.getLogPayload());
    EXPECT_FALSE(config.getLogSubscriptions());
    EXPECT_FALSE(config.getLogPublished());
    EXPECT_FALSE(config.getLogReceived());
    EXPECT_TRUE(log.waitFor("[MQTT::Config] Loading default configuration."));

    // toJson nests the four logging switches under "log" and names the keep-alive "keepAliveSec",
    // which is what fromJson in the next test reads.
    json const expected = {
        {"base", "zrv/base"},
        {"clientId", ""},
        {"keepAliveSec", 20},
        {"log",
         {{"payload", false}, {"published", false}, {"received", false}, {"subscriptions", false}}},
        {"password", ""},
        {"url", "127.0.0.1:1883"},
        {"username", ""}};
    EXPECT_EQ(config.toJson(), expected);
}

TEST(Config, AnAppliedSectionStartsFromTheDefaultsWithAnEmptyBase) {
    MQTT::Config applied("", "MQTT");
    // Only the URL is given, yet the result equals defaults plus setUrl: keys missing from the
    // section keep their default values.
    applied.fromJson({{"url", "127.0.0.1:5000"}});
    MQTT::Config expected("", "MQTT");
    expected.setUrl("127.0.0.1:5000");
    EXPECT_EQ(applied.toJson(), expected.toJson());
    EXPECT_EQ(applied.getBase(), "");

    // A copy is independent of its source.
    MQTT::Config copy = applied;
    copy.setBase("other");
    EXPECT_EQ(applied.getBase(), "");
}

TEST(Config, NumbersReadTheSameWhateverKindStoredThem) {
    MQTT::Config config("", "MQTT");
    // The default keep-alive is stored as Int while setKeepAlive stores UInt; getKeepAlive must
    // accept both and return 20 either way.
    EXPECT_EQ(config.get("keepAliveSec").type(), Variant::Type::Int);
    config.setKeepAlive(20);
    EXPECT_EQ(config.get("keepAliveSec").type(), Variant::Type::UInt);
    EXPECT_EQ(config.getKeepAlive(), 20u);
    // A partial "log" object sets only the switch it names.
    config.fromJson({{"keepAliveSec", 20}, {"log", {{"received", true}}}});
    EXPECT_EQ(config.getKeepAlive(), 20u);
    EXPECT_TRUE(config.getLogReceived());
    // Nothing is cached: a write is seen by the next read.
    config.set("keepAliveSec", Variant(45));
    EXPECT_EQ(config.getKeepAlive(), 45u);
}

// A refusal reads the same over either protocol version, a code nobody
// defines shows its number, a library error is named, and the library's
// failure to connect, which carries no code, is told by how long it took.
TEST(ConnectReasons, NameWhatKeptTheConnectionFromBeingMade) {
    // Each pair holds one refusal's code under the older protocol and under the newer one; both
    // must give the same named text, never an "Unknown" or "unknown" one.
    for (auto const& [v311, v5] : {std::pair{2, 133}, {3, 136}, {4, 134}, {5, 135}}) {
        std::string const refusal = MQTTConnectListener::reason(v311, false);
        EXPECT_EQ(MQTTConnectListener::reason(v5, false), refusal) << v311;
        EXPECT_EQ(refusal.find("nknown"), std::string::npos) << refusal;
    }
    EXPECT_EQ(MQTTConnectListener::reason(5, false), "Not authorized");
    EXPECT_EQ(MQTTConnectListener::reason(7, false), "Unknown reason (7)");
    EXPECT_EQ(MQTTConnectListener::reason(-3, false), "Disconnected");
    // Code -1 carries no reason, so the second argument, whether the attempt ran out of time,
    // chooses between refusal and timeout.
    EXPECT_EQ(MQTTConnectListener::reason(-1, false), "Connection refused");
    EXPECT_EQ(MQTTConnectListener::reason(-1, true), "Connection timeout");
    // Codes 1 and 132 are the two refusals of the protocol version; versionRefused is true for
    // them and false for the other codes listed.
    for (int const code : {1, 132}) {
        EXPECT_TRUE(MQTTConnectListener::versionRefused(code)) << code;
        EXPECT_NE(MQTTConnectListener::reason(code, false).find("rotocol version"),
                  std::string::npos);
    }
    for (int const code : {-1, 4, 5, 131, 135}) {
        EXPECT_FALSE(MQTTConnectListener::versionRefused(code)) << code;
    }
}

TEST(MemoryPersistence, StoresJoinedBuffersInKeyOrder) {
    MQTTMemoryPersistence store;
    EXPECT_TRUE(store.keys().empty());

    std::string const ab = "ab";
    // The length is passed so the embedded NUL stays in the string and proves buffers are joined
    // byte for byte, not as C strings.
    std::string const cd = std::string("c\0d", 3);
    store.put("k2", {mqtt::string_view(ab), mqtt::string_view(cd)});
    EXPECT_EQ(store.get("k2"), std::string("abc\0d", 5));
    store.put("k2", {mqtt::string_view(ab)});
    EXPECT_EQ(store.get("k2"), "ab");
    // A put with no buffers stores an empty value, and the key still counts in keys().
    store.put("k1", {});
    EXPECT_EQ(store.get("k1"), "");

    auto const keys = store.keys();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0], "k1");
    EXPECT_EQ(keys[1], "k2");
    EXPECT_TRUE(store.contains_key("k1"));

    store.remove("k1");
    EXPECT_FALSE(store.contains_key("k1"));
    store.clear();
    EXPECT_TRUE(store.keys().empty());
}

TEST(MemoryPersistence, AbsentKeysThrowThePersistenceCode) {
    MQTTMemoryPersistence store;
    EXPECT_FALSE(store.contains_key("missing"));
    // An absent key makes get throw persistence_exception with return code -2 instead of returning
    // an empty value.
    try {
        store.get("missing");
        FAIL() << "get of an absent key returned";
    } catch (mqtt::persistence_exception const& error) {
        EXPECT_EQ(error.get_return_code(), -2);
        EXPECT_NE(std::string(error.what()).find("MQTTMemoryPersistance::get(): Key not found."),
                  std::string::npos);
    }
    try {
        store.remove("missing");
        FAIL() << "remove of an absent key returned";
    } catch (mqtt::persistence_exception const& error) {
        EXPECT_EQ(error.get_return_code(), -2);
    }
}

} // namespace
