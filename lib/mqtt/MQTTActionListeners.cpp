#include "mqtt/MQTTActionListeners.h"

#include <mqtt/exception.h>

#include <string>

#include "foundation/Log.h"

namespace {

// The connect return codes of a broker that does not speak the version asked
// for: MQTT 3.1.1's, which a broker of that version also answers an MQTT 5
// request with, and MQTT 5's reason code.
constexpr int UnacceptableProtocolVersion = 1;
constexpr int UnsupportedProtocolVersion = 132;

// The library's message for a failed request, which the token gives only
// through the exception it raises for it. The token is complete and its lock
// free while its listener runs.
std::string failureMessage(mqtt::token const& token) {
    try {
        const_cast<mqtt::token&>(token).try_wait();
    } catch (mqtt::exception const& failure) {
        return failure.get_message();
    }
    return std::string();
}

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

std::string MQTTConnectListener::reason(int returnCode, std::string const& libraryMessage) {
    if (returnCode != MQTTASYNC_FAILURE) {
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
    // The library tells its failures to connect apart only by their message.
    static std::map<std::string, std::string> const failures = {
        // The address took no connection: nothing listens on the port, or
        // the host answered that it cannot be reached.
        {"TCP/TLS connect failure", "Connection refused"},
        {"TCP connect timeout", "Connection timeout"},
        {"TCP connect completion failure", "Connection closed by the broker"},
        // The connection could not even be begun: no route, no such host.
        {"", "Broker unreachable"},
    };
    auto const found = failures.find(libraryMessage);
    return found == failures.end() ? libraryMessage : found->second;
}

bool MQTTConnectListener::versionRefused(int returnCode) {
    return returnCode == UnacceptableProtocolVersion || returnCode == UnsupportedProtocolVersion;
}

void MQTTConnectListener::on_failure(mqtt::token const& token) {
    if (listener) {
        int const code = token.get_return_code();
        listener->onConnectFailed(reason(code, failureMessage(token)), versionRefused(code));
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

void MQTTPublishListener::on_failure(mqtt::token const& token) {
    if (listener) {
        listener->onMessageSendFailed(token.get_message_id());
    }
}

void MQTTPublishListener::on_success(mqtt::token const& token) {
    if (listener) {
        listener->onMessageSent(token.get_message_id());
    }
}
