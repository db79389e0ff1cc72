/*
 * Keeps numbered topic filters as a tree whose nodes sit by index in a deque, each node holding a
 * level name from LevelNames and links to its first child and next sibling. add walks down the
 * levels the tree already holds, collects the filters that overlap the new one against the tree as
 * it stood, then appends nodes for the rest. erase clears a filter's number and prunes the nodes
 * left with neither number nor children, handing back their indexes and names for reuse.
 * lowestMatching walks a topic down every branch that takes it. overlapping rebuilds each found
 * filter's text from the names on its path.
 */
#include "mqtt/FilterTree.h"

#include "mqtt/FreeList.h"

#include <algorithm>
#include <utility>

namespace {

// Calls visit with each level of text, the empty ones too: "a//b" has three.
template <typename Visit> void forEachLevel(std::string_view text, Visit visit) {
    while (true) {
        size_t const end = text.find('/');
        visit(text.substr(0, end));
        // Only a text with no '/' left ends the loop, so a trailing '/' yields a last empty level:
        // "a/" gives "a" and "".
        if (end == std::string_view::npos) {
            return;
        }
        text.remove_prefix(end + 1);
    }
}

std::vector<std::string_view> levelTexts(std::string_view filter) {
    std::vector<std::string_view> texts;
    forEachLevel(filter, [&](std::string_view level) { texts.push_back(level); });
    return texts;
}

bool isWildcard(uint32_t name) {
    return name == LevelNames::plus || name == LevelNames::hash;
}

void consider(int32_t number, int32_t& lowest) {
    // Zero means no filter ends at the node, so it never counts; the first nonzero number replaces
    // lowest's 0.
    if (number != 0 && (lowest == 0 || number < lowest)) {
        lowest = number;
    }
}

} // namespace

FilterTree::FilterTree() : nodes(1) {}

int32_t FilterTree::find(std::string_view filter) const {
    std::vector<uint32_t> const found = path(filter);
    // A node that only leads to longer filters has number 0, so find reports 0 for it as for a
    // missing filter.
    return found.empty() ? 0 : nodes[found.back()].number;
}

FilterTree::Added FilterTree::add(std::string_view filter, int32_t number) {
    splitForAdd(filter);
    // The deepest node of the filter's levels that the tree holds.
    uint32_t node = root;
    size_t held = 0;
    for (; held < addLevels.size(); ++held) {
        uint32_t const name = addLevels[held];
        // A text that no name holds cannot be in the tree, so the walk stops without looking for a
        // child.
        uint32_t const next = name == LevelNames::none ? noNode : child(node, name);
        if (next == noNode) {
            break;
        }
        node = next;
    }
    if (held == addLevels.size() && nodes[node].number != 0) {
        rememberAdded(filter);
        return {nodes[node].number, {}};
    }
    addPath.clear();
    Search search{addLevels, addPath, {}};
    // The search runs before the new nodes exist, so the filter itself is never reported; if its
    // node exists with number 0, noteFilter skips it. Levels still none match only wildcards.
    overlappingBelow(root, 0, search);
    for (size_t at = held; at < addLevels.size(); ++at) {
        node = addChild(node, addTexts[at]);
        // The acquired name replaces none or the looked-up name, so lastNames, copied from
        // addLevels, has a real number for every level.
        addLevels[at] = nodes[node].name;
    }
    nodes[node].number = number;
    rememberAdded(filter);
    return {number, std::move(search.found)};
}

void FilterTree::splitForAdd(std::string_view filter) {
    addTexts.clear();
    addLevels.clear();
    // A level within the bytes both filters share that ends where one of
    // the last filter's levels ends too is that level: its name is known.
    size_t const shared = static_cast<size_t>(
        std::mismatch(filter.begin(), filter.end(), lastAdded.begin(), lastAdded.end()).first -
        filter.begin());
    size_t start = 0;
    forEachLevel(filter, [&](std::string_view level) {
        size_t const end = start + level.size();
        // After "a/b/c", the filter "a/b/d" shares 4 bytes: "a" ends at 1 and "b" at 3, both at a
        // '/' of the last, so they reuse its names; "d" ends at 5 and is looked up. "a/b" after
        // "a/bc" shares 3 bytes, but "b" ends where the last has 'c', so it is looked up.
        bool const known = end <= shared && (end == lastAdded.size() || lastAdded[end] == '/');
        // Equal bytes up to end make the levels before equal too, so this level has the same index
        // in lastNames.
        addLevels.push_back(known ? lastNames[addTexts.size()] : names.find(level));
        addTexts.push_back(level);
        start = end + 1;
    });
}

void FilterTree::rememberAdded(std::string_view filter) {
    lastAdded.assign(filter);
    lastNames = addLevels;
    // Views of the caller's text: not kept beyond the call.
    addTexts.clear();
}

void FilterTree::erase(std::string_view filter) {
    std::vector<uint32_t> const found = path(filter);
    if (found.empty()) {
        return;
    }
    // prune may release names that a later acquire reuses for other text, so names kept for
    // splitForAdd could be stale.
    lastAdded.clear();
    lastNames.clear();
    nodes[found.back()].number = 0;
    prune(found);
}

int32_t FilterTree::lowestMatching(std::string_view topic) const {
    int32_t lowest = 0;
    Walk const start = {topic, false, true, !topic.empty() && topic.front() == '$'};
    descend(root, start, lowest);
    return lowest;
}

std::vector<FilterTree::Held> FilterTree::overlapping(std::string_view filter) const {
    std::vector<uint32_t> const levels = levelNames(levelTexts(filter));
    std::vector<uint32_t> walked;
    Search search{levels, walked, {}};
    overlappingBelow(root, 0, search);
    // The filter's own number, 0 when it is not held; no found filter has 0, as noteFilter skips
    // such nodes, so then none is left out.
    int32_t const itself = numberAt(levels);
    std::vector<Held> others;
    for (Held& held : search.found) {
        if (held.number != itself) {
            others.push_back(std::move(held));
        }
    }
    return others;
}

uint32_t FilterTree::child(uint32_t parent, uint32_t name) const {
    return sibling(nodes[parent].firstChild, name);
}

uint32_t FilterTree::sibling(uint32_t from, uint32_t name) const {
    uint32_t at = from;
    while (at != noNode && nodes[at].name != name) {
        at = nodes[at].nextSibling;
    }
    return at;
}

int32_t FilterTree::numberAt(std::vector<uint32_t> const& levels) const {
    uint32_t node = root;
    for (uint32_t const name : levels) {
        node = name == LevelNames::none ? noNode : child(node, name);
        if (node == noNode) {
            return 0;
        }
    }
    return nodes[node].number;
}

uint32_t FilterTree::addChild(uint32_t parent, std::string_view level) {
    uint32_t const added = takeFreeIndex(nodes, unusedNodes);
    Node& node = nodes[added];
    node = Node();
    node.name = names.acquire(level);
    // The wildcards lead their siblings, the newest plain level next: a walk
    // for a plain level looks at the wildcards and then finds its own name
    // among the others, mostly at once, as filters come in tree order.
    uint32_t* link = &nodes[parent].firstChild;
    while (!isWildcard(node.name) && *link != noNode && isWildcard(nodes[*link].name)) {
        link = &nodes[*link].nextSibling;
    }
    node.nextSibling = *link;
    *link = added;
    return added;
}

std::vector<uint32_t> FilterTree::path(std::string_view filter) const {
    // Once a level is missing every later entry is noNode, so only the last entry needs checking.
    std::vector<uint32_t> found = {root};
    forEachLevel(filter, [&](std::string_view level) {
        uint32_t const name = names.find(level);
        uint32_t const next =
            found.back() == noNode || name == LevelNames::none ? noNode : child(found.back(), name);
        found.push_back(next);
    });
    if (found.back() == noNode) {
        found.clear();
    }
    return found;
}

void FilterTree::prune(std::vector<uint32_t> const& walked) {
    // From the deepest node back up, stopping before the root, which prune never frees; freeing a
    // node may leave its parent childless, so the parent is checked next.
    for (size_t at = walked.size() - 1; at > 0; --at) {
        Node& node = nodes[walked[at]];
        if (node.number != 0 || node.firstChild != noNode) {
            return;
        }
        // The parent's list is walked to the link pointing at this node, which then takes the
        // node's successor before the node is reset.
        uint32_t* link = &nodes[walked[at - 1]].firstChild;
        while (*link != walked[at]) {
            link = &nodes[*link].nextSibling;
        }
        *link = node.nextSibling;
        names.release(node.name);
        node = Node();
        unusedNodes.push_back(walked[at]);
    }
}

void FilterTree::descend(uint32_t node, Walk const& walk, int32_t& lowest) const {
    // Wildcards take no first level of a topic starting with '$'; deeper levels they still take.
    bool const wildcardsTake = !(walk.systemTopic && walk.first);
    uint32_t name = LevelNames::none;
    // next stands past this level: ended unless a '/' follows, so a child's number counts only
    // when this level is the topic's last.
    Walk next = {std::string_view(), true, false, walk.systemTopic};
    if (!walk.ended) {
        size_t const slash = walk.rest.find('/');
        name = names.find(walk.rest.substr(0, slash));
        if (slash != std::string_view::npos) {
            next.rest = walk.rest.substr(slash + 1);
            next.ended = false;
        }
    }
    for (uint32_t at = nodes[node].firstChild; at != noNode; at = nodes[at].nextSibling) {
        Node const& child = nodes[at];
        if (child.name == LevelNames::hash) {
            if (wildcardsTake) {
                // A '#' takes whatever is left, even nothing once the walk has ended: "a/#"
                // matches topic "a", found from node a after "a" was taken.
                consider(child.number, lowest);
            }
            continue;
        }
        bool const takes = child.name == LevelNames::plus ? wildcardsTake : child.name == name;
        if (walk.ended || !takes) {
            continue;
        }
        if (next.ended) {
            consider(child.number, lowest);
        }
        // Deeper still: a '#' below matches its parent level too.
        descend(at, next, lowest);
    }
}

std::vector<uint32_t> FilterTree::levelNames(std::vector<std::string_view> const& levels) const {
    std::vector<uint32_t> found;
    found.reserve(levels.size());
    for (std::string_view const level : levels) {
        found.push_back(names.find(level));
    }
    return found;
}

void FilterTree::overlappingBelow(uint32_t node, size_t depth, Search& search) const {
    std::vector<uint32_t> const& levels = search.levels;
    bool const ended = depth == levels.size();
    if (!ended && levels[depth] == LevelNames::hash) {
        filtersFrom(node, search); // the parent level too
        return;
    }
    if (ended) {
        // The searched filter ends here, so a filter ending at the same node overlaps it.
        noteFilter(node, search);
    }
    uint32_t at = nodes[node].firstChild;
    // Relies on addChild keeping wildcards ahead of plain siblings; after the loop, at is the
    // first plain child.
    for (; at != noNode && isWildcard(nodes[at].name); at = nodes[at].nextSibling) {
        // A '#' child overlaps whatever remains, even after the searched filter has ended, as it
        // takes its parent level.
        if (nodes[at].name == LevelNames::hash) {
            search.path.push_back(LevelNames::hash);
            noteFilter(at, search);
            search.path.pop_back();
        } else if (!ended) {
            // A '+' needs one more level, so it is followed only while the searched filter has
            // one.
            below(at, depth + 1, search);
        }
    }
    if (ended) {
        return;
    }
    // Past the wildcards: every plain level for a '+', else the one named.
    if (levels[depth] == LevelNames::plus) {
        for (; at != noNode; at = nodes[at].nextSibling) {
            below(at, depth + 1, search);
        }
    } else if (levels[depth] != LevelNames::none) {
        uint32_t const same = sibling(at, levels[depth]);
        if (same != noNode) {
            below(same, depth + 1, search);
        }
    }
}

void FilterTree::filtersFrom(uint32_t node, Search& search) const {
    noteFilter(node, search);
    for (uint32_t at = nodes[node].firstChild; at != noNode; at = nodes[at].nextSibling) {
        search.path.push_back(nodes[at].name);
        filtersFrom(at, search);
        search.path.pop_back();
    }
}

void FilterTree::below(uint32_t child, size_t depth, Search& search) const {
    search.path.push_back(nodes[child].name);
    overlappingBelow(child, depth, search);
    search.path.pop_back();
}

void FilterTree::noteFilter(uint32_t node, Search& search) const {
    if (nodes[node].number == 0) {
        return;
    }
    std::string filter;
    for (size_t at = 0; at < search.path.size(); ++at) {
        // Joins the texts of the path's names with '/': path [a, +] gives "a/+".
        filter += (at == 0 ? "" : "/") + names.text(search.path[at]);
    }
    search.found.push_back({nodes[node].number, std::move(filter)});
}
