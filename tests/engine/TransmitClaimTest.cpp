// The main board's single transmit slot: a claim holds it for its scope, so
// that no way out of a send leaves every later send refused.
#include "engine/TransmitClaim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace enginetest {
namespace {

using velt::ZRV480::BoardManager::Manager::TransmitClaim;

TEST(TransmitClaim, HoldsTheSlotForItsScopeAndLetsGoOnAThrow) {
    std::atomic<bool> slot{false};
    {
        TransmitClaim const first(slot);
        EXPECT_TRUE(first.held());
        {
            // Refused while the first holds it; its end frees nothing.
            TransmitClaim const second(slot);
            EXPECT_FALSE(second.held());
        }
        EXPECT_TRUE(slot);
    }
    EXPECT_FALSE(slot);

    bool heldInside = false;
    EXPECT_THROW(
        {
            TransmitClaim const claim(slot);
            heldInside = claim.held();
            throw std::runtime_error("send failed");
        },
        std::runtime_error);
    EXPECT_TRUE(heldInside);
    EXPECT_FALSE(slot);
    EXPECT_TRUE(TransmitClaim(slot).held());
}

TEST(TransmitClaim, LetGoEarlyItLeavesTheNextClaimAlone) {
    std::atomic<bool> slot{false};
    TransmitClaim first(slot);
    ASSERT_TRUE(first.held());
    first.release();
    EXPECT_FALSE(slot);
    {
        // Taken meanwhile, as by a send asked for on the finished notice:
        // the first claim's end must not free it.
        TransmitClaim const next(slot);
        EXPECT_TRUE(next.held());
        first.release();
        EXPECT_TRUE(slot);
    }
    EXPECT_FALSE(slot);
}

} // namespace
} // namespace enginetest
