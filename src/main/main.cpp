#include "config/Config.h"
#include "config/ConfigAdaptor.h"
#include "config/MqttAdaptor.h"
#include "device/MqttAdaptor.h"
#include "engine/Engine.h"
#include "foundation/Log.h"
#include "foundation/LogThrottle.h"
#include "foundation/String.h"
#include "foundation/UnreadableFile.h"
#include "main/DisconnectWait.h"
#include "main/Identity.h"
#include "main/StopSignal.h"
#include "mqtt/Client.h"

#include "bus/Schema.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

using namespace velt::ZRV480::BoardManager;

namespace {

Log::Level levelOf(uint32_t verbosity) {
    switch (verbosity) {
    case 0:
        return Log::Level::Error;
    case 1:
        return Log::Level::Warning;
    case 2:
        return Log::Level::Info;
    default:
        return Log::Level::Debug;
    }
}

// The disconnection's notice runs slots of the parts that main releases
// after the client's stop: it is waited for when one follows, and none comes
// after close. Without a connection nothing is waited for.
void stopClient(MQTT::Client& client, DisconnectWait const& disconnectWait) {
    if (client.stop()) {
        disconnectWait.wait(2000);
    }
    client.close();
}

// Until the stop is done. Meanwhile, once a second, the counts of log lines
// held back since a kind's last line are written out, however long that
// kind stays quiet: the main thread has nothing else to do.
void waitForStop(StopSignal& stop) {
    while (!stop.waitDoneFor(std::chrono::seconds(1))) {
        LogThrottle::writeHeldBack();
    }
}

// A file the service needs exists but cannot be read (sysexits' EX_NOINPUT).
constexpr int UnreadableFileStatus = 66;

// The file and its owners hold each other: the cycle is broken however the
// run ends.
class Owners {
public:
    explicit Owners(std::shared_ptr<Config::Config> file) : config(std::move(file)) {}
    ~Owners() { config->clearConfigurables(); }
    Owners(Owners const&) = delete;
    Owners& operator=(Owners const&) = delete;

private:
    std::shared_ptr<Config::Config> config;
};

// From the schema to the stop: the exit status. A file that exists but
// cannot be read throws UnreadableFile, before anything started.
int serve(std::string const& configPath, StopSignal& stop) {
    velt::ZRV480::Bus::Schema const schema;
    Log::info("Schema is valid: %s", schema.isValid() ? "true" : "false");
    schema.print();

    auto config = std::make_shared<Config::Config>(configPath);
    auto engine = std::make_shared<Manager::Engine>(schema);
    auto mqttClient = std::make_shared<MQTT::Client>(Common::getDefaultBaseTopic(), "MQTT");
    auto configMqttAdaptor = std::make_shared<Config::MqttAdaptor>(config, mqttClient);
    auto configAdaptor = std::make_shared<Manager::ConfigAdaptor>(config, engine);
    auto deviceAdaptor = std::make_shared<Manager::MqttAdaptor>(engine, mqttClient);
    DisconnectWait const disconnectWait(*mqttClient);
    Owners const owners(config);
    config->declareConfigurable(configMqttAdaptor);
    config->declareConfigurable(configAdaptor);
    config->update();

    mqttClient->start();
    // Without limit, but a stop signal ends the wait.
    while (!stop.requested() && !mqttClient->waitConnected(250)) {
    }
    int status = 0;
    if (stop.setEngine(engine)) {
        try {
            engine->start();
            Log::debug("Main blocks here!");
            waitForStop(stop);
        } catch (std::exception const& e) {
            Log::error("Could not start the engine: %s", e.what());
            status = 1;
        }
    } else {
        waitForStop(stop);
    }

    // A signal that comes now finds nothing to stop. One during the start
    // may have found the engine not yet running; both stops do nothing
    // when there is nothing to stop.
    stop.setEngine(nullptr);
    engine->stop();
    stopClient(*mqttClient, disconnectWait);
    return status;
}

} // namespace

// An exception that escapes ends the process through std::terminate, without
// unwinding into the destructors of a running engine.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
    // Before any thread exists: every thread inherits the blocked stop
    // signals, and only the stop thread takes them.
    StopSignal::block();

    std::string const description =
        String::format("%s v%s (%s, %s)", Common::getProjectDescription().c_str(),
                       Common::getProjectVersion().c_str(), Common::getProgramBuildDate().c_str(),
                       Common::getProgramBuildTime().c_str());

    CLI::App app(description, "");
    bool version = false;
    bool toStderr = false;
    std::string configPath = Common::getDefaultConfigFile();
    uint32_t verbosity = 2;
    app.add_flag("-V,--version", version, "Print version and exit.");
    app.add_flag("-e,--stderr", toStderr, "Print messages to stderr as well as syslog.");
    app.add_option("-f,--conf", configPath,
                   "Configuration file. Default is '" + Common::getDefaultConfigFile() + "'.");
    CLI::Option* const more =
        app.add_flag("-v", "Sets the level to the number of v's: -v warnings and failures only "
                           "(quieter than no flag), -vv info (the default), -vvv debug. Wins "
                           "over --verbose.");
    app.add_option("--verbose", verbosity,
                   "Sets the level: 0 failures only, 1 warnings, 2 info (the default), 3 or "
                   "more debug.");
    try {
        app.parse(argc, argv);
    } catch (CLI::ParseError const& e) {
        return app.exit(e);
    }
    if (version) {
        return app.exit(CLI::CallForHelp());
    }
    if (more->count() > 0) {
        verbosity = static_cast<uint32_t>(std::min<size_t>(more->count(), 3));
    }

    std::ios_base::sync_with_stdio(false);
    Log::open(argv[0], toStderr, true);
    Log::info("%s", description.c_str());
    Log::info("Log level is %d.", static_cast<int>(verbosity));
    Log::setLevel(levelOf(verbosity));

    StopSignal stop;
    int status = 0;
    try {
        status = serve(configPath, stop);
    } catch (UnreadableFile const& e) {
        Log::error("%s; it is left as it is. Exiting with status %d.", e.what(),
                   UnreadableFileStatus);
        status = UnreadableFileStatus;
    }
    Log::close();
    return status;
}
