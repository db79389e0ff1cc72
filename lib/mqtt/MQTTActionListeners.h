#pragma once

#include <mqtt/iaction_listener.h>
#include <mqtt/token.h>

#include <map>
#include <string>

#include "mqtt/MQTTClientListener.h"

// Turn the library's asynchronous request results into listener calls. They
// keep no state between requests; a null listener drops every result.

class MQTTConnectListener : public virtual mqtt::iaction_listener {
public:
    explicit MQTTConnectListener(MQTTClientListener* target) : listener(target) {}

    void on_failure(mqtt::token const& token) override;
    // The connection itself is reported by the library's connected callback.
    void on_success(mqtt::token const& token) override;

    // What failed, in words: the broker's refusal by its return code, or,
    // for the library's failure, what its message says kept the connection
    // from being made (refused, unreachable, timed out, closed).
    static std::string reason(int returnCode, std::string const& libraryMessage);
    // The broker does not speak the protocol version asked for: MQTT 3.1.1's
    // refusal, or MQTT 5's.
    static bool versionRefused(int returnCode);

private:
    static std::map<int, std::string> const& errorCodes();

    MQTTClientListener* listener; // not owned
};

class MQTTDisconnectListener : public virtual mqtt::iaction_listener {
public:
    explicit MQTTDisconnectListener(MQTTClientListener* target) : listener(target) {}

    // Logged (as an error unless the connection had ended already); the
    // listener is not told.
    void on_failure(mqtt::token const& token) override;
    void on_success(mqtt::token const& token) override;

private:
    MQTTClientListener* listener; // not owned
};

class MQTTSubscribeListener : public virtual mqtt::iaction_listener {
public:
    explicit MQTTSubscribeListener(MQTTClientListener* target) : listener(target) {}

    void on_failure(mqtt::token const& token) override;
    void on_success(mqtt::token const& token) override;

private:
    MQTTClientListener* listener; // not owned
};

class MQTTUnSubscribeListener : public virtual mqtt::iaction_listener {
public:
    explicit MQTTUnSubscribeListener(MQTTClientListener* target) : listener(target) {}

    void on_failure(mqtt::token const& token) override;
    void on_success(mqtt::token const& token) override;

private:
    MQTTClientListener* listener; // not owned
};

class MQTTPublishListener : public virtual mqtt::iaction_listener {
public:
    explicit MQTTPublishListener(MQTTClientListener* target) : listener(target) {}

    void on_failure(mqtt::token const& token) override;
    void on_success(mqtt::token const& token) override;

private:
    MQTTClientListener* listener; // not owned
};
