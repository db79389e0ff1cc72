/*
 * File operations on the main board over Misc/Files requests. fileRequest sends each request and
 * splits the outcome into the transport code (sent) and the board's file result from the first two
 * payload bytes. The public calls try-lock fileMutex and return FileLimit at once when another
 * file operation holds it. Each then opens the file by name to get a one-byte handle, which
 * openFile caches so a later transmit can skip the open. Transmit and receive run passes under
 * transferPasses: segment 0 carries the sizes, and segments 1..count carry the data, with progress
 * emitted per segment. Delete and checksum are single requests on the handle.
 */
#include "bus/Parser.h"

#include "bus/Helpers.h"
#include "bus/Packet.h"
#include "bus/Protocol.h"
#include "bus/Trace.h"
#include "bus/WireFormat.h"
#include "foundation/CheckedLock.h"
#include "foundation/String.h"

#include <algorithm>

namespace velt::ZRV480::Bus {

using Common::ec2str;
using Common::ErrorCode;
using Common::Helpers;

namespace {

bool accepted(ErrorCode result) {
    // FileDone is accepted for data segments and for handle requests. Segment 0 of a transfer
    // still requires Success.
    return result == ErrorCode::Success || result == ErrorCode::FileDone;
}

std::vector<uint8_t> segmentRequest(uint8_t subCommand, uint8_t handle, uint16_t k) {
    // Layout is sub-command, handle, then the segment number low byte first. For example, k = 300
    // gives 0x2C, 0x01.
    return {subCommand, handle, static_cast<uint8_t>(k), static_cast<uint8_t>(k >> 8)};
}

} // namespace

const Parser::TransferTexts Parser::fileTransferTexts{"Got Timeout, re-trying transmission...",
                                                      "Too many timeouts, stopping transmission!",
                                                      "transmission"};

Parser::FileReply Parser::fileRequest(std::vector<uint8_t> const& request, Exchange const& how,
                                      Trace const& trace, std::vector<uint8_t>& payload) {
    ErrorCode sent = exchange(
        Packet(Protocol::AddressMain, Packet::Command::Misc, Protocol::Misc::Files, request), how,
        trace, payload);
    if (sent != ErrorCode::Success) {
        // On a transport failure both fields hold the same code, so callers may return either one.
        return {sent, sent};
    }
    if (payload.size() < 2) {
        return {ErrorCode::MalformedResponse, ErrorCode::MalformedResponse};
    }
    // The first two payload bytes are read as a signed 16-bit file result and mapped to an
    // ErrorCode by fileResult2ec.
    return {ErrorCode::Success, Helpers::fileResult2ec(static_cast<int16_t>(uint16At(payload, 0)))};
}

ErrorCode Parser::mainFileNameCheck(std::string const& fileName) const {
    // The name travels zero-terminated: a zero byte inside would cut it.
    if (fileName.find('\0') != std::string::npos) {
        log(Log::Level::Warning, "File name '%s' : the name holds a zero byte", fileName.c_str());
        return ErrorCode::MalformedRequest;
    }
    // A longer request would be lost on the way and time out, taking the bus
    // offline with it.
    if (fileName.size() > Protocol::File::NameMax) {
        log(Log::Level::Warning, "File name of %zu bytes : a request frame carries at most %zu",
            fileName.size(), Protocol::File::NameMax);
        return ErrorCode::InvalidParameter;
    }
    return ErrorCode::Success;
}

ErrorCode Parser::mainFileOpen(std::string const& fileName, uint8_t& handle) {
    Trace const trace(String::format("mainFileOpen(%s)", fileName.c_str()));
    logTrace(Log::Level::Debug, trace);
    ErrorCode const checked = mainFileNameCheck(fileName);
    if (checked != ErrorCode::Success) {
        return checked;
    }
    // Reserved first: GCC's release-mode bounds check misreads an insert into
    // a vector made from one byte.
    std::vector<uint8_t> request;
    // The request holds the name plus two bytes: the Open sub-command and the zero terminator.
    request.reserve(fileName.size() + 2);
    request.push_back(Protocol::File::Open);
    request.insert(request.end(), fileName.begin(), fileName.end());
    request.push_back(0);
    std::vector<uint8_t> payload;
    FileReply reply = fileRequest(request, fileExchange, trace, payload);
    if (reply.sent != ErrorCode::Success) {
        return reply.sent;
    }
    ErrorCode result = reply.result;
    if (result != ErrorCode::Success) {
        log(Log::Level::Warning, "File Open %s : %s", fileName.c_str(), ec2str(result).c_str());
        return result;
    }
    // The handle follows the two result bytes, so a successful open reply needs at least 3 bytes.
    if (payload.size() < 3) {
        return ErrorCode::MalformedResponse;
    }
    handle = payload[2];
    // The cache pairs the name with the handle. A skip-open transmit reuses it only when the name
    // matches exactly.
    openFile = std::make_shared<std::pair<std::string, int>>(fileName, handle);
    return ErrorCode::Success;
}

ErrorCode Parser::mainFileTransmit(std::string const& fileName, std::vector<uint8_t> const& data,
                                   bool open) {
    Trace const trace(
        String::format("mainFileTransmit(%s, %s)", fileName.c_str(), open ? "open" : "skip-open"));
    logTrace(Log::Level::Debug, trace);
    // tryLock does not wait: a second file operation fails with FileLimit instead of blocking.
    if (!fileMutex.tryLock()) {
        return ErrorCode::FileLimit;
    }
    // adopt_lock hands the lock taken by tryLock to the guard, which then releases it on every
    // return path below.
    CheckedLock busy(fileMutex, std::adopt_lock);
    uint16_t count = 0;
    if (!segmentCount(data.size(), count)) {
        log(Log::Level::Warning, "%s : %zu bytes do not fit 65535 segments", trace.c_str(),
            data.size());
        return ErrorCode::InvalidParameter;
    }
    uint8_t handle = 0;
    // mainFileOpen is called with fileMutex already held by this method.
    if (open) {
        ErrorCode opened = mainFileOpen(fileName, handle);
        if (opened != ErrorCode::Success) {
            return opened;
        }
    } else if (!openFile || openFile->first != fileName) {
        log(Log::Level::Warning, "Skip-Open requested but file descriptor is not cached");
        return ErrorCode::FileNotFound;
    } else {
        log(Log::Level::Debug, "File Descriptor already open, returning known");
        handle = static_cast<uint8_t>(openFile->second);
    }
    // Segment 0 is the header: Write, the handle, segment number 0, then the total byte size and
    // the segment count.
    std::vector<uint8_t> header = segmentRequest(Protocol::File::Write, handle, 0);
    uint32Append(header, static_cast<uint32_t>(data.size()));
    uint16Append(header, count);
    // Each pass restarts from the header and resends every segment. The lambda captures locals by
    // reference; they stay alive until transferPasses returns.
    return transferPasses(Protocol::AddressMain, configGet().retransmit, fileTransferTexts,
                          [&] { return fileTransmitPass(handle, trace, header, data, count); });
}

ErrorCode Parser::fileTransmitPass(uint8_t handle, Trace const& trace,
                                   std::vector<uint8_t> const& header,
                                   std::vector<uint8_t> const& data, uint16_t count) {
    std::vector<uint8_t> payload;
    FileReply reply = fileRequest(header, filePassExchange, trace, payload);
    if (reply.sent != ErrorCode::Success) {
        return reply.sent;
    }
    ErrorCode result = reply.result;
    log(Log::Level::Debug, "File %d segment %d/%d : %s", handle, 0, count, ec2str(result).c_str());
    // A non-Success header result, FileDone included, ends the pass and is handed back by
    // transferPasses, since it is not a timeout.
    if (result != ErrorCode::Success) {
        return result;
    }
    // k is 32 bits wide so that the loop can end when count is 65535; a 16-bit k would wrap to 0
    // and never exceed count.
    for (uint32_t k = 1; k <= count; ++k) {
        std::vector<uint8_t> segment =
            segmentRequest(Protocol::File::Write, handle, static_cast<uint16_t>(k));
        segmentAppend(segment, data, k);
        reply = fileRequest(segment, filePassExchange, trace, payload);
        if (reply.sent != ErrorCode::Success) {
            return reply.sent;
        }
        result = reply.result;
        log(Log::Level::Debug, "File %d segment %u/%d : %s", handle, k, count,
            ec2str(result).c_str());
        // FileDone on a data segment keeps the loop going; any other non-Success result ends the
        // pass.
        if (!accepted(result)) {
            return result;
        }
        // Progress is emitted only after the board accepts segment k.
        fileTransmitProgress.emit(segmentPercent(k, count));
    }
    return ErrorCode::Success;
}

ErrorCode Parser::mainFileReceive(std::string const& fileName, std::vector<uint8_t>& data) {
    Trace const trace(String::format("mainFileReceive(%s)", fileName.c_str()));
    logTrace(Log::Level::Debug, trace);
    if (!fileMutex.tryLock()) {
        return ErrorCode::FileLimit;
    }
    CheckedLock busy(fileMutex, std::adopt_lock);
    uint8_t handle = 0;
    ErrorCode opened = mainFileOpen(fileName, handle);
    if (opened != ErrorCode::Success) {
        return opened;
    }
    // Receive always opens the file again; it never uses the cached handle.
    return transferPasses(Protocol::AddressMain, configGet().retransmit, fileTransferTexts,
                          [&] { return fileReceivePass(handle, fileName, trace, data); });
}

ErrorCode Parser::fileReceivePass(uint8_t handle, std::string const& fileName, Trace const& trace,
                                  std::vector<uint8_t>& data) {
    std::vector<uint8_t> payload;
    FileReply reply = fileRequest(segmentRequest(Protocol::File::Read, handle, 0), filePassExchange,
                                  trace, payload);
    if (reply.sent != ErrorCode::Success) {
        return reply.sent;
    }
    ErrorCode result = reply.result;
    log(Log::Level::Debug, "File %s segment %d/? : %s", fileName.c_str(), 0,
        ec2str(result).c_str());
    if (result != ErrorCode::Success) {
        return result;
    }
    // The header reply must hold at least 8 bytes because the segment count sits at bytes 6 and 7.
    if (payload.size() < 8) {
        return ErrorCode::MalformedResponse;
    }
    uint16_t count = uint16At(payload, 6);
    log(Log::Level::Debug, "File %s segment %d/%d : %s", fileName.c_str(), 0, count, "Success");
    // A new pass starts again from an empty buffer.
    data.clear();
    for (uint32_t k = 1; k <= count; ++k) {
        reply = fileRequest(segmentRequest(Protocol::File::Read, handle, static_cast<uint16_t>(k)),
                            filePassExchange, trace, payload);
        if (reply.sent != ErrorCode::Success) {
            return reply.sent;
        }
        result = reply.result;
        log(Log::Level::Debug, "payload: %s ", Helpers::hexStr(payload, true).c_str());
        // A segment holds at most 128 bytes of the file: a longer reply is
        // no segment of it, and its bytes must not end up in the file.
        if (payload.size() > 2 + Protocol::SegmentSize) {
            log(Log::Level::Warning, "File %s segment %u/%d : %zu bytes, at most %zu expected",
                fileName.c_str(), k, count, payload.size() - 2, Protocol::SegmentSize);
            return ErrorCode::MalformedResponse;
        }
        // The first two bytes are the file result, so only the bytes after them are appended.
        data.insert(data.end(), payload.begin() + 2, payload.end());
        log(Log::Level::Debug, "File %d segment %u/%d : %s", handle, k, count,
            ec2str(result).c_str());
        if (!accepted(result)) {
            return result;
        }
        // For example, with count 4, progress is emitted four times, once after each accepted
        // segment.
        fileReceiveProgress.emit(segmentPercent(k, count));
    }
    return ErrorCode::Success;
}

// Callers hold fileMutex; this opens the file, then sends one request of just the sub-command and
// the handle.
ErrorCode Parser::fileHandleRequest(std::string const& fileName, Trace const& trace,
                                    uint8_t subCommand, char const* what,
                                    std::vector<uint8_t>& payload) {
    uint8_t handle = 0;
    ErrorCode opened = mainFileOpen(fileName, handle);
    if (opened != ErrorCode::Success) {
        return opened;
    }
    FileReply reply = fileRequest({subCommand, handle}, fileExchange, trace, payload);
    if (reply.sent != ErrorCode::Success) {
        return reply.sent;
    }
    ErrorCode result = reply.result;
    log(Log::Level::Debug, "File %s %s : %s", what, fileName.c_str(), ec2str(result).c_str());
    // A rejected result is logged as a warning with the trace and returned. FileDone is reported
    // to the caller as Success.
    if (!accepted(result)) {
        logTrace(Log::Level::Warning, trace, result);
        return result;
    }
    return ErrorCode::Success;
}

ErrorCode Parser::mainFileDelete(std::string const& fileName) {
    Trace const trace(String::format("mainFileDelete(%s)", fileName.c_str()));
    logTrace(Log::Level::Debug, trace);
    if (!fileMutex.tryLock()) {
        return ErrorCode::FileLimit;
    }
    CheckedLock busy(fileMutex, std::adopt_lock);
    std::vector<uint8_t> payload;
    // Delete reads nothing from the reply, so the payload is dropped.
    return fileHandleRequest(fileName, trace, Protocol::File::Delete, "delete", payload);
}

ErrorCode Parser::mainFileChecksum(std::string const& fileName, uint32_t& size,
                                   std::array<uint8_t, 16>& md5) {
    Trace const trace(String::format("mainFileChecksum(%s)", fileName.c_str()));
    logTrace(Log::Level::Debug, trace);
    if (!fileMutex.tryLock()) {
        return ErrorCode::FileLimit;
    }
    CheckedLock busy(fileMutex, std::adopt_lock);
    std::vector<uint8_t> payload;
    ErrorCode result =
        fileHandleRequest(fileName, trace, Protocol::File::Checksum, "checksum", payload);
    if (result != ErrorCode::Success) {
        return result;
    }
    // 22 bytes are the 2 result bytes, the 4-byte size, and the 16 checksum bytes.
    if (payload.size() < 22) {
        return ErrorCode::MalformedResponse;
    }
    size = uint32At(payload, 2);
    // The checksum bytes are copied from offsets 6 to 21 in order.
    std::copy_n(payload.begin() + 6, md5.size(), md5.begin());
    return ErrorCode::Success;
}

} // namespace velt::ZRV480::Bus
