#include "mqtt/RequestLoad.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using Clock = RequestLoad::Clock;

// Requests of `kind` back to back from `at`, each taking `each`, until
// `until`, none refused; the time the last one ended.
Clock::time_point backToBack(RequestLoad& load, char const* kind, Clock::time_point at,
                             Clock::duration each, Clock::time_point until) {
    while (at < until) {
        EXPECT_FALSE(load.refuses(kind, at));
        load.handled(kind, at, at + each);
        at += each;
    }
    return at;
}

// A flood queues requests: once they have waited MaxWait,
// its kind is refused, and stays refused however small its share becomes,
// until the backlog has drained (the first pause); other kinds are carried
// out meanwhile. Only its first refusal in a backlog is the
// first.
TEST(RequestLoad, AKindThatQueuesRequestsIsRefusedUntilTheBacklogDrains) {
    RequestLoad load;
    Clock::time_point const start = Clock::now();
    Clock::time_point at =
        backToBack(load, "flood", start, milliseconds(5), start + RequestLoad::MaxWait);
    EXPECT_TRUE(load.refuses("flood", at));
    EXPECT_TRUE(load.firstRefusal("flood"));
    EXPECT_FALSE(load.firstRefusal("flood"));
    EXPECT_FALSE(load.refuses("other", at));
    load.handled("other", at, at + milliseconds(1));
    at += milliseconds(1);
    // Quick refusals among a second of requests of five other kinds: the
    // flood's share of the backlog falls below a quarter, yet it is what
    // queued them.
    char const* const others[] = {"a", "b", "c", "d", "e"};
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(load.refuses("flood", at)) << i;
        load.handled("flood", at, at + microseconds(50));
        at += microseconds(50);
        EXPECT_FALSE(load.refuses(others[i % 5], at));
        load.handled(others[i % 5], at, at + milliseconds(10));
        at += milliseconds(10);
    }
    // A longer gap in which the receiving thread did not wait for the next
    // request (the machine ran something else) is no pause.
    EXPECT_TRUE(load.refuses("flood", at + milliseconds(50), false));
    // Drained: the next one comes after a pause, a millisecond later.
    EXPECT_TRUE(load.refuses("flood", at + RequestLoad::Gap - microseconds(1)));
    EXPECT_FALSE(load.refuses("flood", at + RequestLoad::Gap));
    EXPECT_TRUE(load.firstRefusal("flood")) << "a new backlog";
}

// Loads the service keeps up with, each request or burst handled before
// the next comes, however slowly (a thousand gets a second on a machine
// several times slower): nothing waits long, nothing is refused.
TEST(RequestLoad, ALoadThatIsKeptUpWithIsServedHoweverSlowItsHandling) {
    struct Case {
        char const* what;
        int burst;             // requests that come together
        Clock::duration each;  // handling of one
        Clock::duration every; // from one burst to the next
    };
    Case const cases[] = {
        {"one request every 4 ms, each handled in 2.5", 1, microseconds(2500), milliseconds(4)},
        {"80 at once every 100 ms, each handled in 1.2", 80, microseconds(1200), milliseconds(100)},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        RequestLoad load;
        Clock::time_point const start = Clock::now();
        for (int round = 0; round < 500; ++round) {
            Clock::time_point const came = start + round * c.every;
            backToBack(load, "get", came, c.each, came + c.burst * c.each);
        }
    }
}

// A small request comes whole, so a wait before it was for it: a thousand
// gets a second on a slow machine, each handled in 0.7 ms, leave pauses of
// 0.3 ms, and nothing waits. The same gets found waiting are a backlog.
TEST(RequestLoad, AShortWaitBeforeASmallRequestEndsTheBacklog) {
    RequestLoad load;
    size_t const bytes = 100;
    Clock::time_point at = Clock::now();
    for (int i = 0; i < 1000; ++i) {
        ASSERT_FALSE(load.refuses("get", at, true, bytes)) << i;
        load.handled("get", at, at + microseconds(700));
        at += milliseconds(1);
    }
    Clock::time_point const backlogStart = at;
    while (at < backlogStart + RequestLoad::MaxWait - milliseconds(100)) {
        ASSERT_FALSE(load.refuses("get", at, false, bytes));
        load.handled("get", at, at + milliseconds(1));
        at += milliseconds(1);
    }
    EXPECT_TRUE(load.refuses("get", at + milliseconds(200), false, bytes));
}

// Large requests, each read in 0.9 ms and handled in 0.1: their reading,
// not their handling, is what makes the others wait.
TEST(RequestLoad, AFloodWhoseReadingOutlastsItsHandlingIsRefused) {
    RequestLoad load;
    Clock::time_point const start = Clock::now();
    Clock::time_point at = start;
    while (at < start + RequestLoad::MaxWait) {
        ASSERT_FALSE(load.refuses("set", at));
        load.handled("set", at, at + microseconds(100));
        at += milliseconds(1);
    }
    EXPECT_TRUE(load.refuses("set", at));
}

// Busy all along, but by many kinds: none is refused while it has taken
// less than a quarter of the backlog.
TEST(RequestLoad, AKindWithLessThanAQuarterOfALongBacklogIsCarriedOut) {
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

// A few long calls back to back (applies, synchronous reboots of up to 10 s
// each) are not a flood: each is carried out.
TEST(RequestLoad, AFewLongRequestsAreNotRefused) {
    RequestLoad load;
    Clock::time_point const start = Clock::now();
    Clock::time_point const at =
        backToBack(load, "apply", start, milliseconds(10000), start + milliseconds(30000));
    EXPECT_FALSE(load.refuses("apply", at));
}

// Requests of `kind`, `bytes` each, carried out back to back from `at`,
// each taking `each`, with `unread` bytes waiting as each ended, until
// `until`, none refused; the time the last one ended.
Clock::time_point seenBackToBack(RequestLoad& load, char const* kind, Clock::time_point at,
                                 Clock::duration each, size_t bytes, size_t unread,
                                 Clock::time_point until) {
    while (at < until) {
        EXPECT_FALSE(load.refusesSeen(kind, at, unread));
        load.handled(kind, at, at + each, bytes);
        at += each;
    }
    return at;
}

// A flood of `kind` carried out back to back for MaxWait, `each` long with
// `unread` bytes behind it: refused from the time it returns.
Clock::time_point floodForMaxWait(RequestLoad& load, char const* kind, Clock::duration each,
                                  size_t bytes, size_t unread) {
    Clock::time_point const start = Clock::now();
    return seenBackToBack(load, kind, start, each, bytes, unread, start + RequestLoad::MaxWait);
}

// One request of `kind`, `bytes` long, come with `unread` bytes waiting
// and refused in `each`; the time it ended.
Clock::time_point refusedSeen(RequestLoad& load, char const* kind, Clock::time_point at,
                              size_t bytes, size_t unread, Clock::duration each) {
    EXPECT_TRUE(load.refusesSeen(kind, at, unread));
    load.handled(kind, at, at + each, bytes, false);
    return at + each;
}

// Where the connection's unread bytes are seen, they tell how far behind
// the service is, at the pace its requests are carried out. A slow machine
// that keeps up, by a hair, is never quite idle, yet a few requests behind
// is never a backlog; bytes that take CatchUp or more are, however long
// the gaps between its requests.
TEST(RequestLoad, WhereTheUnreadBytesAreSeenTheyTellHowFarBehindTheServiceIs) {
    RequestLoad load;
    Clock::time_point const start = Clock::now();
    size_t const bytes = 100;
    // 20 requests of 0.9 ms wait: 18 ms behind.
    Clock::time_point at = seenBackToBack(load, "get", start, microseconds(900), bytes, 20 * bytes,
                                          start + 3 * RequestLoad::MaxWait);
    // 23 wait: 20.7 ms behind, for MaxWait since the last one caught up.
    Clock::time_point const backlogStart = at - microseconds(900);
    at = seenBackToBack(load, "get", at, microseconds(900), bytes, 23 * bytes,
                        backlogStart + RequestLoad::MaxWait);
    EXPECT_TRUE(load.refusesSeen("get", at, 23 * bytes));
    EXPECT_FALSE(load.refusesSeen("other", at, 23 * bytes));
    // Refused: caught up once nothing has waited for CatchUp.
    EXPECT_FALSE(load.refusesSeen("get", at + RequestLoad::CatchUp, 0)) << "caught up";
}

// A flood of large writes: refusing one takes a thousandth of carrying it
// out, so the bytes still waiting, once refusals begin, would go in a blink
// at their pace; but what waits is carried out once the backlog ends, so
// the pace of those carried out tells when the service has caught up.
TEST(RequestLoad, RefusalsDoNotHastenTheCatchingUp) {
    RequestLoad load;
    size_t const bytes = 1000000;
    Clock::time_point at = floodForMaxWait(load, "set", milliseconds(30), bytes, 4 * bytes);
    for (int i = 0; i < 1000; ++i) {
        at = refusedSeen(load, "set", at, bytes, 4 * bytes, microseconds(30));
    }
    // 0.6 MB: 18 ms at 30 ms a megabyte, for CatchUp.
    at = refusedSeen(load, "set", at, bytes, bytes * 6 / 10, microseconds(30));
    EXPECT_FALSE(load.refusesSeen("set", at + RequestLoad::CatchUp, bytes * 6 / 10));
    EXPECT_TRUE(load.firstRefusal("set")) << "a new backlog";
}

// Refusals empty the connection faster than the broker refills it from
// the flood it still holds: a moment with nothing unread, while the flood
// is refused, is no end of it. The service has caught up once nothing has
// waited for CatchUp, as after a pause.
TEST(RequestLoad, WhileAFloodIsRefusedAMomentWithNothingUnreadIsNoEndOfIt) {
    RequestLoad load;
    size_t const bytes = 100;
    Clock::time_point at = floodForMaxWait(load, "get", milliseconds(1), bytes, 100 * bytes);
    at = refusedSeen(load, "get", at, bytes, 100 * bytes, microseconds(10));
    // Emptied; the broker refills it within a millisecond, then empties it
    // again.
    for (int i = 0; i < 3; ++i) {
        at = refusedSeen(load, "get", at + milliseconds(1), bytes, 0, microseconds(10));
        at = refusedSeen(load, "get", at, bytes, 100 * bytes, microseconds(10));
    }
    // The flood's end: nothing comes after the last refusal for CatchUp.
    at = refusedSeen(load, "get", at, bytes, 0, microseconds(10));
    EXPECT_FALSE(load.refusesSeen("get", at + RequestLoad::CatchUp, 0));
    EXPECT_TRUE(load.firstRefusal("get")) << "a new backlog";
}

} // namespace
