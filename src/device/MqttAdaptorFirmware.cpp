#include "device/MqttAdaptor.h"

#include "device/RequestPayload.h"
#include "engine/ApplyOutcome.h"
#include "engine/Engine.h"
#include "engine/Firmwares.h"
#include "mqtt/Message.h"

#include "bus/ErrorCode.h"
#include "foundation/String.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace velt::ZRV480::BoardManager::Manager {

namespace {

char const* const NodePath = "firmwareUpgrade";
// A failure never reads as complete. A board's step only holds 100 once its
// upload has ended completed; this keeps a report that turned failed without
// an end of its own since then from showing it.
constexpr uint8_t FailedAtMost = 95;

// A report's progress: an upload in progress stands at its board's step, a
// failed one where it failed; an installed image at 100; an image not yet
// sent, or a board without a step of its own (one left by an earlier
// upload), at 0.
uint8_t shownProgress(Firmwares::State state, std::map<uint8_t, PendingUpgrades::Step> const& steps,
                      uint8_t address) {
    auto const found = steps.find(address);
    PendingUpgrades::Step const step =
        found != steps.end() ? found->second : PendingUpgrades::Step{};
    switch (state) {
    case Firmwares::State::pendingReboot:
        return 100;
    case Firmwares::State::installing:
        return step.ended ? 0 : step.value;
    case Firmwares::State::failed:
        return std::min(step.value, FailedAtMost);
    case Firmwares::State::pendingInstallation:
        break;
    }
    return 0;
}

} // namespace

MqttAdaptor::Getter MqttAdaptor::firmwareUpgradeProgressGet() {
    return [this]() -> Result { return {true, firmwareUpgradeNode(std::nullopt)}; };
}

MqttAdaptor::json MqttAdaptor::firmwareUpgradeNode(std::optional<uint8_t> ended) const {
    auto const steps = firmwareUpgradeRequests.steps();
    json boards = json::object();
    float sum = 0;
    size_t shown = 0;
    Firmwares const reports = engine->firmwareUpgradeGet();
    for (auto const& [address, report] : reports) {
        // Boards whose information cannot be read (offline, not yet
        // initialised) are neither shown nor counted; but a failure is
        // always shown, and so is an upload that just ended, with the
        // version last read: it often failed for the very reason that the
        // board is gone.
        Engine::BoardInfo info;
        if (engine->boardInfoGet(address, info) != ErrorCode::Success) {
            if (address != ended && report.state != Firmwares::State::failed) {
                continue;
            }
            info = engine->getBoardCache(address).boardInfo.second;
        }
        uint8_t const progress = shownProgress(report.state, steps, address);
        boards[reports.nameOf(address)] = {{"current", {{"version", info.firmwareVersion}}},
                                           {"new", {{"version", report.version}}},
                                           {"progress", progress},
                                           {"state", Firmwares::stateToStr(report.state)}};
        sum += progress;
        ++shown;
    }
    if (shown == 0) {
        // Nothing uploaded or waiting: no progress to show.
        return {{"boards", boards}, {"progress", 0}};
    }
    return {{"boards", boards}, {"progress", sum / static_cast<float>(shown)}};
}

MqttAdaptor::RpcHandler MqttAdaptor::firmwareUpgradeApply() {
    // Runs the synchronous reboots before it answers; a board not rebooted
    // is named in the failed answer's data, with why.
    return [this](std::string const&, std::string const&, std::string const&) {
        ApplyOutcome const outcome = engine->firmwareUpgradeApply();
        if (outcome.code == ErrorCode::Success) {
            return successOrCodeRPC(outcome.code, nullptr);
        }
        Firmwares const reports = engine->firmwareUpgradeGet();
        json notApplied = json::object();
        for (auto const& [address, reason] : outcome.notApplied) {
            notApplied[reports.nameOf(address)] = codeToJson(reason);
        }
        return MQTT::Client::makeRpcFailed(codeToJson(outcome.code), notApplied);
    };
}

MqttAdaptor::RpcHandler MqttAdaptor::boardFirmwareUpgrade(uint8_t address) {
    return [this, address](std::string const&, std::string const& payload, std::string const& id) {
        auto const document = RequestPayload::object(payload);
        if (auto const* code = std::get_if<ErrorCode>(&document)) {
            return successOrCodeRPC(*code, nullptr);
        }
        auto const& request = std::get<json>(document);
        auto const firmware = request.find("firmware");
        if (firmware == request.end() || !firmware->is_string()) {
            return successOrCodeRPC(ErrorCode::MalformedRequest, nullptr);
        }
        auto const force = request.find("force");
        bool const forced = force != request.end() && force->is_boolean() && force->get<bool>();
        // The bus uploads one image at a time; a second request for the board
        // would only fail later and must not take over the first one's notice.
        if (!firmwareUpgradeRequests.claim(address, id)) {
            warnRequest("firmware",
                        "Firmware upgrade for %s refused: its upload has not ended (%s)",
                        engine->getBoards().at(address).getName().c_str(),
                        Bus::Common::ec2str(ErrorCode::OtaLimit).c_str());
            return successOrCodeRPC(ErrorCode::OtaLimit, nullptr);
        }
        auto const code =
            engine->boardOtaFirmwareUpgrade(address, firmware->get<std::string>(), forced);
        if (code != ErrorCode::Success) {
            firmwareUpgradeRequests.release(address, id);
        }
        return successOrCodeRPC(code, nullptr);
    };
}

// Both run on the upload's thread: each decides there what to publish and
// takes the node's value as it stands at that moment (the report's state at
// the step reported, a failed upload's report before a reboot drops it), and
// hands the publication to the adaptor's own thread, in order.
void MqttAdaptor::onFirmwareUpgradeProgress(uint8_t address, float percent) {
    if (!firmwareUpgradeRequests.reach(address, percent)) {
        return;
    }
    json const node = firmwareUpgradeNode(std::nullopt);
    later([this, node]() { publishFirmwareUpgradeNode(node); });
}

void MqttAdaptor::onFirmwareUpgradeFinished(uint8_t address, ErrorCode code) {
    firmwareUpgradeRequests.end(address, code == ErrorCode::Success);
    json const node = firmwareUpgradeNode(address);
    // Only requested uploads have an id; the service console's never has.
    auto const id = firmwareUpgradeRequests.finish(address);
    later([this, address, id, code, node]() {
        publishFirmwareUpgradeNode(node);
        if (!id) {
            return;
        }
        std::string const& name = engine->getBoards().at(address).getName();
        client->publish(MQTT::Message(String::format("%s/action/firmwareUpgrade/finished/%s",
                                                     name.c_str(), id->c_str()),
                                      successOrCodeRPC(code, nullptr), MQTT::Retained::No,
                                      MQTT::QoS::AtMostOnce),
                        true);
    });
}

void MqttAdaptor::publishFirmwareUpgradeNode(json const& node) {
    client->publish(MQTT::Message(NodePath,
                                  node.dump(-1, ' ', false, json::error_handler_t::replace),
                                  MQTT::Retained::No, MQTT::QoS::AtMostOnce),
                    true);
}

} // namespace velt::ZRV480::BoardManager::Manager
