#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Each distinct text of a topic level, kept once under a small number and
// counted by its users: thousands of filters share a few hundred level texts.
// The wildcard levels have fixed numbers.
//
// Threads: none of its own; its owner serialises the calls.
class LevelNames {
public:
    static constexpr uint32_t plus = 0;
    static constexpr uint32_t hash = 1;
    // The number of no level: a text no filter holds.
    static constexpr uint32_t none = UINT32_MAX;

    LevelNames();

    // The level's number, with one more user.
    uint32_t acquire(std::string_view level);
    // One user less; the text goes with its last user.
    void release(uint32_t name);
    // The level's number, or none.
    uint32_t find(std::string_view level) const;
    // The text of a level's number in use.
    std::string const& text(uint32_t name) const;

private:
    struct Entry {
        std::string text;
        uint32_t users = 0;
    };

    // By number; a deque, so the views below stay valid as it grows.
    std::deque<Entry> entries;
    std::vector<uint32_t> unused;
    std::unordered_map<std::string_view, uint32_t> numbers;
};
