#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/CheckedLock.h"
#include "foundation/CheckedMutex.h"
#include "foundation/LogThrottle.h"
#include "foundation/Semaphore.h"
#include "foundation/TaskThread.h"
#include "mqtt/BrokerTerms.h"
#include "mqtt/Config.h"

class MQTTClient;
class MQTTClientListener;
class MQTTPublisher;

namespace MQTT {

class Client;

// The broker connection of a Client: connection attempts, retries after a
// failure or a loss, and the subscriptions thread of each connection. The
// library client is held behind a pointer, so that its headers stay out of
// every file that includes the client.
//
// Threads and locks:
// - Attempts, retries and restarts run on tasks, never on a library thread:
//   the library forbids destroying its client from inside its callbacks.
// - connectionMutex guards generation, attemptPending, the protocol
//   version, the keep-alive and the terms last logged; subscriptionsMutex
//   guards the count of subscriptions threads. Neither is held while the
//   broker is called or a thread is started, nor with the other.
class Connection {
public:
    // Library events go to listener; lines are logged through owner.
    Connection(MQTTClientListener& listener, Client const& owner);
    ~Connection();
    Connection(Connection const&) = delete;
    Connection& operator=(Connection const&) = delete;

    // The library client, as the client's default outbox.
    MQTTPublisher& publisher();

    // Applies the settings and posts the first attempt.
    void start(Config const& settings);
    // Disconnects and returns once the subscriptions of the last
    // connection have ended. True when the library took the disconnection,
    // whose notice then follows; false when it was not connected (an
    // attempt still in flight goes on until close).
    bool stop();
    // Waits, at most ms, until no library callback runs (a handler and its
    // reply): true then.
    bool waitCallbacksDone(int ms);
    // Waits, at most ms, until the disconnection that stop asked for has
    // come to an end: a connect before that would be ignored.
    bool waitDisconnected(int ms);
    // Runs task on our own thread.
    void post(std::function<void()> task);
    // Drops the tasks not yet run; later posts are dropped.
    void shutdownTasks();
    // Destroys the library client and waits for the subscriptions threads.
    void close();

    bool isRunning() const { return running; }
    bool isConnected() const;
    // Whether the connection keeps each message's retain flag as it was
    // published (MQTT 5), so that a message with the flag is a retained
    // request or its clearing whenever it comes. Over MQTT 3.1.1 the broker
    // sets the flag only on the copies it replays at a subscription. True
    // until the first connection says otherwise.
    bool keepsRetainFlags() const { return retainFlagsKept; }
    // One count per connection: -1 waits without limit, 0 only tries.
    bool waitConnected(int milliseconds);

    // False, subscribing nothing, for a wildcard filter when the broker
    // takes none.
    bool subscribe(std::string const& topic);
    bool unsubscribe(std::string const& topic);

    // Library results. A connection is kept when the broker's terms allow
    // it (else onConnected is not to be called), and logs what the broker
    // holds the service to once, when it changed. failuresNote, for the
    // line that says it is connected, counts the failed attempts since the
    // last line that told one.
    bool keepsConnection(std::string& failuresNote);
    // A kept connection runs subscriptions on a thread of its own unless
    // the client was stopped meanwhile.
    void onConnected(std::function<void()> const& subscriptions);
    // False for the end of a connection that was not kept: nobody was told
    // of it, and the next attempt is under way.
    bool onDisconnected();
    // A broker that refuses MQTT 5 is tried again at once with MQTT 3.1.1,
    // which the client keeps to until its next start. Any other failure is
    // logged as reason, the first of a run at once and then once a minute
    // with the count, and tried again after the pause.
    void onConnectFailed(std::string const& reason, bool versionRefused);
    void onSubscribeFailed(std::string const& topic);
    void onUnsubscribeFailed(std::string const& topic);

private:
    void scheduleConnect(int delayMs);
    // Runs `retry` on our task thread after RetryDelayMs unless the client
    // was stopped or started again meanwhile (a connection resubscribes
    // everything). Never waits on a library thread: the library holds its
    // own lock while it reports, and a stop waits for that lock.
    void scheduleRetry(std::function<void()> const& retry);
    void attemptConnect(uint64_t attempt);
    void connectionDone();
    // A keep-alive longer than the broker's: the library keeps its own
    // interval, and the broker would drop every idle connection. The
    // connection is then made again at once with the broker's: true.
    bool renewForKeepAlive(BrokerTerms const& terms);
    void logTerms(BrokerTerms const& terms);
    void logFailure(std::string const& reason);
    // Returns once no subscriptions thread runs; none starts after a stop.
    void waitSubscriptionsDone();

    Client const& owner;
    std::unique_ptr<MQTTClient> brokerClient;
    std::atomic<bool> running{false};
    std::atomic<bool> retainFlagsKept{true};
    Semaphore connectedSemaphore;

    CheckedMutex connectionMutex;
    // Counts starts and stops: an attempt scheduled before either is dropped.
    uint64_t generation GUARDED_BY(connectionMutex) = 0;
    // An attempt is scheduled or awaits its result: at most one at a time.
    bool attemptPending GUARDED_BY(connectionMutex) = false;
    // The attempts speak MQTT 5; cleared when the broker refused it.
    bool mqtt5 GUARDED_BY(connectionMutex) = true;
    // The attempts' keep-alive in seconds: the setting's, or the broker's
    // shorter one until the next start.
    int keepAliveSec GUARDED_BY(connectionMutex) = 0;
    // A connection is being made again for the broker's keep-alive.
    bool renewing GUARDED_BY(connectionMutex) = false;
    BrokerTerms loggedTerms GUARDED_BY(connectionMutex);
    // The failures of one reason in a row, logged once a minute; none
    // once connected.
    std::string failureReason GUARDED_BY(connectionMutex);
    std::unique_ptr<LogThrottle> failureLines GUARDED_BY(connectionMutex);
    LogThrottle subscribeFailureLines{LogThrottle::OncePer, LogThrottle::Interval};
    LogThrottle unsubscribeFailureLines{LogThrottle::OncePer, LogThrottle::Interval};

    CheckedMutex subscriptionsMutex;
    std::condition_variable subscriptionsDone;
    // Subscriptions threads still running; the destructor waits for them.
    int subscriptionThreads GUARDED_BY(subscriptionsMutex) = 0;

    // Last member: its thread is joined before the others go.
    TaskThread tasks;
};

} // namespace MQTT
