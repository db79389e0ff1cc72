/*
 * Uploads a firmware image to one board's bootloader over the bus, with at most one upgrade
 * running in the parser at a time. boardOtaFirmwareUpgradeExecute holds otaMutex for the whole
 * upgrade and checks that the image fits the segment count. It builds a header carrying the image
 * size, CRC and segment count, then hands firmwarePass to transferPasses together with attempts
 * and the timeout messages. Each pass sends the header and then every data segment in order. It
 * stops at the first refused reply and reports progress after each accepted segment.
 */
#include "bus/Parser.h"

#include "bus/CRC.h"
#include "bus/Helpers.h"
#include "bus/Packet.h"
#include "bus/Protocol.h"
#include "bus/Trace.h"
#include "bus/WireFormat.h"
#include "foundation/CheckedLock.h"
#include "foundation/String.h"

namespace velt::ZRV480::Bus {

using Common::ec2str;
using Common::ErrorCode;
using Common::Helpers;

namespace {

// Bootloader request prefix: the opcode, then the 16-bit segment number low byte first. For
// example, k=0x0102 gives {Segment, 0x02, 0x01}, and number 0 is the header.
std::vector<uint8_t> segmentRequest(uint16_t k) {
    return {Protocol::Bootloader::Segment, static_cast<uint8_t>(k), static_cast<uint8_t>(k >> 8)};
}

} // namespace

ErrorCode Parser::boardOtaFirmwareUpgradeExecute(uint8_t address, std::vector<uint8_t> const& image,
                                                 uint8_t attempts) {
    std::string const& boardName = names.at(address);
    Trace const trace([&boardName] {
        return String::format("boardOtaFirmwareUpgradeExecute(%s)", boardName.c_str());
    });
    logTrace(Log::Level::Debug, trace);
    // A second upgrade started meanwhile gets OtaLimit instead of waiting. adopt_lock hands the
    // lock already held to busy, which releases it on every return path.
    if (!otaMutex.tryLock()) {
        return ErrorCode::OtaLimit;
    }
    CheckedLock busy(otaMutex, std::adopt_lock);
    uint16_t count = 0;
    // segmentCount fails when the image needs more segments than the 16-bit count can name.
    if (!segmentCount(image.size(), count)) {
        log(Log::Level::Warning, "%s : %zu bytes do not fit 65535 segments", trace.c_str(),
            image.size());
        return ErrorCode::InvalidParameter;
    }
    // The bootloader's CRC starts from a zero register.
    uint32_t crc = CRC::CRC32_update(0xFFFFFFFF, image);
    // Header layout: segment-0 prefix, image size, CRC, segment count. It is built once and resent
    // unchanged at the start of every pass.
    std::vector<uint8_t> header = segmentRequest(0);
    uint32Append(header, static_cast<uint32_t>(image.size()));
    uint32Append(header, crc);
    uint16Append(header, count);
    return transferPasses(
        address, attempts,
        {"Got Timeout, re-trying upgrade...", "Too many timeouts, stopping attempts!", "upgrade"},
        [&] { return firmwarePass(address, trace, header, image, count); });
}

ErrorCode Parser::firmwarePass(uint8_t address, Trace const& trace,
                               std::vector<uint8_t> const& header,
                               std::vector<uint8_t> const& image, uint16_t count) {
    std::string const& boardName = names.at(address);
    // k is 32-bit so that k <= count ends when count is 65535; a 16-bit counter would wrap to 0
    // and loop forever. Segment 0 is the header and 1..count are data, so count+1 requests go out.
    for (uint32_t k = 0; k <= count; ++k) {
        std::vector<uint8_t> request = header;
        if (k > 0) {
            request = segmentRequest(static_cast<uint16_t>(k));
            segmentAppend(request, image, k);
        }
        std::vector<uint8_t> payload;
        ErrorCode sent =
            exchange(Packet(address, Packet::Command::Misc, Protocol::Misc::Bootloader, request),
                     otaPassExchange, trace, payload);
        if (sent != ErrorCode::Success) {
            return sent;
        }
        if (payload.size() < 2) {
            return ErrorCode::MalformedResponse;
        }
        // The first two reply bytes, read as a signed 16-bit status, are mapped to an ErrorCode.
        ErrorCode result = Helpers::otaResult2ec(static_cast<int16_t>(uint16At(payload, 0)));
        log(Log::Level::Debug, "Firmware %s segment %u/%d : %s", boardName.c_str(), k, count,
            ec2str(result).c_str());
        // The header needs Success; a data segment may also commit the image.
        bool accepted = result == ErrorCode::Success || (k > 0 && result == ErrorCode::OtaCommit);
        if (!accepted) {
            return result;
        }
        // Progress counts only data segments, so the header reports none.
        if (k > 0) {
            firmwareUpgradeProgress.emit(address, segmentPercent(k, count));
        }
    }
    return ErrorCode::Success;
}

} // namespace velt::ZRV480::Bus
