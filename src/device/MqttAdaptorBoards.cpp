/*
 * Builds the tree of getters and setters published for one board, and the closures behind its
 * leaves. boardToLambda groups the board's telemetry, status, config and misc entries under fixed
 * names, taking slot names from the board's schema and pairing each telemetry and status slot with
 * the engine's signal for that slot. Each leaf is a closure holding this, the address and the
 * slot, so the engine is asked again on every read or write rather than once when the tree is
 * built. Each result goes through successOrCodeLT, which gets the engine's code together with the
 * value, whether or not the call filled it.
 */
#include "device/MqttAdaptor.h"

#include "bus/Board.h"
#include "bus/BoardInfo.h"
#include "bus/BootloaderStatus.h"
#include "bus/Flags.h"
#include "bus/Schema.h"
#include "foundation/Refusal.h"
#include "foundation/String.h"

#include <map>
#include <string>
#include <utility>

namespace velt::ZRV480::BoardManager::Manager {

LambdaTree MqttAdaptor::boardToLambda(uint8_t address) {
    // Slot names come from this schema object, so the tree has exactly the slots the board
    // declares; the signals are looked up by the same slot numbers.
    Bus::Board const& board = engine->getBoards().at(address);
    auto& telemetrySignals = engine->getTelemetrySignals(address);
    auto& statusSignals = engine->getStatusSignals(address);

    // Slots are visited in ascending order and a name inserted twice keeps
    // its first node, so the lower slot of two equally named ones is reachable.
    LambdaTree telemetry;
    for (auto const& [slot, entry] : board.getTelemetries()) {
        telemetry.insert(
            {entry.name, LambdaTree(boardTelemetryGet(address, slot), telemetrySignals.at(slot))});
    }

    // Slot 0 is published through "board"; a slot outside the mask has no value.
    LambdaTree status;
    uint64_t const mask = board.getStatusMask();
    for (auto const& [slot, name] : board.getStatuses()) {
        // Shifting by slot % 64 keeps the shift inside the 64-bit mask. With mask 0b0110, slots 1
        // and 2 are published and slot 3 is not; a slot 65 would test bit 1.
        if (slot != 0 && ((mask >> (slot % 64)) & 1U) != 0) {
            status.insert(
                {name, LambdaTree(getBoardStatusSlot(address, slot), statusSignals.at(slot))});
        }
    }

    // Config leaves are read-write: each pairs the slot's getter with its setter, and no signal is
    // attached.
    LambdaTree config;
    for (auto const& [slot, entry] : board.getConfigs()) {
        config.insert(
            {entry.name, LambdaTree(boardConfigGet(address, slot), boardConfigSet(address, slot))});
    }

    // The bootloader flags can be written; the bootloader status is only read.
    LambdaTree bootloader;
    bootloader.insert(
        {"flags", LambdaTree(boardBootloaderFlagsGet(address), boardBootloaderFlagsSet(address))});
    bootloader.insert({"status", LambdaTree(boardBootloaderStatus(address))});

    LambdaTree misc;
    misc.insert({"info", LambdaTree(boardInfo(address))});
    misc.insert({"uptime", LambdaTree(boardUptime(address))});
    misc.insert({"bootloader", bootloader});
    // Only the main board's misc node gains the timestamp, bus statistics and network entries.
    if (address == Bus::Schema::AddressMain) {
        insertMainBoardNodes(misc);
    }

    LambdaTree node;
    // "board" carries the slot 0 summary of every status and error bit.
    node.insert({"board", LambdaTree(boardStatus(address))});
    node.insert({"telemetry", telemetry});
    node.insert({"status", status});
    node.insert({"config", config});
    node.insert({"misc", misc});
    return node;
}

// Shared by telemetry and config reads, which differ only in the Engine method. The member pointer
// is called on the engine each time the getter runs, and fills a fresh json value.
MqttAdaptor::Getter MqttAdaptor::slotValueGetter(SlotRead read, uint8_t address, uint8_t slot) {
    return [this, read, address, slot]() {
        json value;
        ErrorCode const code = (engine.get()->*read)(address, slot, value);
        return successOrCodeLT(code, value);
    };
}

MqttAdaptor::Getter MqttAdaptor::boardTelemetryGet(uint8_t address, uint8_t slot) {
    return slotValueGetter(&Engine::boardTelemetryGet, address, slot);
}

MqttAdaptor::Getter MqttAdaptor::getBoardStatusSlot(uint8_t address, uint8_t slot) {
    return [this, address, slot]() {
        std::pair<uint64_t, std::string> status;
        ErrorCode const code = engine->boardStatusSlotNGet(address, slot, status);
        // The pair is read as code then message.
        return successOrCodeLT(code, {{"code", status.first}, {"message", status.second}});
    };
}

MqttAdaptor::Getter MqttAdaptor::boardConfigGet(uint8_t address, uint8_t slot) {
    return slotValueGetter(&Engine::boardConfigGet, address, slot);
}

MqttAdaptor::Setter MqttAdaptor::boardConfigSet(uint8_t address, uint8_t slot) {
    return [this, address, slot](json const& written) {
        json value = written; // the engine leaves the board's echo in it
        std::string notSaved;
        ErrorCode const code = engine->boardConfigSet(address, slot, value, &notSaved);
        // A non-empty notSaved turns the reply into a refusal even when code is Success. The
        // refusal carries the code's number, its name and the notSaved text.
        if (!notSaved.empty()) {
            return Result{false, Refusal::of(static_cast<int32_t>(code), Bus::Common::ec2str(code),
                                             notSaved)};
        }
        return successOrCodeLT(code, value);
    };
}

MqttAdaptor::Getter MqttAdaptor::boardStatus(uint8_t address) {
    return [this, address]() -> Result {
        std::map<uint8_t, bool> statusBits;
        std::map<uint8_t, bool> errorBits;
        ErrorCode const code = engine->boardStatusSlot0Get(address, statusBits, errorBits);
        // On failure neither map is read and only the code is returned.
        if (code != ErrorCode::Success) {
            return {false, codeToJson(code)};
        }
        // Every status is listed; a bit the engine did not fill reads false.
        auto const bit = [](std::map<uint8_t, bool> const& bits, uint8_t slot) {
            auto const found = bits.find(slot);
            return found != bits.end() && found->second;
        };
        json value = {{"status", json::object()}, {"errors", json::object()}};
        // Unlike the status subtree, every named status is listed here, slot 0 and masked slots
        // included. With statuses {1:"door", 2:"fan"} and statusBits {1:true}, "status" becomes
        // {"door":true, "fan":false}.
        for (auto const& [slot, name] : engine->getBoards().at(address).getStatuses()) {
            value["status"][name] = bit(statusBits, slot);
            value["errors"][name] = bit(errorBits, slot);
        }
        return {true, value};
    };
}

MqttAdaptor::json MqttAdaptor::boardInfoToJson(Engine::BoardInfo const& info) {
    // The names go through toValidUtf8, so the object holds only valid UTF-8 text when it is
    // dumped.
    return {{"boardId", Bus::Board::idToStr(info.boardId)},
            {"boardName", String::toValidUtf8(info.boardName)},
            {"boardVersion", info.boardVersion},
            {"firmwareName", String::toValidUtf8(info.firmwareName)},
            {"firmwareVersion", info.firmwareVersion}};
}

MqttAdaptor::Getter MqttAdaptor::boardInfo(uint8_t address) {
    return [this, address]() {
        Engine::BoardInfo info;
        ErrorCode const code = engine->boardInfoGet(address, info);
        // The conversion runs even when the read fails; successOrCodeLT gets the code and decides
        // what is sent.
        return successOrCodeLT(code, boardInfoToJson(info));
    };
}

MqttAdaptor::Getter MqttAdaptor::boardUptime(uint8_t address) {
    return [this, address]() {
        // Starts at 0, so a failed read still hands over a defined number.
        uint32_t uptime = 0;
        ErrorCode const code = engine->boardUptimeGet(address, uptime);
        return successOrCodeLT(code, uptime);
    };
}

MqttAdaptor::Getter MqttAdaptor::boardBootloaderFlagsGet(uint8_t address) {
    return [this, address]() {
        Engine::Flags flags;
        ErrorCode const code = engine->boardBootloaderFlagsGet(address, flags);
        return successOrCodeLT(code, flags.toJson());
    };
}

MqttAdaptor::Setter MqttAdaptor::boardBootloaderFlagsSet(uint8_t address) {
    return [this, address](json const& written) -> Result {
        // Anything other than an object is refused before Flags is built from it and before the
        // engine is called.
        if (!written.is_object()) {
            return {false, codeToJson(ErrorCode::MalformedRequest)};
        }
        Engine::Flags flags(written);
        ErrorCode const code = engine->boardBootloaderFlagsSet(address, flags);
        // The reply shows the flags as they stand after the engine call.
        return successOrCodeLT(code, flags.toJson());
    };
}

MqttAdaptor::Getter MqttAdaptor::boardBootloaderStatus(uint8_t address) {
    return [this, address]() {
        Engine::BootloaderStatus status;
        ErrorCode const code = engine->boardBootloaderStatusGet(address, status);
        return successOrCodeLT(code, status.toJson());
    };
}

} // namespace velt::ZRV480::BoardManager::Manager
