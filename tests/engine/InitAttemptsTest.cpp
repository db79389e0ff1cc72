/*
 * Walks the initialisation attempt budget through two rounds. `Limit` attempts begin at once. The
 * giving-up notice is taken exactly once. Further attempts then begin only one pace after the
 * last, without raising the count, until `reset` restores the full budget.
 */
#include "engine/InitAttempts.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using velt::ZRV480::BoardManager::Manager::InitAttempts;
using namespace std::chrono_literals;

TEST(InitAttempts, FiveInARowThenOneAtEachPaceAndAfreshAfterAReset) {
    InitAttempts attempts;
    InitAttempts::Clock::time_point const start{};
    auto const pace = 60s;
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        for (uint32_t attempt = 1; attempt <= InitAttempts::Limit; ++attempt) {
            EXPECT_FALSE(attempts.takeGivingUp());
            EXPECT_TRUE(attempts.begin(start, pace));
        }
        EXPECT_TRUE(attempts.usedUp());
        EXPECT_TRUE(attempts.takeGivingUp());
        EXPECT_FALSE(attempts.takeGivingUp());

        // One millisecond short of a pace after the last attempt is refused; exactly one pace is
        // accepted.
        EXPECT_FALSE(attempts.begin(start + pace - 1ms, pace));
        EXPECT_TRUE(attempts.begin(start + pace, pace));
        EXPECT_FALSE(attempts.due(start + 2 * pace - 1ms, pace));
        EXPECT_TRUE(attempts.begin(start + 2 * pace, pace));
        // Paced attempts after the budget is used up leave the count at `Limit`.
        EXPECT_EQ(attempts.count(), InitAttempts::Limit);
        EXPECT_FALSE(attempts.takeGivingUp());

        attempts.reset();
        EXPECT_EQ(attempts.count(), 0u);
        EXPECT_FALSE(attempts.usedUp());
    }
}

} // namespace
