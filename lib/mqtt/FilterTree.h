#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "mqtt/LevelNames.h"

// Topic filters with a number each, as a tree of their levels, matched by
// MQTT's own rule: '+' takes one level, the empty one too; a trailing '#' any
// number of them, the parent level too; neither takes a first level that
// starts with '$'. Filters that share their first levels share their nodes,
// and a level's text is kept once however many filters hold it, so the
// service's tens of thousands of filters cost a few bytes each and a topic is
// matched in one walk down the tree.
//
// Threads: none of its own; its owner serialises the calls.
class FilterTree {
public:
    FilterTree();

    // The filter's number; 0 when it has none.
    int32_t find(std::string_view filter) const;
    // A filter held, and its number.
    struct Held {
        int32_t number;
        std::string filter;
    };
    struct Added {
        int32_t number;                // the one it had, else the one given
        std::vector<Held> overlapping; // as overlapping() finds them; none when it had one
    };
    // Gives the filter the number (not 0) unless it has one already: one
    // walk of its levels, as a subscription table fills at a connection,
    // that allocates nothing once the table has grown and looks up only the
    // level texts that the last filter added did not have at the same place.
    Added add(std::string_view filter, int32_t number);
    void erase(std::string_view filter);
    // The lowest number of the filters that match topic; 0 when none does.
    int32_t lowestMatching(std::string_view topic) const;
    // The filters, the filter itself left out, that match a topic that it
    // matches too (a '+' or '#' before a '$' level counted as if it took it).
    std::vector<Held> overlapping(std::string_view filter) const;

private:
    static constexpr uint32_t noNode = UINT32_MAX;
    static constexpr uint32_t root = 0;

    struct Node {
        uint32_t name = LevelNames::none;
        uint32_t firstChild = noNode;
        uint32_t nextSibling = noNode;
        // 0 where no filter ends.
        int32_t number = 0;
    };

    uint32_t child(uint32_t parent, uint32_t name) const;
    // The first node named so from `from` on among its siblings.
    uint32_t sibling(uint32_t from, uint32_t name) const;
    // The number of the filter of these level names; 0 when none.
    int32_t numberAt(std::vector<uint32_t> const& levels) const;
    uint32_t addChild(uint32_t parent, std::string_view level);
    // The nodes from the root through the filter's last level; empty when
    // the tree does not hold them all.
    std::vector<uint32_t> path(std::string_view filter) const;
    // Unlinks and frees the path's nodes from its end that no filter needs.
    void prune(std::vector<uint32_t> const& walked);
    // Where a match stands in its topic: the levels not yet taken (none once
    // ended), whether the next is the first, and whether the topic starts
    // with '$'.
    struct Walk {
        std::string_view rest;
        bool ended;
        bool first;
        bool systemTopic;
    };
    void descend(uint32_t node, Walk const& walk, int32_t& lowest) const;
    // The filter's level names, none for a text no filter holds.
    std::vector<uint32_t> levelNames(std::vector<std::string_view> const& levels) const;
    // add's levels of filter into addTexts and addLevels, the names of the
    // leading ones the last filter added shares taken from it.
    void splitForAdd(std::string_view filter);
    // The filter just added, with its levels, becomes the last one added.
    void rememberAdded(std::string_view filter);
    // Where a walk for the filters that overlap one stands: the levels of
    // that one, the names from the root to the node, and what was found.
    struct Search {
        std::vector<uint32_t> const& levels;
        std::vector<uint32_t>& path;
        std::vector<Held> found;
    };
    // Adds the filters at node or below that overlap the one searched for,
    // whose levels from depth on are still to match.
    void overlappingBelow(uint32_t node, size_t depth, Search& search) const;
    // Adds the filters ending at node or below.
    void filtersFrom(uint32_t node, Search& search) const;
    // The child's filters, its name on the path meanwhile.
    void below(uint32_t child, size_t depth, Search& search) const;
    void noteFilter(uint32_t node, Search& search) const;

    // By index, the root first; a deque, so growing never copies it whole.
    std::deque<Node> nodes;
    std::vector<uint32_t> unusedNodes;
    LevelNames names;

    // add's working space, kept from one call to the next.
    std::vector<std::string_view> addTexts;
    std::vector<uint32_t> addLevels;
    std::vector<uint32_t> addPath;
    // The last filter added and its level names: filters mostly come in
    // tree order, each sharing most of its levels with the one before.
    // Emptied by erase, which may give names back.
    std::string lastAdded;
    std::vector<uint32_t> lastNames;
};
