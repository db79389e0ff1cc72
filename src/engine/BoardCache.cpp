/*
 * Seeds a board's cache with a Timeout entry for every status, telemetry and configuration slot
 * the board declares, so each slot has an entry before its first read. It also records
 * configuration outcomes.
 */
#include "engine/BoardCache.h"

namespace velt::ZRV480::BoardManager::Manager {

BoardCache::BoardCache() = default;

BoardCache::BoardCache(Bus::Board const& board) {
    for (auto const& entry : board.getStatuses()) {
        statuses.emplace(entry.first,
                         Entry<std::pair<uint16_t, std::string>>{ErrorCode::Timeout, {}});
    }
    for (auto const& entry : board.getTelemetries()) {
        telemetries.emplace(entry.first, Entry<nlohmann::json>{ErrorCode::Timeout, nullptr});
    }
    for (auto const& entry : board.getConfigs()) {
        configs.emplace(entry.first, Entry<nlohmann::json>{ErrorCode::Timeout, nullptr});
    }
}

BoardCache::~BoardCache() = default;

void BoardCache::setConfig(uint8_t slot, Entry<nlohmann::json> const& entry) {
    // Every outcome replaces the slot's entry, failures included; only a Success reaches
    // lastConfigs, so a failed read keeps the last good value there.
    configs[slot] = entry;
    if (entry.first == ErrorCode::Success) {
        lastConfigs[slot] = entry.second;
    }
}

} // namespace velt::ZRV480::BoardManager::Manager
