#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Log.h"

namespace MQTT {

// What the broker allows the client, as its acknowledgement of the
// connection (MQTT 5's CONNACK properties) says; a broker that says nothing
// (MQTT 3.1.1 included) allows all MQTT does.
struct BrokerTerms {
    // MQTT's own limits, which a broker that says nothing keeps to.
    static constexpr int MqttMaximumQos = 2;
    static constexpr int MqttReceiveMaximum = 65535;

    bool retainAvailable = true;
    // The keep-alive the broker holds the client to, in seconds; 0 when it
    // took the client's own.
    int serverKeepAlive = 0;
    int maximumQos = MqttMaximumQos;
    // In bytes; 0 when the broker set no limit.
    size_t maximumPacketSize = 0;
    // Messages of QoS 1 and 2 the broker takes unacknowledged at a time.
    int receiveMaximum = MqttReceiveMaximum;
    bool subscriptionIdsAvailable = true;
    bool wildcardsAvailable = true;

    bool operator==(BrokerTerms const& other) const;
    bool operator!=(BrokerTerms const& other) const { return !(*this == other); }

    // One line for each term that holds the service to less than MQTT
    // allows, saying what the service does about it, with its level: a
    // warning where it serves less. Empty for a broker that allows all.
    std::vector<std::pair<Log::Level, std::string>> limitations() const;
    // Whether topic is a filter the broker takes: a wildcard filter only
    // when it takes wildcard subscriptions.
    bool takesFilter(std::string const& filter) const;
};

} // namespace MQTT
