#pragma once

#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/Config.h"
#include "config/Configurable.h"
#include "engine/Engine.h"
#include "foundation/Logger.h"

namespace velt::ZRV480::BoardManager::Manager {

// Owns the "device" and "boards" sections: carries them to and from the
// engine, and has the file rewritten once the engine has brought the boards
// up and whenever a board's stored value changes.
class ConfigAdaptor : public BoardManager::Config::Configurable, public Logger {
public:
    ConfigAdaptor(std::shared_ptr<BoardManager::Config::Config> config,
                  std::shared_ptr<Engine> engine);

    // A refused "device" section does not keep "boards" from being applied;
    // the refusal is thrown afterwards. Board values not applied throw
    // Config::NotApplied once the rest is applied.
    void onConfigSet(nlohmann::json const& document) override;
    nlohmann::json onConfigGet() const override;
    // The boards of "boards" that the schema lacks, and the values of a
    // board that it has no configuration slot for.
    std::vector<Unknown> unknownMembers(nlohmann::json const& document) const override;
    // The slot of the engine's start-up-complete signal.
    void onBoardConfigChanged();

private:
    // Rewrites the file from the values in effect; why it was not saved, or "".
    // The line that says so is logged at `level`: info once at start, debug
    // for each value a board took.
    std::string rewrite(Log::Level level);

    std::shared_ptr<BoardManager::Config::Config> config;
    std::shared_ptr<Engine> engine;
};

} // namespace velt::ZRV480::BoardManager::Manager
