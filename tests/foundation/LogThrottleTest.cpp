#include "foundation/LogThrottle.h"
#include "foundation/LogThrottles.h"
#include "foundation/Logger.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// One line offered at `at` after the first: whether it is written, and with
// which note.
struct Step {
    std::chrono::milliseconds at;
    bool written;
    char const* note;
};

void run(LogThrottle& throttle, std::vector<Step> const& steps) {
    LogThrottle::Clock::time_point const start = LogThrottle::Clock::now();
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "line " << i << " at " << steps[i].at.count() << " ms");
        std::string note = "untouched";
        bool const written = throttle.admit(note, start + steps[i].at);
        EXPECT_EQ(written, steps[i].written);
        if (written) {
            EXPECT_EQ(note, steps[i].note);
        }
    }
}

TEST(LogThrottle, WritesAFewLinesPerSecondAndCountsTheRest) {
    LogThrottle throttle(3);
    run(throttle, {
                      {0ms, true, ""},
                      {10ms, true, ""},
                      {20ms, true, ""},
                      {30ms, false, ""}, // the window holds 3
                      {999ms, false, ""},
                      {1000ms, true, " (2 more in the last second)"},
                      {1001ms, true, ""}, // told once only
                      {1002ms, true, ""},
                      {1003ms, false, ""},
                      {5000ms, true, " (1 more in the last second)"},
                      {9000ms, true, ""}, // nothing held back: plain
                  });
}

TEST(LogThrottle, ARepeatedConditionIsWrittenOncePerIntervalWithItsCount) {
    LogThrottle throttle(LogThrottle::OncePer, LogThrottle::Interval);
    run(throttle, {
                      {0ms, true, ""},
                      {1000ms, false, ""},
                      {59999ms, false, ""},
                      {60000ms, true, " (2 more since the last such line)"},
                      {60001ms, false, ""},
                      {300000ms, true, " (1 more since the last such line)"},
                  });
}

// A condition that ended hands its untold count over once; the next line
// of a new run carries no note of it.
TEST(LogThrottle, TheCountOfAnEndedConditionIsTakenOnce) {
    LogThrottle throttle(LogThrottle::OncePer, LogThrottle::Interval);
    run(throttle, {{0ms, true, ""}, {1000ms, false, ""}, {2000ms, false, ""}});
    EXPECT_EQ(throttle.takeHeldBack(), 2u);
    EXPECT_EQ(throttle.takeHeldBack(), 0u);
    std::string note = "untouched";
    EXPECT_TRUE(throttle.admit(note, LogThrottle::Clock::now() + 120s));
    EXPECT_EQ(note, "");
}

// A count held back after a kind's last line is written out with that line
// once its window has passed, though the kind never comes again; that line
// is then the window's, and a throttle that told no line writes nothing.
TEST(LogThrottle, ACountHeldBackIsWrittenOutOnceTheWindowHasPassed) {
    testsupport::LogCapture log(Log::Level::Info);
    Logger const logger("Test");
    LogThrottle throttle(LogThrottle::OncePer, LogThrottle::Interval);
    LogThrottle untold(LogThrottle::OncePer, LogThrottle::Interval);
    LogThrottle::Clock::time_point const start = LogThrottle::Clock::now();
    ASSERT_TRUE(logger.logThrottled(throttle, Log::Level::Warning, "Request '%s' refused", "a"));
    std::string note;
    EXPECT_FALSE(throttle.admit(note, start + 1s));
    EXPECT_FALSE(throttle.admit(note, start + 2s));
    EXPECT_TRUE(untold.admit(note, start));
    EXPECT_FALSE(untold.admit(note, start + 1s));

    LogThrottle::writeHeldBack(start + 59s); // the window has not passed
    LogThrottle::writeHeldBack(start + 61s);
    LogThrottle::writeHeldBack(start + 62s); // told once
    EXPECT_FALSE(throttle.admit(note, start + 63s));
    LogThrottle::writeHeldBack(start + 100s);
    LogThrottle::writeHeldBack(start + 122s);
    EXPECT_EQ(log.lines("[Test]"),
              (std::vector<std::string>{
                  "[Test] Request 'a' refused",
                  "[Test] Request 'a' refused (2 more since the last such line)",
                  "[Test] Request 'a' refused (1 more since the last such line)",
              }));
}

// A flood of one kind of line does not hold back the first line of another,
// and each kind tells its own count.
TEST(LogThrottles, EachKindHasItsOwnMinute) {
    LogThrottles throttles;
    LogThrottle::Clock::time_point const start = LogThrottle::Clock::now();
    struct KindStep {
        char const* kind;
        std::chrono::milliseconds at;
        bool written;
        char const* note;
    };
    KindStep const steps[] = {
        {"a", 0ms, true, ""},
        {"a", 10ms, false, ""},
        {"a", 20ms, false, ""},
        {"b", 30ms, true, ""},
        {"b", 40ms, false, ""},
        {"a", 60000ms, true, " (2 more since the last such line)"},
        {"b", 60030ms, true, " (1 more since the last such line)"},
    };
    for (KindStep const& step : steps) {
        SCOPED_TRACE(testing::Message() << step.kind << " at " << step.at.count() << " ms");
        std::string note;
        EXPECT_EQ(throttles.admit(step.kind, note, start + step.at), step.written);
        EXPECT_EQ(note, step.note);
    }
}

} // namespace
