/*
 * Keeps a copy of each board's configuration as a text file named after the board in copiesDir,
 * one "slot json" line per slot. boardConfigCacheTempFsStore writes the slots the cache holds with
 * a Success result, boardConfigCacheFromTempfs parses them back through storeLoadedConfig, and
 * boardConfigCacheTempFsRemove deletes the file. Each of these three goes ahead only when
 * copiesDirTrusted accepts the directory. Reads go through readCopy, which opens without following
 * links and reads again when the file changed while it was being read.
 */
#include "engine/Engine.h"

#include "foundation/AtomicFile.h"
#include "foundation/String.h"
#include "foundation/Utils.h"

#include <cerrno>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace velt::ZRV480::BoardManager::Manager {

using Bus::Common::ErrorCode;

namespace {

// A copy read while its writer is at work is read again, a few times at most.
constexpr int ReadAttempts = 3;

// Inode, size, modification time and change time must all match. A write or a replacement between
// the two fstat calls alters at least one of them.
bool sameFile(struct stat const& a, struct stat const& b) {
    return a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The whole content of an open regular file, unless it changed meanwhile.
std::optional<std::string> readStable(int fd) {
    struct stat before {};
    if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) {
        return std::nullopt;
    }
    std::string content;
    char buffer[4096];
    // Reads until read returns 0. A call interrupted by a signal is repeated, and any other error
    // drops the whole content.
    for (;;) {
        ssize_t const n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        content.append(buffer, static_cast<size_t>(n));
    }
    struct stat after {};
    // The content must be the same length as the file's final size, so a read that got fewer bytes
    // than the file holds is also refused.
    if (::fstat(fd, &after) != 0 || !sameFile(before, after) ||
        content.size() != static_cast<size_t>(after.st_size)) {
        return std::nullopt;
    }
    return content;
}

} // namespace

bool Engine::copiesDirTrusted() const {
    struct stat info {};
    if (::lstat(copiesDir.c_str(), &info) != 0) {
        return false; // no directory, no copies
    }
    // The directory is trusted only if lstat sees a real directory, not a link, owned by the
    // effective user and not writable by group or others. copiesWarned makes the warning appear
    // once, however often this is asked.
    bool const trusted = S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
                         (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    if (!trusted && !copiesWarned.exchange(true)) {
        log(Log::Level::Warning,
            "Ignoring configuration copies in %s: not a directory of this user closed to others",
            copiesDir.c_str());
    }
    return trusted;
}

std::optional<std::string> Engine::readCopy(std::string const& path) const {
    for (int attempt = 0; attempt < ReadAttempts; ++attempt) {
        // O_NOFOLLOW refuses a symbolic link as the last path part. O_NONBLOCK keeps open from
        // waiting on a FIFO, which readStable then rejects as not a regular file. A failed open
        // ends at once; only an unstable read is tried again, up to ReadAttempts times.
        int const fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            return std::nullopt;
        }
        std::optional<std::string> content = readStable(fd);
        ::close(fd);
        if (content) {
            return content;
        }
    }
    return std::nullopt;
}

bool Engine::boardConfigCacheTempFsCreate() {
    struct stat info {};
    // Any existing entry counts as present, even one that is not a directory; copiesDirTrusted
    // rejects such an entry later.
    if (::lstat(copiesDir.c_str(), &info) == 0) {
        return true;
    }
    log(Log::Level::Info, "Creating %s directory", copiesDir.c_str());
    if (::mkdir(copiesDir.c_str(), 0755) != 0) {
        log(Log::Level::Error, "Could not create directory %s", copiesDir.c_str());
        return false;
    }
    return true;
}

ErrorCode Engine::boardConfigCacheFromTempfs(uint8_t address) {
    Bus::Board const& board = boards.at(address);
    std::string const& boardName = board.getName();
    log(Log::Level::Debug, "Loading %s configuration from tempfs", boardName.c_str());
    std::string const path = Utils::combinePath(copiesDir, boardName);
    std::optional<std::string> const content =
        copiesDirTrusted() ? readCopy(path) : std::optional<std::string>();
    if (!content) {
        log(Log::Level::Debug, "Could not load tempfs file %s (check user:group)", path.c_str());
        return ErrorCode::FileNotFound;
    }
    log(Log::Level::Info, "Found tempfs config file for %s. Loading it...", boardName.c_str());
    std::set<uint8_t> written;
    nlohmann::json stored;
    // Under the state lock, the copied marks are cleared and the written slots and stored
    // configuration are snapshotted, so the parsing loop below runs without holding the lock.
    state.with([&](EngineState& s) {
        BoardCache& cache = s.boardCaches.at(address);
        cache.copied.clear();
        written = cache.written;
        stored = s.config.getBoardConfig(address);
    });

    size_t start = 0;
    while (start < content->size()) {
        // A last line with no newline still runs to the end of the content. A trailing newline
        // ends the loop, because start then equals the size.
        size_t const end = std::min(content->find('\n', start), content->size());
        std::string const line = content->substr(start, end - start);
        start = end + 1;

        // For "12 {\"a\":1}", slotText is "12" and valueText is {"a":1}. With no space, both take
        // the whole line.
        size_t const blank = line.find(' ');
        std::string const slotText = blank == std::string::npos ? line : line.substr(0, blank);
        std::string const valueText = blank == std::string::npos ? line : line.substr(blank + 1);
        log(Log::Level::Debug, "found line    : %s - %s", slotText.c_str(), valueText.c_str());
        // Only the low byte is kept: 300 becomes 44.
        auto const slot = static_cast<uint8_t>(String::toInteger(slotText, 0) & 0xFF);
        nlohmann::json value;
        try {
            value = nlohmann::json::parse(valueText);
        } catch (nlohmann::json::exception const& e) {
            log(Log::Level::Warning, "Error while loading tempfs config %s: %s", line.c_str(),
                e.what());
            continue;
        }
        log(Log::Level::Debug, "parsed option : %d - %s", slot, value.dump().c_str());
        auto const found = board.getConfigs().find(slot);
        if (found == board.getConfigs().end()) {
            log(Log::Level::Warning, "Slot %d not supported", slot);
            continue;
        }
        std::string const& option = found->second.name;
        // A slot written since the start whose option is in the stored configuration gets its
        // stored value back, and it is not marked copied.
        if (written.count(slot) != 0 && stored.is_object() && stored.contains(option)) {
            // Written through the service since the start: that value stands.
            log(Log::Level::Info, "Keeping %s option %s as written since the start over its copy",
                boardName.c_str(), option.c_str());
            storeLoadedConfig(address, slot, stored.at(option), "option " + option);
            continue;
        }
        // Only a slot that storeLoadedConfig accepts from the copy is marked copied.
        if (storeLoadedConfig(address, slot, value, "option " + option)) {
            changeCache(state, address, [slot](BoardCache& cache) { cache.copied.insert(slot); });
        }
    }
    return ErrorCode::Success;
}

ErrorCode Engine::boardConfigCacheTempFsRemove(uint8_t address) {
    std::string const& boardName = boards.at(address).getName();
    log(Log::Level::Debug, "tempfsConfigCacheRemove(%s)", boardName.c_str());
    std::string const path = Utils::combinePath(copiesDir, boardName);
    struct stat info {};
    // With no entry at the path there is nothing to remove, and that counts as success.
    if (::lstat(path.c_str(), &info) != 0) {
        return ErrorCode::Success;
    }
    // Only a copy of ours is removed: a regular file in a trusted directory.
    if (!copiesDirTrusted()) {
        return ErrorCode::Success;
    }
    // An entry that is not a regular file is left in place and reported as an error.
    if (!S_ISREG(info.st_mode) || ::unlink(path.c_str()) != 0) {
        log(Log::Level::Error, "Could not remove tempfs file: %s", path.c_str());
        return ErrorCode::FileGeneralError;
    }
    return ErrorCode::Success;
}

ErrorCode Engine::boardConfigCacheTempFsStore(uint8_t address) {
    std::string const& boardName = boards.at(address).getName();
    log(Log::Level::Debug, "Storing %s configuration to tempfs", boardName.c_str());
    std::string content;
    state.with([&](EngineState const& s) {
        // dump(-1) gives single-line JSON, so a value never splits a line. The replace handler
        // substitutes invalid UTF-8 instead of throwing.
        for (auto const& [slot, entry] : s.boardCaches.at(address).configs) {
            if (entry.first == ErrorCode::Success) {
                content +=
                    std::to_string(slot) + " " +
                    entry.second.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                    "\n";
            }
        }
    });
    std::string const path = Utils::combinePath(copiesDir, boardName);
    // An untrusted directory and a failed write both give FileNotFound.
    if (!copiesDirTrusted() || !AtomicFile::write(path, content)) {
        log(Log::Level::Warning, "Could not create tempfs file %s", path.c_str());
        return ErrorCode::FileNotFound;
    }
    return ErrorCode::Success;
}

} // namespace velt::ZRV480::BoardManager::Manager
