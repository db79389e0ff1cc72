/*
 * Checks how `ProgressStep` turns reported percentages into steps of 5. `reach` yields a value
 * only when a report moves the transfer to a new step, and it holds at 95 while the transfer runs.
 * `end` then shows either 100 or the step reached, and `restartIfEnded` lets the next transfer
 * start again from 0.
 */
#include "device/ProgressStep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

using velt::ZRV480::BoardManager::Manager::ProgressStep;

// Feeds the reports and collects what they publish.
std::vector<int> published(ProgressStep& step, std::vector<float> const& reports) {
    std::vector<int> result;
    for (auto const percent : reports) {
        // An empty optional means the report reached no new step, so only step changes are
        // collected.
        if (auto const value = step.reach(percent)) {
            result.push_back(*value);
        }
    }
    return result;
}

TEST(ProgressStep, EveryPercentPublishesEachStepOnce) {
    ProgressStep step;
    std::vector<float> reports;
    for (int i = 0; i <= 100; ++i) {
        reports.push_back(static_cast<float>(i));
    }
    // While the transfer runs its steps stop at 95: 100 is only its end's.
    std::vector<int> expected;
    // The 101 reports from 0 to 100 publish 20 values, 0, 5, … 95.
    for (int i = 0; i <= 95; i += 5) {
        expected.push_back(i);
    }
    EXPECT_EQ(published(step, reports), expected);
    EXPECT_EQ(step.shown(), 95);
}

struct Case {
    char const* name;
    std::vector<float> reports;
    std::vector<int> expected;
};

// What a transfer of n segments reports after each accepted segment.
std::vector<float> segments(int count) {
    std::vector<float> reports;
    for (int k = 1; k <= count; ++k) {
        // For count 6 this gives 16.67, 33.33, 50, 66.67, 83.33 and 100, which round down to 15,
        // 30, 50, 65, 80, and 95 because 100 is capped.
        reports.push_back(static_cast<float>(k) / static_cast<float>(count) * 100.0f);
    }
    return reports;
}

TEST(ProgressStep, PublishesTheShareReportedRoundedDownToAStep) {
    // Example traces: 4.9 publishes 0, and 3 publishes nothing because steps never go back. 9.99
    // stays at 5. NaN and -1 publish nothing, and a later 0 still publishes 0.
    std::vector<Case> const cases{
        {"twenty segments",
         segments(20),
         {5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 65, 70, 75, 80, 85, 90, 95}},
        {"ten segments", segments(10), {10, 20, 30, 40, 50, 60, 70, 80, 90, 95}},
        {"six segments", segments(6), {15, 30, 50, 65, 80, 95}},
        {"below the step", {4.9f, 3, 5, 9.99f}, {0, 5}},
        {"held at 95 once", {100, 100, 100, 250}, {95}},
        {"not a number", {std::nanf(""), 0}, {0}},
        {"negative", {-1}, {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ProgressStep step;
        EXPECT_EQ(published(step, c.reports), c.expected);
    }
}

TEST(ProgressStep, AnEndShowsWhereTheTransferStood) {
    struct EndCase {
        char const* name;
        std::vector<float> reports;
        bool completed;
        int shown;
    };
    std::vector<float> const six = segments(6);
    // The first two of six reports, 16.67 and 33.33, leave the shown step at 30.
    std::vector<float> const failedAtThird(six.begin(), six.begin() + 2);
    for (EndCase const& c : {EndCase{"failed at segment 3 of 6", failedAtThird, false, 30},
                             EndCase{"failed before any segment", {}, false, 0},
                             EndCase{"every segment sent, then the end failed", six, false, 95},
                             EndCase{"completed", failedAtThird, true, 100}}) {
        SCOPED_TRACE(c.name);
        ProgressStep step;
        std::vector<int> const steps = published(step, c.reports);
        // Before the end nothing reads as complete, and nothing goes back.
        EXPECT_TRUE(std::is_sorted(steps.begin(), steps.end()));
        EXPECT_TRUE(steps.empty() || steps.back() < 100);
        // A failed end keeps the last step shown. A completed end shows 100 even when the last
        // report was 33.33.
        step.end(c.completed);
        EXPECT_TRUE(step.hasEnded());
        EXPECT_EQ(step.shown(), c.shown);
        // The next transfer starts again from 0.
        step.restartIfEnded();
        // After the restart, a report of 1 rounds down to 0 and is published again.
        EXPECT_EQ(published(step, {1}), (std::vector<int>{0}));
    }
}

} // namespace
