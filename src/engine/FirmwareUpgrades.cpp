// Firmware images and the rules an image's header must pass before upload.

#include "engine/FirmwareUpgrades.h"

#include "engine/FirmwareIdentity.h"

#include "bus/ErrorCode.h"
#include "bus/Firmware.h"
#include "bus/FirmwareHeader.h"
#include "bus/Helpers.h"
#include "foundation/CheckedLock.h"
#include "foundation/Log.h"
#include "foundation/String.h"
#include "foundation/Utils.h"

#include <sys/stat.h>

#include <list>
#include <sstream>
#include <string>
#include <utility>

namespace velt::ZRV480::BoardManager::Manager {

using Bus::Common::ErrorCode;
using Bus::ValueObjects::FirmwareHeader;

namespace {

// Makes the directory unless something is there already.
bool ensureDirectory(Logger const& logger, std::string const& path) {
    // Anything already at the path counts, even a plain file, so a non-directory there is reported
    // as success and only a later use of it fails.
    if (Utils::fileExists(path)) {
        return true;
    }
    logger.log(Log::Level::Info, "Creating %s directory", path.c_str());
    // mkdir makes only the last component, so the parent must already exist.
    if (::mkdir(path.c_str(), 0755) != 0) {
        logger.log(Log::Level::Error, "Could not create directory %s", path.c_str());
        return false;
    }
    return true;
}

// How a search picks an image of the right board by its version.
enum class VersionMatch { Exact, Greater };

// The first image of the board, in file-name order, whose version matches
// `reference`. File-name order: the directory's own order would make the
// choice between two qualifying images depend on the file system. Every
// name that is no image (a directory, a socket, a link to nothing, a file
// without a header...) says why in a line of its own.
std::optional<Bus::ValueObjects::Firmware> findImage(Logger const& logger,
                                                     std::string const& directory,
                                                     std::string const& nameWithRevision,
                                                     uint8_t reference, VersionMatch match) {
    // Only names matching "*.bin" are considered, and any of them may fail to parse.
    std::list<std::string> paths = Utils::listAll(directory, "*.bin");
    // Sorting is plain string order, so "fw10.bin" comes before "fw9.bin".
    paths.sort();
    for (std::string const& path : paths) {
        Bus::ValueObjects::Firmware image(path);
        if (!image.isValid()) {
            logger.log(Log::Level::Warning, "  - Skipping firmware '%s': %s", path.c_str(),
                       image.problem().c_str());
            continue;
        }
        // Another board's image, passed without a word.
        if (image.getHeader().getBoard() != nameWithRevision) {
            continue;
        }
        uint8_t const version = image.getHeader().getVersion();
        // Greater takes the first qualifying name, not the highest version: with reference 3,
        // "a.bin" at version 5 is chosen over "b.bin" at version 7.
        bool const selected =
            match == VersionMatch::Exact ? version == reference : version > reference;
        if (selected) {
            logger.log(Log::Level::Warning, "  - Selecting firmware '%s'", path.c_str());
            return image;
        }
        // The reason logged depends on the search mode, so each skipped image explains itself
        // against the reference it missed.
        if (match == VersionMatch::Exact) {
            logger.log(Log::Level::Info,
                       "  - Skipping firmware '%s': version does not match (requested=%d, "
                       "actual=%d)",
                       path.c_str(), reference, version);
        } else {
            logger.log(Log::Level::Info,
                       "  - Skipping firmware '%s': version is not grater (current=%d, actual=%d)",
                       path.c_str(), reference, version);
        }
    }
    // Also reached when the directory holds no "*.bin" at all.
    return std::nullopt;
}

// The header checks shared by boards and the service console: same
// firmware, same board and revision, a newer version, a releasable build.
ErrorCode checkImage(Logger const& logger, FirmwareHeader const& header,
                     std::string const& firmwareName, std::string const& nameWithRevision,
                     unsigned currentVersion) {
    // The checks run in this order and the first one that fails decides; each failure gives
    // InvalidParameter, so callers can't tell them apart except by the log.
    if (header.getFirmware() != firmwareName) {
        logger.log(Log::Level::Info, "Firmware name does not match (%s != %s)",
                   header.getFirmware().c_str(), firmwareName.c_str());
        return ErrorCode::InvalidParameter;
    }
    if (header.getBoard() != nameWithRevision) {
        logger.log(Log::Level::Info, "Board name does not match (%s != %s)",
                   header.getBoard().c_str(), nameWithRevision.c_str());
        return ErrorCode::InvalidParameter;
    }
    // An equal version is refused: with current 4, an image of version 4 fails and 5 passes.
    if (header.getVersion() <= currentVersion) {
        logger.log(Log::Level::Info, "New firmware version must be grater (new=%d, current=%u)",
                   header.getVersion(), currentVersion);
        return ErrorCode::InvalidParameter;
    }
    // OTA and RELEASE builds both pass; any other build type is refused.
    if (header.getBuild() != FirmwareHeader::OTA && header.getBuild() != FirmwareHeader::RELEASE) {
        logger.log(Log::Level::Info, "New firmware build type must be RELEASE (build=%s)",
                   FirmwareHeader::buildToStr(header.getBuild()).c_str());
        return ErrorCode::InvalidParameter;
    }
    return ErrorCode::Success;
}

} // namespace

FirmwareUpgrades::FirmwareUpgrades(Bus::Parser& busParser, Guarded<EngineState>& engineState,
                                   std::map<uint8_t, Bus::Board> const& engineBoards,
                                   std::string appDir, std::atomic<bool> const& engineRunning,
                                   EngineHooks engineHooks)
    : Logger("Engine"), parser(busParser), state(engineState), boards(engineBoards),
      appPath(std::move(appDir)), running(engineRunning), hooks(std::move(engineHooks)) {}

FirmwareUpgrades::~FirmwareUpgrades() = default;

bool FirmwareUpgrades::createFirmwareDirectories() {
    std::string const images = Utils::combinePath(appPath, "firmwares");
    std::string const accepted = Utils::combinePath(appPath, "firmwares/accepted");
    // The short-circuit matters: "accepted" sits inside "firmwares", so it is tried only once its
    // parent exists.
    if (!ensureDirectory(*this, images) || !ensureDirectory(*this, accepted)) {
        log(Log::Level::Error, "Could not create firmware sub-directories!");
        return false;
    }
    // Both paths are published under one lock, so a reader never sees one set without the other;
    // the lambda's true becomes the result.
    return state.with([&](EngineState& s) {
        s.firmwaresDir = images;
        s.acceptedDir = accepted;
        return true;
    });
}

std::optional<FirmwareUpgrades::Firmware>
FirmwareUpgrades::findFirmwareFile(uint8_t version, std::string const& nameWithRevision) const {
    log(Log::Level::Info, "Looking for firmware file %s version %d", nameWithRevision.c_str(),
        version);
    std::string directory;
    // The directory is copied out under the lock, so the file scan runs without holding it.
    state.with([&](EngineState const& s) { directory = s.firmwaresDir; });
    return findImage(*this, directory, nameWithRevision, version, VersionMatch::Exact);
}

std::optional<FirmwareUpgrades::Firmware>
FirmwareUpgrades::findFirmwareFileGrater(uint8_t current,
                                         std::string const& nameWithRevision) const {
    log(Log::Level::Info, "Looking for firmware file %s grater than %d", nameWithRevision.c_str(),
        current);
    std::string directory;
    state.with([&](EngineState const& s) { directory = s.firmwaresDir; });
    return findImage(*this, directory, nameWithRevision, current, VersionMatch::Greater);
}

ErrorCode FirmwareUpgrades::boardOtaFirmwareUpgradeAllowed(uint8_t address,
                                                           FirmwareHeader const& header,
                                                           bool force) {
    // boards.at throws std::out_of_range for an address not in the map, before anything is logged.
    std::string const trace =
        String::format("boardOtaFirmwareUpgradeAllowed(%s)%s", boards.at(address).getName().c_str(),
                       force ? " forced" : "");
    log(Log::Level::Debug, "%s", trace.c_str());

    std::pair<ErrorCode, Bus::ValueObjects::BoardInfo> cached;
    // The cached read result is copied out under the lock; boardCaches.at also throws for an
    // unknown address.
    state.with([&](EngineState const& s) { cached = s.boardCaches.at(address).boardInfo; });
    auto const& [code, info] = cached;
    // A board whose last read failed is refused with that read's own error, even when forced,
    // because there is no name or version to judge by.
    if (code != ErrorCode::Success) {
        log(Log::Level::Warning, "%s : %s", trace.c_str(), Bus::Common::ec2str(code).c_str());
        return code;
    }
    std::string const nameWithRevision = FirmwareIdentity::nameWithRevision(info);
    log(Log::Level::Info, "Current: %s (%s) for %s", info.firmwareName.c_str(),
        FirmwareHeader::versionToStr(static_cast<uint8_t>(info.firmwareVersion)).c_str(),
        nameWithRevision.c_str());
    // Force skips every header check; the automatic run always passes true, since its images were
    // already chosen by name and version.
    if (force) {
        return ErrorCode::Success;
    }
    return checkImage(*this, header, info.firmwareName, nameWithRevision, info.firmwareVersion);
}

ErrorCode FirmwareUpgrades::boardOtaFirmwareUpgradeAllowedService(FirmwareHeader const& header) {
    log(Log::Level::Debug, "boardOtaFirmwareUpgradeAllowedService()");
    // It stays 0 when nothing has stored a console version yet, so any image with a version above
    // 0 passes the version check.
    uint8_t current = 0;
    state.with([&](EngineState const& s) { current = s.serviceConsoleVersion; });
    log(Log::Level::Info, "Current: %s (%s) for %s", FirmwareIdentity::ServiceFirmwareName,
        FirmwareHeader::versionToStr(current).c_str(), FirmwareIdentity::ServiceNameWithRevision);
    return checkImage(*this, header, FirmwareIdentity::ServiceFirmwareName,
                      FirmwareIdentity::ServiceNameWithRevision, current);
}

void FirmwareUpgrades::readServiceVersion() {
    std::string text;
    // A missing or unreadable file leaves the stored version as it was.
    if (Bus::Common::Helpers::fileToStr(Utils::combinePath(appPath, ServiceVersionFilePath),
                                        text) != ErrorCode::Success) {
        return;
    }
    std::istringstream words(text);
    std::string word;
    // Only the first whitespace-separated word is read; a non-numeric first word leaves the stored
    // version unchanged.
    if (!(words >> word) || !String::isNumeric(word)) {
        return;
    }
    // Base 0 as the file has always been read: "010" is octal.
    uint8_t const version = static_cast<uint8_t>(String::toInteger(word, 0));
    state.with([&](EngineState& s) { s.serviceConsoleVersion = version; });
}

Firmwares FirmwareUpgrades::firmwareUpgradeGet() const {
    // It returns a copy made under the lock, so callers can read it after the lock is released.
    return state.with([&](EngineState const& s) { return s.firmwares; });
}

bool FirmwareUpgrades::saveFirmwares() {
    // The file mutex is taken before the snapshot so that, of two concurrent saves, the one that
    // writes last also holds the newer reports; taking it inside state.with would reverse the lock
    // order the class relies on.
    CheckedLock file(reportFileMutex);
    Firmwares const snapshot = firmwareUpgradeGet();
    // False tells callers that the file lags behind the in-memory reports; the upload paths then
    // fail or withdraw the report.
    return snapshot.save();
}

} // namespace velt::ZRV480::BoardManager::Manager
