#pragma once

#include <cstddef>
#include <string>

#include "mqtt/BrokerTerms.h"

// Where the service's client sends its publications: the broker connection
// wrapper, or a harness that runs the client without a broker and captures
// what it would publish.
class MQTTPublisher {
public:
    virtual ~MQTTPublisher() = default;

    // qos is MQTT's own number 0, 1 or 2. Why the message was refused: the
    // bytes waiting to be sent leave no room for it (MaxQueuedBytes, checked
    // where they are counted). Empty when it was handed on, and when it was
    // lost on the way (no library client, the library's own refusal), which
    // the publisher logs itself.
    virtual std::string publish(std::string const& topic, std::string const& payload, int qos,
                                bool retained) = 0;
    // What the broker allows, as its acknowledgement of the connection
    // (MQTT 5) said: all MQTT does unless told otherwise.
    virtual MQTT::BrokerTerms brokerTerms() const { return {}; }
    // The largest packet the broker takes; 0 when it set no limit.
    size_t maximumPacketSize() const { return brokerTerms().maximumPacketSize; }
    // The bytes (topics and payloads) of the publications taken on and not
    // yet written to the broker.
    virtual size_t queuedBytes() const { return 0; }
    // The bytes received from the broker that wait unread: -1 where they
    // cannot be seen.
    virtual long unreadMessageBytes() const { return -1; }
};
