#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace testsupport {

// Runs a part of a test as the service's user would: in a child process,
// as the unprivileged user "nobody" (65534) where the test runs as root
// (root reads and writes every file), else as the test's own user.
class Unprivileged {
public:
    static constexpr uid_t User = 65534;
    static constexpr gid_t Group = 65534;

    // The child's exit status: what `body` returns, or -1 when it could not
    // run (no fork, no change of user) or did not exit by itself.
    static int run(std::function<int()> const& body);
    // Gives the file to the user and group the child runs as, with the mode.
    static bool handOver(std::string const& path, mode_t mode);
    // Whether the file still belongs to them, with exactly the mode.
    static bool owns(std::string const& path, mode_t mode);

private:
    static uid_t user();
    static gid_t group();
};

} // namespace testsupport
