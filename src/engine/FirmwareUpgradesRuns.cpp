// Firmware upgrade runs: the manual upgrade of one board on a worker, the
// automatic run at the start of the monitoring thread, and applying the
// upgrades by rebooting the boards.

#include "engine/FirmwareUpgrades.h"

#include "engine/FirmwareIdentity.h"
#include "engine/LocalPath.h"

#include "bus/ErrorCode.h"
#include "bus/Firmware.h"
#include "bus/Parser.h"
#include "bus/Schema.h"
#include "foundation/AtomicFile.h"
#include "foundation/Log.h"
#include "foundation/String.h"
#include "foundation/Utils.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velt::ZRV480::BoardManager::Manager {

using Bus::Common::ec2str;
using Bus::Common::ErrorCode;
using State = Firmwares::State;
using Upgrade = Status::FirmwareUpgrade;

char const* const ServiceVersionFilePath = "serviceConsoleFirmwareVersion";

namespace {

constexpr uint8_t ServiceAddress = Bus::Schema::AddressService;
// How often the automatic run looks whether an apply in progress has ended.
constexpr auto ApplyPoll = std::chrono::milliseconds(50);
// Rebooted last, and only on mains: it powers the others.
constexpr char const* PowerSupplyName = "psu";

// An installed image leaves the firmware directory, so that the next start
// does not select it again while the board still waits for its reboot. Only
// the file that was uploaded goes: one replaced or changed since it was read
// is another image, left for the next start to judge. False when the move
// failed, the image still in the firmware directory.
bool moveToAccepted(Logger const& logger, Bus::ValueObjects::Firmware const& image,
                    std::string const& acceptedDir) {
    std::string const path = image.getFilepath();
    std::string const name = Utils::getFilenameFromFilepath(path);
    if (!image.fileUnchanged()) {
        logger.log(Log::Level::Warning,
                   "Not moving '%s' to '%s': the file changed after it was read for the upload",
                   name.c_str(), acceptedDir.c_str());
        return true;
    }
    if (std::rename(path.c_str(), Utils::combinePath(acceptedDir, name).c_str()) != 0) {
        logger.log(Log::Level::Error, "Failed to move '%s' to '%s': %s", name.c_str(),
                   acceptedDir.c_str(), std::strerror(errno));
        return false;
    }
    logger.log(Log::Level::Info, "Moved '%s' to '%s'", name.c_str(), acceptedDir.c_str());
    return true;
}

// The manager status once an upload or a reboot has settled: InProgress
// while any upload runs; else, whatever else happened, boards that wait for
// their reboot keep it at PendingReboot.
Upgrade settledState(EngineState const& s) {
    if (!s.uploading.empty()) {
        return Upgrade::InProgress;
    }
    return s.firmwares.rebootRequired() ? Upgrade::PendingReboot : Upgrade::None;
}

// Settles the status in `s`; a copy of it when that changed it.
std::optional<Status> settle(EngineState& s) {
    Upgrade const settled = settledState(s);
    if (s.status.getFirmwareUpgrade() == settled) {
        return std::nullopt;
    }
    s.status.setFirmwareUpgrade(settled);
    return s.status;
}

// The image goes with the call: once the selection lets go of it too, its
// file and its content are released as soon as the upload has ended,
// whatever its outcome (a file deleted meanwhile frees its space then).
ErrorCode uploadImage(Bus::Parser& parser, uint8_t address, Bus::ValueObjects::Firmware&& image,
                      uint8_t retries) {
    Bus::ValueObjects::Firmware const taken(std::move(image));
    return parser.boardOtaFirmwareUpgradeExecute(address, taken.getBinary(), retries);
}

} // namespace

ErrorCode FirmwareUpgrades::boardOtaFirmwareUpgrade(uint8_t address, std::string const& path,
                                                    bool force) {
    log(Log::Level::Info, "Firmware upgrade for %s with '%s'", boards.at(address).getName().c_str(),
        path.c_str());
    ErrorCode const checked = LocalPath::check(*this, path);
    if (checked != ErrorCode::Success) {
        return checked;
    }
    Firmware const image(path);
    if (!image.isValid()) {
        log(Log::Level::Warning, "Could not use firmware image '%s': %s", path.c_str(),
            image.problem().c_str());
        return ErrorCode::InvalidParameter;
    }
    ErrorCode const allowed = boardOtaFirmwareUpgradeAllowed(address, image.getHeader(), force);
    if (allowed != ErrorCode::Success) {
        return allowed;
    }
    // The bus uploads one image at a time: a second upload would only fail,
    // leaving its board's report failed (a pending reboot lost with it).
    std::optional<Firmwares::Firmware> previous;
    std::optional<uint8_t> const busy = state.with([&](EngineState& s) -> std::optional<uint8_t> {
        if (!s.uploading.empty()) {
            return *s.uploading.begin();
        }
        s.uploading.insert(address);
        s.otaImages.insert_or_assign(address, image);
        auto const found = s.firmwares.find(address);
        if (found != s.firmwares.end()) {
            previous = found->second;
        }
        s.firmwares[address] = {State::installing, image.getHeader().getVersion()};
        return std::nullopt;
    });
    if (busy) {
        log(Log::Level::Warning,
            "Firmware upgrade for %s refused: the upload to %s has not ended (%s)",
            boards.at(address).getName().c_str(), uploadName(*busy).c_str(),
            ec2str(ErrorCode::OtaLimit).c_str());
        return ErrorCode::OtaLimit;
    }
    if (!saveFirmwares()) {
        // A kill during an upload the file does not know of would leave the
        // board's earlier report standing for what the board then holds.
        withdrawUpload(address, previous);
        log(Log::Level::Warning,
            "Firmware upgrade for %s refused: its report could not be saved (%s)",
            boards.at(address).getName().c_str(), ec2str(ErrorCode::FileStorageError).c_str());
        return ErrorCode::FileStorageError;
    }
    hooks.startWorker(
        [this, address, image = image]() mutable { runManualUpgrade(address, std::move(image)); });
    return ErrorCode::Success;
}

void FirmwareUpgrades::runManualUpgrade(uint8_t address, Firmware image) {
    uint8_t const version = image.getHeader().getVersion();
    uint8_t retries = 0;
    state.with([&](EngineState& s) {
        s.firmwares[address] = {State::installing, version};
        retries = static_cast<uint8_t>(s.config.getRetransmit());
    });
    setFirmwareUpgradeState(Upgrade::InProgress);
    std::string const path = image.getFilepath();
    ErrorCode result = uploadImage(parser, address, std::move(image), retries);
    state.with([&](EngineState& s) { s.otaImages.erase(address); });
    if (result != ErrorCode::Success) {
        log(Log::Level::Warning, "Firmware upgrade of %s failed: %s",
            boards.at(address).getName().c_str(), ec2str(result).c_str());
    }
    endReport(address, result, version);
    bool const saved = saveFirmwares();
    if (!saved && result == ErrorCode::Success) {
        // The file does not say that the board waits for its reboot.
        result = installedNotKept(address, path, false);
        setReport(address, State::failed, version);
        saveFirmwares();
    } else if (result == ErrorCode::Success) {
        noteWaiting(address, version);
    }
    // Announced as still running: a request for the board in the meantime is
    // refused, so that it never takes this upload's end for its own.
    hooks.firmwareUpgradeFinished.emit(address, result);
    Status const snapshot = state.with([&](EngineState& s) {
        s.uploading.erase(address);
        s.status.setFirmwareUpgrade(settledState(s));
        return s.status;
    });
    hooks.statusChanged.emit(snapshot);
}

void FirmwareUpgrades::markAutomaticRun(bool pending) {
    state.with([&](EngineState& s) { s.automaticRun = pending; });
}

void FirmwareUpgrades::applyFirmwareUpgrades() {
    if (waitForApply()) {
        runAutomaticUpgrades();
    }
    // Also when it ended early, with nothing to install.
    markAutomaticRun(false);
}

bool FirmwareUpgrades::waitForApply() const {
    // Its reboots would cut the uploads short. Rare (an apply requested
    // just before the start) and over within seconds: polled.
    for (bool told = false; state.with([](EngineState const& s) { return s.applying; });
         told = true) {
        if (!running) {
            return false;
        }
        if (!told) {
            log(Log::Level::Info, "Firmware upgrades at start wait for the reboots being applied");
        }
        std::this_thread::sleep_for(ApplyPoll);
    }
    return true;
}

void FirmwareUpgrades::runAutomaticUpgrades() {
    if (!createFirmwareDirectories()) {
        return;
    }
    selectBoardImages();
    selectServiceImage();
    saveFirmwares();
    // Every report takes part, those loaded from the file included.
    std::optional<std::vector<Report>> const reports = startRun();
    if (!reports) {
        return;
    }
    // Served while the uploads run.
    hooks.readBoardsOnce();
    setFirmwareUpgradeState(Upgrade::InProgress);
    if (upgradeBoards(*reports)) {
        serviceConsoleFirmwareUpgrade();
    }
    // The boards a stop left wait for the next start. Applying is welcome
    // from now on, before the end is announced.
    state.with([&](EngineState& s) {
        for (auto const& report : *reports) {
            s.uploading.erase(report.first);
        }
        s.uploading.erase(ServiceAddress);
        s.automaticRun = false;
    });
    saveFirmwares();
    // Reports loaded from the file count as well as those of this run.
    settleUpgradeState();
}

void FirmwareUpgrades::selectBoardImages() {
    for (auto const& [address, board] : boards) {
        Bus::ValueObjects::BoardInfo info;
        ErrorCode const read = state.with([&, address = address](EngineState const& s) {
            info = s.boardCaches.at(address).boardInfo.second;
            return s.boardCaches.at(address).boardInfo.first;
        });
        if (read != ErrorCode::Success) {
            // No name to look an image up by.
            log(Log::Level::Info, "No firmware lookup for %s: it did not answer",
                board.getName().c_str());
            continue;
        }
        uint8_t const expected = board.getExpectedFirmwareVersion();
        if (expected == info.firmwareVersion) {
            continue;
        }
        std::string const nameWithRevision = FirmwareIdentity::nameWithRevision(info);
        std::optional<Firmware> const image = findFirmwareFile(expected, nameWithRevision);
        if (!image) {
            log(Log::Level::Error, "Could not find firmware for %s", nameWithRevision.c_str());
            continue;
        }
        state.with([&, address = address](EngineState& s) {
            s.otaImages.insert_or_assign(address, *image);
            s.firmwares[address] = {State::pendingInstallation, expected};
        });
    }
}

void FirmwareUpgrades::selectServiceImage() {
    readServiceVersion();
    uint8_t current = 0;
    state.with([&](EngineState const& s) { current = s.serviceConsoleVersion; });
    std::optional<Firmware> const console =
        findFirmwareFileGrater(current, FirmwareIdentity::ServiceNameWithRevision);
    if (!console) {
        log(Log::Level::Info, "Could not find firmware for %s",
            FirmwareIdentity::ServiceNameWithRevision);
        return;
    }
    state.with([&](EngineState& s) {
        s.otaImages.insert_or_assign(ServiceAddress, *console);
        s.firmwares[ServiceAddress] = {State::pendingInstallation,
                                       console->getHeader().getVersion()};
    });
}

std::optional<std::vector<FirmwareUpgrades::Report>> FirmwareUpgrades::startRun() {
    return state.with([&](EngineState& s) -> std::optional<std::vector<Report>> {
        if (s.otaImages.empty()) {
            return std::nullopt;
        }
        std::vector<Report> reports;
        for (auto const& report : s.firmwares) {
            // A manual upload accepted during the start is left to its worker.
            if (!s.uploading.insert(report.first).second) {
                continue;
            }
            if (report.first != ServiceAddress) {
                reports.push_back(report);
            }
        }
        return reports;
    });
}

bool FirmwareUpgrades::upgradeBoards(std::vector<Report> const& reports) {
    for (auto const& [address, report] : reports) {
        // A stop has cut the upload in progress short by stopping the bus
        // layer; the boards left wait for the next start.
        if (!running) {
            log(Log::Level::Info, "Engine stopping: firmware upgrades left for the next start");
            return false;
        }
        upgradeBoard(address, report);
    }
    return true;
}

void FirmwareUpgrades::upgradeBoard(uint8_t address, Firmwares::Firmware const& report) {
    bool const hasImage =
        state.with([&](EngineState const& s) { return s.otaImages.count(address) != 0; });
    ErrorCode result = ErrorCode::Success;
    if (!hasImage && report.state != State::pendingReboot) {
        // Left by an earlier run whose upload never completed: this run
        // has no image for it, so nothing waits for a reboot.
        result = ErrorCode::FileNotFound;
    } else {
        setReport(address, State::installing, report.version);
        result = boardOtaFirmwareUpgradeAuto(address);
    }
    if (result != ErrorCode::Success) {
        log(Log::Level::Warning, "Could not complete auto OTA update on %s: %s",
            boards.at(address).getName().c_str(), ec2str(result).c_str());
    }
    endReport(address, result, report.version);
    saveFirmwares();
    hooks.firmwareUpgradeFinished.emit(address, result);
    endUpload(address);
}

ErrorCode FirmwareUpgrades::boardOtaFirmwareUpgradeAuto(uint8_t address) {
    std::optional<Selection> const selected = selectedImage(address);
    if (!selected) {
        return ErrorCode::Success;
    }
    Firmware const& image = selected->image;
    ErrorCode const allowed = boardOtaFirmwareUpgradeAllowed(address, image.getHeader(), true);
    if (allowed != ErrorCode::Success) {
        return allowed;
    }
    ErrorCode const result = parser.boardOtaFirmwareUpgradeExecute(address, image.getBinary(), 1);
    if (result != ErrorCode::Success) {
        log(Log::Level::Error, "OTA '%s' for %s failed with '%s'. Will retry on next restart.",
            image.getFilepath().c_str(), boards.at(address).getName().c_str(),
            ec2str(result).c_str());
        return result;
    }
    return keepInstalled(address, *selected);
}

bool FirmwareUpgrades::serviceConsoleFirmwareUpgrade() {
    std::optional<Selection> const selected = selectedImage(ServiceAddress);
    if (!selected) {
        return false;
    }
    Firmware const& image = selected->image;
    if (boardOtaFirmwareUpgradeAllowedService(image.getHeader()) != ErrorCode::Success) {
        return false;
    }
    uint8_t const version = image.getHeader().getVersion();
    setReport(ServiceAddress, State::installing, version);
    int const relay = parser.fileTransmitProgress.connect(
        [this](float percent) { hooks.firmwareUpgradeProgress.emit(ServiceAddress, percent); });
    ErrorCode result = hooks.transmitFile(image.getBinary(), FirmwareIdentity::ServiceImageFile);
    parser.fileTransmitProgress.disconnect(relay);
    if (result != ErrorCode::Success) {
        log(Log::Level::Error,
            "OTA '%s' for ServiceConsole failed with '%s'. Will retry on next restart.",
            image.getFilepath().c_str(), ec2str(result).c_str());
    } else {
        result = keepInstalled(ServiceAddress, *selected);
    }
    if (result != ErrorCode::Success) {
        endReport(ServiceAddress, result, version);
        saveFirmwares();
    }
    hooks.firmwareUpgradeFinished.emit(ServiceAddress, result);
    endUpload(ServiceAddress);
    return result == ErrorCode::Success;
}

ErrorCode FirmwareUpgrades::keepInstalled(uint8_t address, Selection const& selected) {
    uint8_t const version = selected.image.getHeader().getVersion();
    bool kept = saveInstalled(address, version);
    // Before the move: a kill in between leaves a console image that is not
    // newer than the version, not one sent again.
    if (kept && address == ServiceAddress) {
        kept = writeServiceVersion(version);
    }
    if (kept) {
        kept = moveToAccepted(*this, selected.image, selected.acceptedDir);
    }
    if (kept) {
        noteWaiting(address, version);
    }
    return kept ? ErrorCode::Success
                : installedNotKept(address, selected.image.getFilepath(), true);
}

ErrorCode FirmwareUpgrades::installedNotKept(uint8_t address, std::string const& path,
                                             bool fromStart) {
    // A start takes up only the images it selects itself: nothing sends a
    // manual upload's image again unless it is asked for again.
    std::string const next = fromStart
                                 ? String::format("'%s' is left for the next start", path.c_str())
                                 : String::format("ask for the upload of '%s' again", path.c_str());
    log(Log::Level::Error,
        "Firmware upload to %s not kept as installed: a file could not be saved; %s (%s)",
        uploadName(address).c_str(), next.c_str(), ec2str(ErrorCode::FileStorageError).c_str());
    return ErrorCode::FileStorageError;
}

bool FirmwareUpgrades::writeServiceVersion(uint8_t version) {
    // Replaced whole: an empty file would read as version 0 and send the
    // image again at every start. Only the monitoring thread writes it.
    if (!AtomicFile::write(Utils::combinePath(appPath, ServiceVersionFilePath),
                           std::to_string(version) + "\n")) {
        log(Log::Level::Error, "Could not update %s: %s", ServiceVersionFilePath,
            std::strerror(errno));
        return false;
    }
    log(Log::Level::Info, "Updated service console firmware version to %d", version);
    return true;
}

ApplyOutcome FirmwareUpgrades::firmwareUpgradeApply() {
    std::optional<uint8_t> busy;
    bool automatic = false;
    // The refusals come first, whether or not a board waits now: an upload
    // that ends meanwhile waits for a reboot that would not come.
    bool const required = state.with([&](EngineState& s) {
        // A reboot would cut the upload short; the power supply's, every
        // upload.
        if (!s.uploading.empty()) {
            busy = *s.uploading.begin();
            return false;
        }
        if (s.automaticRun) {
            automatic = true;
            return false;
        }
        if (!s.firmwares.rebootRequired()) {
            return false;
        }
        s.applying = true;
        return true;
    });
    if (busy) {
        log(Log::Level::Warning,
            "Firmware upgrades not applied: the upload to %s has not ended (%s)",
            uploadName(*busy).c_str(), ec2str(ErrorCode::OtaLimit).c_str());
        return {ErrorCode::OtaLimit, {}};
    }
    if (automatic) {
        log(Log::Level::Warning,
            "Firmware upgrades not applied: the boards' initialisation and the upgrades at start "
            "have not ended (%s)",
            ec2str(ErrorCode::OtaLimit).c_str());
        return {ErrorCode::OtaLimit, {}};
    }
    if (!required) {
        return {};
    }
    ApplyOutcome outcome;
    std::optional<uint8_t> psu;
    for (auto const& [address, board] : boards) {
        if (board.getName() == PowerSupplyName) {
            psu = psu.value_or(address);
        } else if (waitsForReboot(address)) {
            rebootForUpgrade(address, outcome);
        }
    }
    // The service console restarts with the power it gets from the power
    // supply: the power supply is rebooted for either's image.
    if (psu && (waitsForReboot(*psu) || waitsForReboot(ServiceAddress))) {
        rebootPowerSupply(*psu, outcome);
    }
    state.with([](EngineState& s) { s.applying = false; });
    settleUpgradeState();
    return outcome;
}

void FirmwareUpgrades::rebootPowerSupply(uint8_t psu, ApplyOutcome& outcome) {
    ErrorCode rebooted = ErrorCode::Success;
    if (!hooks.poweredByMains()) {
        log(Log::Level::Warning, "Skipping PSU reboot, system is on batteries");
        rebooted = ErrorCode::OnBatteries;
        notApplied(psu, rebooted, outcome);
    } else {
        rebooted = rebootForUpgrade(psu, outcome);
    }
    // Seen to restart, the power supply took the console's report with it.
    if (rebooted != ErrorCode::Success) {
        notApplied(ServiceAddress, rebooted, outcome);
    }
}

ErrorCode FirmwareUpgrades::rebootForUpgrade(uint8_t address, ApplyOutcome& outcome) {
    unsigned const before = restartsSeen(address);
    // A stop ends the wait for the board: the boards not yet rebooted keep
    // their reports for the next start.
    ErrorCode rebooted = running ? hooks.reboot(address) : ErrorCode::Timeout;
    // An answer alone is no restart: only the board's initialisation, which
    // finds its reboot marker gone, says that it restarted. Until then its
    // report stays, in the file too, so that a kill meanwhile leaves it
    // waiting still.
    if (rebooted == ErrorCode::Success && !waitForRestart(address, before)) {
        rebooted = ErrorCode::Timeout;
    }
    if (rebooted != ErrorCode::Success) {
        notApplied(address, rebooted, outcome);
        return rebooted;
    }
    // The initialisation has settled the report by the version the board
    // came back with: a report failed now is an image the board did not take.
    std::optional<Firmwares::Firmware> const report = findReport(address);
    if (report && report->state == State::failed) {
        outcome.notApplied[address] = ErrorCode::InvalidBoardVersion;
        outcome.code = ErrorCode::InvalidBoardVersion;
    }
    return ErrorCode::Success;
}

bool FirmwareUpgrades::waitForRestart(uint8_t address, unsigned before) const {
    // Polled: the initialisation that finds the restart runs on the
    // monitoring thread, which must not wait for this one.
    auto const deadline = std::chrono::steady_clock::now() +
                          state.with([](EngineState const& s) { return s.restartWait; });
    while (restartsSeen(address) == before) {
        if (!running || std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(ApplyPoll);
    }
    return true;
}

unsigned FirmwareUpgrades::restartsSeen(uint8_t address) const {
    return state.with([&](EngineState const& s) {
        auto const found = s.restartsSeen.find(address);
        return found == s.restartsSeen.end() ? 0U : found->second;
    });
}

void FirmwareUpgrades::notApplied(uint8_t address, ErrorCode reason, ApplyOutcome& outcome) {
    if (!waitsForReboot(address)) {
        return;
    }
    log(Log::Level::Warning, "Firmware upgrade of %s not applied: it was not seen to restart (%s)",
        uploadName(address).c_str(), ec2str(reason).c_str());
    outcome.notApplied[address] = reason;
    outcome.code = reason;
}

bool FirmwareUpgrades::waitsForReboot(uint8_t address) const {
    std::optional<Firmwares::Firmware> const report = findReport(address);
    return report && report->state == State::pendingReboot;
}

std::optional<FirmwareUpgrades::Selection> FirmwareUpgrades::selectedImage(uint8_t address) const {
    return state.with([&](EngineState const& s) -> std::optional<Selection> {
        auto const found = s.otaImages.find(address);
        if (found == s.otaImages.end()) {
            return std::nullopt;
        }
        return Selection{found->second, s.acceptedDir};
    });
}

std::optional<Firmwares::Firmware> FirmwareUpgrades::findReport(uint8_t address) const {
    return state.with([&](EngineState const& s) -> std::optional<Firmwares::Firmware> {
        auto const found = s.firmwares.find(address);
        if (found == s.firmwares.end()) {
            return std::nullopt;
        }
        return found->second;
    });
}

void FirmwareUpgrades::boardRestarted(uint8_t address, unsigned version) {
    std::optional<Firmwares::Firmware> report = findReport(address);
    if (report && report->state == State::pendingReboot) {
        if (report->version == version) {
            log(Log::Level::Info, "Firmware upgrade of %s installed: it restarted on version %u",
                uploadName(address).c_str(), version);
            report.reset();
        } else {
            // Its image stays in the accepted directory: the next start does
            // not send it again, as the board refused it once already.
            log(Log::Level::Warning,
                "Firmware upgrade of %s not installed: it restarted on version %u, not %u; the "
                "image was not taken (%s)",
                uploadName(address).c_str(), version, report->version,
                ec2str(ErrorCode::InvalidBoardVersion).c_str());
            report->state = State::failed;
        }
    } else {
        // Whatever else was planned for the board is stale now.
        report.reset();
    }
    replaceReport(address, report);
    if (boards.at(address).getName() == PowerSupplyName && waitsForReboot(ServiceAddress)) {
        // The console restarts with the power it gets from the power supply.
        log(Log::Level::Info, "Firmware upgrade of %s installed: it restarted with %s",
            uploadName(ServiceAddress).c_str(), boards.at(address).getName().c_str());
        replaceReport(ServiceAddress, std::nullopt);
    }
    // Counted last: whoever waits for the restart finds the report settled.
    state.with([&](EngineState& s) {
        s.otaImages.erase(address);
        s.awaitingReboot.erase(address);
        ++s.restartsSeen[address];
    });
}

void FirmwareUpgrades::replaceReport(uint8_t address,
                                     std::optional<Firmwares::Firmware> const& report) {
    std::optional<Status> const changed = state.with([&](EngineState& s) {
        auto const found = s.firmwares.find(address);
        if (report) {
            s.firmwares[address] = *report;
        } else if (found != s.firmwares.end()) {
            s.firmwares.erase(found);
        }
        // A run in progress, and applying, settle the status themselves
        // when they end.
        bool const waiting = s.status.getFirmwareUpgrade() == Upgrade::PendingReboot && !s.applying;
        return waiting ? settle(s) : std::nullopt;
    });
    saveFirmwares();
    if (changed) {
        hooks.statusChanged.emit(*changed);
    }
}

void FirmwareUpgrades::failInterruptedUploads() {
    std::vector<uint8_t> const interrupted = state.with([](EngineState& s) {
        std::vector<uint8_t> addresses;
        for (auto& [address, report] : s.firmwares) {
            if (report.state == State::installing) {
                report.state = State::failed;
                addresses.push_back(address);
            }
        }
        return addresses;
    });
    for (uint8_t address : interrupted) {
        log(Log::Level::Warning,
            "Firmware upload to %s never ended (the service was stopped during it): failed",
            uploadName(address).c_str());
    }
    if (!interrupted.empty()) {
        saveFirmwares();
    }
}

void FirmwareUpgrades::endUpload(uint8_t address) {
    state.with([&](EngineState& s) { s.uploading.erase(address); });
}

std::string FirmwareUpgrades::uploadName(uint8_t address) const {
    return state.with([&](EngineState const& s) { return s.firmwares.nameOf(address); });
}

bool FirmwareUpgrades::saveInstalled(uint8_t address, uint8_t version) {
    setReport(address, State::pendingReboot, version);
    return saveFirmwares();
}

void FirmwareUpgrades::withdrawUpload(uint8_t address,
                                      std::optional<Firmwares::Firmware> const& previous) {
    state.with([&](EngineState& s) {
        s.uploading.erase(address);
        s.otaImages.erase(address);
        if (previous) {
            s.firmwares[address] = *previous;
        } else {
            s.firmwares.erase(s.firmwares.find(address));
        }
    });
}

void FirmwareUpgrades::setReport(uint8_t address, State reportState, uint8_t version) {
    state.with([&](EngineState& s) { s.firmwares[address] = {reportState, version}; });
}

void FirmwareUpgrades::noteWaiting(uint8_t address, uint8_t version) {
    state.with([&](EngineState& s) {
        s.awaitingReboot[address] = {State::pendingReboot, version};
    });
}

void FirmwareUpgrades::endReport(uint8_t address, ErrorCode result, uint8_t version) {
    if (result == ErrorCode::Success) {
        setReport(address, State::pendingReboot, version);
        return;
    }
    // The board still holds the image it took before, committed for its
    // next restart: it goes on waiting for it.
    std::optional<Firmwares::Firmware> const waiting =
        state.with([&](EngineState& s) -> std::optional<Firmwares::Firmware> {
            auto const found = s.awaitingReboot.find(address);
            if (found == s.awaitingReboot.end()) {
                s.firmwares[address] = {State::failed, version};
                return std::nullopt;
            }
            s.firmwares[address] = found->second;
            return found->second;
        });
    if (waiting) {
        log(Log::Level::Warning,
            "Firmware upload of %u to %s failed: its upgrade to %u still waits for its reboot",
            version, uploadName(address).c_str(), waiting->version);
    }
}

void FirmwareUpgrades::setFirmwareUpgradeState(Upgrade upgrade) {
    Status snapshot;
    state.with([&](EngineState& s) {
        s.status.setFirmwareUpgrade(upgrade);
        snapshot = s.status;
    });
    hooks.statusChanged.emit(snapshot);
}

void FirmwareUpgrades::settleUpgradeState() {
    std::optional<Status> const changed = state.with(settle);
    if (changed) {
        hooks.statusChanged.emit(*changed);
    }
}

} // namespace velt::ZRV480::BoardManager::Manager
