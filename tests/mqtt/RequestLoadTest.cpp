#include "mqtt/RequestLoad.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using std::chrono::milliseconds;
using Clock = RequestLoad::Clock;

// Requests of `kind` back to back from `at`, each taking `each`, until
// `until`; the time the last one ended.
Clock::time_point backToBack(RequestLoad& load, char const* kind, Clock::time_point at,
                             milliseconds each, Clock::time_point until) {
    while (at < until) {
        load.handled(kind, at, at + each);
        at += each;
    }
    return at;
}

// A kind that has held the service busy without pause for a quarter of a
// second is refused until a pause comes; other kinds are carried out
// meanwhile. Only its first refusal in a stretch is the first.
TEST(RequestLoad, AKindThatKeptTheServiceBusyIsRefusedUntilAPause) {
    RequestLoad load;
    Clock::time_point const start = Clock::now();
    EXPECT_FALSE(load.refuses("flood", start));
    Clock::time_point at =
        backToBack(load, "flood", start, milliseconds(5), start + milliseconds(200));
    EXPECT_FALSE(load.refuses("flood", at)) << "under a quarter of a second";
    at = backToBack(load, "flood", at, milliseconds(5), start + milliseconds(300));
    EXPECT_TRUE(load.refuses("flood", at));
    EXPECT_TRUE(load.firstRefusal("flood"));
    EXPECT_FALSE(load.firstRefusal("flood"));
    EXPECT_FALSE(load.refuses("other", at));
    load.handled("other", at, at + milliseconds(1));
    at += milliseconds(1);
    EXPECT_TRUE(load.refuses("flood", at));
    // Its refusals are quick and keep the stretch going.
    load.handled("flood", at, at + milliseconds(1));
    at += milliseconds(1);
    EXPECT_TRUE(load.refuses("flood", at + RequestLoad::Gap - milliseconds(1)));
    EXPECT_FALSE(load.refuses("flood", at + RequestLoad::Gap));
    EXPECT_TRUE(load.firstRefusal("flood")) << "a new stretch";
}

// Busy all along, but by many kinds: none is refused while it has taken
// less than a quarter of the stretch.
TEST(RequestLoad, AKindWithLessThanAQuarterOfALongStretchIsCarriedOut) {
    RequestLoad load;
    Clock::time_point at = Clock::now();
    EXPECT_FALSE(load.refuses("a", at));
    for (int i = 0; i < 1600; ++i) {
        load.handled(i % 5 == 0 ? "a" : "b", at, at + milliseconds(5));
        at += milliseconds(5);
    }
    // "a" took 1.6 s of 8 s, "b" 6.4 s.
    EXPECT_FALSE(load.refuses("a", at));
    EXPECT_TRUE(load.refuses("b", at));
}

// A steady load of one kind, each request coming before the last one's
// reply could leave a pause, yet the handlers idle most of the time (a
// thousand gets a second on a slow machine): nothing queues, nothing is
// refused. The same kind saturating the handlers is.
TEST(RequestLoad, ASteadyLoadThatLeavesTheHandlersIdleHalfTheTimeIsServed) {
    struct Case {
        milliseconds each;
        bool refused;
    };
    for (Case const c : {Case{milliseconds(1), false}, Case{milliseconds(3), true}}) {
        SCOPED_TRACE(c.each.count());
        RequestLoad load;
        Clock::time_point at = Clock::now();
        EXPECT_FALSE(load.refuses("get", at));
        // One request every 4 ms for two seconds.
        for (int i = 0; i < 500; ++i) {
            load.handled("get", at, at + c.each);
            at += milliseconds(4);
        }
        EXPECT_EQ(load.refuses("get", at), c.refused);
    }
}

// A few long calls back to back (applies, synchronous reboots of up to 10 s
// each) are not a flood: each is carried out.
TEST(RequestLoad, AFewLongRequestsAreNotRefused) {
    RequestLoad load;
    Clock::time_point const start = Clock::now();
    EXPECT_FALSE(load.refuses("apply", start));
    Clock::time_point const at =
        backToBack(load, "apply", start, milliseconds(10000), start + milliseconds(30000));
    EXPECT_FALSE(load.refuses("apply", at));
}

} // namespace
