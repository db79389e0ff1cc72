#include "mqtt/SendBacklog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// A report of the last connection's publication that comes after a new
// connection started takes nothing off the bytes the new one waits with.
TEST(SendBacklog, ALateReportOfTheLastConnectionLeavesTheNewOnesCountAlone) {
    SendBacklog backlog(1000);
    SendBacklog::Connection old = 0;
    ASSERT_EQ(backlog.add(300, old), "");
    backlog.restart();
    SendBacklog::Connection current = 0;
    ASSERT_EQ(backlog.add(200, current), "");
    EXPECT_NE(current, old);

    backlog.remove(300, old);
    EXPECT_EQ(backlog.bytes(), 200u);
    backlog.remove(200, current);
    EXPECT_EQ(backlog.bytes(), 0u);
}

// Threads that publish at once never take the bytes waiting over the bound
// together: exactly as many as fit are taken, the others refused with what
// waits.
TEST(SendBacklog, ThreadsAddingAtOnceNeverPassTheBound) {
    SendBacklog backlog(1000);
    std::atomic<bool> go{false};
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            while (!go) {
                std::this_thread::yield();
            }
            for (int i = 0; i < 50; ++i) {
                SendBacklog::Connection connection = 0;
                std::string const refusal = backlog.add(100, connection);
                if (refusal.empty()) {
                    ++taken;
                } else {
                    EXPECT_EQ(refusal, "1000 bytes wait to be sent, at most 1000");
                }
            }
        });
    }
    go = true;
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(taken, 10);
    EXPECT_EQ(backlog.bytes(), 1000u);
}

} // namespace
