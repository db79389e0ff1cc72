#include "mqtt/Connection.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "foundation/String.h"
#include "foundation/Utils.h"
#include "mqtt/Client.h"
#include "mqtt/MQTTClient.h"

namespace MQTT {

namespace {

// Pause between a failed or lost connection and the next attempt.
constexpr int RetryDelayMs = 2000;

} // namespace

Connection::Connection(MQTTClientListener& listener, Client const& client)
    : owner(client), brokerClient(std::make_unique<MQTTClient>(&listener)),
      connectedSemaphore("", 0, 1) {}

// The task thread, declared last, is joined before the library client goes.
Connection::~Connection() = default;

MQTTPublisher& Connection::publisher() {
    return *brokerClient;
}

void Connection::start(Config const& settings) {
    uint64_t attempt;
    {
        CheckedLock lock(connectionMutex);
        running = true;
        attempt = ++generation;
        attemptPending = true;
        mqtt5 = true;
        renewing = false;
        keepAliveSec = static_cast<int>(settings.getKeepAlive());
    }
    std::string clientId = settings.getClientId();
    if (clientId.empty()) {
        clientId = Utils::getProcessId();
    }
    owner.log(Log::Level::Info, "Connecting to broker:%s with clientId: %s).",
              settings.getUrl().c_str(), clientId.c_str());
    brokerClient->setClientId(clientId);
    brokerClient->setUrl(settings.getUrl());
    brokerClient->setUsername(settings.getUsername());
    brokerClient->setPassword(settings.getPassword());
    brokerClient->setKeepAlive(static_cast<int>(settings.getKeepAlive()));
    // Every attempt runs on our own thread, so the library client is never
    // made or replaced on one of the library's threads, whoever starts us.
    tasks.post(std::chrono::milliseconds(0), [this, attempt] { attemptConnect(attempt); });
}

bool Connection::stop() {
    {
        CheckedLock lock(connectionMutex);
        running = false;
        ++generation;
        attemptPending = false;
        // The disconnection that follows is the stop's, told as such.
        renewing = false;
    }
    bool const noticeFollows = brokerClient->disconnect(0);
    waitSubscriptionsDone();
    return noticeFollows;
}

bool Connection::waitCallbacksDone(int ms) {
    return brokerClient->waitCallbacksDone(ms);
}

bool Connection::waitDisconnected(int ms) {
    return brokerClient->waitDisconnected(ms);
}

void Connection::post(std::function<void()> task) {
    tasks.post(std::chrono::milliseconds(0), std::move(task));
}

void Connection::shutdownTasks() {
    tasks.shutdown();
}

void Connection::close() {
    brokerClient->close();
    waitSubscriptionsDone();
}

void Connection::waitSubscriptionsDone() {
    CheckedLock lock(subscriptionsMutex);
    lock.wait(subscriptionsDone, [this] {
        subscriptionsMutex.assertHeld();
        return subscriptionThreads == 0;
    });
}

bool Connection::isConnected() const {
    return brokerClient->isConnected();
}

bool Connection::waitConnected(int milliseconds) {
    return connectedSemaphore.Wait(milliseconds);
}

bool Connection::subscribe(std::string const& topic) {
    if (!brokerClient->brokerTerms().takesFilter(topic)) {
        return false;
    }
    return brokerClient->subscribe(topic, 0);
}

bool Connection::unsubscribe(std::string const& topic) {
    return brokerClient->unsubscribe(topic);
}

void Connection::scheduleConnect(int delayMs) {
    uint64_t attempt;
    {
        CheckedLock lock(connectionMutex);
        if (!running || attemptPending) {
            return;
        }
        attemptPending = true;
        attempt = generation;
    }
    tasks.post(std::chrono::milliseconds(delayMs), [this, attempt] { attemptConnect(attempt); });
}

void Connection::connectionDone() {
    CheckedLock lock(connectionMutex);
    attemptPending = false;
}

void Connection::attemptConnect(uint64_t attempt) {
    bool speaksMqtt5;
    {
        CheckedLock lock(connectionMutex);
        if (!running || attempt != generation) {
            return;
        }
        speaksMqtt5 = mqtt5;
    }
    if (brokerClient->isConnected()) {
        // A late attempt found the connection up already.
        connectionDone();
        return;
    }
    // A library client that has been connected takes about a second longer
    // to connect again than a new one: each attempt takes a new one, unless
    // a handler still holds a callback of the old (a firmware run), which
    // would hold the attempt back until it returns.
    brokerClient->closeIfIdle();
    brokerClient->setProtocolVersion(speaksMqtt5 ? MQTTVERSION_5 : MQTTVERSION_3_1_1);
    std::string refusal;
    if (brokerClient->connect(&refusal)) {
        return;
    }
    // The library refused the request outright (a malformed url, say): no
    // result will ever come back for it, so retry like a failed attempt.
    logFailure("Connection request refused: " + refusal);
    connectionDone();
    scheduleConnect(RetryDelayMs);
}

bool Connection::keepsConnection(std::string& failuresNote) {
    BrokerTerms const terms = brokerClient->brokerTerms();
    if (renewForKeepAlive(terms)) {
        return false;
    }
    size_t untold = 0;
    {
        CheckedLock lock(connectionMutex);
        if (failureLines) {
            untold = failureLines->takeHeldBack();
        }
        failureReason.clear();
        failureLines.reset();
    }
    failuresNote =
        untold == 0 ? std::string() : String::format(" (after %zu more failed attempts)", untold);
    logTerms(terms);
    return true;
}

bool Connection::renewForKeepAlive(BrokerTerms const& terms) {
    int ours;
    {
        CheckedLock lock(connectionMutex);
        ours = keepAliveSec;
        if (!running || terms.serverKeepAlive <= 0 || (ours > 0 && terms.serverKeepAlive >= ours)) {
            return false;
        }
        keepAliveSec = terms.serverKeepAlive;
        renewing = true;
        attemptPending = true;
    }
    owner.log(Log::Level::Warning,
              "The broker keeps connections alive for at most %d s, not %d: connecting again "
              "with its interval",
              terms.serverKeepAlive, ours);
    brokerClient->setKeepAlive(terms.serverKeepAlive);
    // Its notice, on a library thread, makes the next attempt.
    if (!brokerClient->disconnect(0)) {
        onDisconnected();
    }
    return true;
}

void Connection::logTerms(BrokerTerms const& terms) {
    BrokerTerms logged;
    {
        CheckedLock lock(connectionMutex);
        if (terms == loggedTerms) {
            return;
        }
        logged = loggedTerms;
        loggedTerms = terms;
    }
    // Only what changed: a broker that restarts with one new term does not
    // repeat the others.
    auto const before = logged.limitations();
    for (auto const& line : terms.limitations()) {
        if (std::find(before.begin(), before.end(), line) == before.end()) {
            owner.log(line.first, "%s", line.second.c_str());
        }
    }
}

void Connection::onConnected(std::function<void()> const& subscriptions) {
    {
        CheckedLock lock(connectionMutex);
        attemptPending = false;
        retainFlagsKept = mqtt5;
    }
    {
        CheckedLock lock(subscriptionsMutex);
        if (!running) {
            // A connection that completed after a stop: its subscriptions
            // and its "connected" would reach listeners that are going away.
            owner.log(Log::Level::Info, "Connected after a stop: nothing subscribed");
            return;
        }
        ++subscriptionThreads;
    }
    std::thread subscriptionsThread([this, subscriptions] {
        // An exception escaping here would end the process.
        try {
            subscriptions();
        } catch (std::exception const& e) {
            owner.log(Log::Level::Error, "Subscriptions thread failed: %s", e.what());
        }
        CheckedLock lock(subscriptionsMutex);
        --subscriptionThreads;
        subscriptionsDone.notify_all();
    });
    connectedSemaphore.Post(1);
    subscriptionsThread.detach();
}

bool Connection::onDisconnected() {
    bool renewed;
    uint64_t attempt;
    {
        CheckedLock lock(connectionMutex);
        renewed = renewing;
        renewing = false;
        attempt = generation;
    }
    if (renewed) {
        tasks.post(std::chrono::milliseconds(0), [this, attempt] { attemptConnect(attempt); });
        return false;
    }
    // A disconnection that stop asked for finds running clear; one from a
    // stop before a restart finds the restart's attempt pending.
    scheduleConnect(RetryDelayMs);
    return true;
}

void Connection::onConnectFailed(std::string const& reason, bool versionRefused) {
    bool fallBack = false;
    {
        CheckedLock lock(connectionMutex);
        attemptPending = false;
        if (versionRefused && mqtt5) {
            mqtt5 = false;
            fallBack = true;
        }
    }
    if (fallBack) {
        owner.log(Log::Level::Warning,
                  "The broker refused MQTT 5: connecting with MQTT 3.1.1, over which a retained "
                  "request published while connected is carried out and an empty request after "
                  "a reported retained one is taken as its clearing");
    } else {
        logFailure(reason);
    }
    scheduleConnect(fallBack ? 0 : RetryDelayMs);
}

void Connection::logFailure(std::string const& reason) {
    owner.log(Log::Level::Debug, "Connection attempt failed (reason=%s)", reason.c_str());
    std::string const line =
        owner.logPrefix() + String::format("Connection failed (reason=%s).", reason.c_str());
    std::string note;
    std::string lastReason;
    size_t lastUntold = 0;
    bool admitted;
    {
        CheckedLock lock(connectionMutex);
        // Another reason is a new fault, told at once, with what was held
        // back of the one before.
        if (!failureLines || reason != failureReason) {
            if (failureLines) {
                lastUntold = failureLines->takeHeldBack();
                lastReason = failureReason;
            }
            failureLines =
                std::make_unique<LogThrottle>(LogThrottle::OncePer, LogThrottle::Interval);
            failureReason = reason;
        }
        admitted = failureLines->admit(note);
        if (admitted) {
            failureLines->wrote(Log::Level::Error, line);
        }
    }
    if (lastUntold > 0) {
        note += String::format(" (before it, %zu more failed (reason=%s))", lastUntold,
                               lastReason.c_str());
    }
    if (admitted) {
        Log::print(Log::Level::Error, line + note);
    }
}

void Connection::onSubscribeFailed(std::string const& topic) {
    // Refused again at every connection: one line a minute.
    owner.logThrottled(subscribeFailureLines, Log::Level::Error,
                       "Failed to subscribe to topic '%s'", topic.c_str());
    scheduleRetry([this, topic] { brokerClient->subscribe(topic, 0); });
}

void Connection::onUnsubscribeFailed(std::string const& topic) {
    // Refused again at every retry: one line a minute.
    owner.logThrottled(unsubscribeFailureLines, Log::Level::Error,
                       "Failed to unsubscribe from topic '%s'", topic.c_str());
    scheduleRetry([this, topic] { brokerClient->unsubscribe(topic); });
}

void Connection::scheduleRetry(std::function<void()> const& retry) {
    uint64_t current;
    {
        CheckedLock lock(connectionMutex);
        if (!running) {
            return;
        }
        current = generation;
    }
    tasks.post(std::chrono::milliseconds(RetryDelayMs), [this, current, retry] {
        {
            CheckedLock lock(connectionMutex);
            if (!running || generation != current) {
                return;
            }
        }
        retry();
    });
}

} // namespace MQTT
