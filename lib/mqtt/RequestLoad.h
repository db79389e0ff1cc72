#pragma once

#include <chrono>
#include <map>
#include <string>

#include "foundation/CheckedMutex.h"

// Tells when requests wait, and which kind makes them wait, so that one
// client's flood cannot hold back every other client: requests are carried
// out one at a time in the order they come, and those that come while one
// is handled wait in the connection's buffers.
//
// A request that starts within Gap (ShortGap for a small one) of the end
// of the one before, or that
// the receiving thread found there without waiting for it (a longer gap
// is then the machine's, which ran something else meanwhile), was already
// waiting; a pause in which the thread waited for the next shows the
// service idle, caught up with what it is sent. So a backlog is a stretch
// of requests back to back, and the longest any request in it can have
// waited is the stretch's length.
// How long the handlers take does not matter: a load the service keeps up
// with leaves pauses between its requests, however slow the machine.
//
// Once a backlog has lasted MaxWait, a kind (registered name) that has
// taken a quarter of it or more (its requests' reading included, which for
// a large one may take longer than its handling), over MinCount requests
// or more, is refused
// until the backlog ends: refusals cost little, so it drains, and the
// requests of other kinds behind the flood are reached soon; the next
// request after the pause starts every kind afresh. A few long calls (an
// apply, a synchronous reboot) are not a flood. A kind is a registered
// name, so the table stays as small as the registrations.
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
    static constexpr Clock::duration MaxWait = std::chrono::milliseconds(1000);
    static constexpr unsigned MinCount = 10;

    // Whether a request of this kind, that came (reached the service's code)
    // at `now`, is to be refused; waitedFor: the receiving thread waited
    // for it since the last request's end; bytes: its size.
    bool refuses(std::string const& kind, Clock::time_point now, bool waitedFor = true,
                 size_t bytes = WholeBytes + 1);
    // A request of this kind, carried out or refused, ran from start to end.
    void handled(std::string const& kind, Clock::time_point start, Clock::time_point end);
    // Whether this is the first refusal of its kind in the backlog: only
    // that one need be told to everybody, the rest are only counted.
    bool firstRefusal(std::string const& kind);

private:
    CheckedMutex mutex;
    Clock::time_point backlogStart GUARDED_BY(mutex);
    Clock::time_point lastEnd GUARDED_BY(mutex);
    struct Cost {
        Clock::duration spent{};
        unsigned count = 0;
        bool refusing = false;
        bool told = false;
    };
    std::map<std::string, Cost> costs GUARDED_BY(mutex);
};
