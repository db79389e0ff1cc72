#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace mqtttest {

// A broker that speaks MQTT 3.1.1 only, as older brokers do: a front on
// 127.0.0.1 (ephemeral port) for a real broker's port, which answers an
// MQTT 5 CONNECT as such a broker must (CONNACK return code 1, then the
// connection closed) and passes every other connection through, byte for
// byte. Its threads end, bounded, when it goes.
class Mqtt311Front {
public:
    explicit Mqtt311Front(uint16_t brokerPort);
    ~Mqtt311Front();
    Mqtt311Front(Mqtt311Front const&) = delete;
    Mqtt311Front& operator=(Mqtt311Front const&) = delete;

    // "127.0.0.1:<port>", as the client's "url" setting takes it.
    std::string url() const;
    // MQTT 5 connections refused so far.
    int refused() const { return refusedCount; }

private:
    void acceptLoop();
    void serve(int client);
    // Copies bytes both ways until either side closes or the front stops.
    void relay(int client, int broker) const;

    uint16_t const brokerPort;
    uint16_t port = 0;
    int listener = -1;
    std::atomic<bool> stopping{false};
    std::atomic<int> refusedCount{0};
    std::thread acceptor;
    std::vector<std::thread> connections; // touched by the acceptor only
};

} // namespace mqtttest
