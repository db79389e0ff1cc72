#pragma once

#include <mqtt/async_client.h>
#include <mqtt/callback.h>
#include <mqtt/connect_options.h>
#include <mqtt/ssl_options.h>
#include <mqtt/token.h>
#include <mqtt/will_options.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <string>

#include "foundation/CheckedLock.h"
#include "foundation/CheckedMutex.h"
#include "foundation/Log.h"
#include "foundation/LogThrottle.h"
#include "mqtt/BrokerSocket.h"
#include "mqtt/BrokerTerms.h"
#include "mqtt/MQTTActionListeners.h"
#include "mqtt/MQTTClientListener.h"
#include "mqtt/MQTTMemoryPersistence.h"
#include "mqtt/MQTTPublisher.h"
#include "mqtt/Message.h"
#include "mqtt/SendBacklog.h"
#include "mqtt/SubscriptionIds.h"

// The only contact with the MQTT client library: each request becomes one
// asynchronous library call, each library event one listener call. It keeps
// no connection state, queue or retry of its own; the listener decides.
//
// Threads: requests may come from any thread. The library client is made
// (and an old one destroyed) by connect(), which must never run on a library
// thread; the pointer is guarded by clientMutex and an old client is only
// destroyed once no request uses it and no callback of ours runs, so no
// request ever reaches a destroyed client. Every listener call runs on a
// library thread.
class MQTTClient : public virtual mqtt::callback, public MQTTPublisher {
public:
    // listener may be null: events are then dropped.
    explicit MQTTClient(MQTTClientListener* listener);
    // Makes no request: the library client is destroyed first.
    ~MQTTClient() override;
    MQTTClient(MQTTClient const&) = delete;
    MQTTClient& operator=(MQTTClient const&) = delete;

    // Requests: true when the library accepted it; the outcome comes later as
    // a listener call. Without a library client every request but connect
    // fails. A library exception is traced and gives false.
    // connect makes a new library client when there is none or url, client
    // id or protocol version changed since it was made; an old one goes
    // first, once its callbacks have returned. Over MQTT 5 every
    // subscription keeps a message's retain flag as it was published, and a
    // message that several subscriptions match reaches the listener once.
    // A refused connect is traced at debug, its reason put in refusal.
    bool connect(std::string* refusal = nullptr);
    bool disconnect(int timeoutMs);
    bool subscribe(std::string const& topic, int qos);
    bool unsubscribe(std::string const& topic);
    std::string publish(std::string const& topic, std::string const& payload, int qos,
                        bool retained) override;
    // What the last connection's acknowledgement allowed; all MQTT does
    // before the first.
    MQTT::BrokerTerms brokerTerms() const override;
    size_t queuedBytes() const override { return backlog.bytes(); }
    long unreadMessageBytes() const override { return brokerSocket.unreadMessageBytes(); }

    // Destroys the library client (waiting, without limit, for callbacks of
    // ours that run); a later connect makes a new one. Must not run on a
    // library thread.
    void close();
    // Destroys the library client unless a callback of ours runs, decided
    // under the lock that callbacks take: one that comes while it goes is
    // the old client's and dropped, so nothing can hold the destruction
    // back. True when it was destroyed.
    bool closeIfIdle();

    // Settings, used by the next connect.
    void setClientId(std::string const& clientId);
    void setUrl(std::string const& url);
    void setUsername(std::string const& username);
    void setPassword(std::string const& password);
    void setKeepAlive(int seconds);
    // MQTTVERSION_5 (the default) or MQTTVERSION_3_1_1.
    void setProtocolVersion(int version);
    // The session's clean start (MQTT 5) or clean session (3.1.1) flag.
    void setCleanSession(bool clean);
    void setTrustStore(std::string const& path);
    void setKeyStore(std::string const& path);
    void setPrivateKey(std::string const& path);
    void setPrivateKeyPassword(std::string const& password);
    void setEnabledCipherSuites(std::string const& suites);
    void setEnableServerCertAuth(bool enable);
    void setWill(std::string const& topic, std::string const& payload, int qos, bool retained);
    void setLogEnabled(bool enabled);

    // False while there is no library client.
    bool isConnected() const;
    // The entries of the library's message store: its messages of QoS 1
    // and 2 in flight.
    size_t storedMessages() const;
    std::string clientId() const;
    std::string url() const;
    std::string username() const;
    std::string password() const;
    // Waits for the last request: -1 without limit, 0 only checks. False when
    // there was none yet; a failed request's mqtt::exception is passed on.
    bool wait(int ms);
    // Waits, at most ms, until no callback of ours runs: true then.
    bool waitCallbacksDone(int ms);
    // Waits, at most ms, until the last disconnection has come to an end,
    // whether it succeeded or not: the library ignores a connect while one
    // is under way. True when none is under way.
    bool waitDisconnected(int ms);

    // Trace line "[MQTTClient] ..." when the log switch is on.
    void log(Log::Level level, char const* format, ...) const __attribute__((format(printf, 3, 4)));

private:
    using ClientPtr = std::shared_ptr<mqtt::async_client>;

    // Library callbacks.
    void connected(std::string const& cause) override;
    void connection_lost(std::string const& cause) override;
    void message_arrived(mqtt::const_message_ptr message) override;
    void delivery_complete(mqtt::delivery_token_ptr token) override;
    // The broker ended the connection with a DISCONNECT of its own (MQTT 5),
    // for which the library calls no connection_lost: a lost connection all
    // the same.
    void disconnectedByBroker(int reasonCode);

    // Forwards the action listeners' results to the listener, counted as
    // running callbacks.
    class Relay : public MQTTClientListener {
    public:
        explicit Relay(MQTTClient& client) : owner(client) {}
        void onConnected() override;
        void onDisconnected() override;
        void onSubscribed(std::string const& topic) override;
        void onUnsubscribed(std::string const& topic) override;
        void onMessageSent(int id) override;
        void onMessageDelivered(int id) override;
        void onMessageReceived(std::string const& topic, std::string const& payload, int qos,
                               bool retained) override;
        void onConnectFailed(std::string const& reason, bool versionRefused) override;
        void onSubscribeFailed(std::string const& topic) override;
        void onUnsubscribeFailed(std::string const& topic) override;
        void onMessageSendFailed(int id) override;
        void onPublicationRefused(std::string const& topic, std::string const& reason) override;

    private:
        MQTTClient& owner;
    };

    // Calls the listener, if any, as one counted callback.
    template <typename Call> void notify(Call call);
    ClientPtr currentClient() const;
    // The connect options of the protocol version.
    mqtt::connect_options optionsFor(int version) const REQUIRES(settingsMutex);
    void keepToken(mqtt::token_ptr const& token);
    // One subscription; over MQTT 5 with its options, and with the
    // identifier unless it is 0.
    bool subscribeOn(mqtt::async_client& current, std::string const& topic, int qos, bool mqtt5,
                     int32_t id);
    // Destroys client once no request holds it and no callback runs, however
    // long that takes, after the tokens kept of it, and empties the message
    // store it leaves.
    void retire(ClientPtr client);

    // A lost connection, once a minute with the count: another client that
    // keeps taking the client id ends one every few seconds.
    void logLoss(std::string const& line);

    std::atomic<bool> logEnabled{false};
    LogThrottle lossLines{LogThrottle::OncePer, LogThrottle::Interval};
    mutable CheckedMutex termsMutex;
    MQTT::BrokerTerms terms GUARDED_BY(termsMutex);
    MQTTClientListener* listener; // not owned
    Relay relay;
    SendBacklog backlog{MQTT::MaxQueuedBytes};
    BrokerSocket brokerSocket;

    mutable CheckedMutex settingsMutex;
    std::string identifier GUARDED_BY(settingsMutex) = "velt_mqtt_client";
    std::string brokerAddress GUARDED_BY(settingsMutex);
    int protocolVersion GUARDED_BY(settingsMutex);
    bool cleanSession GUARDED_BY(settingsMutex) = true;

    CheckedMutex tokenMutex;
    mqtt::token_ptr lastToken GUARDED_BY(tokenMutex);
    mqtt::token_ptr disconnectToken GUARDED_BY(tokenMutex);

    MQTTConnectListener connectListener;
    // Keeps the broker's terms from a connect that succeeded, then hands every result on to
    // connectListener. A connect token kept beyond its library client would hold memory of the
    // library's.
    class ConnectResult : public virtual mqtt::iaction_listener {
    public:
        explicit ConnectResult(MQTTClient& client) : owner(client) {}
        void on_failure(mqtt::token const& token) override;
        void on_success(mqtt::token const& token) override;

    private:
        MQTTClient& owner;
    };
    ConnectResult connectResult;
    MQTTDisconnectListener disconnectListener;
    MQTTSubscribeListener subscribeListener;
    MQTTUnSubscribeListener unsubscribeListener;
    MQTTPublishListener publishListener;

    mqtt::connect_options connectOptions GUARDED_BY(settingsMutex);
    mqtt::ssl_options sslOptions GUARDED_BY(settingsMutex);
    mqtt::will_options willOptions GUARDED_BY(settingsMutex);
    MQTTMemoryPersistence persistence;
    SubscriptionIds subscriptionIds;

    CheckedMutex callbacksMutex;
    std::condition_variable callbacksDone;
    int runningCallbacks GUARDED_BY(callbacksMutex) = 0;
    // closeIfIdle is destroying the library client.
    bool closingIdle GUARDED_BY(callbacksMutex) = false;

    // The library client and the identity it was made with.
    mutable CheckedMutex clientMutex;
    ClientPtr client GUARDED_BY(clientMutex);
    std::string clientUrl GUARDED_BY(clientMutex);
    std::string clientIdentifier GUARDED_BY(clientMutex);
    int clientVersion GUARDED_BY(clientMutex) = 0;
};
