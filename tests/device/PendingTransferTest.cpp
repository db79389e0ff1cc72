#include "device/PendingTransfer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

namespace {

using namespace velt::ZRV480::BoardManager::Manager;

TEST(PendingTransfer, SecondRequestIsRefusedAndLeavesTheFirstAlone) {
    PendingTransfer transfer;
    ASSERT_TRUE(transfer.claim("first"));
    EXPECT_EQ(transfer.progress(20), 20);
    EXPECT_EQ(transfer.progress(22), std::nullopt);

    EXPECT_FALSE(transfer.claim("second"));
    // Neither the refused request's release nor its claim touched the steps.
    transfer.release("second");
    EXPECT_EQ(transfer.progress(25), 25);

    EXPECT_EQ(transfer.finish(true).requestId, "first");
    EXPECT_EQ(transfer.finish(true).requestId, std::nullopt);
    EXPECT_TRUE(transfer.claim("third"));
}

TEST(PendingTransfer, FinishResetsStepsAndReleaseOnlyDropsItsOwnRequest) {
    PendingTransfer transfer;
    // Transfers that no request started publish progress too.
    EXPECT_EQ(transfer.progress(30), 30);
    EXPECT_EQ(transfer.finish(false).requestId, std::nullopt);
    EXPECT_EQ(transfer.progress(5), 5);

    ASSERT_TRUE(transfer.claim("a"));
    EXPECT_EQ(transfer.progress(0), 0);
    transfer.release("a");
    // A refused request frees its direction for the next one.
    ASSERT_TRUE(transfer.claim("b"));
    EXPECT_EQ(transfer.progress(0), 0);
    transfer.release("a");
    EXPECT_EQ(transfer.finish(true).requestId, "b");
}

TEST(PendingTransfer, OnlyACompletedEndPublishes100) {
    struct Case {
        char const* what;
        float lastReport;
        uint8_t lastStep;
        bool completed;
        std::optional<uint8_t> published; // at the end
    };
    // The end can fail after every segment went through (the fetched file
    // cannot be written): the steps stay below 100 until the end says.
    for (Case const& c :
         {Case{"completed", 100, 95, true, 100}, Case{"failed midway", 40, 40, false, std::nullopt},
          Case{"every segment sent, then the end failed", 100, 95, false, std::nullopt}}) {
        SCOPED_TRACE(c.what);
        PendingTransfer transfer;
        ASSERT_TRUE(transfer.claim("t"));
        EXPECT_EQ(transfer.progress(0), 0);
        EXPECT_EQ(transfer.progress(c.lastReport), c.lastStep);
        EXPECT_EQ(transfer.progress(c.lastReport), std::nullopt);
        auto const finished = transfer.finish(c.completed);
        EXPECT_EQ(finished.step, c.published);
        EXPECT_EQ(finished.requestId, "t");
        // The next transfer starts again from 0.
        EXPECT_EQ(transfer.progress(0), 0);
    }
}

} // namespace
