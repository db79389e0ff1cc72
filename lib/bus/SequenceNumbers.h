#pragma once

#include "bus/Packet.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace velt::ZRV480::Bus {

// The sequence numbers of the bus's requests: which one the next request
// carries, and what a frame that no request took says about them. A number
// is not given out again while a late reply of its last request may still
// come: for that request's time-out after one of its attempts went
// unanswered, and for the rest after any. The rest is twice the largest
// lateness of a late or repeated reply seen, rounded up to a power of two,
// at most a limit the owner gives: a reply that late is still told from the
// reply of a later request with its number.
//
// Not thread-safe: its owner guards it.
class SequenceNumbers {
public:
    using Clock = std::chrono::steady_clock;

    // A request that carried a number: what its replies carry, when it went
    // out and ended, until when its late reply may still come, and what
    // tells a repetition of the reply it took.
    struct Use {
        Packet::Command command = Packet::Command::Status;
        uint8_t slot = 0;
        Clock::time_point sent; // its first attempt
        Clock::time_point ended;
        Clock::time_point heldUntil;
        bool unanswered = false;  // an attempt of it went without its reply
        uint64_t replyDigest = 0; // digestOf the reply it took
    };
    // Whether the frame at hand carries a request's command and slot.
    using Carries = std::function<bool(Packet::Command, uint8_t)>;
    // A frame that answers a past request.
    struct Late {
        int64_t lateMs; // since the first sending of that request
        bool restGrew;  // the rest grew to cover it
    };

    // The number the next request carries: the first from the last one
    // given out on that is free at `now`. Nothing while every number rests;
    // then `soonest` is when one comes free.
    std::optional<uint8_t> take(Clock::time_point now, Clock::time_point& soonest);
    // The number the search for the next one starts from.
    uint8_t next() const { return sequence; }
    // Records the end of the request that carried `number`.
    void release(uint8_t number, Use const& use);
    // For a frame (`bytes`) that no request took: when it answers a past
    // request with its number, how late it came at `now`, the rest grown to
    // cover it, at most `limitMs`. The past request is the last one with the
    // number when the frame repeats the reply it took or it went unanswered;
    // else the one before, whose number came round again before its reply
    // did. Nothing when neither carried the frame's command and slot.
    std::optional<Late> noteStray(std::vector<uint8_t> const& bytes, Carries const& carries,
                                  Clock::time_point now, int64_t limitMs);
    std::chrono::milliseconds rest() const { return restMs; }
    // Whether `number` is that of one of the last two requests, whose late
    // replies are expected after a time-out.
    bool expectedLate(uint8_t number) const;

    // Tells a repeated datagram from another.
    static uint64_t digestOf(std::vector<uint8_t> const& bytes);

private:
    // The last two requests that carried a number, newest first.
    using Uses = std::array<std::optional<Use>, 2>;

    Use const* answered(std::vector<uint8_t> const& bytes, Carries const& carries) const;
    // Raises the rest to cover `late` ms, at most `limitMs`; whether it grew.
    bool lengthenRest(int64_t late, int64_t limitMs);

    uint8_t sequence = 0;
    std::array<Uses, 256> uses;
    std::chrono::milliseconds restMs{0};
    // The numbers of the last two requests, newest first.
    std::array<uint8_t, 2> lastTaken{255, 254};
};

} // namespace velt::ZRV480::Bus
