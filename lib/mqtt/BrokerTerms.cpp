/*
 * Compares two sets of broker terms field by field and turns each term that falls short of MQTT's
 * own limits into a log line with a level, saying what the service does about it. It also tells
 * whether the broker takes a given subscription filter. A term at MQTT's limit, or a packet size
 * of 0, yields no line.
 */
#include "mqtt/BrokerTerms.h"

#include "foundation/String.h"

namespace MQTT {

// All seven fields count, serverKeepAlive included, though limitations never reports it.
bool BrokerTerms::operator==(BrokerTerms const& other) const {
    return retainAvailable == other.retainAvailable && serverKeepAlive == other.serverKeepAlive &&
           maximumQos == other.maximumQos && maximumPacketSize == other.maximumPacketSize &&
           receiveMaximum == other.receiveMaximum &&
           subscriptionIdsAvailable == other.subscriptionIdsAvailable &&
           wildcardsAvailable == other.wildcardsAvailable;
}

std::vector<std::pair<Log::Level, std::string>> BrokerTerms::limitations() const {
    auto const warning = Log::Level::Warning;
    auto const info = Log::Level::Info;
    std::vector<std::pair<Log::Level, std::string>> lines;
    if (!retainAvailable) {
        lines.emplace_back(warning,
                           "The broker keeps no retained messages: what the service would retain "
                           "is published as a plain message, which only the clients subscribed "
                           "at the time receive");
    }
    // With MqttMaximumQos at 2, a broker that says 1 gives "QoS 1 at most", and one that says 2
    // gives nothing.
    if (maximumQos < MqttMaximumQos) {
        lines.emplace_back(
            info,
            String::format(
                "The broker takes messages of QoS %d at most: the service publishes none above it",
                maximumQos));
    }
    // Since 0 means no limit, any nonzero size is reported: 1024 yields "packets of 1024 bytes at
    // most". %zu matches size_t.
    if (maximumPacketSize > 0) {
        lines.emplace_back(info,
                           String::format("The broker takes packets of %zu bytes at most: a larger "
                                          "publication is not made",
                                          maximumPacketSize));
    }
    // Only a value below 65535 is reported, for example 20.
    if (receiveMaximum < MqttReceiveMaximum) {
        lines.emplace_back(info,
                           String::format("The broker takes %d messages of QoS 1 and 2 at a time: "
                                          "the others wait in the client",
                                          receiveMaximum));
    }
    if (!subscriptionIdsAvailable) {
        lines.emplace_back(warning,
                           "The broker takes no subscription identifiers: a message that several "
                           "subscriptions match is handled once for each");
    }
    if (!wildcardsAvailable) {
        lines.emplace_back(warning,
                           "The broker takes no wildcard subscriptions: no filter with '+' or '#' "
                           "is subscribed, so calls and wildcard commands are not served; "
                           "commands on whole topics are");
    }
    return lines;
}

bool BrokerTerms::takesFilter(std::string const& filter) const {
    // With wildcards refused, "a/+/b" and "a/#" are rejected while "a/b" passes, and so does an
    // empty filter.
    return wildcardsAvailable || filter.find_first_of("+#") == std::string::npos;
}

} // namespace MQTT
