/*
 * Forks, drops the child to user and group 65534 when the test runs as root, runs the body there
 * and turns the child's exit into a result; handOver and owns set and check files for that same
 * user and group.
 */
#include "support/Unprivileged.h"

#include <grp.h>
#include <sys/stat.h>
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
        // The groups and group id go before the user id, since a process that has given up root
        // can no longer change them.
        if (root && (setgroups(0, nullptr) != 0 || setgid(Group) != 0 || setuid(User) != 0)) {
            // 255 marks a failed change of user; the parent maps it to -1, so a body returning 255
            // also reads as -1.
            _exit(255);
        }
        // _exit: the parent's handlers and sanitizer reports are not the child's.
        _exit(body());
    }
    int status = 0;
    // A child ended by a signal also yields -1.
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) == 255) {
        return -1;
    }
    return WEXITSTATUS(status);
}

uid_t Unprivileged::user() {
    return geteuid() == 0 ? User : geteuid();
}

gid_t Unprivileged::group() {
    return geteuid() == 0 ? Group : getegid();
}

bool Unprivileged::handOver(std::string const& path, mode_t mode) {
    return chmod(path.c_str(), mode) == 0 && chown(path.c_str(), user(), group()) == 0;
}

bool Unprivileged::owns(std::string const& path, mode_t mode) {
    struct stat info {};
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type.
    return stat(path.c_str(), &info) == 0 && info.st_uid == user() && info.st_gid == group() &&
           (info.st_mode & 07777) == mode;
}

} // namespace testsupport
