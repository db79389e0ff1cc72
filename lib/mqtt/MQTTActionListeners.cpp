#include "mqtt/MQTTActionListeners.h"

#include <mqtt/delivery_token.h>
#include <mqtt/exception.h>

#include <cstdint>
#include <string>

#include "foundation/CheckedLock.h"
#include "foundation/Log.h"

namespace {

// The connect return codes of a broker that does not speak the version asked
// for: MQTT 3.1.1's, which a broker of that version also answers an MQTT 5
// request with, and MQTT 5's reason code.
constexpr int UnacceptableProtocolVersion = 1;
constexpr int UnsupportedProtocolVersion = 132;

// Requests carry one topic each, so the first is the request's.
std::string firstTopic(mqtt::token const& token) {
    auto const topics = token.get_topics();
    if (!topics || topics->empty()) {
        return std::string();
    }
    return (*topics)[0];
}

} // namespace

std::map<int, std::string> const& MQTTConnectListener::errorCodes() {
    // MQTT 3.1.1's return codes, then MQTT 5's reason codes for the same
    // refusals and the ones a broker commonly gives; others are named by
    // the library.
    static std::map<int, std::string> const codes = {
        {1, "Unacceptable protocol version"},
        {2, "Identifier rejected"},
        {3, "Service unavailable"},
        {4, "Bad user name or password"},
        {5, "Not authorized"},
        {UnsupportedProtocolVersion, "Unsupported protocol version"},
        {133, "Identifier rejected"},
        {134, "Bad user name or password"},
        {135, "Not authorized"},
        {136, "Service unavailable"},
        {137, "Server busy"},
        {138, "Banned"},
    };
    return codes;
}

std::string MQTTConnectListener::reason(int returnCode, bool timedOut) {
    if (returnCode == MQTTASYNC_FAILURE) {
        return timedOut ? "Connection timeout" : "Connection refused";
    }
    auto const& codes = errorCodes();
    auto const found = codes.find(returnCode);
    if (found != codes.end()) {
        return found->second;
    }
    // MQTT 5's reason codes, and the library's own errors.
    std::string const text = returnCode > 0 ? mqtt::exception::reason_code_str(returnCode)
                                            : mqtt::exception::error_str(returnCode);
    return text.empty() ? "Unknown reason (" + std::to_string(returnCode) + ")" : text;
}

bool MQTTConnectListener::versionRefused(int returnCode) {
    return returnCode == UnacceptableProtocolVersion || returnCode == UnsupportedProtocolVersion;
}

void MQTTConnectListener::attemptStarted(std::chrono::steady_clock::duration timeout) {
    CheckedLock lock(attemptMutex);
    attemptEnd = std::chrono::steady_clock::now() + timeout;
}

bool MQTTConnectListener::timedOut() const {
    CheckedLock lock(attemptMutex);
    return std::chrono::steady_clock::now() >= attemptEnd;
}

void MQTTConnectListener::on_failure(mqtt::token const& token) {
    if (listener) {
        int const code = token.get_return_code();
        listener->onConnectFailed(reason(code, timedOut()), versionRefused(code));
    }
}

void MQTTConnectListener::on_success(mqtt::token const&) {}

void MQTTDisconnectListener::on_failure(mqtt::token const& token) {
    // A connection already gone (lost, or ended by an earlier request) is
    // what the disconnection asked for.
    int const code = token.get_return_code();
    if (code == MQTTASYNC_DISCONNECTED) {
        Log::debug("[MQTTClient] Disconnect: the connection had ended already.");
        return;
    }
    // The library client was closed while the disconnection still waited on
    // messages in flight (it may wait a second or more for them): closing
    // ended the connection itself.
    if (code == MQTTASYNC_OPERATION_INCOMPLETE) {
        Log::debug("[MQTTClient] Disconnect: the client was closed first, which ended the "
                   "connection.");
        return;
    }
    Log::error("[MQTTClient] Disconnect failed.");
}

void MQTTDisconnectListener::on_success(mqtt::token const&) {
    if (listener) {
        listener->onDisconnected();
    }
}

void MQTTSubscribeListener::on_failure(mqtt::token const& token) {
    if (listener) {
        listener->onSubscribeFailed(firstTopic(token));
    }
}

void MQTTSubscribeListener::on_success(mqtt::token const& token) {
    if (listener) {
        listener->onSubscribed(firstTopic(token));
    }
}

void MQTTUnSubscribeListener::on_failure(mqtt::token const& token) {
    if (listener) {
        listener->onUnsubscribeFailed(firstTopic(token));
    }
}

void MQTTUnSubscribeListener::on_success(mqtt::token const& token) {
    if (listener) {
        listener->onUnsubscribed(firstTopic(token));
    }
}

void* MQTTPublishListener::context(SendBacklog::Connection connection) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): a number, never dereferenced
    return reinterpret_cast<void*>(static_cast<uintptr_t>(connection));
}

void MQTTPublishListener::release(mqtt::token const& token) {
    auto const* delivery = dynamic_cast<mqtt::delivery_token const*>(&token);
    mqtt::const_message_ptr const message = delivery ? delivery->get_message() : nullptr;
    if (message) {
        // NOLINTNEXTLINE(performance-no-int-to-ptr): a number, never dereferenced
        auto const connection = reinterpret_cast<uintptr_t>(token.get_user_context());
        backlog.remove(message->get_topic().size() + message->get_payload().size(), connection);
    }
}

void MQTTPublishListener::on_failure(mqtt::token const& token) {
    release(token);
    if (!listener) {
        return;
    }
    auto const* delivery = dynamic_cast<mqtt::delivery_token const*>(&token);
    mqtt::const_message_ptr const message = delivery ? delivery->get_message() : nullptr;
    int const reason = token.get_reason_code();
    if (message && reason >= mqtt::UNSPECIFIED_ERROR) {
        listener->onPublicationRefused(message->get_topic(),
                                       mqtt::exception::reason_code_str(reason));
    }
    listener->onMessageSendFailed(token.get_message_id());
}

void MQTTPublishListener::on_success(mqtt::token const& token) {
    release(token);
    if (listener) {
        listener->onMessageSent(token.get_message_id());
    }
}
