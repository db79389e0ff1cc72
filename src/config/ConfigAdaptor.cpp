/*
 * Carries the "device" and "boards" sections between the configuration document and the engine,
 * and has the file rewritten on the engine's signals. onConfigSet hands "device" and then "boards"
 * to the engine, holds a device refusal back until the boards are applied, and turns the board
 * values the engine left out into one NotApplied. onConfigGet reads both sections back from the
 * engine for each rewrite. unknownMembers checks board and option names against the engine's
 * boards, so the configuration's check can refuse them before anything is applied.
 */
#include "config/ConfigAdaptor.h"

#include "config/SettingLimits.h"

#include <exception>
#include <map>
#include <string>
#include <utility>

#include "foundation/Refusal.h"

namespace velt::ZRV480::BoardManager::Manager {

using BoardManager::Config::SettingLimits;
using Bus::Common::ec2str;
using nlohmann::json;

namespace {

// The answer to a write that left board values out: the first one's code,
// and each one's by its path in the document.
BoardManager::Config::Config::NotApplied
notApplied(std::map<std::string, Engine::ErrorCode> const& values) {
    // The caller passes a non-empty map. The map is ordered by name, so {"fan": A, "led": B} gives
    // "not applied: boards/fan (A) boards/led (B)" and takes its top-level code from "fan".
    json paths = json::object();
    std::string description = "not applied:";
    for (auto const& [name, code] : values) {
        paths["boards/" + name] = {{"code", static_cast<int32_t>(code)}, {"what", ec2str(code)}};
        description += " boards/" + name + " (" + ec2str(code) + ")";
    }
    Engine::ErrorCode const first = values.begin()->second;
    json refusal = Refusal::of(static_cast<int32_t>(first), ec2str(first), description);
    refusal["notApplied"] = paths;
    return BoardManager::Config::Config::NotApplied(refusal);
}

// Goes through the boards in address order and returns the first one with that name, or nullptr
// when none has it.
Bus::Board const* boardNamed(std::map<uint8_t, Bus::Board> const& boards, std::string const& name) {
    for (auto const& [address, board] : boards) {
        if (board.getName() == name) {
            return &board;
        }
    }
    return nullptr;
}

// True when any of the board's configuration slots carries this name.
bool hasConfig(Bus::Board const& board, std::string const& name) {
    for (auto const& [slot, config] : board.getConfigs()) {
        if (config.name == name) {
            return true;
        }
    }
    return false;
}

} // namespace

ConfigAdaptor::ConfigAdaptor(std::shared_ptr<BoardManager::Config::Config> sharedConfig,
                             std::shared_ptr<Engine> sharedEngine)
    : Logger("EngineConfigAdaptor"), config(std::move(sharedConfig)),
      engine(std::move(sharedEngine)) {
    this->engine->boardConfigChanged.connect_member(this, &ConfigAdaptor::onBoardConfigChanged);
    // A value written on a board's own topic goes to the file like one
    // written through the configuration.
    this->engine->setBoardConfigSaver([this](uint8_t) { return rewrite(Log::Level::Debug); });
    // What the file held and a board refused is left out of it, and kept in a copy.
    this->engine->boardConfigRefused.connect([this](uint8_t) { config->reWriteRefused(); });
}

void ConfigAdaptor::onBoardConfigChanged() {
    rewrite(Log::Level::Info);
}

std::string ConfigAdaptor::rewrite(Log::Level level) {
    log(level, "Calling config rewrite");
    return config->reWrite();
}

void ConfigAdaptor::onConfigSet(json const& document) {
    log(Log::Level::Debug, "Notified of config set");
    if (!document.is_object()) {
        return;
    }
    // The device refusal is caught rather than let through, so that "boards" is still applied.
    std::exception_ptr refusal;
    if (document.contains("device")) {
        try {
            engine->setDeviceConfig(document.at("device"));
        } catch (std::exception const&) {
            refusal = std::current_exception();
        }
    }
    std::map<std::string, Engine::ErrorCode> left;
    if (document.contains("boards")) {
        left = engine->setBoardsConfig(document.at("boards"));
    }
    // Rethrown before the board values are checked, so a device refusal is the one thrown when
    // both sections fail.
    if (refusal) {
        std::rethrow_exception(refusal);
    }
    if (!left.empty()) {
        throw notApplied(left);
    }
}

json ConfigAdaptor::onConfigGet() const {
    log(Log::Level::Debug, "Notified of config get");
    json const device = engine->getDeviceConfig();
    json const boards = engine->getBoardsConfig();
    return {{"boards", boards}, {"device", device}};
}

std::vector<ConfigAdaptor::Unknown> ConfigAdaptor::unknownMembers(json const& document) const {
    std::vector<Unknown> unknown;
    // A document that is no object yields no section, so nothing is reported for it.
    auto const section = document.is_object() ? document.find("boards") : document.end();
    if (section == document.end() || !section->is_object()) {
        return unknown;
    }
    json::json_pointer const boards = json::json_pointer() / "boards";
    for (auto const& [boardName, values] : section->items()) {
        Bus::Board const* board = boardNamed(engine->getBoards(), boardName);
        if (!board) {
            // An unknown board is reported once as a whole; its values are not checked one by one.
            unknown.push_back({boards / boardName, SettingLimits::unknown("board", boardName)});
            continue;
        }
        if (!values.is_object()) {
            continue; // left to SettingLimits
        }
        std::string const prefix = "boards/" + boardName + "/";
        for (auto const& [option, value] : values.items()) {
            // For example, "speed" under a board "fan" that has no slot of that name is reported
            // at /boards/fan/speed as setting "boards/fan/speed".
            if (!hasConfig(*board, option)) {
                unknown.push_back({boards / boardName / option,
                                   SettingLimits::unknown("setting", prefix + option)});
            }
        }
    }
    return unknown;
}

} // namespace velt::ZRV480::BoardManager::Manager
