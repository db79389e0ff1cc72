/*
 * Builds the getters the MQTT adaptor serves about the manager itself. Each getter is a lambda
 * that reads the engine only when it is called and answers a success flag with a JSON document.
 * The info getter combines the device socket, each board's info or the reason it has none, and the
 * service version. The other getters copy the engine's running flag, status and statistics out as
 * JSON.
 */
#include "device/MqttAdaptor.h"

#include "bus/Board.h"
#include "bus/BoardInfo.h"
#include "bus/Helpers.h"
#include "bus/Statistics.h"
#include "engine/MonitorStatistics.h"
#include "engine/Status.h"
#include "foundation/String.h"

#include <string>

namespace velt::ZRV480::BoardManager::Manager {

MqttAdaptor::Getter MqttAdaptor::getManagerInfo() {
    // The lambda captures this, so the adaptor must outlive every holder of the getter.
    return [this]() -> Result {
        // at() throws when "socket", "address" or "port" is missing, so all three are required;
        // for example, address "gw" with port 5000 gives the path "gw:5000".
        json const socket = engine->getDeviceConfig().at("socket");
        std::string const path = String::format(
            "%s:%d", socket.at("address").get<std::string>().c_str(), socket.at("port").get<int>());

        json boards; // stays null without boards
        for (auto const& [address, board] : engine->getBoards()) {
            Engine::BoardInfo info;
            ErrorCode const code = engine->boardInfoGet(address, info);
            if (code == ErrorCode::Success) {
                // Entries are keyed by board name, so two boards sharing a name leave only the
                // later one's entry.
                boards[board.getName()] = boardInfoToJson(info);
            } else if (code == ErrorCode::Timeout) {
                boards[board.getName()] = nullptr; // away, or on its way up
            } else {
                boards[board.getName()] = codeToJson(code); // why it is not served
            }
        }

        json const service = {{"type", "zrv480-boardman"},
                              {"version", Bus::Common::getProjectVersion()}};
        json const device = {
            {"manufacturer", "velt"}, {"path", path}, {"type", "udp"}, {"boards", boards}};
        // Always answers true: a single board's failure is carried inside "boards" and never fails
        // the whole answer.
        return {true, {{"service", service}, {"device", device}}};
    };
}

MqttAdaptor::Getter MqttAdaptor::getManagerStatus() {
    return [this]() -> Result {
        return {true,
                {{"service", engine->getIsRunning()}, {"device", engine->getStatus().toJson()}}};
    };
}

MqttAdaptor::Getter MqttAdaptor::getManagerBusStatistics() {
    return [this]() -> Result { return {true, engine->getBusStatistics().toJson()}; };
}

MqttAdaptor::Getter MqttAdaptor::getManagerMonitorStatistics() {
    return [this]() -> Result { return {true, engine->getMonitorStatistics().toJson()}; };
}

} // namespace velt::ZRV480::BoardManager::Manager
