/*
 * Runs one mosquitto process per object: writeFiles puts a configuration file (and, with a user
 * name, a password file) into a private temporary directory, start spawns the broker on it, and
 * waitRunning decides it is up by counting its log's start lines and connecting to its port. The
 * port, process id and hasRun are shared by start, stop and restart: the port is chosen once and
 * then kept, pid is -1 whenever no process is owned, and hasRun forbids moving the port after a
 * first success. configure and administer only change the file written at the next start.
 */
#include "support/MosquittoBroker.h"

#include "support/Loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

// Passed to posix_spawn so the broker and its tools get the test's environment.
extern char** environ;

namespace testsupport {

namespace {

constexpr char const* BrokerPath = "/usr/sbin/mosquitto";
constexpr char const* PasswdPath = "/usr/bin/mosquitto_passwd";
constexpr char const* ControlPath = "/usr/bin/mosquitto_ctrl";
constexpr char const* SecurityPluginPath =
    "/usr/lib/x86_64-linux-gnu/mosquitto_dynamic_security.so";
// StopWait bounds each of the two waits in stop, so a stop can take up to twice that long.
constexpr auto StartWait = std::chrono::seconds(10);
constexpr auto StopWait = std::chrono::seconds(5);
constexpr int PortAttempts = 5;
constexpr std::string_view RunningLine = " running";

// A port the kernel hands out as free on 127.0.0.1.
uint16_t freePort() {
    // Binding to port 0 makes the kernel pick a port; the socket is closed at once, so the port is
    // free but not reserved, which is why start may have to retry. Any failure yields 0, which
    // writeFiles treats as no port.
    int const fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return 0;
    }
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof(address);
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

// A connect that completes shows something listens on the port; the socket is closed right away.
bool accepts(uint16_t port) {
    int const fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(port);
    bool const accepted =
        fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return accepted;
}

pid_t spawn(std::vector<std::string> const& arguments) {
    std::vector<char*> argv;
    for (auto const& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    // The broker logs to its own file; its standard streams go nowhere, so it
    // holds no pipe of the test open.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    // argv[0] is used as the path itself, without a search of PATH, so each caller passes an
    // absolute program path.
    int const result = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return result == 0 ? child : -1;
}

// Runs a tool to its end: true when it succeeded.
bool succeeds(std::vector<std::string> const& arguments) {
    pid_t const tool = spawn(arguments);
    int status = 0;
    // Status 0 means the tool exited by itself with code 0; a tool that could not be spawned also
    // counts as failed.
    return tool >= 0 && waitpid(tool, &status, 0) == tool && status == 0;
}

// Polls every 10 ms and checks at least once even with a zero limit; true means the child has been
// collected, so no zombie remains.
bool reaped(pid_t pid, std::chrono::steady_clock::duration limit) {
    auto const deadline = std::chrono::steady_clock::now() + limit;
    do {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

} // namespace

MosquittoBroker::MosquittoBroker() : MosquittoBroker("", "") {}

MosquittoBroker::MosquittoBroker(std::string user, std::string secret)
    : username(std::move(user)), password(std::move(secret)) {
    // mkdtemp fills in the X's in place; when it fails, directory stays empty and writeFiles and
    // administer return false.
    char pattern[] = "/tmp/mosquitto-test-XXXXXX";
    if (mkdtemp(pattern)) {
        directory = pattern;
    }
}

MosquittoBroker::~MosquittoBroker() {
    stop();
    if (!directory.empty()) {
        std::string const command = "rm -rf '" + directory + "'";
        if (std::system(command.c_str()) != 0) {
            // A leftover temporary directory harms nothing.
        }
    }
}

std::string MosquittoBroker::url() const {
    return "127.0.0.1:" + std::to_string(listenPort);
}

bool MosquittoBroker::writeFiles() {
    // The port is picked only while it is 0, so restarts reuse it; start sets it back to 0 to move
    // to another.
    if (listenPort == 0) {
        listenPort = freePort();
    }
    if (directory.empty() || listenPort == 0) {
        return false;
    }
    std::ofstream conf(directory + "/mosquitto.conf", std::ios::trunc);
    // The lines from configure and administer follow the fixed ones.
    conf << "listener " << listenPort << " 127.0.0.1\n"
         << "persistence false\n"
         << "log_dest file " << directory << "/mosquitto.log\n"
         << "log_type all\n"
         << "user root\n"
         << settings;
    if (username.empty()) {
        conf << "allow_anonymous true\n";
    } else {
        conf << "allow_anonymous false\n"
             << "password_file " << directory << "/passwd\n";
        // -c creates a new password file and -b takes the password from the arguments.
        if (!succeeds({PasswdPath, "-b", "-c", directory + "/passwd", username, password})) {
            return false;
        }
    }
    return static_cast<bool>(conf.flush());
}

// Works only for an anonymous broker with a directory; the tool writes security.json with the
// administrator.
bool MosquittoBroker::administer(std::string const& admin, std::string const& adminPassword) {
    std::string const file = directory + "/security.json";
    if (directory.empty() || !username.empty() ||
        !succeeds({ControlPath, "dynsec", "init", file, admin, adminPassword})) {
        return false;
    }
    // The plugin's own default lets a client only receive.
    nlohmann::json security;
    {
        std::ifstream in(file);
        // Parsing without exceptions yields a discarded value on bad input, which fails the object
        // check below.
        security = nlohmann::json::parse(in, nullptr, false);
    }
    if (!security.is_object() || !security["defaultACLAccess"].is_object()) {
        return false;
    }
    for (auto& allowed : security["defaultACLAccess"]) {
        allowed = true;
    }
    std::ofstream out(file, std::ios::trunc);
    out << security.dump();
    // Added through configure, so the plugin is loaded only at the next start.
    configure(std::string("plugin ") + SecurityPluginPath);
    configure("plugin_opt_config_file " + file);
    return static_cast<bool>(out.flush());
}

// How many times the log says the broker bound its listener and runs.
size_t MosquittoBroker::runs() const {
    // The whole log is re-read each call. Counting, not merely finding, the start lines lets
    // waitRunning tell a new run from lines an earlier run of the same directory left.
    std::istringstream log(logText());
    size_t count = 0;
    for (std::string line; std::getline(log, line);) {
        if (line.find("mosquitto version ") != std::string::npos &&
            line.size() >= RunningLine.size() &&
            line.compare(line.size() - RunningLine.size(), RunningLine.size(), RunningLine) == 0) {
            ++count;
        }
    }
    return count;
}

// True once this broker, not another process on the same port, runs and
// accepts. When it gives up (port taken, bad configuration), pid is cleared.
bool MosquittoBroker::waitRunning(size_t runsBefore) {
    auto const deadline = std::chrono::steady_clock::now() + StartWait;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // The broker exited by itself, for example because its port was taken; clearing pid tells
        // start it gave up.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return false;
        }
        // Both are needed: the new log line shows this broker started, and the connect shows its
        // listener takes connections.
        if (runs() > runsBefore && accepts(listenPort)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool MosquittoBroker::start() {
    if (pid > 0) {
        return true;
    }
    // A port found free may be taken by another test's process before the
    // broker binds it. Until the broker has run once, nobody has its url yet,
    // so it moves to another port; afterwards the port must stay.
    for (int attempt = 0; attempt < PortAttempts; ++attempt) {
        if (!writeFiles()) {
            return false;
        }
        size_t const runsBefore = runs();
        pid = spawn({BrokerPath, "-c", directory + "/mosquitto.conf"});
        if (pid < 0) {
            return false;
        }
        if (waitRunning(runsBefore)) {
            hasRun = true;
            return true;
        }
        // Only a broker that exited by itself leads to a new port; a time-out while it still runs,
        // or any failure once it has run before, ends the attempts. Example: on a first start the
        // port is taken, the broker exits, gaveUp is true and hasRun false, so listenPort becomes
        // 0 and the next attempt writes a new port.
        bool const gaveUp = pid < 0;
        stop();
        if (!gaveUp || hasRun) {
            return false;
        }
        listenPort = 0;
    }
    return false;
}

void MosquittoBroker::stop() {
    if (pid <= 0) {
        return;
    }
    kill(pid, SIGTERM);
    // pid is cleared even when the process could not be collected.
    kill(pid, SIGCONT); // a frozen broker takes the signal once it runs
    if (!reaped(pid, StopWait)) {
        kill(pid, SIGKILL);
        reaped(pid, StopWait);
    }
    pid = -1;
}

void MosquittoBroker::freeze() {
    if (pid > 0) {
        kill(pid, SIGSTOP);
    }
}

void MosquittoBroker::resume() {
    if (pid > 0) {
        kill(pid, SIGCONT);
    }
}

// The port is kept, since listenPort is already set.
bool MosquittoBroker::restart() {
    stop();
    return start();
}

std::string MosquittoBroker::logText() const {
    // A missing log yields an empty string.
    std::ifstream log(directory + "/mosquitto.log");
    std::stringstream text;
    text << log.rdbuf();
    return text.str();
}

size_t MosquittoBroker::logCount(std::string const& text) const {
    std::string const log = logText();
    size_t count = 0;
    // The search resumes one past each match, so matches may overlap: "aa" is counted twice in
    // "aaa".
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
        ++count;
    }
    return count;
}

bool MosquittoBroker::logCountReaches(std::string const& text, size_t times, int timeoutMs) const {
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Checked before the deadline, so a count already reached returns true even with a zero
    // time-out; otherwise the log is re-read every 50 ms.
    while (logCount(text) < times) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

} // namespace testsupport
