/*
 * Shared request and reply machinery for Parser. exchange sends one packet using a profile's retry
 * and timeout settings. On success it copies the reply payload out; on failure it logs at the
 * profile's level, optionally staying quiet about timeouts. query adds a debug trace and a
 * minimum-length check that counts short replies in the statistics. transferPasses reruns a whole
 * transfer pass after timeouts. It stops on its restart bound, on the running flag, or when
 * silentBoard, which heartbeats the main board and the target, finds one of them not answering.
 */
#include "bus/Parser.h"

#include "bus/Packet.h"
#include "bus/Protocol.h"
#include "bus/Trace.h"
#include "foundation/CheckedLock.h"

namespace velt::ZRV480::Bus {

using Common::ec2str;
using Common::ErrorCode;
using namespace std::chrono_literals;

// Value reads log failures at debug level and use 0ms. File and OTA profiles use a 5000ms timeout.
// The pass profiles differ from fileExchange only in the last flag, and otaPassExchange differs
// from filePassExchange only in its debug level.
const Parser::Exchange Parser::valueExchange{true, 0ms, Log::Level::Debug, false};
const Parser::Exchange Parser::fileExchange{false, 5000ms, Log::Level::Warning, false};
const Parser::Exchange Parser::filePassExchange{false, 5000ms, Log::Level::Warning, true};
const Parser::Exchange Parser::otaPassExchange{false, 5000ms, Log::Level::Debug, true};

ErrorCode Parser::exchange(Packet const& request, Exchange const& how, Trace const& trace,
                           std::vector<uint8_t>& payload) {
    Packet reply;
    ErrorCode result = send(request, reply, how.retry, how.timeout);
    if (result == ErrorCode::Success) {
        // The payload is replaced only on success; on failure it keeps whatever the caller passed
        // in.
        payload = reply.getPayload();
        return result;
    }
    bool timedOut = result == ErrorCode::Timeout || result == ErrorCode::BusTimeout;
    // With quietTimeouts set, Timeout and BusTimeout are not logged here, so transferPasses can
    // report them in its own words.
    if (!(how.quietTimeouts && timedOut)) {
        logTrace(how.failureLevel, trace, result);
    }
    return result;
}

void Parser::logTrace(Log::Level level, Trace const& trace) const {
    // The trace text is requested only when the level is enabled.
    if (Log::isEnabled(level)) {
        log(level, "%s", trace.c_str());
    }
}

void Parser::logTrace(Log::Level level, Trace const& trace, ErrorCode result) const {
    if (Log::isEnabled(level)) {
        log(level, "%s : %s", trace.c_str(), ec2str(result).c_str());
    }
}

void Parser::warnMalformed(uint8_t address) {
    // Throttling state is kept per address in malformedLines.
    logThrottled(malformedLines.at(address), Log::Level::Warning, "MalformedResponse");
}

ErrorCode Parser::query(Packet const& request, Trace const& trace, size_t minimum,
                        ShortReply shortReply, std::vector<uint8_t>& payload) {
    logTrace(Log::Level::Debug, trace);
    ErrorCode result = exchange(request, valueExchange, trace, payload);
    if (result != ErrorCode::Success) {
        return result;
    }
    // For example, with minimum 2 a one-byte payload returns MalformedResponse. Both ShortReply
    // kinds register the request as undecodable under statisticsMutex; only Warned also logs.
    if (payload.size() < minimum) {
        if (shortReply == ShortReply::Warned) {
            warnMalformed(request.getAddress());
        }
        CheckedLock lock(statisticsMutex);
        statistics.registerUndecodable(request);
        return ErrorCode::MalformedResponse;
    }
    return ErrorCode::Success;
}

// Checks the main board first, then the target, and returns the first one that is offline and
// fails a heartbeat. If both checks pass and the target is online, it returns nullopt. Otherwise
// it names the target when the main board is online, else the main board.
std::optional<uint8_t> Parser::silentBoard(uint8_t address) {
    uint32_t uptime = 0;
    for (uint8_t const board : {uint8_t(Protocol::AddressMain), address}) {
        if (!isOnline(board) && heartbeat(board, uptime) != ErrorCode::Success) {
            return board;
        }
    }
    if (isOnline(address)) {
        return std::nullopt;
    }
    return isOnline(Protocol::AddressMain) ? address : uint8_t(Protocol::AddressMain);
}

ErrorCode Parser::transferPasses(uint8_t address, uint64_t restarts, TransferTexts const& texts,
                                 std::function<ErrorCode()> const& pass) {
    // 64 bits: the pass number cannot wrap before the bound is reached.
    for (uint64_t number = 1;; ++number) {
        ErrorCode result = pass();
        // Only the two timeout codes start another pass. Success and every other error end the
        // loop at once.
        if (result != ErrorCode::Timeout && result != ErrorCode::BusTimeout) {
            return result;
        }
        if (!running) {
            return ErrorCode::Timeout; // stopped: a new pass could not send a thing
        }
        // number counts finished passes, so restarts + 1 passes run at most. For example, with
        // restarts 2 the third timeout gives 3 > 2 and stops; with restarts 0 only one pass runs.
        if (number > restarts) {
            log(Log::Level::Warning, "%s", texts.tooMany);
            return ErrorCode::Timeout;
        }
        // A lost reply took the bus or the board offline; a pass that
        // could not go out would only spend the bound.
        if (auto const silent = silentBoard(address)) {
            log(Log::Level::Warning, "Got %s and %s does not answer, stopping the %s!",
                ec2str(result).c_str(), nameOf(*silent).c_str(), texts.what);
            return ErrorCode::Timeout;
        }
        log(Log::Level::Warning, "%s", texts.retry);
    }
}

} // namespace velt::ZRV480::Bus
