// A service cut short during a firmware upgrade. It starts an engine on the
// simulated machine that the test runs, so that the automatic run uploads,
// and waits to be killed: by the test, at a reply that the simulator holds
// back, or by itself, right after the file step named on its command line
// ("report": the report saved with the board's upload installed; "move": the
// image moved out of the firmware directory). With "apply" it applies the
// upgrades once the automatic run has ended, and the test kills it during
// the reboots.
//
// Usage: UpgradeChild <socket settings> <engine settings> <schema> <program
// directory> <copies directory> [report|move|apply]

#include "bus/Parser.h"
#include "bus/Schema.h"
#include "engine/Engine.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <stdio.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

using velt::ZRV480::BoardManager::Manager::Engine;
using velt::ZRV480::BoardManager::Manager::EngineState;

std::string mode; // empty: the test kills during the automatic run

bool endsWith(std::string const& text, std::string const& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string contentOf(std::string const& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The file system as it is right after the step: all a kill there leaves.
void killIfStepDone(std::string const& from, std::string const& to) {
    bool const reported =
        mode == "report" && endsWith(to, "/boards-state.json") &&
        contentOf(to).find(R"("psu":{"state":"pendingReboot")") != std::string::npos;
    bool const moved = mode == "move" && endsWith(from, "/psu-123.bin");
    if (reported || moved) {
        std::raise(SIGKILL);
    }
}

// The engine's steps with the report and the images.
class ChildEngine : public Engine {
public:
    using Engine::Engine;
    using Engine::parser;
    using Engine::state;
};

} // namespace

// Every rename of the process passes here: the report file's replacement
// and an image's move.
extern "C" int rename(char const* from, char const* to) {
    int const result = ::renameat(AT_FDCWD, from, AT_FDCWD, to);
    if (result == 0) {
        killIfStepDone(from, to);
    }
    return result;
}

int main(int argc, char** argv) {
    if (argc < 6) {
        return 2;
    }
    if (argc > 6) {
        mode = argv[6];
    }
    velt::ZRV480::Bus::Schema const schema(argv[3]);
    ChildEngine engine(schema, Engine::Paths{argv[4], argv[5]});
    // Before anything is sent: the bus reaches the simulator only.
    engine.parser.socketConfigSet(nlohmann::json::parse(argv[1]));
    nlohmann::json const settings = nlohmann::json::parse(argv[2]);
    engine.state.with([&](EngineState& s) { s.config.fromJson(settings); });
    engine.parser.configSet(
        {settings.at("timeoutMs").get<int64_t>(), settings.at("retransmissions").get<uint64_t>()});
    engine.start();
    if (mode == "apply") {
        // Refused until the automatic run has ended.
        for (int polls = 0;
             polls < 1200 && engine.state.with([](EngineState& s) { return s.automaticRun; });
             ++polls) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        engine.firmwareUpgradeApply();
    }
    // Killed before this; a bounded wait should no kill come.
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 1;
}
