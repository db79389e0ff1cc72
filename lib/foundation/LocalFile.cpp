#include "foundation/LocalFile.h"

#include "foundation/String.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace {

// What a file that is no regular file is, in words.
char const* kindOf(mode_t mode) {
    if (S_ISFIFO(mode)) {
        return "a named pipe";
    }
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    if (S_ISCHR(mode)) {
        return "a character device";
    }
    if (S_ISBLK(mode)) {
        return "a block device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "not a file";
}

std::string notRegular(mode_t mode) {
    return std::string(kindOf(mode)) + ", not a regular file";
}

int notRegularError(mode_t mode) {
    return S_ISDIR(mode) ? EISDIR : EINVAL;
}

bool sameFile(struct stat const& a, struct stat const& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Reads up to `size` bytes from `offset` on; the number read, short when
// the file ended or a read failed (failure then holds its error number).
size_t readUpTo(int fd, off_t offset, char* into, size_t size, int& failure) {
    size_t done = 0;
    while (done < size) {
        ssize_t const n = ::pread(fd, into + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            failure = errno;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return done;
}

} // namespace

LocalFile::LocalFile(std::string path, uint64_t maxSize) : filePath(std::move(path)) {
    fd = ::open(filePath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        int const error = errno;
        // A socket cannot be opened at all: still say what is there.
        struct stat info {};
        if (::stat(filePath.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
            refuse(Problem::NotRegular, notRegularError(info.st_mode), notRegular(info.st_mode));
        } else if (error == ENOENT && ::lstat(filePath.c_str(), &info) == 0) {
            // The name is there: "no such file" would read as a lie.
            refuse(Problem::CannotOpen, error, "a link to a missing file");
        } else {
            refuse(Problem::CannotOpen, error, std::strerror(error));
        }
        return;
    }
    if (::fstat(fd, &opened) != 0) {
        int const error = errno;
        refuse(Problem::Unreadable, error, std::strerror(error));
    } else if (!S_ISREG(opened.st_mode)) {
        refuse(Problem::NotRegular, notRegularError(opened.st_mode), notRegular(opened.st_mode));
    } else if (opened.st_size < 0 || static_cast<uint64_t>(opened.st_size) > maxSize) {
        refuse(Problem::TooLarge, EFBIG,
               String::format("%lld bytes, more than %llu", static_cast<long long>(opened.st_size),
                              static_cast<unsigned long long>(maxSize)));
    }
}

LocalFile::~LocalFile() {
    if (fd >= 0) {
        ::close(fd);
    }
}

void LocalFile::refuse(Problem problem, int errorNumber, std::string reasonText) {
    fault = problem;
    number = errorNumber;
    why = std::move(reasonText);
}

bool LocalFile::read(std::vector<uint8_t>& out) {
    return readInto(out);
}

bool LocalFile::read(std::string& out) {
    return readInto(out);
}

template <typename Container> bool LocalFile::readInto(Container& out) {
    if (fault != Problem::None) {
        return false;
    }
    Container content(static_cast<size_t>(opened.st_size), 0);
    int failure = 0;
    size_t const got =
        readUpTo(fd, 0, reinterpret_cast<char*>(content.data()), content.size(), failure);
    if (failure != 0) {
        refuse(Problem::Unreadable, failure, std::strerror(failure));
        return false;
    }
    // One byte more than its size, or a size or time that moved, is a file
    // written while it was read: never taken as whole.
    char extra = 0;
    struct stat after {};
    if (got != content.size() || readUpTo(fd, opened.st_size, &extra, 1, failure) != 0 ||
        ::fstat(fd, &after) != 0 || !sameFile(after, opened)) {
        refuse(Problem::Unreadable, EIO, "its content did not match its size");
        return false;
    }
    out.swap(content);
    return true;
}

bool LocalFile::unchanged() const {
    struct stat now {};
    return fd >= 0 && ::stat(filePath.c_str(), &now) == 0 && sameFile(now, opened);
}
