#pragma once

#include "engine/ApplyOutcome.h"
#include "engine/EngineState.h"
#include "engine/Firmwares.h"
#include "engine/Status.h"

#include "bus/Board.h"
#include "bus/ErrorCode.h"
#include "bus/Firmware.h"
#include "bus/FirmwareHeader.h"
#include "foundation/CheckedMutex.h"
#include "foundation/Guarded.h"
#include "foundation/Logger.h"
#include "foundation/Signal.h"
#include "foundation/ThreadSafety.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velt::ZRV480::Bus {
class Parser;
} // namespace velt::ZRV480::Bus

namespace velt::ZRV480::BoardManager::Manager {

// Name of the service console's version file in the program directory.
extern char const* const ServiceVersionFilePath;

// The firmware images, the rules an image's header must pass, the upgrade
// reports with their file, and the runs: the manual upgrade of one board on a
// worker, the automatic run at the start of the monitoring thread, and
// applying the upgrades by rebooting the boards. It logs as the engine.
//
// The reports, the selected images, the directories and the console's
// version live in the engine's `state`, under its leaf lock; reportFileMutex
// serialises the writes of the report file and is taken before that lock.
// The console's version file is written only by the monitoring thread, so it
// needs no lock of its own.
class FirmwareUpgrades : public Logger {
public:
    using ErrorCode = Bus::Common::ErrorCode;
    using Firmware = Bus::ValueObjects::Firmware;
    using FirmwareHeader = Bus::ValueObjects::FirmwareHeader;

    // The engine's signals the runs emit and what they ask the engine to do.
    struct EngineHooks {
        Signal<Status const&>& statusChanged;
        Signal<uint8_t, float>& firmwareUpgradeProgress;
        Signal<uint8_t, ErrorCode>& firmwareUpgradeFinished;
        // Runs the work on a worker the engine waits for when it stops.
        std::function<void(std::function<void()>)> startWorker;
        // Sends bytes to the main board as a file of that name.
        std::function<ErrorCode(std::vector<uint8_t> const&, std::string const&)> transmitFile;
        // Requests the board's reboot; its initialisation then finds it
        // restarted.
        std::function<ErrorCode(uint8_t)> reboot;
        std::function<bool()> poweredByMains;
        // Reads every board's values once: the uploads of the automatic run
        // hold the monitoring loop back, maybe for minutes.
        std::function<void()> readBoardsOnce;
    };

    // Everything given must outlive the part; `appPath` holds the report
    // file, the firmware directories and the console's version file.
    FirmwareUpgrades(Bus::Parser& parser, Guarded<EngineState>& state,
                     std::map<uint8_t, Bus::Board> const& boards, std::string appPath,
                     std::atomic<bool> const& running, EngineHooks hooks);
    ~FirmwareUpgrades() override;
    FirmwareUpgrades(FirmwareUpgrades const&) = delete;
    FirmwareUpgrades& operator=(FirmwareUpgrades const&) = delete;

    // Images and rules (FirmwareUpgrades.cpp).
    bool createFirmwareDirectories();
    std::optional<Firmware> findFirmwareFile(uint8_t version,
                                             std::string const& nameWithRevision) const;
    std::optional<Firmware> findFirmwareFileGrater(uint8_t current,
                                                   std::string const& nameWithRevision) const;
    ErrorCode boardOtaFirmwareUpgradeAllowed(uint8_t address, FirmwareHeader const& header,
                                             bool force);
    ErrorCode boardOtaFirmwareUpgradeAllowedService(FirmwareHeader const& header);
    void readServiceVersion();

    // The reports: a copy, and the file written from a copy.
    Firmwares firmwareUpgradeGet() const;
    bool saveFirmwares() EXCLUDES(reportFileMutex);

    // Runs (FirmwareUpgradesRuns.cpp).
    // Accepts or refuses at once; the upload runs on a worker.
    ErrorCode boardOtaFirmwareUpgrade(uint8_t address, std::string const& path, bool force);
    // The start has decided that the automatic run follows (true), or was
    // cut short before it (false).
    void markAutomaticRun(bool pending);
    // The automatic run: selects the images, installs them, then the
    // console's; once an apply in progress has ended.
    void applyFirmwareUpgrades();
    ErrorCode boardOtaFirmwareUpgradeAuto(uint8_t address);
    bool serviceConsoleFirmwareUpgrade();
    // Reboots every board whose report waits for it, the power-supply board
    // last (also for the console's report) and only on mains, each waiting
    // until it is seen to restart. A board not seen to restart keeps its
    // report; one that came back on another version fails it. Refused
    // with OtaLimit, rebooting nothing, while an upload runs and until the
    // boards were initialised and the automatic run after it has ended.
    ApplyOutcome firmwareUpgradeApply();
    // The board's initialisation found it restarted (its reboot marker
    // gone), running `version`: a report that waited for the restart goes
    // when the board runs its version, and is failed when it does not; any
    // other report goes. The power supply's restart takes the console's
    // waiting report with it. PendingReboot goes once no report waits.
    void boardRestarted(uint8_t address, unsigned version);
    // How many restarts the board's initialisations found.
    unsigned restartsSeen(uint8_t address) const;
    // At start, before any upload: a report still installing belongs to an
    // upload that a crash or a kill cut short; it is failed from now on.
    void failInterruptedUploads();

private:
    using Report = std::pair<uint8_t, Firmwares::Firmware>;

    // An image chosen for a board, and where it goes once installed.
    struct Selection {
        Firmware image;
        std::string acceptedDir;
    };

    std::optional<Selection> selectedImage(uint8_t address) const;
    void setReport(uint8_t address, Firmwares::State reportState, uint8_t version);
    // An image is on the board and kept as installed: the board holds it
    // until its restart, whatever a later upload does.
    void noteWaiting(uint8_t address, uint8_t version);
    // An upload has ended: the report waits for the reboot, or is failed;
    // but a board whose earlier image waits for its reboot keeps that report.
    void endReport(uint8_t address, ErrorCode result, uint8_t version);
    // The report replaced or erased and saved; the status settled unless a
    // run or applying will.
    void replaceReport(uint8_t address, std::optional<Firmwares::Firmware> const& report);
    // An upload has ended well: the report, saved, says so before its image
    // leaves the firmware directory, so that a kill in between never leaves
    // an installed image that no start finds again with a report that does
    // not wait for the reboot. False when the file could not be saved.
    bool saveInstalled(uint8_t address, uint8_t version);
    // The files after an upload that ended well, each only once the one
    // before was saved: the report, the console's version file, the image's
    // move. FileStorageError, the image left where it was, when one failed:
    // the upload then counts as failed, as nothing on disk says otherwise.
    ErrorCode keepInstalled(uint8_t address, Selection const& selected);
    // Logs that the upload from `path` is not kept as installed, and whether
    // the next start takes its image up (`fromStart`: the automatic run's);
    // FileStorageError.
    ErrorCode installedNotKept(uint8_t address, std::string const& path, bool fromStart);
    // Replaces the console's version file; false, logged, when it could not.
    bool writeServiceVersion(uint8_t version);
    // An accepted manual upgrade that cannot start after all: the board's
    // report back to what it was.
    void withdrawUpload(uint8_t address, std::optional<Firmwares::Firmware> const& previous);
    std::optional<Firmwares::Firmware> findReport(uint8_t address) const;
    // Sets the firmware-upgrade state in `state`, then emits statusChanged
    // with a snapshot.
    void setFirmwareUpgradeState(Status::FirmwareUpgrade upgrade);
    // PendingReboot while any board waits for its reboot, else None;
    // statusChanged is emitted when that changes the status.
    void settleUpgradeState();

    // Takes the image: it is let go when the upload ends.
    void runManualUpgrade(uint8_t address, Firmware image);
    void runAutomaticUpgrades();
    // False when a stop came first.
    bool waitForApply() const;
    // The images of the boards not at their expected version, then the
    // console's if one is newer than its version file says.
    void selectBoardImages();
    void selectServiceImage();
    // The boards' reports to run, nothing when no image was selected; they
    // and the console count as uploading from now on.
    std::optional<std::vector<Report>> startRun();
    // False when a stop cut the run short.
    bool upgradeBoards(std::vector<Report> const& reports);
    void upgradeBoard(uint8_t address, Firmwares::Firmware const& report);
    // Applying: the board's reboot and the wait for its restart; Success
    // once it was seen to restart. A board not seen to restart, or back on
    // another version, goes into `outcome`.
    ErrorCode rebootForUpgrade(uint8_t address, ApplyOutcome& outcome);
    void rebootPowerSupply(uint8_t psu, ApplyOutcome& outcome);
    // False when the wait ran out, or a stop came, first.
    bool waitForRestart(uint8_t address, unsigned before) const;
    // A board whose report waits for its reboot was not seen to restart.
    void notApplied(uint8_t address, ErrorCode reason, ApplyOutcome& outcome);
    bool waitsForReboot(uint8_t address) const;
    // The board's upload has ended and its end been announced.
    void endUpload(uint8_t address);
    // The board's name as the reports give it.
    std::string uploadName(uint8_t address) const;

    Bus::Parser& parser;
    Guarded<EngineState>& state;
    std::map<uint8_t, Bus::Board> const& boards;
    std::string const appPath;
    std::atomic<bool> const& running;
    EngineHooks hooks;
    CheckedMutex reportFileMutex;
};

} // namespace velt::ZRV480::BoardManager::Manager
