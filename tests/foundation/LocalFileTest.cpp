#include "foundation/LocalFile.h"
#include "support/ScratchDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace {

// Only a regular file within its limit is read; a named pipe with no writer is
// refused at once instead of holding the caller (the configuration at start)
// for ever. The reason is there in words and as the system's number.
TEST(LocalFileTest, OnlyARegularFileWithinItsLimitIsRead) {
    testsupport::ScratchDir const scratch;
    scratch.write("plain", "text");
    ASSERT_EQ(mkfifo(scratch.path("pipe").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(scratch.path("dir").c_str(), 0755), 0);
    struct Case {
        char const* name;
        uint64_t limit;
        LocalFile::Problem problem;
        int error;
        std::string reason;
    };
    Case const cases[] = {
        {"plain", 4, LocalFile::Problem::None, 0, ""},
        {"plain", 3, LocalFile::Problem::TooLarge, EFBIG, "4 bytes, more than 3"},
        {"pipe", 4, LocalFile::Problem::NotRegular, EINVAL, "a named pipe, not a regular file"},
        {"dir", 4, LocalFile::Problem::NotRegular, EISDIR, "a directory, not a regular file"},
        {"none", 4, LocalFile::Problem::CannotOpen, ENOENT, "No such file or directory"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name + std::string(" ") + std::to_string(c.limit));
        LocalFile file(scratch.path(c.name), c.limit);
        std::string content = "before";

        EXPECT_EQ(file.read(content), c.problem == LocalFile::Problem::None);

        EXPECT_EQ(content, c.problem == LocalFile::Problem::None ? "text" : "before");
        EXPECT_EQ(file.problem(), c.problem);
        EXPECT_EQ(file.error(), c.error);
        EXPECT_EQ(file.reason(), c.reason);
    }
}

} // namespace
