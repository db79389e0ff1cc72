#include "support/Unprivileged.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

int Unprivileged::run(std::function<int()> const& body) {
    pid_t const child = fork();
    if (child < 0) {
        return -1;
    }
    if (child == 0) {
        bool const root = geteuid() == 0;
        if (root && (setgroups(0, nullptr) != 0 || setgid(Group) != 0 || setuid(User) != 0)) {
            _exit(255);
        }
        // _exit: the parent's handlers and sanitizer reports are not the child's.
        _exit(body());
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) == 255) {
        return -1;
    }
    return WEXITSTATUS(status);
}

} // namespace testsupport
