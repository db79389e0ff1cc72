#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace testsupport {

// A private mosquitto for one test: its own configuration file in its own
// temporary directory, a listener on 127.0.0.1 only with a free ephemeral
// port, stopped by its process id. Nothing is left running once it is
// destroyed.
class MosquittoBroker {
public:
    // Without a user name anonymous clients are allowed; with one, only
    // that user with that password.
    MosquittoBroker();
    MosquittoBroker(std::string username, std::string password);
    ~MosquittoBroker();
    MosquittoBroker(MosquittoBroker const&) = delete;
    MosquittoBroker& operator=(MosquittoBroker const&) = delete;

    // A line of the broker's own settings (e.g. a queue limit) added to its
    // configuration file; it takes effect at the next start.
    void configure(std::string const& line) { settings += line + "\n"; }
    // Before the start of an anonymous broker: its dynamic security plugin
    // takes the clients, with an administrator of that name and password
    // who may add user names and cut their connections off (with an MQTT 5
    // DISCONNECT, as an operator's action does). Every other client may do
    // anything. False when the plugin could not be set up.
    bool administer(std::string const& admin, std::string const& adminPassword);

    // Starts the broker and waits (bounded) until it runs and its port
    // accepts; the port stays the same across restarts. False when it did
    // not come up.
    bool start();
    // SIGTERM, a bounded wait, then SIGKILL.
    void stop();
    bool restart();
    // Stops the broker's process where it is (SIGSTOP): connections stay
    // open and nothing is read from them; resume lets it go on (SIGCONT).
    void freeze();
    void resume();
    bool isRunning() const { return pid > 0; }

    uint16_t port() const { return listenPort; }
    // "127.0.0.1:<port>", as the client's "url" setting takes it.
    std::string url() const;
    // The broker's own log, for a failing test's output.
    std::string logText() const;
    // How often text is in the broker's log (every packet it takes is
    // logged); logCountReaches waits (bounded) until that is at least
    // `times`.
    size_t logCount(std::string const& text) const;
    bool logCountReaches(std::string const& text, size_t times, int timeoutMs) const;

private:
    bool writeFiles();
    size_t runs() const;
    bool waitRunning(size_t runsBefore);

    std::string username;
    std::string password;
    std::string settings;
    std::string directory;
    uint16_t listenPort = 0;
    pid_t pid = -1;
    bool hasRun = false;
};

} // namespace testsupport
