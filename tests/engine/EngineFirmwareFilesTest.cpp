/*
 * Tests how the engine treats firmware image files it cannot or should not use. A manual upgrade
 * must refuse such a path with a logged reason: one that is not a regular file, is missing, has no
 * valid header, exceeds the bus transfer limit or holds a zero byte. The automatic pass must skip
 * such files with a warning and still install the usable image. The last test changes an image
 * while its upload runs and checks that the changed file stays where it is. Calls that may meet a
 * named pipe go through expectNoWaitOnPipe, so a call that blocks on a pipe fails the test instead
 * of hanging it.
 */
#include "support/FirmwareFixture.h"
#include "support/LogCapture.h"

#include "bus/Protocol.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <utility>
#include <vector>

namespace enginetest {
namespace {

using namespace std::chrono_literals;
using State = Firmwares::State;

using EngineFirmwareFiles = FirmwareFixture;

// Runs `call` on a thread of its own and fails when it waits for a writer
// on `pipe`: it is then let go by opening the pipe for writing, a bounded
// number of times, so that the test ends either way.
void expectNoWaitOnPipe(std::function<void()> const& call, std::string const& pipe) {
    // The call gets five seconds before it counts as blocked.
    std::future<void> done = std::async(std::launch::async, call);
    if (done.wait_for(5s) == std::future_status::ready) {
        return;
    }
    ADD_FAILURE() << "waits for a writer on " << pipe;
    // A non-blocking write open succeeds only while a reader has the pipe open, and it lets a
    // reader's blocked open return; up to 100 tries 100 ms apart, about ten seconds in all.
    for (int attempt = 0; attempt < 100 && done.wait_for(100ms) != std::future_status::ready;
         ++attempt) {
        int const fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

// Writes an image whose header is valid and makes the file `size` bytes
// long; the tail is a hole, so no disk space is used.
std::string sparseImage(std::string const& path, off_t size) {
    // Writes the header with default fields; truncate then extends the file to size.
    writeFirmwareImage(path, {});
    EXPECT_EQ(::truncate(path.c_str(), size), 0);
    return path;
}

// One byte more than 65535 segments carry.
constexpr off_t OverSize = velt::ZRV480::Bus::Protocol::MaxTransferSize + 1;
// The size part of the refusal message, which must match the engine's log text exactly.
std::string const TooLarge = std::to_string(OverSize) + " bytes, more than " +
                             std::to_string(velt::ZRV480::Bus::Protocol::MaxTransferSize);

TEST_F(EngineFirmwareFiles, AManualUpgradeTakesOnlyARegularFileThatFitsAndSaysWhyNot) {
    online({Psu});
    cacheInfo(Psu, PsuInfo);
    std::string const pipe = machine.dir.path("pipe.bin");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    struct Case {
        std::string path;
        std::string reason;
    };
    // Each path must be refused with InvalidParameter and one log line ending in its reason; the
    // missing file's reason is the system's error text.
    Case const cases[] = {
        {pipe, "a named pipe, not a regular file"},
        {machine.dir.path(""), "a directory, not a regular file"},
        {machine.dir.path("missing.bin"), "No such file or directory"},
        {machine.dir.write("text.bin", "no image in here"), "no valid firmware header in it"},
        // Refused from its size: it is never read.
        {sparseImage(machine.dir.path("huge.bin"), OverSize), TooLarge},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.path);
        testsupport::LogCapture log;
        ErrorCode code = ErrorCode::Success;
        // Wrapped so that a call which opens the pipe for reading and blocks fails the test rather
        // than hanging it.
        expectNoWaitOnPipe([&] { code = engine->boardOtaFirmwareUpgrade(Psu, c.path, false); },
                           pipe);
        EXPECT_EQ(code, ErrorCode::InvalidParameter);
        EXPECT_EQ(log.count("[Engine] Could not use firmware image '" + c.path + "': " + c.reason),
                  1u)
            << log.text();
    }
    // After all the refusals nothing is listed, no image is held in state and the power supply got
    // no upload request.
    EXPECT_EQ(engine->firmwareUpgradeGet().size(), 0u);
    EXPECT_TRUE(engine->state.with([](EngineState const& s) { return s.otaImages.empty(); }));
    EXPECT_EQ(machine.sim.requestCount(upload(Psu)), 0u);
}

// The system would read the path up to its zero byte: another file.
TEST_F(EngineFirmwareFiles, AnImagePathHoldingAZeroByteIsRefused) {
    online({Psu});
    cacheInfo(Psu, PsuInfo);
    std::string const path = machine.dir.path("ok.bin");
    writeFirmwareImage(path, {});
    testsupport::LogCapture log;
    // Five bytes are appended, a zero and then junk; the std::string keeps them all, while a C
    // string call would stop at the zero.
    EXPECT_EQ(engine->boardOtaFirmwareUpgrade(Psu, path + std::string("\0junk", 5), false),
              ErrorCode::MalformedRequest);
    // The logged path ends where the zero byte begins.
    EXPECT_EQ(log.count("[Engine] Local path '" + path + "' refused: it holds a zero byte"), 1u);
    EXPECT_EQ(engine->firmwareUpgradeGet().size(), 0u);
    EXPECT_EQ(machine.sim.requestCount(upload(Psu)), 0u);
}

// Binds a local socket at `path`; the descriptor, or -1.
int boundSocket(std::string const& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path needs room for the path plus a terminating zero.
    if (path.size() >= sizeof(address.sun_path)) {
        return -1;
    }
    int const fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) {
        return -1;
    }
    // copy adds no terminating zero; the zero-initialised address already supplies it.
    path.copy(address.sun_path, path.size());
    if (::bind(fd, reinterpret_cast<sockaddr const*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST_F(EngineFirmwareFiles, TheAutomaticRunSkipsWhatItCannotReadWithAWarning) {
    online({Psu});
    cacheInfo(Main, MainInfo);
    // The power supply is cached at version 120, so the 123 image is newer and gets installed.
    cacheInfo(Psu, withVersion(PsuInfo, 120));
    cacheInfo(Light, LightInfo);
    // All come before the image that fits in file-name order.
    std::filesystem::create_directories(acceptedDir());
    std::string const pipe = firmwaresDir() + "/a-pipe.bin";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::string const huge = sparseImage(firmwaresDir() + "/b-huge.bin", OverSize);
    std::string const directory = firmwaresDir() + "/c-directory.bin";
    std::filesystem::create_directory(directory);
    std::string const link = firmwaresDir() + "/d-link.bin";
    // A dangling link: gone.bin is never created.
    std::filesystem::create_symlink(firmwaresDir() + "/gone.bin", link);
    std::string const socket = firmwaresDir() + "/e-socket.bin";
    int const socketFd = boundSocket(socket);
    ASSERT_GE(socketFd, 0);
    std::vector<uint8_t> const bytes = image("psu-123.bin", {"psu", 123, "psu", 2, "RELEASE"});

    testsupport::LogCapture log;
    expectNoWaitOnPipe([this] { runAutomatic(); }, pipe);
    ::close(socketFd);
    std::string const text = log.text();
    std::pair<std::string, std::string> const skipped[] = {
        {pipe, "a named pipe, not a regular file"},     {huge, TooLarge},
        {directory, "a directory, not a regular file"}, {link, "a link to a missing file"},
        {socket, "a socket, not a regular file"},
    };
    // Once by each search: the power supply's, then the console's.
    for (auto const& [path, why] : skipped) {
        EXPECT_EQ(log.count("[Engine]   - Skipping firmware '" + path + "': " + why), 2u) << text;
    }
    expectReport(report(Psu), State::pendingReboot, 123);
    // The unusable files did not stop the run: the power supply still received the 123 image.
    EXPECT_EQ(machine.sim.pendingFirmware(Psu), bytes);
}

// The image in the firmware directory changes while its upload runs: the
// board gets the image as it was read, and the file now there, another
// image, is not taken for the one installed.
TEST_F(EngineFirmwareFiles, OnlyTheFileThatWasUploadedMovesToAccepted) {
    struct Case {
        char const* what;
        std::function<void(std::string const&)> change;
    };
    Case const cases[] = {
        {"replaced by a rename",
         [this](std::string const& path) {
             std::string const other = machine.dir.path("other.bin");
             // Rename puts a different file at the path with the same version, differing from the
             // uploaded image only in its last header field.
             writeFirmwareImage(other, {"psu", 123, "psu", 2, "RELEASE", "Other"});
             ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
         }},
        {"written in place",
         [](std::string const& path) {
             // Appends four bytes, so the file's size changes.
             std::ofstream(path, std::ios::binary | std::ios::app) << "tail";
         }},
        {"rewritten in place, its size and time kept",
         [](std::string const& path) {
             // Inverts the last byte, then restores the access and modification times, so the size
             // and modification time match what was read and only the content differs.
             struct stat before {};
             ASSERT_EQ(::stat(path.c_str(), &before), 0);
             std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
             file.seekg(-1, std::ios::end);
             char const last = static_cast<char>(file.get());
             file.seekp(-1, std::ios::end);
             file.put(static_cast<char>(~last));
             file.close();
             timespec const times[2] = {before.st_atim, before.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
         }},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a restarted engine with an empty report and no firmware directory.
        restartWithReport("{}");
        std::filesystem::remove_all(firmwaresDir());
        online({Psu});
        cacheInfo(Main, MainInfo);
        cacheInfo(Psu, withVersion(PsuInfo, 120));
        cacheInfo(Light, LightInfo);
        std::string const path = firmwaresDir() + "/psu-123.bin";
        std::vector<uint8_t> const bytes = image("psu-123.bin", {"psu", 123, "psu", 2, "RELEASE"});
        bool changed = false;
        // The change runs at the first progress event, only once thanks to exchange, so the upload
        // is already under way.
        engine->firmwareUpgradeProgress.connect([&](uint8_t, float) {
            if (!std::exchange(changed, true)) {
                c.change(path);
            }
        });
        testsupport::LogCapture log;
        runAutomatic();
        EXPECT_EQ(log.count("[Engine] Not moving 'psu-123.bin' to '" + acceptedDir() +
                            "': the file changed after it was read for the upload"),
                  1u);
        // The board holds the bytes as they were read before the change.
        EXPECT_EQ(machine.sim.pendingFirmware(Psu), bytes);
        EXPECT_TRUE(std::filesystem::exists(path));
        EXPECT_FALSE(std::filesystem::exists(acceptedDir() + "/psu-123.bin"));
        expectReport(report(Psu), State::pendingReboot, 123);
    }
}

} // namespace
} // namespace enginetest
