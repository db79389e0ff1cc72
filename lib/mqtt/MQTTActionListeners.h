#pragma once

#include <mqtt/iaction_listener.h>
#include <mqtt/token.h>

#include <chrono>
#include <map>
#include <string>

#include "foundation/CheckedMutex.h"
#include "mqtt/MQTTClientListener.h"
#include "mqtt/SendBacklog.h"

// Turn the library's asynchronous request results into listener calls. They
// keep no state between requests, but for the start of the connect attempt
// under way; a null listener drops every result.

// Connect attempts come one at a time: attemptStarted, then one result.
// Threads: attemptStarted on the requesting thread, the results on the
// library's; one lock guards the attempt's start.
class MQTTConnectListener : public virtual mqtt::iaction_listener {
public:
    explicit MQTTConnectListener(MQTTClientListener* target) : listener(target) {}

    // A connect request is made now, which the library gives up after timeout.
    void attemptStarted(std::chrono::steady_clock::duration timeout);

    void on_failure(mqtt::token const& token) override;
    // The connection itself is reported by the library's connected callback.
    void on_success(mqtt::token const& token) override;

    // What failed, in words, by the token's return code: the broker's
    // refusal, or the library's own error. The library's failure to connect
    // carries no code of its own: it is a time-out when the attempt lasted
    // the whole time allowed, else the broker's address took no connection.
    static std::string reason(int returnCode, bool timedOut);
    // The broker does not speak the protocol version asked for: MQTT 3.1.1's
    // refusal, or MQTT 5's.
    static bool versionRefused(int returnCode);

private:
    static std::map<int, std::string> const& errorCodes();
    // Whether the attempt under way has lasted its whole time-out.
    bool timedOut() const;

    MQTTClientListener* listener; // not owned
    mutable CheckedMutex attemptMutex;
    std::chrono::steady_clock::time_point attemptEnd GUARDED_BY(attemptMutex);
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

// Each result also takes the publication out of the backlog, under the
// connection its publication's context names.
class MQTTPublishListener : public virtual mqtt::iaction_listener {
public:
    MQTTPublishListener(MQTTClientListener* target, SendBacklog& sendBacklog)
        : listener(target), backlog(sendBacklog) {}

    // The context to publish with: the connection the publication was
    // counted under, carried as the pointer's value, never dereferenced.
    static void* context(SendBacklog::Connection connection);

    void on_failure(mqtt::token const& token) override;
    void on_success(mqtt::token const& token) override;

private:
    void release(mqtt::token const& token);

    MQTTClientListener* listener; // not owned
    SendBacklog& backlog;
};
