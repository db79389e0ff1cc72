/*
 * Exercises the engine's main-board file transfers against the simulated machine. The tests cover
 * whole sends and fetches, fetch failures and interruptions that leave the local file untouched,
 * and bad sources, targets and names refused before any file request goes out. They also cover a
 * fetch landing in a link's target with the file's mode kept, one transfer at a time, and stop
 * waiting for the worker. A call returning Success only starts the transfer; EngineEvents records
 * the progress and finish signals as strings such as "transmitFinished 0", which tests wait on and
 * count. Simulator rules pick requests with the filters below and fail or hold their replies.
 */
#include "support/EngineEvents.h"
#include "support/EngineFixture.h"

#include "bus/Protocol.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace enginetest {
namespace {

namespace Protocol = velt::ZRV480::Bus::Protocol;
using boardsim::Filter;

// Held as a raw byte so it fits the Filter's fields beside the Misc and File subcodes.
constexpr uint8_t Misc = static_cast<uint8_t>(Protocol::Command::Misc);
// This matches every file operation on the main board; the next two also fix the operation, so a
// rule or count can single out writes or reads.
Filter const FileRequests{Main, Misc, Protocol::Misc::Files};
Filter const FileWrites{Main, Misc, Protocol::Misc::Files, Protocol::File::Write};
Filter const FileReads{Main, Misc, Protocol::Misc::Files, Protocol::File::Read};

// Each byte is i*7 mod 251; for example, byte 40 is 280 mod 251 = 29. Since 251 is prime, no value
// repeats within 251 consecutive bytes, so a segment shifted by less than that changes the
// content.
std::vector<uint8_t> pattern(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 7 % 251);
    }
    return bytes;
}

std::string text(std::vector<uint8_t> const& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// The names in a directory, "." and ".." left out.
std::vector<std::string> entries(std::string const& path) {
    std::vector<std::string> names;
    // A directory that cannot be opened yields an empty list, not an error.
    if (DIR* dir = ::opendir(path.c_str())) {
        while (dirent const* entry = ::readdir(dir)) {
            std::string const name = entry->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        ::closedir(dir);
    }
    return names;
}

class FileTransfers : public EngineFixture {
protected:
    // The main board is brought online so file requests are answered; mkdir fails on an existing
    // directory, so every test starts with an empty local directory.
    void SetUp() override {
        EngineFixture::SetUp();
        bringOnline(Main);
        ASSERT_EQ(::mkdir(local().c_str(), 0755), 0);
    }

    // A directory of local files of its own.
    std::string local() const { return machine.dir.path("local"); }
    std::string local(std::string const& name) const { return local() + "/" + name; }
};

TEST_F(FileTransfers, SentAndFetchedFilesArriveWhole) {
    std::vector<uint8_t> const bytes = pattern(1000); // eight segments
    std::string const source = machine.dir.write("local/source.bin", text(bytes));
    EngineEvents events(*engine);

    ASSERT_EQ(engine->mainFileTransmit(source, "remote.bin"), ErrorCode::Success);
    // The second argument is how many occurrences to wait for.
    ASSERT_TRUE(events.waitFor("transmitFinished 0", 1));
    EXPECT_EQ(machine.sim.file("remote.bin"), bytes);
    EXPECT_EQ(events.count("transmitProgress 100"), 1u);

    // Fetched over an older file of the same name.
    machine.dir.write("local/fetched.bin", "older");
    ASSERT_EQ(engine->mainFileReceive(local("fetched.bin"), "remote.bin"), ErrorCode::Success);
    ASSERT_TRUE(events.waitFor("receiveFinished 0", 1));
    EXPECT_EQ(machine.dir.read("local/fetched.bin"), text(bytes));
    EXPECT_EQ(events.count("receiveProgress 100"), 1u);
    // Only the source and the fetched file remain, so the fetch leaves no temporary file beside
    // its target.
    EXPECT_EQ(entries(local()).size(), 2u); // nothing left beside them
}

TEST_F(FileTransfers, AFailedFetchLeavesTheLocalFileAsItWas) {
    machine.sim.putFile("remote.bin", pattern(600));
    // Every read is answered with an error; the fetch call still returns Success, and the failure
    // shows only in its finish event.
    machine.sim.addRule({FileReads, boardsim::Action::errorReply(0x86)});
    machine.dir.write("local/keep.txt", "old content");
    EngineEvents events(*engine);

    ASSERT_EQ(engine->mainFileReceive(local("keep.txt"), "remote.bin"), ErrorCode::Success);
    ASSERT_TRUE(events.waitFor("receiveFinished 106", 1));
    // A file that did not exist is not left behind either.
    ASSERT_EQ(engine->mainFileReceive(local("new.txt"), "remote.bin"), ErrorCode::Success);
    ASSERT_TRUE(events.waitFor("receiveFinished 106", 2));
    EXPECT_EQ(machine.dir.read("local/keep.txt"), "old content");
    EXPECT_EQ(entries(local()), std::vector<std::string>{"keep.txt"});
}

TEST_F(FileTransfers, AFetchedFileKeepsItsOldContentUntilTheTransferCompletes) {
    std::vector<uint8_t> const bytes = pattern(600); // five segments
    machine.sim.putFile("remote.bin", bytes);
    // The last segment's reply waits until released.
    boardsim::Rule hold{Filter{Main, Misc, Protocol::Misc::Files, Protocol::File::Read, 5},
                        boardsim::Action::held()};
    // Only the first matching reply is held; later reads are answered normally.
    hold.times = 1;
    machine.sim.addRule(hold);
    machine.dir.write("local/fetched.bin", "old content");
    EngineEvents events(*engine);

    ASSERT_EQ(engine->mainFileReceive(local("fetched.bin"), "remote.bin"), ErrorCode::Success);
    // By the time the last segment is requested, the earlier ones have arrived, yet the target
    // still reads its old content: nothing is written over it before the transfer completes.
    ASSERT_TRUE(machine.sim.waitFor(hold.match, 1, 2000));
    EXPECT_EQ(machine.dir.read("local/fetched.bin"), "old content");

    machine.sim.release();
    ASSERT_TRUE(events.waitFor("receiveFinished 0", 1));
    EXPECT_EQ(machine.dir.read("local/fetched.bin"), text(bytes));
}

TEST_F(FileTransfers, OnlyARegularFileReadWholeIsSent) {
    std::string const big = local("big.bin"); // sparse: no disk space used
    // This is 4 GiB, one past what a uint32 holds; the int64_t keeps the shift from overflowing an
    // int.
    ASSERT_EQ(::truncate(machine.dir.write("local/big.bin", "").c_str(), int64_t(1) << 32), 0);
    // One byte more than 65535 segments carry: refused before it is read.
    std::string const over = machine.dir.write("local/over.bin", "");
    ASSERT_EQ(::truncate(over.c_str(), Protocol::MaxTransferSize + 1), 0);
    struct Case {
        std::string path;
        ErrorCode expected;
    };
    std::string const pipe = local("pipe");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // A missing file gets FileNotFound; a directory, a FIFO and both oversized files get
    // FileSizeError.
    std::vector<Case> cases{
        {local("missing.bin"), ErrorCode::FileNotFound},
        {local(), ErrorCode::FileSizeError},
        {pipe, ErrorCode::FileSizeError}, // refused without waiting for a writer
        {big, ErrorCode::FileSizeError},
        {over, ErrorCode::FileSizeError}};
    // Its size says 4096 bytes, its content is a few: a short read.
    std::string const shortFile = "/sys/devices/system/cpu/online";
    // Added only where the file is readable, so the test also runs without it.
    if (::access(shortFile.c_str(), R_OK) == 0) {
        cases.push_back({shortFile, ErrorCode::FileSizeError});
    }
    EngineEvents events(*engine);
    for (Case const& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(engine->mainFileTransmit(c.path, "remote.bin"), c.expected);
    }
    // No file request reached the bus and no event fired: each refusal happened inside the call.
    EXPECT_EQ(machine.sim.requestCount(FileRequests), 0u);
    EXPECT_TRUE(events.all().empty());
}

TEST_F(FileTransfers, AFetchThatCannotWriteLocallyIsRefusedAtOnce) {
    EngineEvents events(*engine);
    // The target's directory does not exist, the target is a directory, or the path is empty; each
    // is refused before anything is asked of the board.
    EXPECT_EQ(engine->mainFileReceive(local("no/such/dir.bin"), "remote.bin"),
              ErrorCode::FileInternalError);
    EXPECT_EQ(engine->mainFileReceive(local(), "remote.bin"), ErrorCode::FileInternalError);
    EXPECT_EQ(engine->mainFileReceive("", "remote.bin"), ErrorCode::FileInternalError);
    EXPECT_EQ(machine.sim.requestCount(FileRequests), 0u);
    EXPECT_TRUE(events.all().empty());
}

// Refused when asked, before anything is read or sent: a local path cut
// by a zero byte would name another file, a remote name no request frame
// carries would be lost on the way and take the bus offline.
TEST_F(FileTransfers, PathsThatCannotBeTakenAsGivenAreRefusedAtOnce) {
    std::string const small = machine.dir.write("local/small.txt", "small");
    std::string const fetched = local("c4.xml");
    std::string const tooLong(Protocol::File::NameMax + 1, 'n');
    struct Case {
        char const* what;
        std::string local;
        std::string remote;
        ErrorCode expected;
    };
    Case const cases[] = {
        {"local path with a zero byte", small + std::string("\0.bak", 4), "remote.txt",
         ErrorCode::MalformedRequest},
        {"remote name with a zero byte", small, std::string("r\0x", 3),
         ErrorCode::MalformedRequest},
        {"remote name beyond a frame", small, tooLong, ErrorCode::InvalidParameter},
    };
    EngineEvents events(*engine);
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(engine->mainFileTransmit(c.local, c.remote), c.expected);
        // For the zero-byte case, the fetch target gets a zero byte too; otherwise the fetch names
        // c4.xml, which the last check requires never to appear.
        std::string const target = c.local == small ? fetched : fetched + std::string("\0zz", 3);
        EXPECT_EQ(engine->mainFileReceive(target, c.remote), c.expected);
    }
    EXPECT_EQ(machine.sim.requestCount(FileRequests), 0u);
    EXPECT_TRUE(events.all().empty());
    EXPECT_EQ(::access(fetched.c_str(), F_OK), -1);
}

TEST_F(FileTransfers, AFetchedFileReplacesTheTargetAsTheFileItIs) {
    std::vector<uint8_t> const bytes = pattern(300);
    machine.sim.putFile("remote.bin", bytes);
    // A link to a file elsewhere, and a file closed to others.
    std::string const elsewhere = machine.dir.write("elsewhere.bin", "older");
    // The link points outside the local directory.
    ASSERT_EQ(::symlink(elsewhere.c_str(), local("link.bin").c_str()), 0);
    std::string const own = machine.dir.write("local/own.bin", "older");
    ASSERT_EQ(::chmod(own.c_str(), 0600), 0);
    EngineEvents events(*engine);

    ASSERT_EQ(engine->mainFileReceive(local("link.bin"), "remote.bin"), ErrorCode::Success);
    ASSERT_TRUE(events.waitFor("receiveFinished 0", 1));
    ASSERT_EQ(engine->mainFileReceive(own, "remote.bin"), ErrorCode::Success);
    ASSERT_TRUE(events.waitFor("receiveFinished 0", 2));

    struct stat info {};
    // lstat examines the link itself: it is still a link, and the data landed in the file it
    // points to.
    ASSERT_EQ(::lstat(local("link.bin").c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_EQ(machine.dir.read("elsewhere.bin"), text(bytes));
    ASSERT_EQ(::stat(own.c_str(), &info), 0);
    // The permission bits survive the replacement.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(machine.dir.read("local/own.bin"), text(bytes));
}

// The effective user of the process is "nobody" while it lives, when the
// tests run as root; false when that cannot be had.
class Unprivileged {
public:
    static constexpr uid_t Nobody = 65534;
    // The switch happens only when running as root and seteuid succeeds; the destructor goes back
    // to root only in that case.
    Unprivileged() : switched(::geteuid() == 0 && ::seteuid(Nobody) == 0) {}
    ~Unprivileged() {
        if (switched) {
            EXPECT_EQ(::seteuid(0), 0);
        }
    }
    Unprivileged(Unprivileged const&) = delete;
    Unprivileged& operator=(Unprivileged const&) = delete;
    // This is also true when the tests never ran as root.
    bool held() const { return ::geteuid() != 0; }

private:
    bool const switched;
};

TEST_F(FileTransfers, AFetchIsRefusedATargetThatMayNotBeWritten) {
    // The directory would let a file be renamed over it; the file says no.
    ASSERT_EQ(::chmod(machine.dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(local().c_str(), 0777), 0);
    std::string const readOnly = machine.dir.write("local/readonly.bin", "kept");
    ASSERT_EQ(::chmod(readOnly.c_str(), 0444), 0);
    machine.sim.putFile("remote.bin", pattern(10));
    EngineEvents events(*engine);
    {
        Unprivileged const user;
        if (!user.held()) {
            // This returns at once; the destructor still restores the effective user.
            GTEST_SKIP() << "needs a user that file modes apply to";
        }
        EXPECT_EQ(engine->mainFileReceive(readOnly, "remote.bin"), ErrorCode::FileInternalError);
    }
    // Root again after the block, so the read works whatever the mode.
    EXPECT_EQ(machine.dir.read("local/readonly.bin"), "kept");
    EXPECT_EQ(machine.sim.requestCount(FileRequests), 0u);
    EXPECT_TRUE(events.all().empty());
}

TEST_F(FileTransfers, ASecondSendWhileOneRunsIsRefusedAtOnce) {
    std::string const source = machine.dir.write("local/source.bin", text(pattern(1000)));
    // The first data segment's reply waits until released.
    boardsim::Rule hold{Filter{Main, Misc, Protocol::Misc::Files, Protocol::File::Write, 1},
                        boardsim::Action::held()};
    hold.times = 1;
    machine.sim.addRule(hold);
    EngineEvents events(*engine);

    ASSERT_EQ(engine->mainFileTransmit(source, "first.bin"), ErrorCode::Success);
    ASSERT_TRUE(machine.sim.waitFor(hold.match, 1, 2000));
    // While the first transfer is held, a send by path, a send from memory and a checksum are all
    // refused with FileLimit.
    EXPECT_EQ(engine->mainFileTransmit(source, "second.bin"), ErrorCode::FileLimit);
    EXPECT_EQ(engine->mainFileTransmit(pattern(10), "third.bin"), ErrorCode::FileLimit);
    uint32_t size = 0;
    Engine::Md5 md5{};
    EXPECT_EQ(engine->mainFileChecksum("first.bin", size, md5), ErrorCode::FileLimit);

    machine.sim.release();
    EXPECT_TRUE(events.waitFor("transmitFinished 0", 1));
    // The refused calls emitted no finish events of their own.
    EXPECT_EQ(events.count("transmitFinished 71"), 0u);
    EXPECT_EQ(machine.sim.file("first.bin"), pattern(1000));
    EXPECT_FALSE(machine.sim.file("second.bin").has_value());
    // Once the first has ended the next one is taken.
    EXPECT_EQ(engine->mainFileTransmit(source, "second.bin"), ErrorCode::Success);
    EXPECT_TRUE(events.waitFor("transmitFinished 0", 2));
    EXPECT_EQ(machine.sim.file("second.bin"), pattern(1000));
}

TEST_F(FileTransfers, StopWaitsForTheTransferWorkers) {
    std::string const source = machine.dir.write("local/source.bin", text(pattern(1000)));
    // No times limit is set, so every write is held, not just the first.
    boardsim::Rule hold{FileWrites, boardsim::Action::held()};
    machine.sim.addRule(hold);
    engine->running = true; // started as far as stop is concerned
    EngineEvents events(*engine);

    ASSERT_EQ(engine->mainFileTransmit(source, "remote.bin"), ErrorCode::Success);
    ASSERT_TRUE(machine.sim.waitFor(FileWrites, 1, 2000));
    // Stop returns only after the worker has ended: its finish event comes just before "stopped".
    engine->stop();
    // The worker's requests failed once the bus layer stopped, and it was
    // over before stop announced the stop.
    std::vector<std::string> const all = events.all();
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all.back(), "stopped");
    // rfind at position 0 tests for the prefix.
    EXPECT_EQ(all[all.size() - 2].rfind("transmitFinished ", 0), 0u) << all[all.size() - 2];
    // The interrupted transfer did not finish with success.
    EXPECT_EQ(events.count("transmitFinished 0"), 0u);
}

} // namespace
} // namespace enginetest
