/*
 * Counts command-layer attempts in nested maps keyed by board address, command and slot.
 * registerStat records each attempt and the current run of failures. registerUndecodable turns the
 * last counted completion back into a failure by restoring the run saved at that completion. Both
 * go through countFailure, which warns when a run reaches five, and sumOf folds a board's entries
 * for toJson and summed.
 */
#include "bus/Statistics.h"

#include <nlohmann/json.hpp>

namespace velt::ZRV480::Bus {

using Common::ErrorCode;

namespace {

// The run length at which a failing slot is reported, once per run.
constexpr uint64_t FailureRunReported = 5;

} // namespace

Statistics::Statistics(std::map<uint8_t, std::string> boardNames)
    : Logger("[Manager::Statistics]"), names(std::move(boardNames)) {}

void Statistics::registerStat(Packet const& request, ErrorCode result) {
    // operator[] makes the board, command and slot entries on a first attempt; registerUndecodable
    // only looks them up and never creates any.
    Stat& stat = stats[request.getAddress()][request.getCommand()][request.getSlot()];
    stat.transmitted += 1;
    if (result == ErrorCode::Timeout || result == ErrorCode::BusTimeout) {
        stat.timeouts += 1;
    }
    if (result == ErrorCode::Success) {
        stat.completed += 1;
        // Kept for registerUndecodable: three failures, then a completion, then an undecodable
        // reply restore a run of three, which countFailure makes four.
        stat.runBeforeCompletion = stat.consecutiveFailures;
        stat.consecutiveFailures = 0;
        return;
    }
    countFailure(request, stat);
}

void Statistics::registerUndecodable(Packet const& request) {
    auto const board = stats.find(request.getAddress());
    if (board == stats.end()) {
        return;
    }
    auto const command = board->second.find(request.getCommand());
    if (command == board->second.end()) {
        return;
    }
    auto const slot = command->second.find(request.getSlot());
    // Nothing to undo when the slot was never attempted or has no completion left to take back.
    if (slot == command->second.end() || slot->second.completed == 0) {
        return;
    }
    Stat& stat = slot->second;
    stat.completed -= 1;
    stat.consecutiveFailures = stat.runBeforeCompletion;
    countFailure(request, stat);
}

void Statistics::countFailure(Packet const& request, Stat& stat) {
    stat.consecutiveFailures += 1;
    // Equality, not at least: the warning comes at the fifth failure of a run and not again until
    // a completion resets the run.
    if (stat.consecutiveFailures == FailureRunReported) {
        log(Log::Level::Warning, "%s %s %d had 5 consecutive failures!",
            nameOf(request.getAddress()).c_str(),
            Packet::commandToStr(request.getCommand()).c_str(), request.getSlot());
    }
}

Statistics::Stat Statistics::sumOf(Commands const& commands) {
    Stat sum;
    for (auto const& [command, slots] : commands) {
        for (auto const& [slot, stat] : slots) {
            sum.transmitted += stat.transmitted;
            sum.completed += stat.completed;
            sum.timeouts += stat.timeouts;
            sum.consecutiveFailures += stat.consecutiveFailures;
        }
    }
    return sum;
}

Statistics Statistics::summed() const {
    Statistics copy(names);
    for (auto const& [address, commands] : stats) {
        // Default command and slot 0 hold one entry per board, so toJson on the copy sums that
        // single entry to the same numbers.
        copy.stats[address][Packet::Command{}][0] = sumOf(commands);
    }
    return copy;
}

nlohmann::json Statistics::toJson() const {
    nlohmann::json result;
    for (auto const& [address, commands] : stats) {
        Stat const sum = sumOf(commands);
        nlohmann::json& board = result[nameOf(address)];
        board["completed"] = sum.completed;
        board["consecutiveFailures"] = sum.consecutiveFailures;
        board["timeouts"] = sum.timeouts;
        board["transmited"] = sum.transmitted;
        // An attempt adds to at most one of timeouts and completed, so what is left counts the
        // other failures.
        board["failures"] = sum.transmitted - sum.timeouts - sum.completed;
    }
    return result;
}

std::string Statistics::nameOf(uint8_t address) const {
    auto const it = names.find(address);
    return it == names.end() ? "unknown" : it->second;
}

} // namespace velt::ZRV480::Bus
