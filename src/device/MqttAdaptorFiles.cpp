/*
 * Serves the main board's file, checksum and security calls over RPC, and turns the engine's
 * transfer callbacks into published progress and finished notices. Calls whose payload is a set of
 * string members go through textMembersCall, which unpacks the members before the call runs.
 * Transmit and receive each own one PendingTransfer. startFileTransfer claims it for the request
 * id before the engine starts, the progress and finished callbacks report into the same object,
 * and finish hands back that id so the notice reaches the requester's topic.
 */
#include "device/MqttAdaptor.h"

#include "device/RequestPayload.h"
#include "mqtt/Message.h"

#include "bus/ErrorCode.h"
#include "bus/Helpers.h"
#include "foundation/String.h"

#include <string>
#include <variant>
#include <vector>

namespace velt::ZRV480::BoardManager::Manager {

namespace {

// Topic prefixes for the two directions; the progress and finished notices append their own
// suffixes to these.
char const* const TransmitTopic = "main/action/fileTransmit";
char const* const ReceiveTopic = "main/action/fileReceive";

} // namespace

MqttAdaptor::RpcHandler MqttAdaptor::textMembersCall(std::vector<char const*> keys,
                                                     TextMembersCall call) {
    return [keys = std::move(keys), call = std::move(call)](
               std::string const&, std::string const& payload, std::string const& id) {
        // Values come back in the order of keys, so values[0] answers keys[0]. A missing or badly
        // typed member yields a code, which is the reply, and call never runs.
        auto const values = RequestPayload::strings(payload, keys);
        if (auto const* code = std::get_if<ErrorCode>(&values)) {
            return successOrCodeRPC(*code, nullptr);
        }
        return call(std::get<std::vector<std::string>>(values), id);
    };
}

std::string MqttAdaptor::startFileTransfer(PendingTransfer& transfer, std::string const& id,
                                           std::function<ErrorCode()> const& start) {
    // The bus moves one file at a time: a second request of the same
    // direction would only fail later, and must not take over the first
    // one's finished notice.
    if (!transfer.claim(id)) {
        // A direction already claimed refuses the new request with FileLimit and leaves the engine
        // alone.
        return successOrCodeRPC(ErrorCode::FileLimit, nullptr);
    }
    auto const code = start();
    if (code != ErrorCode::Success) {
        // A start that failed gives the claim back under the same id, so the next request can take
        // it.
        transfer.release(id);
    }
    return successOrCodeRPC(code, nullptr);
}

void MqttAdaptor::publishFileStep(char const* call, uint8_t step) {
    // The topic is built here and captured by value, e.g. "main/action/fileTransmit/progress" with
    // payload {"percent": 40}.
    later([this, topic = String::format("%s/progress", call), step]() {
        client->publish(MQTT::Message(topic, json{{"percent", step}}.dump(), MQTT::Retained::No,
                                      MQTT::QoS::AtMostOnce),
                        true);
    });
}

// Both run on the transfer's thread: they decide there and hand the
// publication to the adaptor's own thread, in order.
void MqttAdaptor::publishFileProgress(PendingTransfer& transfer, char const* call, float percent) {
    // Something is published only when progress hands back a step, so a report can publish
    // nothing.
    if (auto const step = transfer.progress(percent)) {
        publishFileStep(call, *step);
    }
}

void MqttAdaptor::publishFileFinished(PendingTransfer& transfer, char const* call, ErrorCode code) {
    log(code == ErrorCode::Success ? Log::Level::Info : Log::Level::Warning, "%s finished: %s",
        call, Bus::Common::ec2str(code).c_str());
    // finish takes the outcome and may hand back a final step and the claiming request's id.
    auto const finished = transfer.finish(code == ErrorCode::Success);
    // Only a completed transfer shows 100, before its notice.
    if (finished.step) {
        publishFileStep(call, *finished.step);
    }
    // The notice says the outcome, as a call's reply does.
    if (auto const& id = finished.requestId) {
        // The topic is formatted now because id refers into finished, a local that no longer
        // exists when the deferred lambda runs. Example topic:
        // "main/action/fileReceive/finished/abc".
        later([this, topic = String::format("%s/finished/%s", call, id->c_str()), code]() {
            client->publish(MQTT::Message(topic, successOrCodeRPC(code, nullptr),
                                          MQTT::Retained::No, MQTT::QoS::AtMostOnce),
                            true);
        });
    }
}

MqttAdaptor::RpcHandler MqttAdaptor::mainFileTransmit() {
    return textMembersCall({"local", "remote"}, [this](auto const& values, auto const& id) {
        // The start lambda captures values and id by reference; startFileTransfer calls it before
        // returning, while both still exist.
        return startFileTransfer(fileTransmitRequest, id,
                                 [&]() { return engine->mainFileTransmit(values[0], values[1]); });
    });
}

MqttAdaptor::RpcHandler MqttAdaptor::mainFileReceive() {
    return textMembersCall({"local", "remote"}, [this](auto const& values, auto const& id) {
        return startFileTransfer(fileReceiveRequest, id,
                                 [&]() { return engine->mainFileReceive(values[0], values[1]); });
    });
}

MqttAdaptor::RpcHandler MqttAdaptor::mainFileDelete() {
    // Delete takes no transfer claim, so the request id is not used.
    return textMembersCall({"remote"}, [this](auto const& values, auto const&) {
        return successOrCodeRPC(engine->mainFileDelete(values[0]), nullptr);
    });
}

MqttAdaptor::RpcHandler MqttAdaptor::mainFileChecksum() {
    return textMembersCall({"remote"}, [this](auto const& values, auto const&) {
        uint32_t size = 0;
        // Zero-initialised so the checksum string is defined even when the call fails.
        Engine::Md5 md5{};
        auto const code = engine->mainFileChecksum(values[0], size, md5);
        return successOrCodeRPC(
            code, {{"checksum", Bus::Common::Helpers::hexStr(md5, false)}, {"filesize", size}});
    });
}

MqttAdaptor::RpcHandler MqttAdaptor::mainSecurityDisarm() {
    return textMembersCall({"password"}, [this](auto const& values, auto const&) {
        // Starts false, so a failed call never reports a disarm.
        bool disarmed = false;
        auto const code = engine->mainSecurityDisarm(values[0], disarmed);
        return successOrCodeRPC(code, {{"disarmed", disarmed}});
    });
}

MqttAdaptor::RpcHandler MqttAdaptor::mainSecurityPreAuth() {
    return textMembersCall({"passwordHash", "salt"}, [this](auto const& values, auto const&) {
        return successOrCodeRPC(engine->mainSecurityPreAuth(values[0], values[1]), nullptr);
    });
}

MqttAdaptor::RpcHandler MqttAdaptor::mainSecurityPreAuthCancel() {
    // Takes no payload.
    return callHandler([this]() { return engine->mainSecurityPreAuthCancel(); });
}

// Each callback routes to its own direction's transfer and topic prefix.
void MqttAdaptor::onFileTransmitProgress(float percent) {
    publishFileProgress(fileTransmitRequest, TransmitTopic, percent);
}

void MqttAdaptor::onFileTransmitFinished(ErrorCode code) {
    publishFileFinished(fileTransmitRequest, TransmitTopic, code);
}

void MqttAdaptor::onFileReceiveProgress(float percent) {
    publishFileProgress(fileReceiveRequest, ReceiveTopic, percent);
}

void MqttAdaptor::onFileReceiveFinished(ErrorCode code) {
    publishFileFinished(fileReceiveRequest, ReceiveTopic, code);
}

} // namespace velt::ZRV480::BoardManager::Manager
