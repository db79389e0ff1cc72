/*
 * Pins the Utils path, pattern, file and process helpers, checked against tables of expected
 * results and against the running process itself. The file tests work inside a scratch directory
 * that the fixture creates and removes. Names are built with its path(), so every expected listing
 * entry is a full path.
 */
#include "foundation/Utils.h"
#include "support/ScratchDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAre;

TEST(UtilsPath, CombinePathJoinsWithOneSeparator) {
    struct Case {
        std::string first;
        std::string second;
        std::string expected;
    };
    // A single separator is kept at the join. An empty first part leaves the second part without
    // its leading '/', and a doubled '/' at the start of the second part stays doubled, as "a//b"
    // shows.
    std::vector<Case> const cases = {
        {"a", "b", "a/b"},    {"a/", "/b", "a/b"}, {"a", "", "a"},   {"", "", ""},
        {"a", "//b", "a//b"}, {"", "/etc", "etc"}, {"/", "b", "/b"}, {"a/", "b", "a/b"},
        {"", "x", "x"},       {"a", "/", "a/"},    {"/", "/", "/"},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(Utils::combinePath(c.first, c.second), c.expected)
            << '"' << c.first << "\" + \"" << c.second << '"';
    }
}

TEST(UtilsPath, SplitsDirectoryNameAndExtension) {
    struct Case {
        std::string path;
        std::string directory;
        std::string file;
        std::string extension;
    };
    // The directory is everything before the last '/' or '\', or the whole path when there is
    // neither. The extension runs from the last '.' anywhere in the path, even one in a directory
    // name, as ".d/settings" shows.
    std::vector<Case> const cases = {
        {"/file", "", "file", ""},
        {"file.txt", "file.txt", "file.txt", ".txt"},
        {"a\\b.txt", "a", "b.txt", ".txt"},
        {"x/y\\z", "x/y", "z", ""},
        {"conf.d/settings", "conf.d", "settings", ".d/settings"},
        {"dir/", "dir", "", ""},
        {"", "", "", ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(Utils::getPathFromFilepath(c.path), c.directory);
        EXPECT_EQ(Utils::getFilenameFromFilepath(c.path), c.file);
        EXPECT_EQ(Utils::getFileExtension(c.path), c.extension);
    }
}

TEST(UtilsMatch, GlobTable) {
    struct Case {
        std::string text;
        std::string pattern;
        bool expected;
    };
    // Matching is case-sensitive, '?' needs exactly one character, and an empty pattern matches
    // only the empty text. Each row is the exact result the function must give.
    std::vector<Case> const cases = {
        {"ab", "ab*c", true},
        {"abc", "*bc*d", true},
        {"abc", "a?c", true},
        {"a", "a?", false},
        {"abc", "*b?", true},
        {"abcd", "*b*d", true},
        {"a.bin", "*.bin", true},
        {"a.bi", "*.bin", false},
        {"a.bin.txt", "*.bin", false},
        {"a", "a*", true},
        {"abc", "a*", true},
        {"", "", true},
        {"a", "", false},
        {"", "*", true},
        {"", "?", false},
        {"ABC", "abc", false},
        {"abc", "abd", false},
        {"abc", "ab", false},
        {"x.bin", "?.bin", true},
        {"xy.bin", "?.bin", false},
        {"aXbXc", "a*b*c", true},
        {"abcd", "*c", false},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(Utils::match(c.text, c.pattern), c.expected)
            << '"' << c.text << "\" against \"" << c.pattern << '"';
    }
}

namespace {

// A scratch directory removed with everything in it when the test ends.
class UtilsFiles : public testing::Test {
protected:
    std::string path(std::string const& name) const { return scratch.path(name); }
    void touch(std::string const& name) const { scratch.write(name, "x"); }

    testsupport::ScratchDir const scratch;
    // root is declared after scratch, and members are built in declaration order, so the directory
    // object exists before its path is read.
    std::string const root = scratch.path();
};

} // namespace

// The hidden entries, .c.bin and .hidden, must appear in neither listing, the file and the
// directory alike.
TEST_F(UtilsFiles, ListingTakesEveryMatchingNameButHiddenOnes) {
    touch("a.bin");
    touch("b.txt");
    touch(".c.bin");
    ASSERT_EQ(mkdir(path("d.bin").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path(".hidden").c_str(), 0755), 0);
    ASSERT_EQ(symlink(path("missing").c_str(), path("dangling.bin").c_str()), 0);

    // Whatever the name is: a directory and a link to nothing too.
    EXPECT_THAT(Utils::listAll(root, "*.bin"),
                UnorderedElementsAre(path("a.bin"), path("d.bin"), path("dangling.bin")));
    // A directory given with a trailing '/' still yields single separators.
    EXPECT_THAT(Utils::listAll(root + "/", "a*"), ElementsAre(path("a.bin")));
    // A directory that does not exist lists nothing rather than failing.
    EXPECT_THAT(Utils::listAll(path("missing"), ""), IsEmpty());
}

TEST_F(UtilsFiles, Existence) {
    touch("file");
    EXPECT_TRUE(Utils::fileExists(path("file")));
    // A directory counts as existing too.
    EXPECT_TRUE(Utils::fileExists(root));
    EXPECT_FALSE(Utils::fileExists(path("missing")));
}

TEST(UtilsProcess, AppPathIsTheExecutablesDirectory) {
    // realpath with a null buffer allocates its result, hence the free after the directory has
    // been copied out of it.
    char* executable = realpath("/proc/self/exe", nullptr);
    ASSERT_NE(executable, nullptr);
    std::string const expected = Utils::getPathFromFilepath(executable);
    std::free(executable);

    EXPECT_EQ(Utils::getAppPath(), expected);
    EXPECT_EQ(Utils::getAppPath(), expected); // the executed path is left intact
}

TEST(UtilsProcess, ProcessIdIsDecimal) {
    // The id is the plain decimal text of getpid.
    EXPECT_EQ(Utils::getProcessId(), std::to_string(getpid()));
}
