#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

// A local file that the service reads whole, by the one rule for all of
// them: opened without blocking (a named pipe would wait for a writer for
// ever), used only when it is a regular file, refused from its size before a
// byte is read, and read exactly to that size. It stays open while the
// object lives, so that the path can later be checked to still name it.
class LocalFile {
public:
    enum class Problem { None, CannotOpen, NotRegular, TooLarge, Unreadable };

    // The limit of a file of settings or state read at start (the
    // configuration file, boards-state.json): far beyond any the service
    // writes, so that a wrong file cannot take its memory.
    static constexpr uint64_t SettingsMax = 16u << 20;

    // Opens and checks the file; a file larger than `maxSize` is refused.
    LocalFile(std::string path, uint64_t maxSize);
    ~LocalFile();
    LocalFile(LocalFile const&) = delete;
    LocalFile& operator=(LocalFile const&) = delete;

    Problem problem() const { return fault; }
    // Why the file cannot be used, for a log line ("a named pipe, not a
    // regular file"); empty while nothing stands in the way.
    std::string const& reason() const { return why; }
    // The same as a system error number, 0 while nothing stands in the way:
    // the open's (ENOENT: nothing there), EISDIR or EINVAL for a directory or
    // another file that is no regular file, EFBIG for one too large, the
    // read's or EIO for content that did not match its size.
    int error() const { return number; }
    std::string const& path() const { return filePath; }

    // Every byte into `out`, which is replaced only when exactly the size
    // arrived and the file did not change meanwhile; false (Unreadable)
    // otherwise, and at once when the file was refused.
    bool read(std::vector<uint8_t>& out);
    bool read(std::string& out);

    // True when the path still names this file as it was opened: the same
    // device, inode, size and modification time.
    bool unchanged() const;

private:
    template <typename Container> bool readInto(Container& out);
    void refuse(Problem problem, int errorNumber, std::string reasonText);

    std::string const filePath;
    int fd = -1;
    struct stat opened {};
    Problem fault = Problem::None;
    int number = 0;
    std::string why;
};
