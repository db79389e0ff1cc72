#pragma once

#include <string>

// What the broker connection wrapper reports. Every operation runs on a
// thread of the MQTT library.
class MQTTClientListener {
public:
    virtual ~MQTTClientListener() = default;

    virtual void onConnected() = 0;
    // A lost connection and a completed requested disconnect alike.
    virtual void onDisconnected() = 0;
    virtual void onSubscribed(std::string const& topic) = 0;
    virtual void onUnsubscribed(std::string const& topic) = 0;
    virtual void onMessageSent(int id) = 0;
    virtual void onMessageDelivered(int id) = 0;
    // qos is MQTT's own number 0, 1 or 2.
    virtual void onMessageReceived(std::string const& topic, std::string const& payload, int qos,
                                   bool retained) = 0;
    // versionRefused: the broker does not speak the protocol version asked for.
    virtual void onConnectFailed(std::string const& reason, bool versionRefused) = 0;
    virtual void onSubscribeFailed(std::string const& topic) = 0;
    virtual void onUnsubscribeFailed(std::string const& topic) = 0;
    virtual void onMessageSendFailed(int id) = 0;
    // The broker refused a publication of QoS 1 or 2 with reason, MQTT 5's
    // reason code in its acknowledgement (0x87, not authorised, where an
    // ACL forbids the topic); before onMessageSendFailed. Over MQTT 3.1.1,
    // and at QoS 0, a broker drops such a publication without a word.
    virtual void onPublicationRefused(std::string const& /*topic*/, std::string const& /*reason*/) {
    }
};
