#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace MQTT {

// The service's own numbering, not MQTT's: stored values and every caller
// use these numbers, so convert only with the helpers below, never a cast.
enum class Retained : int32_t { Yes = 0, No = 1 };
enum class QoS : int32_t { AtLeastOnce = 0, AtMostOnce = 1, ExactlyOnce = 2 };

// Broker boundary: AtLeastOnce is QoS 1, ExactlyOnce QoS 2, anything else 0.
int toMqttQos(QoS qos);
// QoS 1 is AtLeastOnce, 2 ExactlyOnce, anything else AtMostOnce.
QoS fromMqttQos(int qos);
// Only Retained::Yes sets the retain flag.
bool toRetainFlag(Retained retained);
Retained fromRetainFlag(bool flag);

// One message as the service sees it; the payload is passed on untouched.
struct Message {
    Message(std::string topic, std::string payload, Retained retained, QoS qos);

    std::string topic; // absolute, or relative to the base topic where the user says so
    std::string payload;
    Retained retained;
    QoS qos;
};

// MQTT's longest topic, in bytes.
constexpr size_t MaxTopicBytes = 65535;
// The bytes of the packet that publishes topic and payload at MQTT's qos
// (0, 1 or 2), as MQTT 5 writes it without properties; MQTT 3.1.1 writes
// one byte less.
size_t publishPacketBytes(std::string const& topic, std::string const& payload, int qos);

// The largest payload the service publishes, a reply, a notice or a tree
// node's value: what a request makes it write stays bounded.
constexpr size_t MaxPublicationBytes = 1u << 20;
// The most bytes (topics and payloads) of publications that may wait to be
// sent: a flood's replies cannot take the memory while the broker lags.
constexpr size_t MaxQueuedBytes = 16u << 20;
// From this much waiting on, requests are refused unread: their answers
// would only wait behind the others, and the rest leaves room for the
// refusals.
constexpr size_t RequestQueuedBytes = MaxQueuedBytes / 2;

// The largest request the service takes: a value, a section or a call's
// arguments are far smaller, and parsing a larger one would hold every other
// request back, since messages arrive one at a time.
constexpr size_t MaxRequestBytes = 1u << 20;
// Throws std::length_error, naming the size and the limit, for a request
// beyond MaxRequestBytes.
void requireRequestSize(Message const& request);

} // namespace MQTT
