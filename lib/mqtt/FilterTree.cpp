#include "mqtt/FilterTree.h"

#include "mqtt/FreeList.h"

namespace {

// Calls visit with each level of text, the empty ones too: "a//b" has three.
template <typename Visit> void forEachLevel(std::string_view text, Visit visit) {
    while (true) {
        size_t const end = text.find('/');
        visit(text.substr(0, end));
        if (end == std::string_view::npos) {
            return;
        }
        text.remove_prefix(end + 1);
    }
}

void consider(int32_t number, int32_t& lowest) {
    if (number != 0 && (lowest == 0 || number < lowest)) {
        lowest = number;
    }
}

} // namespace

FilterTree::FilterTree() : nodes(1) {}

int32_t FilterTree::find(std::string_view filter) const {
    std::vector<uint32_t> const found = path(filter);
    return found.empty() ? 0 : nodes[found.back()].number;
}

void FilterTree::insert(std::string_view filter, int32_t number) {
    uint32_t node = root;
    forEachLevel(filter, [&](std::string_view level) {
        uint32_t const name = names.find(level);
        uint32_t const next = name == LevelNames::none ? noNode : child(node, name);
        node = next != noNode ? next : addChild(node, level);
    });
    nodes[node].number = number;
}

void FilterTree::erase(std::string_view filter) {
    std::vector<uint32_t> const found = path(filter);
    if (found.empty()) {
        return;
    }
    nodes[found.back()].number = 0;
    prune(found);
}

int32_t FilterTree::lowestMatching(std::string_view topic) const {
    int32_t lowest = 0;
    Walk const start = {topic, false, true, !topic.empty() && topic.front() == '$'};
    descend(root, start, lowest);
    return lowest;
}

size_t FilterTree::overlapping(std::string_view filter) const {
    std::vector<uint32_t> levels;
    forEachLevel(filter, [&](std::string_view level) { levels.push_back(names.find(level)); });
    size_t const found = overlappingBelow(root, levels, 0);
    return find(filter) != 0 ? found - 1 : found;
}

uint32_t FilterTree::child(uint32_t parent, uint32_t name) const {
    uint32_t at = nodes[parent].firstChild;
    while (at != noNode && nodes[at].name != name) {
        at = nodes[at].nextSibling;
    }
    return at;
}

uint32_t FilterTree::addChild(uint32_t parent, std::string_view level) {
    uint32_t const added = takeFreeIndex(nodes, unusedNodes);
    Node& node = nodes[added];
    node = Node();
    node.name = names.acquire(level);
    node.nextSibling = nodes[parent].firstChild;
    nodes[parent].firstChild = added;
    return added;
}

std::vector<uint32_t> FilterTree::path(std::string_view filter) const {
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
    for (size_t at = walked.size() - 1; at > 0; --at) {
        Node& node = nodes[walked[at]];
        if (node.number != 0 || node.firstChild != noNode) {
            return;
        }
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
    bool const wildcardsTake = !(walk.systemTopic && walk.first);
    uint32_t name = LevelNames::none;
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

size_t FilterTree::overlappingBelow(uint32_t node, std::vector<uint32_t> const& levels,
                                    size_t depth) const {
    bool const ended = depth == levels.size();
    if (!ended && levels[depth] == LevelNames::hash) {
        return filtersFrom(node); // the parent level too
    }
    size_t count = ended && nodes[node].number != 0 ? 1 : 0;
    for (uint32_t at = nodes[node].firstChild; at != noNode; at = nodes[at].nextSibling) {
        Node const& next = nodes[at];
        if (next.name == LevelNames::hash) {
            count += next.number != 0 ? 1 : 0;
        } else if (!ended && (next.name == LevelNames::plus || levels[depth] == LevelNames::plus ||
                              next.name == levels[depth])) {
            count += overlappingBelow(at, levels, depth + 1);
        }
    }
    return count;
}

size_t FilterTree::filtersFrom(uint32_t node) const {
    size_t count = nodes[node].number != 0 ? 1 : 0;
    for (uint32_t at = nodes[node].firstChild; at != noNode; at = nodes[at].nextSibling) {
        count += filtersFrom(at);
    }
    return count;
}
