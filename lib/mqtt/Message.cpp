/*
 * Converts between the service's QoS and retain numbering and MQTT's, builds messages, sizes
 * publish packets and rejects oversized requests.
 */
#include "mqtt/Message.h"

#include <stdexcept>
#include <utility>

namespace MQTT {

int toMqttQos(QoS qos) {
    switch (qos) {
    case QoS::AtLeastOnce:
        return 1;
    case QoS::ExactlyOnce:
        return 2;
    // Any value outside the two acknowledged levels, AtMostOnce included, goes out as QoS 0.
    default:
        return 0;
    }
}

QoS fromMqttQos(int qos) {
    switch (qos) {
    case 1:
        return QoS::AtLeastOnce;
    case 2:
        return QoS::ExactlyOnce;
    default:
        return QoS::AtMostOnce;
    }
}

bool toRetainFlag(Retained retained) {
    return retained == Retained::Yes;
}

Retained fromRetainFlag(bool flag) {
    return flag ? Retained::Yes : Retained::No;
}

Message::Message(std::string topicName, std::string body, Retained retain, QoS level)
    : topic(std::move(topicName)), payload(std::move(body)), retained(retain), qos(level) {}

size_t publishPacketBytes(std::string const& topic, std::string const& payload, int qos) {
    // Topic length, topic, packet id when acknowledged, properties length,
    // payload; then the fixed header: type and flags, and the length in
    // seven bits per byte.
    size_t const rest = 2 + topic.size() + (qos > 0 ? 2 : 0) + 1 + payload.size();
    size_t lengthBytes = 1;
    // Each further length byte carries seven more bits. A rest of 200 gives 200 >> 7 = 1, so two
    // length bytes; a 3-byte topic and 10-byte payload at QoS 1 give a rest of 18, one length byte
    // and 20 bytes in all.
    for (size_t remaining = rest >> 7; remaining > 0; remaining >>= 7) {
        ++lengthBytes;
    }
    return 1 + lengthBytes + rest;
}

void requireRequestSize(Message const& request) {
    if (request.payload.size() > MaxRequestBytes) {
        throw std::length_error("Payload too large: " + std::to_string(request.payload.size()) +
                                " bytes, at most " + std::to_string(MaxRequestBytes));
    }
}

} // namespace MQTT
