#pragma once

#include <chrono>
#include <map>
#include <string>

#include "foundation/CheckedMutex.h"

// Tells the requests that keep the service busy without pause from the
// others, so that one client's flood cannot hold back every other client:
// requests are carried out one at a time, and those behind a flood wait in
// the connection's buffers until the flood's have been handled.
//
// While requests come back to back (no pause of Gap between the end of one
// and the start of the next), the time spent on each kind of request (its
// registered name) is summed. While the handlers have been busy for half
// of such a stretch or more (their own time: reading and answering each
// request takes about as much again, so the service is then saturated and
// requests queue), a kind that has taken MaxCost and a quarter of the
// stretch or more over MinCount requests or more is refused: the requests
// of other kinds are carried out. A steady load that leaves the handlers
// idle half the time queues nothing, however it is split, and is served.
// Refusals cost little, so in a long stretch the kind's share falls, and a
// request of it is carried out again whenever its share is below a quarter:
// a flood's handling stays near a quarter of the stretch. A pause ends the
// stretch and its sums. MaxCost is short, since whatever a flood is given
// before its refusals start, the requests behind it wait for.
// A few long calls (an apply, a synchronous reboot) are not a flood. A kind is a registered
// name, so the table stays as small as the registrations.
// Threads: any; one lock.
class RequestLoad {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr Clock::duration Gap = std::chrono::milliseconds(20);
    static constexpr Clock::duration MaxCost = std::chrono::milliseconds(250);
    static constexpr unsigned MinCount = 10;

    // Whether a request of this kind, starting now, is to be refused.
    bool refuses(std::string const& kind, Clock::time_point now);
    // A request of this kind, carried out or refused, ran from start to end.
    void handled(std::string const& kind, Clock::time_point start, Clock::time_point end);
    // Whether this is the first refusal of its kind in the stretch: only
    // that one need be told to everybody, the rest are only counted.
    bool firstRefusal(std::string const& kind);

private:
    CheckedMutex mutex;
    Clock::time_point streakStart GUARDED_BY(mutex);
    Clock::time_point lastEnd GUARDED_BY(mutex);
    struct Cost {
        Clock::duration spent{};
        unsigned count = 0;
        bool refused = false;
    };
    std::map<std::string, Cost> costs GUARDED_BY(mutex);
    Clock::duration totalSpent GUARDED_BY(mutex){}; // by every kind in the stretch
};
