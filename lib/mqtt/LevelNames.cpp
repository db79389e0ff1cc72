/*
 * Interns level texts under reusable numbers with a user count each; the map's keys are views into
 * the entries' own strings, and freed numbers are reused before new ones.
 */
#include "mqtt/LevelNames.h"

#include "mqtt/FreeList.h"

// On an empty table these take numbers 0 and 1, matching plus and hash.
LevelNames::LevelNames() {
    acquire("+");
    acquire("#");
}

uint32_t LevelNames::acquire(std::string_view level) {
    auto const found = numbers.find(level);
    if (found != numbers.end()) {
        ++entries[found->second].users;
        return found->second;
    }
    uint32_t const name = takeFreeIndex(entries, unused);
    Entry& entry = entries[name];
    entry.text.assign(level);
    entry.users = 1;
    numbers.emplace(entry.text, name);
    return name;
}

void LevelNames::release(uint32_t name) {
    Entry& entry = entries[name];
    if (name == plus || name == hash || --entry.users > 0) {
        return;
    }
    // The map entry goes before the text is cleared, since its key views that string.
    numbers.erase(entry.text);
    entry.text = std::string();
    unused.push_back(name);
}

std::string const& LevelNames::text(uint32_t name) const {
    return entries[name].text;
}

uint32_t LevelNames::find(std::string_view level) const {
    auto const found = numbers.find(level);
    return found == numbers.end() ? none : found->second;
}
