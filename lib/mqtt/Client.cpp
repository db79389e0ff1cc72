#include "mqtt/Client.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <thread>
#include <vector>

#include "foundation/Secrets.h"
#include "foundation/String.h"
#include "foundation/Utils.h"

namespace MQTT {

namespace {

// Pause between "stopping" and the disconnection, so listeners can publish.
constexpr int StopPauseMs = 200;
// The longest wait of a restart for its disconnection to end.
constexpr int RestartDisconnectWaitMs = 2000;

} // namespace

Client::Client(std::string const& defaultBase, std::string const& loggerName)
    : Client(defaultBase, loggerName, nullptr) {}

Client::Client(std::string const& defaultBase, std::string const& loggerName,
               MQTTPublisher& publisher)
    : Client(defaultBase, loggerName, &publisher) {}

Client::Client(std::string const& defaultBase, std::string const& loggerName,
               MQTTPublisher* publisher)
    : logName(loggerName), config(defaultBase, loggerName),
      messageSettings(messageSettingsOf(config)), connection(*this, *this),
      outbox(publisher ? *publisher : connection.publisher()), dispatcher(*this, connection),
      tree(*this, dispatcher) {}

Client::~Client() {
    // No restart may run while the client goes away.
    connection.shutdownTasks();
    tree.stopNotifications();
    stop();
    close();
    // The tree's nodes leave their signals now: a change callback that
    // still runs must find the notification thread in place.
    tree.clear();
}

Client::MessageSettings Client::messageSettingsOf(Config const& settings) {
    return {settings.getBase(), settings.getLogReceived(), settings.getLogPublished(),
            settings.getLogPayload(), settings.getLogSubscriptions()};
}

std::string Client::base() const {
    CheckedLock lock(configMutex);
    return messageSettings.base;
}

bool Client::logSwitch(bool MessageSettings::*flag) const {
    CheckedLock lock(configMutex);
    return messageSettings.*flag;
}

void Client::start() {
    if (connection.isRunning()) {
        return;
    }
    log(Log::Level::Info, "Starting...");
    starting.emit();
    connection.start(getConfig());
    log(Log::Level::Info, "Started!");
}

bool Client::stop() {
    {
        // A restart queued is dropped, one under way finishes first: no
        // start may follow a stop, nor a close after it.
        CheckedLock lock(restartMutex);
        ++restartEpoch;
        lock.wait(restartDone, [this] {
            restartMutex.assertHeld();
            return !restarting;
        });
    }
    return halt(false);
}

bool Client::halt(bool forRestart) {
    if (!connection.isRunning()) {
        return false;
    }
    log(Log::Level::Info, "Stopping...");
    stopping.emit();
    if (forRestart) {
        // The request that asked for the restart is still being answered on
        // the library's thread: its reply goes out before the disconnection.
        connection.waitCallbacksDone(StopPauseMs);
    } else {
        // Resumed when a signal interrupts it, unlike Thread::sleep.
        std::this_thread::sleep_for(std::chrono::milliseconds(StopPauseMs));
    }
    bool const noticeFollows = connection.stop();
    log(Log::Level::Info, "Stopped!");
    return noticeFollows;
}

void Client::close() {
    connection.close();
    // No library callback runs any more: the count is complete.
    int const unsent = unsentAtStop.exchange(0);
    if (unsent > 0) {
        log(Log::Level::Info, "Messages left unsent at the stop: %d.", unsent);
    }
}

void Client::restart() {
    if (!connection.isRunning()) {
        return;
    }
    uint64_t epoch;
    {
        CheckedLock lock(restartMutex);
        epoch = restartEpoch;
    }
    // Replacing the library client inside one of its own callbacks (a
    // "config" write arrives in one) is forbidden: restart on our thread.
    connection.post([this, epoch] { restartNow(epoch); });
}

void Client::restartNow(uint64_t epoch) {
    {
        CheckedLock lock(restartMutex);
        if (epoch != restartEpoch || !connection.isRunning()) {
            return;
        }
        restarting = true;
    }
    // The library ignores a connect while the disconnection is under way,
    // and the next attempt would come only after the retry's delay: the new
    // connection waits for its end. A library client that has been connected
    // takes a second to connect again, a new one at once.
    if (halt(true)) {
        connection.waitDisconnected(RestartDisconnectWaitMs);
    }
    close();
    // A restart the service asked for is no fight over its id: the new
    // connection is told.
    quietCycle = false;
    start();
    {
        CheckedLock lock(restartMutex);
        restarting = false;
    }
    restartDone.notify_all();
}

bool Client::setConfig(Config const& newConfig) {
    {
        CheckedLock lock(configMutex);
        if (config.toJson() == newConfig.toJson()) {
            return true;
        }
        config = newConfig;
        messageSettings = messageSettingsOf(config);
    }
    restart();
    return true;
}

Config Client::getConfig() const {
    CheckedLock lock(configMutex);
    return config;
}

bool Client::waitConnected(int milliseconds) {
    return connection.waitConnected(milliseconds);
}

bool Client::isRunning() const {
    return connection.isRunning();
}

bool Client::isConnected() const {
    return connection.isConnected();
}

void Client::onConnected() {
    std::string failuresNote;
    if (!connection.keepsConnection(failuresNote)) {
        return;
    }
    log(cycleLevel(), "Connected to broker: '%s'%s", getConfig().getUrl().c_str(),
        failuresNote.c_str());
    errorTopicProbed = false;
    dispatcher.onConnected();
    connection.onConnected([this] { subscriptionsThreadBody(); });
}

Log::Level Client::cycleLevel() const {
    return quietCycle ? Log::Level::Debug : Log::Level::Info;
}

void Client::onDisconnected() {
    if (connection.onDisconnected()) {
        quietCycle =
            !logThrottled(reconnectionLines, Log::Level::Info, "Disconnected from broker.");
        if (quietCycle) {
            log(Log::Level::Debug, "Disconnected from broker.");
        }
        disconnected.emit();
    }
}

void Client::onSubscribed(std::string const& topic) {
    if (logSwitch(&MessageSettings::logSubscriptions)) {
        log(Log::Level::Info, "Subscribed to topic '%s'.", topic.c_str());
    }
    subscribed.emit(topic);
}

void Client::onUnsubscribed(std::string const& topic) {
    if (logSwitch(&MessageSettings::logSubscriptions)) {
        log(Log::Level::Info, "Unsubscribed from topic '%s'.", topic.c_str());
    }
}

void Client::onMessageSent(int) {}

void Client::onMessageDelivered(int) {}

void Client::onConnectFailed(std::string const& reason, bool versionRefused) {
    // An outage, not another client's fight: its end is told.
    quietCycle = false;
    connection.onConnectFailed(reason, versionRefused);
}

void Client::onSubscribeFailed(std::string const& topic) {
    connection.onSubscribeFailed(topic);
}

void Client::onUnsubscribeFailed(std::string const& topic) {
    connection.onUnsubscribeFailed(topic);
}

void Client::onMessageSendFailed(int id) {
    // A stop drops what was still queued: no failure, counted for close.
    if (!connection.isRunning()) {
        ++unsentAtStop;
        return;
    }
    // A connection lost under a flood fails each of its queued publications.
    logThrottled(sendFailureLines, Log::Level::Error, "Message send failed (id=%d).", id);
}

std::string Client::errorTopic() const {
    return Utils::combinePath(base(), "error");
}

void Client::onPublicationRefused(std::string const& topic, std::string const& reason) {
    if (topic == errorTopic() && !errorTopicRefusalTold.exchange(true)) {
        log(Log::Level::Error,
            "The broker refuses the error reports on '%s' (reason=%s): they go at QoS 0, which "
            "it drops without a word; let the service publish there",
            String::clip(topic).c_str(), reason.c_str());
    }
}

void Client::subscriptionsThreadBody() {
    log(cycleLevel(), "Subscriptions thread started!");
    subscriptionFunction();
    // Later connections find the tree's topics registered with the dispatcher.
    if (!treeRegistered.exchange(true)) {
        tree.updateLambdaTreeSubscriptions("", false);
    }
    log(cycleLevel(), "Subscriptions thread ended!");
    connected.emit();
}

void Client::subscriptionFunction() {
    std::vector<std::string> topics;
    if (!dispatcher.collectSubscriptions(base(), logSwitch(&MessageSettings::logSubscriptions),
                                         topics)) {
        return;
    }
    for (auto const& topic : topics) {
        connection.subscribe(topic);
    }
}

void Client::onMessageReceived(std::string const& topic, std::string const& payload, int qos,
                               bool retained) {
    if (logSwitch(&MessageSettings::logReceived)) {
        bool const withPayload = logSwitch(&MessageSettings::logPayload);
        log(Log::Level::Info, "%s message received (qos=%d): %s%s", retained ? "Retained" : "New",
            qos, topic.c_str(),
            withPayload ? (" : " + String::clip(Secrets::maskedPayload(topic, payload))).c_str()
                        : "");
    }
    dispatcher.dispatch(Message(topic, payload, fromRetainFlag(retained), fromMqttQos(qos)));
    heapTrim.note(payload.size());
}

std::string Client::fullTopic(Message const& message, bool prependBase) const {
    return prependBase ? Utils::combinePath(base(), message.topic) : message.topic;
}

Message Client::replyMessage(std::string const& topic, QoS qos, std::string& refusal) const {
    static std::string const shortest = makeRpcCompleted(nullptr);
    // The full topic is worked out once: a call id may make it 64 KiB long.
    Message reply(fullTopic(Message(topic, "", Retained::No, qos), true), "", Retained::No, qos);
    refusal = publishRefusal(reply.topic, Message("", shortest, Retained::No, qos));
    return reply;
}

std::string Client::belowBase(std::string const& topic) const {
    return removeTopicPart(topic, base());
}

std::string Client::publishRefusal(std::string const& topic, Message const& message) const {
    if (topic.size() > MaxTopicBytes) {
        return "topic of " + std::to_string(topic.size()) + " bytes, at most " +
               std::to_string(MaxTopicBytes);
    }
    size_t const limit = outbox.maximumPacketSize();
    size_t const bytes = publishPacketBytes(topic, message.payload, toMqttQos(message.qos));
    if (limit > 0 && bytes > limit) {
        return "packet of " + std::to_string(bytes) + " bytes, the broker takes at most " +
               std::to_string(limit);
    }
    if (message.payload.size() > MaxPublicationBytes) {
        return "payload of " + std::to_string(message.payload.size()) + " bytes, at most " +
               std::to_string(MaxPublicationBytes);
    }
    return "";
}

bool Client::publish(Message const& message, bool prependBase) {
    std::string const topic = fullTopic(message, prependBase);
    std::string const refusal = publishOn(topic, message);
    // A monitor or a flood may repeat it at every change or request.
    if (!refusal.empty()) {
        logThrottled(unpublishedLines, Log::Level::Warning, "Message to '%s' not published: %s",
                     String::clip(topic).c_str(), refusal.c_str());
    }
    return refusal.empty();
}

std::string Client::tryPublish(Message const& message, bool prependBase) {
    return publishOn(fullTopic(message, prependBase), message);
}

std::string Client::publishOn(std::string const& topic, Message const& message) {
    std::string refusal = publishRefusal(topic, message);
    if (!refusal.empty()) {
        return refusal;
    }
    // A broker drops the connection that publishes beyond its terms.
    BrokerTerms const terms = outbox.brokerTerms();
    int qos = std::min(toMqttQos(message.qos), terms.maximumQos);
    if (qos == 0 && terms.maximumQos > 0 && connection.isConnected() &&
        connection.keepsRetainFlags() && topic == errorTopic() &&
        !errorTopicProbed.exchange(true)) {
        qos = 1;
    }
    bool const retain = toRetainFlag(message.retained) && terms.retainAvailable;
    refusal = outbox.publish(topic, message.payload, qos, retain);
    if (!refusal.empty()) {
        return refusal;
    }
    heapTrim.note(message.payload.size());
    if (logSwitch(&MessageSettings::logPublished)) {
        bool const withPayload = logSwitch(&MessageSettings::logPayload);
        log(Log::Level::Info, "Publishing%s message (qos=%d): %s%s", retain ? " retained" : "", qos,
            topic.c_str(),
            withPayload
                ? (" : " + String::clip(Secrets::maskedPayload(topic, message.payload))).c_str()
                : "");
    }
    return refusal;
}

bool Client::subscribeCommand(std::string const& topic, CommandHandler const& handler,
                              bool internal) {
    return dispatcher.subscribeCommand(topic, handler, internal);
}

bool Client::unsubscribeCommand(std::string const& topic, bool internal) {
    return dispatcher.unsubscribeCommand(topic, internal);
}

std::pair<bool, std::string> Client::command(std::string const& topic,
                                             std::string const& responseTopic,
                                             std::string const& payload, uint64_t timeoutMs) {
    return dispatcher.command(topic, responseTopic, payload, timeoutMs);
}

bool Client::subscribeExpectedResponse(std::string const& topic) {
    return dispatcher.subscribeExpectedResponse(topic);
}

bool Client::subscribeRpc(std::string const& name, RpcHandler const& handler) {
    return dispatcher.subscribeRpc(name, handler);
}

bool Client::unsubscribeRpc(std::string const& name) {
    return dispatcher.unsubscribeRpc(name);
}

std::pair<bool, std::string> Client::rpc(std::string const& name, std::string const& payload,
                                         uint64_t timeoutMs) {
    return dispatcher.rpc(name, payload, timeoutMs);
}

bool Client::subscribeExpectedRpc(std::string const& name) {
    return dispatcher.subscribeExpectedRpc(name);
}

bool Client::subscribeLambdaTree(LambdaTree const& subtree, std::string const& path) {
    return tree.subscribeLambdaTree(subtree, path);
}

bool Client::updateLambdaTreeSubscriptions(std::string const& path, bool dumpBefore) {
    return tree.updateLambdaTreeSubscriptions(path, dumpBefore);
}

bool Client::publishLambdaTreeNode(std::string const& path, Retained retained, QoS qos) {
    return tree.publishLambdaTreeNode(path, retained, qos);
}

std::string Client::handleLambdaTreeRpcGet(std::string const& path, std::string const& name,
                                           std::string const& payload, std::string const& id) {
    return tree.handleLambdaTreeRpcGet(path, name, payload, id);
}

std::string Client::handleLambdaTreeRpcSet(std::string const& path, std::string const& name,
                                           std::string const& payload, std::string const& id) {
    return tree.handleLambdaTreeRpcSet(path, name, payload, id);
}

std::string Client::logPrefix() const {
    return "[" + logName + "::Client] ";
}

bool Client::logThrottled(LogThrottle& throttle, Log::Level level, char const* format, ...) const {
    va_list args;
    va_start(args, format);
    bool const written = throttle.write(level, logPrefix(), format, args);
    va_end(args);
    return written;
}

void Client::log(Log::Level level, char const* format, ...) const {
    // Several debug lines run per request: build nothing that goes unseen.
    if (!Log::isEnabled(level)) {
        return;
    }
    std::string const line = String::format("[%s::Client] %s", logName.c_str(), format);
    va_list args;
    va_start(args, format);
    Log::vprint(level, line.c_str(), args);
    va_end(args);
}

} // namespace MQTT
