#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace mqtttest {

// A lesser broker, played by a front on 127.0.0.1 (ephemeral port) for a
// real broker's port: one that speaks MQTT 3.1.1 only, as older brokers do,
// answers an MQTT 5 CONNECT as such a broker must (CONNACK return code 1,
// then the connection closed); one that lacks features of MQTT 5 says so in
// its CONNACK's properties. Everything else passes through byte for byte.
// Its threads end, bounded, when it goes.
class BrokerFront {
public:
    // A broker of MQTT 3.1.1 only.
    explicit BrokerFront(uint16_t brokerPort);
    // An MQTT 5 broker whose CONNACK carries these properties as well, in
    // MQTT's encoding (identifier, then value).
    BrokerFront(uint16_t brokerPort, std::string connackProperties);
    ~BrokerFront();
    BrokerFront(BrokerFront const&) = delete;
    BrokerFront& operator=(BrokerFront const&) = delete;

    // "127.0.0.1:<port>", as the client's "url" setting takes it.
    std::string url() const;
    // MQTT 5 connections refused so far.
    int refused() const { return refusedCount; }

private:
    void acceptLoop();
    void serve(int client);
    // Reads the broker's CONNACK and hands it on with the added properties.
    bool passConnack(int client, int broker) const;
    // Copies bytes both ways until either side closes or the front stops.
    void relay(int client, int broker) const;

    uint16_t const brokerPort;
    std::string const addedProperties; // none: MQTT 3.1.1 only
    uint16_t port = 0;
    int listener = -1;
    std::atomic<bool> stopping{false};
    std::atomic<int> refusedCount{0};
    std::thread acceptor;
    std::vector<std::thread> connections; // touched by the acceptor only
};

} // namespace mqtttest
