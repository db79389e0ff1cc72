#pragma once

#include <sys/types.h>

#include <functional>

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
};

} // namespace testsupport
