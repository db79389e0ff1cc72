#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "foundation/CheckedMutex.h"

// Tells when requests wait, and which kind makes them wait, so that one
// client's flood cannot hold back every other client: requests are carried
// out one at a time in the order they come, and those that come while one
// is handled wait in the connection's buffers.
//
// Where the connection's unread bytes are seen (refusesSeen), they tell
// how far behind the service is: the bytes waiting as the last request
// ended, at the pace the backlog's requests were read and carried out,
// would take that long to catch up with. Refusals, which take far less,
// leave the pace alone: what waits is carried out once the backlog ends.
// A request that came while that was CatchUp or more was waiting; one that
// came after less starts afresh, unless a kind is refused: refusals empty
// the connection faster than the broker refills it from what it holds, so
// then the service must have stayed caught up for CatchUp. A load the
// service keeps up with, however slowly, leaves it a few requests behind
// now and then, never CatchUp for long; a flood keeps the connection's
// buffers full.
//
// Elsewhere it is guessed: a request that starts within Gap (ShortGap for
// a small one) of the end of the one before, or that the receiving thread
// found there without waiting for it (a longer gap is then the machine's,
// which ran something else meanwhile), was already waiting; a pause in
// which the thread waited for the next shows the service idle, caught up
// with what it is sent. How long the handlers take does not matter: a load
// the service keeps up with leaves pauses between its requests, however
// slow the machine.
//
// So a backlog is a stretch of requests that were waiting, and the longest
// any request in it can have waited is the stretch's length. Once a
// backlog has lasted MaxWait, a kind (registered name) that has taken a
// quarter of it or more (its requests' reading included, which for a large
// one may take longer than its handling), over MinCount requests or more,
// is refused until the backlog ends: refusals cost little, so it drains,
// and the requests of other kinds behind the flood are reached soon; the
// next request after the service caught up starts every kind afresh. A
// few long calls (an apply, a synchronous reboot) are not a flood, while a
// flood of large writes, each parsed in a tenth of a second, passes
// MinCount soon after MaxWait. A kind is a registered name, so the table
// stays as small as the registrations.
// Threads: any; one lock.
class RequestLoad {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr Clock::duration Gap = std::chrono::milliseconds(1);
    // A request up to WholeBytes comes in one read: a wait before it was for
    // the next request, not for the rest of this one, so a shorter pause,
    // ShortGap, shows the service idle. Below a millisecond is where a load
    // it keeps up with on a slow machine leaves its pauses.
    static constexpr size_t WholeBytes = size_t{16} * 1024;
    static constexpr Clock::duration ShortGap = std::chrono::microseconds(100);
    static constexpr Clock::duration MaxWait = std::chrono::milliseconds(500);
    static constexpr unsigned MinCount = 5;
    static constexpr Clock::duration CatchUp = std::chrono::milliseconds(20);

    // Whether a request of this kind, that came (reached the service's code)
    // at `now`, is to be refused; waitedFor: the receiving thread waited
    // for it since the last request's end; bytes: its size.
    bool refuses(std::string const& kind, Clock::time_point now, bool waitedFor = true,
                 size_t bytes = WholeBytes + 1);
    // The same where the connection's unread message bytes were seen when
    // the request before ended: no guess is needed then.
    bool refusesSeen(std::string const& kind, Clock::time_point now, size_t unread);
    // A request of this kind and size ran from start to end, carried out
    // or refused.
    void handled(std::string const& kind, Clock::time_point start, Clock::time_point end,
                 size_t bytes = 0, bool carriedOut = true);
    // Whether this is the first refusal of its kind in the backlog: only
    // that one need be told to everybody, the rest are only counted.
    bool firstRefusal(std::string const& kind);

private:
    // Whether the request is to be refused; startsBacklog: nothing waited
    // before it.
    bool decide(std::string const& kind, Clock::time_point now, bool startsBacklog) REQUIRES(mutex);

    CheckedMutex mutex;
    Clock::time_point backlogStart GUARDED_BY(mutex);
    Clock::time_point lastEnd GUARDED_BY(mutex);
    // The backlog's requests carried out: their bytes, and the time they
    // took to read and carry out.
    size_t carriedBytes GUARDED_BY(mutex) = 0;
    Clock::duration carriedTime GUARDED_BY(mutex){};
    // Whether a kind is refused in this backlog.
    bool refusing GUARDED_BY(mutex) = false;
    // Since when the unread bytes have shown the service caught up.
    std::optional<Clock::time_point> caughtUpSince GUARDED_BY(mutex);
    struct Cost {
        Clock::duration spent{};
        unsigned count = 0;
        bool refusing = false;
        bool told = false;
    };
    std::map<std::string, Cost> costs GUARDED_BY(mutex);
};
