#pragma once

#include <cstdint>
#include <vector>

// A free list over a vector of items: the index for a new element is the
// last one given back to `freeIndexes`, or a new one at the end. The caller
// resets what it finds there.
template <typename Items> uint32_t takeFreeIndex(Items& items, std::vector<uint32_t>& freeIndexes) {
    if (freeIndexes.empty()) {
        items.emplace_back();
        return static_cast<uint32_t>(items.size() - 1);
    }
    uint32_t const index = freeIndexes.back();
    freeIndexes.pop_back();
    return index;
}
