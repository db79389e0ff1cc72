#pragma once

#include <cstdint>
#include <vector>

// The index of a place in `items` for a new element: the last one given back
// to `unused`, or a new one at the end. The caller resets what it finds there.
template <typename Items> uint32_t takeSlot(Items& items, std::vector<uint32_t>& unused) {
    if (unused.empty()) {
        items.emplace_back();
        return static_cast<uint32_t>(items.size() - 1);
    }
    uint32_t const slot = unused.back();
    unused.pop_back();
    return slot;
}
