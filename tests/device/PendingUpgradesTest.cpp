#include "device/PendingUpgrades.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace {

using namespace velt::ZRV480::BoardManager::Manager;

bool report(PendingUpgrades& upgrades, uint8_t address, float percent) {
    return upgrades.reach(address, percent);
}

// The boards' steps, without whether their uploads ended.
std::map<uint8_t, uint8_t> values(PendingUpgrades const& upgrades) {
    std::map<uint8_t, uint8_t> result;
    for (auto const& [address, step] : upgrades.steps()) {
        result.emplace(address, step.value);
    }
    return result;
}

TEST(PendingUpgrades, RequestsAreKeptPerBoard) {
    PendingUpgrades upgrades;
    ASSERT_TRUE(upgrades.claim(1, "one"));
    ASSERT_TRUE(upgrades.claim(16, "sixteen"));
    EXPECT_FALSE(upgrades.claim(1, "again"));

    // Another board's end, or one of a board without a request (the
    // automatic run, the service console), consumes nothing.
    EXPECT_EQ(upgrades.finish(200), std::nullopt);
    EXPECT_EQ(upgrades.finish(2), std::nullopt);
    EXPECT_EQ(upgrades.finish(16), "sixteen");
    EXPECT_EQ(upgrades.finish(16), std::nullopt);
    EXPECT_EQ(upgrades.finish(1), "one");
}

TEST(PendingUpgrades, StepsFollowProgressAndStayWhereTheUploadEnded) {
    PendingUpgrades upgrades;
    // Progress of an upload nobody requested creates a step that stays.
    EXPECT_TRUE(report(upgrades, 200, 0));
    EXPECT_EQ(values(upgrades), (std::map<uint8_t, uint8_t>{{200, 0}}));
    EXPECT_FALSE(report(upgrades, 200, 3));
    EXPECT_TRUE(report(upgrades, 200, 12));
    EXPECT_EQ(upgrades.finish(200), std::nullopt);
    EXPECT_EQ(values(upgrades), (std::map<uint8_t, uint8_t>{{200, 10}}));

    ASSERT_TRUE(upgrades.claim(16, "x"));
    EXPECT_TRUE(report(upgrades, 16, 33.4f));
    EXPECT_EQ(values(upgrades), (std::map<uint8_t, uint8_t>{{16, 30}, {200, 10}}));
    // A second request for the board is refused and keeps its steps.
    EXPECT_FALSE(upgrades.claim(16, "y"));
    upgrades.release(16, "y");
    EXPECT_EQ(values(upgrades).at(16), 30);

    // The end is shown where it stands, and stays so once the request is
    // done.
    upgrades.end(16, false);
    EXPECT_EQ(values(upgrades).at(16), 30);
    EXPECT_EQ(upgrades.finish(16), "x");
    EXPECT_EQ(values(upgrades), (std::map<uint8_t, uint8_t>{{16, 30}, {200, 10}}));
}

TEST(PendingUpgrades, ARefusedRequestChangesNoStep) {
    PendingUpgrades upgrades;
    EXPECT_TRUE(report(upgrades, 1, 50));
    upgrades.end(1, true);
    ASSERT_TRUE(upgrades.claim(1, "r"));
    upgrades.release(1, "r");
    EXPECT_EQ(values(upgrades).at(1), 100);
    EXPECT_EQ(upgrades.finish(1), std::nullopt);
    EXPECT_TRUE(upgrades.claim(1, "s"));
}

TEST(PendingUpgrades, TheNextUploadOfABoardStartsItsStepsAgain) {
    struct Case {
        char const* what;
        float lastReport;
        bool completed;
        uint8_t shownAtEnd;
    };
    // A failure after the last segment (its report could not be saved)
    // stays at the step the upload showed: it never read 100.
    for (Case const c : {Case{"completed", 7, true, 100}, Case{"failed", 7, false, 5},
                         Case{"every segment sent, then the end failed", 100, false, 95}}) {
        SCOPED_TRACE(c.what);
        PendingUpgrades upgrades;
        EXPECT_TRUE(report(upgrades, 16, 0));
        EXPECT_TRUE(report(upgrades, 16, c.lastReport));
        EXPECT_FALSE(upgrades.steps().at(16).ended);
        EXPECT_LT(values(upgrades).at(16), 100);
        upgrades.end(16, c.completed);
        EXPECT_EQ(values(upgrades).at(16), c.shownAtEnd);
        EXPECT_TRUE(upgrades.steps().at(16).ended);
        // The next upload's first report shows step 0 again...
        EXPECT_TRUE(report(upgrades, 16, 0));
        EXPECT_EQ(values(upgrades).at(16), 0);
        EXPECT_FALSE(upgrades.steps().at(16).ended);
        // ...and one that fails before any report shows none reached.
        upgrades.end(16, true);
        upgrades.end(16, false);
        EXPECT_EQ(values(upgrades).at(16), 0);
    }
}

} // namespace
