#include "mqtt/MQTTClient.h"

#include <mqtt/create_options.h>
#include <mqtt/exception.h>
#include <mqtt/message.h>
#include <mqtt/properties.h>
#include <mqtt/subscribe_options.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <thread>
#include <vector>

#include "foundation/LogThrottle.h"
#include "foundation/Secrets.h"
#include "foundation/String.h"

namespace {

char const* yesNo(bool flag) {
    return flag ? "yes" : "no";
}

// The identifiers of the subscriptions a message came for (MQTT 5).
std::vector<int32_t> subscriptionsOf(mqtt::message const& message) {
    mqtt::properties const& properties = message.get_properties();
    std::vector<int32_t> carried;
    size_t const count = properties.count(mqtt::property::SUBSCRIPTION_IDENTIFIER);
    for (size_t i = 0; i < count; ++i) {
        carried.push_back(
            mqtt::get<int32_t>(properties, mqtt::property::SUBSCRIPTION_IDENTIFIER, i));
    }
    return carried;
}

// The one reader of the broker's acknowledgement of a connection: each term
// it leaves out keeps MQTT's own value.
MQTT::BrokerTerms termsOf(mqtt::properties const& properties) {
    MQTT::BrokerTerms terms;
    auto const byte = [&](mqtt::property::code code, int absent) {
        return properties.contains(code) ? static_cast<int>(mqtt::get<uint8_t>(properties, code))
                                         : absent;
    };
    auto const twoBytes = [&](mqtt::property::code code, int absent) {
        return properties.contains(code) ? static_cast<int>(mqtt::get<uint16_t>(properties, code))
                                         : absent;
    };
    terms.retainAvailable = byte(mqtt::property::RETAIN_AVAILABLE, 1) != 0;
    terms.serverKeepAlive = twoBytes(mqtt::property::SERVER_KEEP_ALIVE, 0);
    terms.maximumQos = byte(mqtt::property::MAXIMUM_QOS, terms.maximumQos);
    if (properties.contains(mqtt::property::MAXIMUM_PACKET_SIZE)) {
        terms.maximumPacketSize =
            mqtt::get<uint32_t>(properties, mqtt::property::MAXIMUM_PACKET_SIZE);
    }
    terms.receiveMaximum = twoBytes(mqtt::property::RECEIVE_MAXIMUM, terms.receiveMaximum);
    terms.subscriptionIdsAvailable =
        byte(mqtt::property::SUBSCRIPTION_IDENTIFIERS_AVAILABLE, 1) != 0;
    terms.wildcardsAvailable = byte(mqtt::property::WILDCARD_SUBSCRIPTION_AVAILABLE, 1) != 0;
    return terms;
}

// An old library client still busy after this long is logged.
constexpr auto RetireWait = std::chrono::seconds(10);

// Publications the library queues for its sending thread; past it a
// publication is refused. The library's default of 100 is reached by the
// replies to a burst of requests whenever its sending thread waits for the
// processor. This holds ten seconds of replies at a thousand requests a
// second, a few megabytes at most.
constexpr int MaxBufferedMessages = 10000;

// The library client's creation options: the queue above, and no
// publication taken while off the broker. Kept, they would all go out
// after the reconnection, stale values in their old order, although the
// reconnection publishes every retained node again with its current value.
mqtt::create_options creationOptions(int version) {
    mqtt::create_options options(version, MaxBufferedMessages);
    options.set_send_while_disconnected(false);
    return options;
}

// The library records every one of its function calls in a trace kept in
// memory, about a quarter of the processor time of a get answered; nothing
// here reads that trace. Its errors are still recorded, and the library's
// own environment variable still sets any level for a diagnosis.
void quietLibraryTrace() {
    static bool const quieted = [] {
        if (std::getenv("MQTT_C_CLIENT_TRACE_LEVEL") == nullptr) {
            MQTTAsync_setTraceLevel(MQTTASYNC_TRACE_ERROR);
        }
        return true;
    }();
    (void)quieted;
}

// The library may close descriptor 0 that it never opened: called from a
// message callback, our first call into it unlocks the lock its receiving
// thread holds, and that thread, unlocked, can then close a connection
// that its sending thread has just closed, by its emptied descriptor 0.
// The next socket would be given 0, which the library takes for none: that
// connection would never be made, and it would time out. 0 is taken back
// (onto /dev/null, as a service is started) before any such socket; one
// the process took meanwhile is left to it.
void reopenStandardInput() {
    if (fcntl(STDIN_FILENO, F_GETFD) != -1 || errno != EBADF) {
        return;
    }
    int const descriptor = open("/dev/null", O_RDONLY);
    if (descriptor > STDIN_FILENO) {
        close(descriptor);
    }
}

} // namespace

MQTTClient::MQTTClient(MQTTClientListener* clientListener)
    : listener(clientListener), relay(*this), protocolVersion(MQTTVERSION_5),
      connectListener(&relay), connectResult(*this), disconnectListener(&relay),
      subscribeListener(&relay), unsubscribeListener(&relay), publishListener(&relay, backlog) {
    connectOptions.set_keep_alive_interval(20);
    connectOptions.set_connect_timeout(5);
}

MQTTClient::~MQTTClient() {
    close();
}

template <typename Call> void MQTTClient::notify(Call call) {
    if (!listener) {
        return;
    }
    {
        CheckedLock lock(callbacksMutex);
        if (closingIdle) {
            return;
        }
        ++runningCallbacks;
    }
    call(*listener);
    {
        CheckedLock lock(callbacksMutex);
        --runningCallbacks;
    }
    callbacksDone.notify_all();
}

MQTTClient::ClientPtr MQTTClient::currentClient() const {
    CheckedLock lock(clientMutex);
    return client;
}

void MQTTClient::keepToken(mqtt::token_ptr const& token) {
    CheckedLock lock(tokenMutex);
    lastToken = token;
}

void MQTTClient::retire(ClientPtr old) {
    if (!old) {
        return;
    }
    // Requests copy the pointer only for the length of one library call, and
    // the library forbids destroying its client inside its own callbacks: a
    // handler may hold a callback for long (a firmware run), so the wait has
    // no limit; one that lasts is logged.
    auto const since = std::chrono::steady_clock::now();
    bool reported = false;
    auto const reportOverdue = [&] {
        if (!reported && std::chrono::steady_clock::now() - since >= RetireWait) {
            reported = true;
            Log::print(Log::Level::Warning,
                       "[MQTTClient] Old client still in use after %lld s: waiting for its "
                       "callbacks to return",
                       static_cast<long long>(RetireWait.count()));
        }
    };
    while (old.use_count() > 1) {
        reportOverdue();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    while (!waitCallbacksDone(100)) {
        reportOverdue();
    }
    // Its tokens go first: the library's own allocation tracking starts
    // afresh with the next library client once the last one is gone, and a
    // block allocated before (a connect's copy of the broker's properties)
    // could then never be freed.
    {
        CheckedLock lock(tokenMutex);
        lastToken.reset();
        disconnectToken.reset();
    }
    old.reset();
    // What it left in the store (its messages of QoS 1 and 2 in flight when
    // its connection was lost) no client will finish: the next one starts a
    // clean session. Kept, it would grow with every reconnection.
    persistence.clear();
}

mqtt::connect_options MQTTClient::optionsFor(int version) const {
    mqtt::connect_options options = connectOptions;
    options.set_mqtt_version(version);
    if (version >= MQTTVERSION_5) {
        options.set_clean_session(false);
        options.set_clean_start(cleanSession);
    } else {
        options.set_clean_start(false);
        options.set_clean_session(cleanSession);
    }
    return options;
}

bool MQTTClient::connect(std::string* refusal) {
    std::string address;
    std::string identity;
    int version;
    mqtt::connect_options options;
    {
        CheckedLock lock(settingsMutex);
        address = brokerAddress;
        identity = identifier;
        version = protocolVersion;
        options = optionsFor(version);
    }
    log(Log::Level::Debug, "Connecting to '%s'", address.c_str());
    try {
        ClientPtr old;
        ClientPtr current;
        {
            CheckedLock lock(clientMutex);
            if (!client || clientUrl != address || clientIdentifier != identity ||
                clientVersion != version) {
                old = std::move(client);
                client.reset();
            }
            current = client;
        }
        if (!current) {
            retire(std::move(old));
            // The library client is made for one protocol version.
            current = std::make_shared<mqtt::async_client>(address, identity,
                                                           creationOptions(version), &persistence);
            quietLibraryTrace();
            current->set_callback(*this);
            current->set_disconnected_handler(
                [this](mqtt::properties const&, mqtt::ReasonCode code) {
                    disconnectedByBroker(static_cast<int>(code));
                });
            CheckedLock lock(clientMutex);
            client = current;
            clientUrl = address;
            clientIdentifier = identity;
            clientVersion = version;
        }
        reopenStandardInput();
        connectListener.attemptStarted(options.get_connect_timeout());
        brokerSocket.connecting(address);
        keepToken(current->connect(options, nullptr, connectResult));
        return true;
    } catch (mqtt::exception const& exception) {
        // Refused again at every retry: the caller logs it once a minute.
        log(Log::Level::Debug, "[ERROR] %s", exception.what());
        if (refusal) {
            *refusal = exception.what();
        }
        return false;
    }
}

bool MQTTClient::disconnect(int timeoutMs) {
    log(Log::Level::Debug, "Disconnecting from '%s'", url().c_str());
    ClientPtr current = currentClient();
    if (!current) {
        log(Log::Level::Error, "Client not connected.");
        return false;
    }
    try {
        mqtt::token_ptr const token = current->disconnect(timeoutMs, nullptr, disconnectListener);
        keepToken(token);
        CheckedLock lock(tokenMutex);
        disconnectToken = token;
        return true;
    } catch (mqtt::exception const& exception) {
        log(Log::Level::Error, "[ERROR] %s", exception.what());
        return false;
    }
}

bool MQTTClient::subscribe(std::string const& topic, int qos) {
    log(Log::Level::Debug, "Subscribing to '%s' (qos=%d)", topic.c_str(), qos);
    ClientPtr current;
    bool mqtt5;
    {
        CheckedLock lock(clientMutex);
        current = client;
        mqtt5 = clientVersion >= MQTTVERSION_5;
    }
    if (!current) {
        log(Log::Level::Error, "Client not connected.");
        return false;
    }
    // A broker without identifiers drops the connection that sends one.
    if (!mqtt5 || !brokerTerms().subscriptionIdsAvailable) {
        return subscribeOn(*current, topic, qos, mqtt5, 0);
    }
    SubscriptionIds::Plan const plan = subscriptionIds.plan(topic, qos);
    bool ok = subscribeOn(*current, topic, qos, true, plan.identified ? plan.id : 0);
    // Overlapped from now on: their copies carry their identifiers too.
    for (SubscriptionIds::Renewal const& renewal : plan.renewed) {
        ok = subscribeOn(*current, renewal.filter, renewal.qos, true, renewal.id) && ok;
    }
    return ok;
}

bool MQTTClient::subscribeOn(mqtt::async_client& current, std::string const& topic, int qos,
                             bool mqtt5, int32_t id) {
    // The broker then hands a message on with the retain flag it was
    // published with, not only the copies it replays at the subscription:
    // the listener tells a request published retained, or its clearing,
    // from an ordinary one.
    mqtt::subscribe_options options;
    mqtt::properties properties;
    if (mqtt5) {
        options = mqtt::subscribe_options(mqtt::subscribe_options::SUBSCRIBE_LOCAL,
                                          mqtt::subscribe_options::RETAIN_AS_PUBLISHED);
    }
    if (id != 0) {
        properties.add(mqtt::property(mqtt::property::SUBSCRIPTION_IDENTIFIER, id));
    }
    try {
        keepToken(current.subscribe(topic, qos, nullptr, subscribeListener, options, properties));
        return true;
    } catch (mqtt::exception const& exception) {
        log(Log::Level::Error, "[ERROR] %s", exception.what());
        return false;
    }
}

bool MQTTClient::unsubscribe(std::string const& topic) {
    log(Log::Level::Debug, "Unsubscribing from '%s'", topic.c_str());
    subscriptionIds.remove(topic);
    ClientPtr current = currentClient();
    if (!current) {
        log(Log::Level::Error, "Client not connected.");
        return false;
    }
    try {
        keepToken(current->unsubscribe(topic, nullptr, unsubscribeListener));
        return true;
    } catch (mqtt::exception const& exception) {
        log(Log::Level::Error, "[ERROR] %s", exception.what());
        return false;
    }
}

std::string MQTTClient::publish(std::string const& topic, std::string const& payload, int qos,
                                bool retained) {
    log(Log::Level::Debug, "Publishing message.");
    log(Log::Level::Debug, "Topic     = %s", topic.c_str());
    log(Log::Level::Debug, "QoS       = %d", qos);
    log(Log::Level::Debug, "Retained  = %s", yesNo(retained));
    if (Log::isEnabled(Log::Level::Debug)) {
        log(Log::Level::Debug, "Data      = '%s'",
            String::clip(Secrets::maskedPayload(topic, payload)).c_str());
    }
    ClientPtr current = currentClient();
    if (!current) {
        log(Log::Level::Error, "Client not connected.");
        return "";
    }
    // Counted before the library may report it written; its report names
    // the connection it was counted under.
    size_t const bytes = topic.size() + payload.size();
    SendBacklog::Connection connection = 0;
    std::string refusal = backlog.add(bytes, connection);
    if (!refusal.empty()) {
        return refusal;
    }
    try {
        auto message = mqtt::make_message(topic, payload.data(), payload.size(), qos, retained);
        mqtt::delivery_token_ptr token =
            current->publish(message, MQTTPublishListener::context(connection), publishListener);
        keepToken(token);
        log(Log::Level::Debug, "ID        = '%d'", token ? token->get_message_id() : 0);
        return "";
    } catch (mqtt::exception const& exception) {
        backlog.remove(bytes, connection);
        log(Log::Level::Error, "[ERROR] %s", exception.what());
        // A message lost while connected is never silent, but a flood's
        // replies are told once a minute with their count.
        static LogThrottle dropped(LogThrottle::OncePer, LogThrottle::Interval);
        std::string note;
        if (exception.get_return_code() == MQTTASYNC_MAX_BUFFERED_MESSAGES && dropped.admit(note)) {
            std::string const line = String::format("[MQTTClient] Message to '%s' dropped: %s",
                                                    String::clip(topic).c_str(), exception.what());
            Log::print(Log::Level::Error, line + note);
            dropped.wrote(Log::Level::Error, line);
        }
        return "";
    }
}

void MQTTClient::close() {
    brokerSocket.forget();
    ClientPtr old;
    {
        CheckedLock lock(clientMutex);
        old = std::move(client);
        client.reset();
    }
    retire(std::move(old));
}

bool MQTTClient::closeIfIdle() {
    {
        CheckedLock lock(callbacksMutex);
        if (runningCallbacks > 0) {
            return false;
        }
        closingIdle = true;
    }
    close();
    CheckedLock lock(callbacksMutex);
    closingIdle = false;
    return true;
}

void MQTTClient::setClientId(std::string const& clientId) {
    CheckedLock lock(settingsMutex);
    identifier = clientId;
}

void MQTTClient::setUrl(std::string const& url) {
    CheckedLock lock(settingsMutex);
    brokerAddress = url;
}

void MQTTClient::setUsername(std::string const& username) {
    CheckedLock lock(settingsMutex);
    connectOptions.set_user_name(username);
}

void MQTTClient::setPassword(std::string const& password) {
    CheckedLock lock(settingsMutex);
    connectOptions.set_password(password);
}

void MQTTClient::setKeepAlive(int seconds) {
    CheckedLock lock(settingsMutex);
    connectOptions.set_keep_alive_interval(seconds);
}

void MQTTClient::setProtocolVersion(int version) {
    CheckedLock lock(settingsMutex);
    protocolVersion = version;
}

void MQTTClient::setCleanSession(bool clean) {
    CheckedLock lock(settingsMutex);
    cleanSession = clean;
}

void MQTTClient::setTrustStore(std::string const& path) {
    CheckedLock lock(settingsMutex);
    sslOptions.set_trust_store(path);
    connectOptions.set_ssl(sslOptions);
}

void MQTTClient::setKeyStore(std::string const& path) {
    CheckedLock lock(settingsMutex);
    sslOptions.set_key_store(path);
    connectOptions.set_ssl(sslOptions);
}

void MQTTClient::setPrivateKey(std::string const& path) {
    CheckedLock lock(settingsMutex);
    sslOptions.set_private_key(path);
    connectOptions.set_ssl(sslOptions);
}

void MQTTClient::setPrivateKeyPassword(std::string const& password) {
    CheckedLock lock(settingsMutex);
    sslOptions.set_private_key_password(password);
    connectOptions.set_ssl(sslOptions);
}

void MQTTClient::setEnabledCipherSuites(std::string const& suites) {
    CheckedLock lock(settingsMutex);
    sslOptions.set_enabled_cipher_suites(suites);
    connectOptions.set_ssl(sslOptions);
}

void MQTTClient::setEnableServerCertAuth(bool enable) {
    CheckedLock lock(settingsMutex);
    sslOptions.set_enable_server_cert_auth(enable);
    connectOptions.set_ssl(sslOptions);
}

void MQTTClient::setWill(std::string const& topic, std::string const& payload, int qos,
                         bool retained) {
    CheckedLock lock(settingsMutex);
    willOptions = mqtt::will_options(topic, payload, qos, retained);
    connectOptions.set_will(willOptions);
}

void MQTTClient::setLogEnabled(bool enabled) {
    logEnabled = enabled;
}

MQTT::BrokerTerms MQTTClient::brokerTerms() const {
    CheckedLock lock(termsMutex);
    return terms;
}

size_t MQTTClient::storedMessages() const {
    return persistence.keys().size();
}

bool MQTTClient::isConnected() const {
    ClientPtr current = currentClient();
    return current && current->is_connected();
}

std::string MQTTClient::clientId() const {
    CheckedLock lock(settingsMutex);
    return identifier;
}

std::string MQTTClient::url() const {
    CheckedLock lock(settingsMutex);
    return brokerAddress;
}

std::string MQTTClient::username() const {
    CheckedLock lock(settingsMutex);
    return connectOptions.get_user_name();
}

std::string MQTTClient::password() const {
    CheckedLock lock(settingsMutex);
    return connectOptions.get_password_str();
}

bool MQTTClient::wait(int ms) {
    mqtt::token_ptr token;
    {
        CheckedLock lock(tokenMutex);
        token = lastToken;
    }
    if (!token) {
        return false;
    }
    if (ms < 0) {
        token->wait();
        return true;
    }
    return token->wait_for(std::chrono::milliseconds(ms));
}

bool MQTTClient::waitCallbacksDone(int ms) {
    CheckedLock lock(callbacksMutex);
    return lock.waitFor(callbacksDone, std::chrono::milliseconds(ms), [this] {
        callbacksMutex.assertHeld();
        return runningCallbacks == 0;
    });
}

bool MQTTClient::waitDisconnected(int ms) {
    mqtt::token_ptr token;
    {
        CheckedLock lock(tokenMutex);
        token = disconnectToken;
    }
    try {
        return !token || token->wait_for(std::chrono::milliseconds(ms));
    } catch (mqtt::exception const&) {
        return true; // it ended, failed
    }
}

void MQTTClient::log(Log::Level level, char const* format, ...) const {
    if (!logEnabled || !Log::isEnabled(level)) {
        return;
    }
    std::string const line = std::string("[MQTTClient] ") + format;
    va_list args;
    va_start(args, format);
    Log::vprint(level, line.c_str(), args);
    va_end(args);
}

void MQTTClient::ConnectResult::on_failure(mqtt::token const& token) {
    owner.connectListener.on_failure(token);
}

// The library reports the connection (connected) after this, and the
// token, complete, is not locked while its listener runs.
void MQTTClient::ConnectResult::on_success(mqtt::token const& token) {
    MQTT::BrokerTerms granted;
    try {
        granted = termsOf(token.get_connect_response().get_properties());
    } catch (mqtt::exception const& exception) {
        owner.log(Log::Level::Error, "[ERROR] %s", exception.what());
    }
    {
        CheckedLock lock(owner.termsMutex);
        owner.terms = granted;
    }
    owner.connectListener.on_success(token);
}

void MQTTClient::connected(std::string const& cause) {
    log(Log::Level::Debug, "Connected (cause=%s).", cause.c_str());
    backlog.restart();
    brokerSocket.find(url());
    notify([](MQTTClientListener& target) { target.onConnected(); });
}

// A broker that closes the connection without its DISCONNECT (mosquitto 2.0
// when another client takes the client id over) leaves the library nothing
// but the closed socket, as does one that stops answering.
void MQTTClient::connection_lost(std::string const& cause) {
    reopenStandardInput();
    brokerSocket.forget();
    logLoss(String::format("[MQTTClient] The connection was lost (reason=%s).",
                           cause.empty() ? "none given: the broker closed it or stopped answering"
                                         : cause.c_str()));
    notify([](MQTTClientListener& target) { target.onDisconnected(); });
}

void MQTTClient::disconnectedByBroker(int reasonCode) {
    brokerSocket.forget();
    logLoss(String::format("[MQTTClient] The broker ended the connection (reason=%s).",
                           mqtt::exception::reason_code_str(reasonCode).c_str()));
    notify([](MQTTClientListener& target) { target.onDisconnected(); });
}

void MQTTClient::logLoss(std::string const& line) {
    std::string note;
    if (lossLines.admit(note)) {
        Log::print(Log::Level::Warning, line + note);
        lossLines.wrote(Log::Level::Warning, line);
    }
}

void MQTTClient::message_arrived(mqtt::const_message_ptr message) {
    if (!message) {
        return;
    }
    std::string const topic = message->get_topic();
    if (!subscriptionIds.keeps(topic, subscriptionsOf(*message))) {
        log(Log::Level::Debug, "Copy of '%s' for another subscription dropped", topic.c_str());
        return;
    }
    std::string const payload = message->to_string();
    int const qos = message->get_qos();
    bool const retained = message->is_retained();
    log(Log::Level::Debug, "New message received.");
    log(Log::Level::Debug, "Topic     = %s", topic.c_str());
    log(Log::Level::Debug, "QoS       = %d", qos);
    log(Log::Level::Debug, "Retained  = %s", yesNo(retained));
    log(Log::Level::Debug, "Duplicate = %s", yesNo(message->is_duplicate()));
    if (Log::isEnabled(Log::Level::Debug)) {
        log(Log::Level::Debug, "Data      = '%s'",
            String::clip(Secrets::maskedPayload(topic, payload)).c_str());
    }
    notify([&](MQTTClientListener& target) {
        target.onMessageReceived(topic, payload, qos, retained);
    });
}

void MQTTClient::delivery_complete(mqtt::delivery_token_ptr token) {
    int const id = token ? token->get_message_id() : 0;
    log(Log::Level::Debug, "Message delivered (id=%d)", id);
    notify([id](MQTTClientListener& target) { target.onMessageDelivered(id); });
}

void MQTTClient::Relay::onConnected() {
    owner.notify([](MQTTClientListener& target) { target.onConnected(); });
}

void MQTTClient::Relay::onDisconnected() {
    owner.notify([](MQTTClientListener& target) { target.onDisconnected(); });
}

void MQTTClient::Relay::onSubscribed(std::string const& topic) {
    owner.notify([&](MQTTClientListener& target) { target.onSubscribed(topic); });
}

void MQTTClient::Relay::onUnsubscribed(std::string const& topic) {
    owner.notify([&](MQTTClientListener& target) { target.onUnsubscribed(topic); });
}

void MQTTClient::Relay::onMessageSent(int id) {
    owner.notify([id](MQTTClientListener& target) { target.onMessageSent(id); });
}

void MQTTClient::Relay::onMessageDelivered(int id) {
    owner.notify([id](MQTTClientListener& target) { target.onMessageDelivered(id); });
}

void MQTTClient::Relay::onMessageReceived(std::string const& topic, std::string const& payload,
                                          int qos, bool retained) {
    owner.notify([&](MQTTClientListener& target) {
        target.onMessageReceived(topic, payload, qos, retained);
    });
}

void MQTTClient::Relay::onConnectFailed(std::string const& reason, bool versionRefused) {
    owner.notify(
        [&](MQTTClientListener& target) { target.onConnectFailed(reason, versionRefused); });
}

void MQTTClient::Relay::onSubscribeFailed(std::string const& topic) {
    owner.notify([&](MQTTClientListener& target) { target.onSubscribeFailed(topic); });
}

void MQTTClient::Relay::onUnsubscribeFailed(std::string const& topic) {
    owner.notify([&](MQTTClientListener& target) { target.onUnsubscribeFailed(topic); });
}

void MQTTClient::Relay::onMessageSendFailed(int id) {
    owner.notify([id](MQTTClientListener& target) { target.onMessageSendFailed(id); });
}

void MQTTClient::Relay::onPublicationRefused(std::string const& topic, std::string const& reason) {
    owner.notify([&](MQTTClientListener& target) { target.onPublicationRefused(topic, reason); });
}
