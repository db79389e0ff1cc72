/*
 * Tests the adaptor's main-board getters and setters, calling them directly or through MQTT
 * topics, against a simulated main board that is brought up but not monitored. Getters read the
 * engine's cache, which the tests fill from the simulator or mark as not initialized. Setters are
 * wrapped by write, which checks that a refused value sends nothing on the bus. Other tests
 * publish on topics and read the logged warnings, to check that warnings are rate-limited per kind
 * and that validation stops at the first bad field. Tests that publish or use call() connect
 * first, because SetUp does not.
 */
#include "support/AdaptorFixture.h"

#include "support/LogCapture.h"

#include <array>
#include <functional>
#include <string>

namespace devicetest {
namespace {

using Ip = std::array<uint8_t, 4>;
using Factory = std::function<MqttAdaptor::Setter(MqttAdaptor&)>;

// Error bodies as the adaptor returns them in the second half of a failed Result.
json const Timeout = {{"code", 1}, {"what", "Timeout"}};
json const Malformed = {{"code", 21}, {"what", "MalformedRequest"}};

// The main board's nodes, on a main board that is up but not monitored, so
// the simulator logs only what a test sends.
class MainBoardTest : public AdaptorFixture {
protected:
    void SetUp() override {
        AdaptorFixture::SetUp();
        // If the base setup failed fatally, bringing up the main board is skipped and the test
        // reports that failure alone.
        if (!HasFatalFailure()) {
            bringUp(Main);
        }
    }

    // Writes through the setter; a refusal must not reach the bus.
    MqttAdaptor::Result write(MqttAdaptor::Setter const& setter, json const& value) {
        // The count is taken before the call so that any request the setter sends can be detected.
        size_t const before = machine.sim.requests().size();
        auto const result = setter(value);
        if (!result.first) {
            EXPECT_EQ(machine.sim.requests().size(), before) << "a refused write was sent";
        }
        return result;
    }

    static json ipRequest(std::string const& ip, std::string const& subnet,
                          std::string const& gateway) {
        return {{"ip", ip}, {"subnet", subnet}, {"gateway", gateway}};
    }
};

TEST_F(MainBoardTest, GettersAnswerTimeoutUntilTheMainBoardIsUp) {
    // Marking the cache as not initialized is enough to make every getter answer Timeout.
    engine->editCache(Main, [](auto& cache) { cache.initialized = false; });
    MqttAdaptor::Getter const getters[] = {
        adaptor->mainTimestampGet(),     adaptor->mainBusStatisticsGet(),
        adaptor->mainNetworkStatusGet(), adaptor->mainNetworkBoardServerGet(),
        adaptor->mainNetworkDhcpGet(),   adaptor->mainNetworkIpGet(),
        adaptor->mainNetworkDnsGet(),
    };
    for (auto const& getter : getters) {
        EXPECT_EQ(getter(), MqttAdaptor::Result(false, Timeout));
    }
}

TEST_F(MainBoardTest, GettersAnswerTheCachedValuesInTheirForms) {
    // The getters read the engine cache, so the simulator's values reach them only after the three
    // cache calls below.
    auto network = machine.sim.network();
    network.mac = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    network.ip = {192, 168, 1, 20};
    network.cfgIp = {192, 168, 1, 21};
    network.netmask = {255, 255, 255, 0};
    network.gateway = {192, 168, 1, 1};
    network.dns = {9, 9, 9, 9};
    network.boardServerPort = 8080;
    network.dhcp = true;
    machine.sim.setNetwork(network);
    machine.sim.setClock(1700000123);
    engine->monitor.cacheMainNetwork();
    engine->monitor.cacheMainTimestamp();
    engine->monitor.cacheMainBusStatistics();

    // The MAC is printed as unpadded decimal bytes: 0x00, 0x1A, 0x2B become "0:26:43", and so on
    // to 0x5E, which is 94. Status reports the live ip (.20), while the ip getter reports the
    // configured cfgIp (.21).
    EXPECT_EQ(adaptor->mainNetworkStatusGet()(),
              MqttAdaptor::Result(
                  true, {{"ip", "192.168.1.20"}, {"link", true}, {"mac", "0:26:43:60:77:94"}}));
    EXPECT_EQ(adaptor->mainNetworkIpGet()(),
              MqttAdaptor::Result(true, {{"gateway", "192.168.1.1"},
                                         {"ip", "192.168.1.21"},
                                         {"subnet", "255.255.255.0"}}));
    EXPECT_EQ(adaptor->mainNetworkDnsGet()(), MqttAdaptor::Result(true, {{"ip", "9.9.9.9"}}));
    EXPECT_EQ(adaptor->mainNetworkBoardServerGet()(), MqttAdaptor::Result(true, {{"port", 8080}}));
    EXPECT_EQ(adaptor->mainNetworkDhcpGet()(), MqttAdaptor::Result(true, true));
    EXPECT_EQ(adaptor->mainTimestampGet()(), MqttAdaptor::Result(true, 1700000123));

    // The counter values come from the simulator, so only their names and the fact that they are
    // unsigned are checked.
    auto const report = adaptor->mainBusStatisticsGet()();
    ASSERT_TRUE(report.first);
    for (char const* key : {"connected", "quality", "rx", "total", "tx"}) {
        EXPECT_TRUE(report.second.at(key).is_number_unsigned()) << key;
    }
}

TEST_F(MainBoardTest, NumberSettersTakeOnlyUnsignedIntegersInRange) {
    struct Case {
        char const* node;
        Factory setter;
        char const* payload;
        bool accepted;
    };
    Factory const timestamp = [](MqttAdaptor& a) { return a.mainTimestampSet(); };
    Factory const port = [](MqttAdaptor& a) { return a.mainNetworkBoardServerSet(); };
    Factory const dhcp = [](MqttAdaptor& a) { return a.mainNetworkDhcpSet(); };
    // Limits shown by the cases: the timestamp takes up to 2147483647 (the int32 maximum), and the
    // port up to 65535. 1e3 is parsed as a floating-point number and refused, as is any quoted
    // number. dhcp takes only the two booleans.
    Case const cases[] = {
        {"timestamp", timestamp, "1700000000", true},
        {"timestamp", timestamp, "2147483647", true},
        {"timestamp", timestamp, "2147483648", false},
        {"timestamp", timestamp, "-5", false},
        {"timestamp", timestamp, "1.5", false},
        {"timestamp", timestamp, "1e3", false},
        {"timestamp", timestamp, "\"5\"", false},
        {"server", port, "8080", true},
        {"server", port, "65535", true},
        {"server", port, "65536", false},
        {"server", port, "-1", false},
        {"server", port, "80.5", false},
        {"server", port, "\"8080\"", false},
        {"server", port, R"({"port":8080})", false},
        {"dhcp", dhcp, "true", true},
        {"dhcp", dhcp, "false", true},
        {"dhcp", dhcp, "1", false},
        {"dhcp", dhcp, "\"true\"", false},
        {"dhcp", dhcp, "null", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.node) + " " + c.payload);
        // The setter is made by the factory for each case, so no state carries over from one case
        // to the next.
        auto const result = write(c.setter(*adaptor), json::parse(c.payload));
        if (!c.accepted) {
            EXPECT_EQ(result, MqttAdaptor::Result(false, Malformed));
            continue;
        }
        EXPECT_TRUE(result.first) << result.second;
        auto const network = machine.sim.network();
        json const written = json::parse(c.payload);
        if (std::string(c.node) == "timestamp") {
            EXPECT_EQ(machine.sim.clock(), written.get<int32_t>());
        } else if (std::string(c.node) == "server") {
            EXPECT_EQ(network.boardServerPort, written.get<uint16_t>());
            // The port setter answers with the node's read-back form, which wraps the number in an
            // object.
            EXPECT_EQ(result.second, (json{{"port", written}}));
        } else {
            EXPECT_EQ(network.dhcp, written.get<bool>());
        }
    }
}

TEST_F(MainBoardTest, AddressSettersSendOnlyWellFormedAddresses) {
    struct Case {
        char const* text;
        bool accepted;
        Ip octets;
    };
    // Leading zeros are accepted and read as decimal, so "08" gives 8 and "001.020" gives 1.20. A
    // fifth part, an empty part, a missing part, a letter or a value over 255 is refused.
    Case const cases[] = {
        {"192.168.1.20", true, {192, 168, 1, 20}},
        {"192.168.001.020", true, {192, 168, 1, 20}},
        {"192.168.1.08", true, {192, 168, 1, 8}},
        {"256.0.0.1", false, {}},
        {"10.0.0.1.7", false, {}},
        {"10..0.0.1", false, {}},
        {"10.0.1", false, {}},
        {"10.0.a.1", false, {}},
        {"", false, {}},
    };
    std::string const good = "10.1.2.3";
    for (auto const& c : cases) {
        // The text in each of the four places an address is written.
        struct Place {
            char const* name;
            json request;
            std::function<Ip()> sent;
            MqttAdaptor::Setter setter;
        };
        // The array is rebuilt for every case because each request embeds c.text. The lambdas read
        // the simulator after the write, so they see what the board stored.
        Place const places[] = {
            {"ip", ipRequest(c.text, good, good), [&] { return machine.sim.network().cfgIp; },
             adaptor->mainNetworkIpSet()},
            {"subnet", ipRequest(good, c.text, good), [&] { return machine.sim.network().netmask; },
             adaptor->mainNetworkIpSet()},
            {"gateway", ipRequest(good, good, c.text),
             [&] { return machine.sim.network().gateway; }, adaptor->mainNetworkIpSet()},
            {"dns",
             {{"ip", c.text}},
             [&] { return machine.sim.network().dns; },
             adaptor->mainNetworkDnsSet()},
        };
        for (auto const& place : places) {
            SCOPED_TRACE(std::string(place.name) + " '" + c.text + "'");
            auto const result = write(place.setter, place.request);
            if (!c.accepted) {
                EXPECT_EQ(result, MqttAdaptor::Result(false, Malformed));
                continue;
            }
            ASSERT_TRUE(result.first) << result.second;
            EXPECT_EQ(place.sent(), c.octets);
            // The dns reply names its field "ip". The expected text holds because every accepted
            // case is 192.168.1.x.
            EXPECT_EQ(result.second.at(place.name == std::string("dns") ? "ip" : place.name),
                      "192.168.1." + std::to_string(c.octets[3]));
        }
    }
}

TEST_F(MainBoardTest, AddressSettersRefuseRequestsOfTheWrongShape) {
    struct Case {
        char const* payload;
        bool dns;
        size_t fieldWarnings;
    };
    // fieldWarnings is the number of field warnings the case would log if it were not
    // rate-limited. A bare string or an array is refused without this warning.
    Case const cases[] = {
        {R"("192.168.1.20")", false, 0},
        {R"(["192.168.1.20"])", false, 0},
        {R"({"ip":"1.2.3.4","subnet":"255.0.0.0"})", false, 1},
        {R"({"ip":"1.2.3.4","subnet":"255.0.0.0","gateway":7})", false, 1},
        {R"("1.2.3.4")", true, 0},
        {R"({"ip":7})", true, 1},
        {R"({})", true, 1},
    };
    // The warning comes once a minute: only the first case that has one shows it.
    bool warned = false;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.payload);
        // A new capture for each case, so counts do not carry over from earlier cases.
        testsupport::LogCapture log(Log::Level::Warning);
        auto const setter = c.dns ? adaptor->mainNetworkDnsSet() : adaptor->mainNetworkIpSet();
        EXPECT_EQ(write(setter, json::parse(c.payload)), MqttAdaptor::Result(false, Malformed));
        // Once a warning has been shown, the once-a-minute limit hides it in every later case.
        size_t const shown = warned ? 0 : c.fieldWarnings;
        warned = warned || shown > 0;
        EXPECT_EQ(log.count("[MqttAdaptor] Request field missing or is of wrong type"), shown);
    }
    // Fails if no case expected a warning, which would leave the rate-limit check empty.
    EXPECT_TRUE(warned);
}

// A client can repeat a refused set at will: at the default level each kind
// of warning comes once a minute with the count, one kind not hiding
// another; a set to a board that is not up (answered Timeout) among them.
TEST_F(MainBoardTest, RepeatedRefusedSetsWarnOnceAMinutePerKind) {
    // This test publishes on topics, so it needs the MQTT connection that SetUp does not make.
    connect();
    struct Case {
        char const* what;
        char const* topic;
        char const* payload;
        char const* line;
    };
    Case const cases[] = {
        {"a malformed address", "mainBoard/misc/network/ip/set",
         R"({"ip":"10.0.a.1","subnet":"255.0.0.0","gateway":"10.0.0.1"})",
         "[MqttAdaptor] Ip part is not numeric"},
        {"a missing member", "mainBoard/misc/network/dns/set", "{}",
         "[MqttAdaptor] Request field missing or is of wrong type"},
        {"a set to a board that is not up", "psu/config/outputEnabled/set", "false",
         "Handling of topic 'psu/config/outputEnabled/set' failed"},
    };
    int const repeats = 10;
    // The capture opens before any publish, so each line is counted from its first appearance.
    testsupport::LogCapture log(Log::Level::Info);
    for (Case const& request : cases) {
        for (int i = 0; i < repeats; ++i) {
            ASSERT_TRUE(recorder->publish(below(request.topic), request.payload));
            // Each publish, including the repeats whose warning is hidden, still yields an error
            // payload.
            EXPECT_NE(recorder->takePayload(below("error")), "") << request.what;
        }
    }
    for (Case const& request : cases) {
        // Exactly one line per kind after ten repeats each shows that the three kinds are limited
        // separately.
        EXPECT_EQ(log.count(request.line), 1u) << request.what << "\n" << log.text();
    }
}

TEST_F(MainBoardTest, OnlyTheFirstBadAddressIsReported) {
    testsupport::LogCapture log(Log::Level::Debug);
    // Three bad fields, ip first: only ip's error is logged, so checking stops at the first bad
    // address.
    EXPECT_EQ(write(adaptor->mainNetworkIpSet(), ipRequest("10.0.a.1", "x.0.0.0", "300.1.1.1")),
              MqttAdaptor::Result(false, Malformed));
    std::string const text = log.text();
    // The logged request shows its keys sorted, so gateway comes before ip.
    EXPECT_NE(text.find(R"([MqttAdaptor] Called with {"gateway":"300.1.1.1","ip":"10.0.a.1",)"),
              std::string::npos);
    EXPECT_NE(text.find("[MqttAdaptor] Ip part is not numeric"), std::string::npos);
    EXPECT_EQ(text.find("subnet part"), std::string::npos);
    EXPECT_EQ(text.find("gateway part"), std::string::npos);
    EXPECT_EQ(text.find("four dot-separated"), std::string::npos);
}

TEST_F(MainBoardTest, TreeAnswersASetWithTheNodeAsReadBack) {
    connect();
    EXPECT_EQ(call("mainBoard/misc/network/server/set", "8080", "s1"),
              (json{{"completed", true}, {"data", {{"port", 8080}}}}));

    // The object form is refused for this node, which takes a bare number.
    json const refused = call("mainBoard/misc/network/server/set", R"({"port":8081})", "s2");
    EXPECT_EQ(refused["completed"], false);
    // The error is keyed by the node's path. The reply still carries the node's read-back value,
    // the 8080 set before.
    EXPECT_EQ(refused["error"], (json{{"mainBoard/misc/network/server", Malformed}}));
    EXPECT_EQ(refused["data"], (json{{"port", 8080}}));
    EXPECT_EQ(machine.sim.network().boardServerPort, 8080);
}

} // namespace
} // namespace devicetest
