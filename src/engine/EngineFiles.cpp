#include "engine/Engine.h"

#include "engine/LocalPath.h"
#include "engine/TransmitClaim.h"

#include "bus/ErrorCode.h"
#include "bus/Parser.h"
#include "bus/Protocol.h"
#include "foundation/AtomicFile.h"
#include "foundation/LocalFile.h"

#include <memory>
#include <string_view>

namespace velt::ZRV480::BoardManager::Manager {

using Bus::Common::ErrorCode;

namespace {

// A transfer's paths are judged before anything is read or sent: the
// request is refused at once, not on its worker.
ErrorCode checkPaths(Logger const& logger, Bus::Parser const& parser, std::string const& localPath,
                     std::string const& remoteName) {
    ErrorCode const local = LocalPath::check(logger, localPath);
    return local != ErrorCode::Success ? local : parser.mainFileNameCheck(remoteName);
}

} // namespace

ErrorCode Engine::mainFileTransmit(std::string const& localPath, std::string const& remoteName) {
    log(Log::Level::Debug, "mainFileTransmit(%s, %s)", localPath.c_str(), remoteName.c_str());
    ErrorCode const checked = checkPaths(*this, parser, localPath, remoteName);
    if (checked != ErrorCode::Success) {
        return checked;
    }
    // The main board counts a file's segments in 16 bits.
    LocalFile file(localPath, Bus::Protocol::MaxTransferSize);
    std::vector<uint8_t> bytes;
    if (!file.read(bytes)) {
        log(Log::Level::Warning, "Could not send file '%s': %s", localPath.c_str(),
            file.reason().c_str());
        return file.problem() == LocalFile::Problem::CannotOpen ? ErrorCode::FileNotFound
                                                                : ErrorCode::FileSizeError;
    }
    // Shared with the worker, which holds it until its send has ended.
    auto claim = std::make_shared<TransmitClaim>(transmitting);
    if (!claim->held()) {
        log(Log::Level::Warning, "Could not send file '%s': another file is being sent (%s)",
            localPath.c_str(), Bus::Common::ec2str(ErrorCode::FileLimit).c_str());
        return ErrorCode::FileLimit;
    }
    startWorker([this, claim, bytes = std::move(bytes), remoteName] {
        ErrorCode const result = transmitClaimed(bytes, remoteName);
        // Let go first: a send asked for on the finished notice is taken.
        claim->release();
        fileTransmitFinished.emit(result);
    });
    return ErrorCode::Success;
}

ErrorCode Engine::mainFileReceive(std::string const& localPath, std::string const& remoteName) {
    log(Log::Level::Debug, "mainFileReceive");
    ErrorCode const checked = checkPaths(*this, parser, localPath, remoteName);
    if (checked != ErrorCode::Success) {
        return checked;
    }
    // The target is only replaced once every byte has arrived (through a
    // file beside it renamed over it): a failed fetch leaves it as it was.
    // Here it is only made sure that it may be written.
    if (!AtomicFile::replaceable(localPath)) {
        log(Log::Level::Error, "Could not open file '%s'", localPath.c_str());
        return ErrorCode::FileInternalError;
    }

    startWorker([this, remoteName, localPath] {
        std::vector<uint8_t> bytes;
        ErrorCode result = parser.mainFileReceive(remoteName, bytes);
        if (result == ErrorCode::Success &&
            !AtomicFile::replace(
                localPath,
                std::string_view(reinterpret_cast<char const*>(bytes.data()), bytes.size()))) {
            log(Log::Level::Error, "Could not open file '%s'", localPath.c_str());
            result = ErrorCode::FileInternalError;
        }
        fileReceiveFinished.emit(result);
    });
    return ErrorCode::Success;
}

ErrorCode Engine::mainFileTransmit(std::vector<uint8_t> const& bytes,
                                   std::string const& remoteName) {
    TransmitClaim const claim(transmitting);
    if (!claim.held()) {
        // As the bus layer would answer, but without a request.
        return ErrorCode::FileLimit;
    }
    return transmitClaimed(bytes, remoteName);
}

ErrorCode Engine::transmitClaimed(std::vector<uint8_t> const& bytes,
                                  std::string const& remoteName) {
    log(Log::Level::Debug, "mainFileTransmit([binary], %s)", remoteName.c_str());
    return parser.mainFileTransmit(remoteName, bytes, true);
}

ErrorCode Engine::mainFileDelete(std::string const& remoteName) {
    return parser.mainFileDelete(remoteName);
}

ErrorCode Engine::mainFileChecksum(std::string const& remoteName, uint32_t& size, Md5& md5) {
    return parser.mainFileChecksum(remoteName, size, md5);
}

} // namespace velt::ZRV480::BoardManager::Manager
