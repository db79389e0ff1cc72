/*
 * Hands out the one-byte sequence numbers of requests and keeps each number's two latest uses. A
 * number is not given out again while a reply to its last request could still arrive, and a reply
 * matching no pending request can be traced to the request it answers. take searches forward from
 * the last number given out, release records how a use ended, and noteStray measures a late reply
 * and may lengthen the rest each number waits after its use ends.
 */
#include "bus/SequenceNumbers.h"

#include <algorithm>

namespace velt::ZRV480::Bus {

std::optional<uint8_t> SequenceNumbers::take(Clock::time_point now, Clock::time_point& soonest) {
    // Each number is tried once, starting at sequence: with sequence 250 the order is 250 to 255,
    // then 0 upward. soonest ends as the earliest time a busy number frees, or max if none is
    // found.
    soonest = Clock::time_point::max();
    for (size_t offset = 0; offset < uses.size(); ++offset) {
        auto const candidate = static_cast<uint8_t>(sequence + offset);
        std::optional<Use> const& use = uses[candidate][0];
        // The rest counts as it is now: a late reply measured since the
        // number was last used protects it too.
        auto const reusable =
            use ? std::max(use->heldUntil, use->ended + restMs) : Clock::time_point::min();
        // A number that was never released has no use and is free at once.
        if (reusable <= now) {
            sequence = static_cast<uint8_t>(candidate + 1);
            lastTaken = {candidate, lastTaken[0]};
            return candidate;
        }
        soonest = std::min(soonest, reusable);
    }
    return std::nullopt;
}

void SequenceNumbers::release(uint8_t number, Use const& use) {
    Uses& numberUses = uses[number];
    numberUses[1] = numberUses[0];
    numberUses[0] = use;
}

std::optional<SequenceNumbers::Late> SequenceNumbers::noteStray(std::vector<uint8_t> const& bytes,
                                                                Carries const& carries,
                                                                Clock::time_point now,
                                                                int64_t limitMs) {
    Use const* const use = answered(bytes, carries);
    if (use == nullptr) {
        return std::nullopt;
    }
    auto const late = std::chrono::ceil<std::chrono::milliseconds>(now - use->sent).count();
    return Late{late, lengthenRest(late, limitMs)};
}

SequenceNumbers::Use const* SequenceNumbers::answered(std::vector<uint8_t> const& bytes,
                                                      Carries const& carries) const {
    auto const answers = [&](std::optional<Use> const& use) {
        return use && carries(use->command, use->slot);
    };
    // bytes[1] is the reply's sequence byte, so bytes must hold at least two bytes.
    Uses const& numberUses = uses[bytes[1]];
    std::optional<Use> const& last = numberUses[0];
    if (answers(last) && (last->unanswered || last->replyDigest == digestOf(bytes))) {
        return &*last;
    }
    if (answers(numberUses[1])) {
        return &*numberUses[1];
    }
    return answers(last) ? &*last : nullptr;
}

bool SequenceNumbers::lengthenRest(int64_t late, int64_t limitMs) {
    // In steps of powers of two, so that a growing lateness grows it a few times at most.
    int64_t wanted = 1;
    // Finds the smallest power of two at least twice the lateness, capped at the limit: late 30
    // with limit 1000 gives 64, and with limit 40 gives 40. The rest never shrinks here.
    while (wanted < 2 * late && wanted < limitMs) {
        wanted *= 2;
    }
    wanted = std::min(wanted, limitMs);
    if (wanted <= restMs.count()) {
        return false;
    }
    restMs = std::chrono::milliseconds(wanted);
    return true;
}

bool SequenceNumbers::expectedLate(uint8_t number) const {
    return number == lastTaken[0] || number == lastTaken[1];
}

uint64_t SequenceNumbers::digestOf(std::vector<uint8_t> const& bytes) {
    // FNV-1a.
    uint64_t digest = 0xcbf29ce484222325;
    for (uint8_t const byte : bytes) {
        digest = (digest ^ byte) * 0x100000001b3;
    }
    return digest;
}

} // namespace velt::ZRV480::Bus
