/*
 * Publishes a LambdaTree over MQTT: for each node it finds, it registers get, set and monitor
 * topics with the Dispatcher, both as RPC and as plain commands. Grafting or updating a subtree
 * goes through followTree, which compares topic listings taken before and after a refresh and
 * subscribes only the topics that appeared and unsubscribes those that vanished. Get and set
 * handlers refresh or write the tree under treeMutex, then publish the dumped text through the
 * Client outside the lock. A monitor connects a callback to the tree's change signal that posts
 * work onto the notifications queue, where onTreeChanged throttles by skipChangesForMs. root,
 * monitors and the per-form change timestamps are all guarded by treeMutex.
 */
#include "mqtt/TreePublisher.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "foundation/Refusal.h"
#include "foundation/Secrets.h"
#include "foundation/String.h"
#include "foundation/Utils.h"
#include "mqtt/Client.h"
#include "mqtt/Dispatcher.h"

namespace MQTT {

namespace {

// Deeper payloads are refused before anything walks them: the tree and the
// settings store recurse over a value's levels.
constexpr int MaxJsonDepth = 64;

// A monitor's longest pause between published changes: a day.
constexpr double MaxSkipChangesForMs = 86400000;

// Refuses "skipChangesForMs" as the service's result code 22
// (InvalidParameter) with the rule in words.
nlohmann::json skipRefusal() {
    return Refusal::invalidParameter(
        "'skipChangesForMs' must be a whole number of milliseconds from 0 to 86400000");
}

// Reads the steady clock, so wall-clock jumps cannot stretch or shorten a monitor's skip window.
int64_t monotonicNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Entries of from that are missing from other, in the order of from.
std::vector<std::string> missingFrom(std::vector<std::string> const& from,
                                     std::vector<std::string> const& other) {
    // Compares every pair, so the cost grows with the product of the two lengths; an entry
    // repeated in from is returned once for each time it appears.
    std::vector<std::string> result;
    for (auto const& entry : from) {
        bool found = false;
        for (auto const& candidate : other) {
            if (candidate == entry) {
                found = true;
                break;
            }
        }
        if (!found) {
            result.push_back(entry);
        }
    }
    return result;
}

// Counts bracket depth without parsing, skipping brackets inside string literals; the text is not
// validated here, so malformed input is still left to the parser.
bool nestsTooDeep(std::string const& text) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char const c : text) {
        if (inString) {
            // A backslash makes the next character literal, so an escaped quote does not end the
            // string.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // Counts before comparing, so 64 nested levels pass and the 65th opening bracket
            // refuses the payload.
            if (++depth > MaxJsonDepth) {
                return true;
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

// The kind of a failed get or set for the log's throttle: by the first level
// of the node's path (a board or a service topic, a registered node either
// way), so that one board's failures do not hide another's.
std::string failureKind(char const* operation, std::string const& path) {
    // Keeps the text before the first slash: "get" with "board1/temp/value" gives "get board1"; a
    // path without a slash gives npos, and the whole path is kept.
    return std::string(operation) + " " + path.substr(0, path.find('/'));
}

} // namespace

// Keeps references only, so the Client and Dispatcher must outlive this publisher and the handlers
// it registers.
TreePublisher::TreePublisher(Client& client, Dispatcher& messageDispatcher)
    : owner(client), dispatcher(messageDispatcher) {}

void TreePublisher::stopNotifications() {
    // Shuts down the queue that monitor callbacks post their refreshes onto.
    notifications.shutdown();
}

void TreePublisher::clear() {
    // Only the tree is replaced; dispatcher subscriptions and the monitors map are left as they
    // are.
    CheckedLock lock(treeMutex);
    root = LambdaTree();
}

// The depth check runs first, so json::parse never walks a deep payload; parsing with exceptions
// off yields a discarded value on bad text, which turns into false.
bool TreePublisher::parsePayload(std::string const& payload, json& value) {
    if (nestsTooDeep(payload)) {
        return false;
    }
    value = json::parse(payload, nullptr, false);
    return !value.is_discarded();
}

void TreePublisher::logTreeRpc(std::string const& path, std::string const& payload) const {
    // The level is checked first, so masking and clipping the payload cost nothing when debug
    // logging is off.
    if (Log::isEnabled(Log::Level::Debug)) {
        owner.log(Log::Level::Debug, "Handling LambdaTree RPC '%s' '%s'", path.c_str(),
                  String::clip(Secrets::maskedPayload(path, payload)).c_str());
    }
}

// An empty payload means "activate with no skip". For example,
// {"active":true,"skipChangesForMs":250} is valid with skip 250, while 1.5, -1, 86400001 or "250"
// are all refused.
TreePublisher::MonitorRequest TreePublisher::parseMonitorRequest(std::string const& payload) {
    if (payload.empty()) {
        return {true, "", true, 0};
    }
    json request;
    if (!parsePayload(payload, request)) {
        return {false, "Malformed json", false, 0};
    }
    if (!request.is_object() || !request.contains("active") || !request["active"].is_boolean()) {
        return {false, "'active' must be boolean", false, 0};
    }
    uint64_t skip = 0;
    auto const found = request.find("skipChangesForMs");
    if (found != request.end()) {
        // A non-number becomes -1, so it fails the range test below.
        double const ms = found->is_number() ? found->get<double>() : -1.0;
        // Written as a negated range, so a comparison that fails for any reason refuses; the floor
        // test refuses fractions.
        if (!(ms >= 0.0 && ms <= MaxSkipChangesForMs) || std::floor(ms) != ms) {
            return {false, skipRefusal(), false, 0};
        }
        // The cast is exact: the value is whole and at most 86400000.
        skip = static_cast<uint64_t>(ms);
    }
    return {true, "", request["active"].get<bool>(), skip};
}

TreePublisher::json TreePublisher::monitorRefusal(MonitorRequest const& request) {
    // The error is either a plain message, wrapped here as a description, or a refusal object
    // already built by skipRefusal, which is passed on unchanged.
    return request.error.is_string() ? json{{"description", request.error}} : request.error;
}

// Turns each error, keyed by its node path, into one member of a JSON object.
TreePublisher::json TreePublisher::errorsToJson(LambdaTree::Errors const& errors) {
    json object = json::object();
    for (auto const& entry : errors) {
        object[entry.first] = entry.second;
    }
    return object;
}

bool TreePublisher::subscribeLambdaTree(LambdaTree const& tree, std::string const& path) {
    TreeTopics before;
    {
        CheckedLock lock(treeMutex);
        // The listing is taken under the same lock as the graft, so followTree sees every grafted
        // node as new.
        before = listTreeTopics("");
        LambdaTree* node = &root;
        for (auto const& level : String::tokenizeV(path, "/")) {
            // Walks down the path one level at a time, inserting an empty LambdaTree for each
            // level and descending into the entry insert returns.
            node = &node->insert({level, LambdaTree()}).first->second;
        }
        for (auto const& child : tree) {
            node->insert(child);
        }
    }
    // Without a running client, the tree is grafted but nothing is subscribed; this still counts
    // as success.
    if (!owner.isRunning()) {
        return true;
    }
    // Compared with the listing from before the graft, so that the new
    // nodes count as new.
    std::vector<std::string> refresh;
    // Each grafted child is refreshed by its full path, so its lambdas fill in before the
    // after-listing.
    for (auto const& child : tree) {
        refresh.push_back(Utils::combinePath(path, child.first));
    }
    return followTree("", before, refresh);
}

bool TreePublisher::updateLambdaTreeSubscriptions(std::string const& path, bool dumpBefore) {
    TreeTopics before;
    {
        CheckedLock lock(treeMutex);
        // Refused when the tree is empty or the path is unknown; an empty path covers the whole
        // tree.
        if (root.size() == 0 || (!path.empty() && !root.topicExists(path))) {
            return false;
        }
        // Without dumpBefore, the before-listing stays empty, so every topic found afterwards
        // counts as new and is subscribed again.
        if (dumpBefore) {
            before = listTreeTopics(path);
        }
    }
    owner.log(Log::Level::Debug, "Collected %zu topics of '%s' before the update",
              before.get.size() + before.set.size() + before.notify.size(), path.c_str());
    return followTree(path, before, {path});
}

// Refreshes the given paths, lists the topics under path again, then unsubscribes the vanished
// topics before subscribing the new ones. The result is false if any refresh or any dispatcher
// call failed.
bool TreePublisher::followTree(std::string const& path, TreeTopics const& before,
                               std::vector<std::string> const& refresh) {
    bool ok = true;
    TreeTopics after;
    {
        CheckedLock lock(treeMutex);
        for (auto const& refreshed : refresh) {
            owner.log(Log::Level::Debug, "Calling update on '%s'...", refreshed.c_str());
            // The call comes before "&& ok", so every path is refreshed even after a failure; an
            // update that reports no errors counts as success.
            ok = root.update(refreshed).empty() && ok;
        }
        // Listed under the same lock as the refresh, so no graft or erase can slip in between.
        after = listTreeTopics(path);
    }
    owner.log(Log::Level::Debug, "Collected %zu get topics of '%s' after the update",
              after.get.size(), path.c_str());
    owner.log(Log::Level::Debug, "Collected %zu set topics of '%s' after the update",
              after.set.size(), path.c_str());
    owner.log(Log::Level::Debug, "Collected %zu notify topics of '%s' after the update",
              after.notify.size(), path.c_str());

    owner.log(Log::Level::Debug, "Filtering topics to unsubscribe");
    // Set differences in both directions: entries only in before have vanished, and entries only
    // in after have appeared.
    TreeTopics const vanished = {missingFrom(before.get, after.get),
                                 missingFrom(before.set, after.set),
                                 missingFrom(before.notify, after.notify)};
    owner.log(Log::Level::Debug, "Filtering topics to subscribe");
    TreeTopics const appeared = {missingFrom(after.get, before.get),
                                 missingFrom(after.set, before.set),
                                 missingFrom(after.notify, before.notify)};

    owner.log(Log::Level::Debug, "Unsubscribing...");
    // Each call comes before "&& ok", so one failed unsubscribe does not skip the rest.
    forEachTreeTopic(path, vanished, [&](std::string const& node, std::string const& operation) {
        ok = unsubscribeTreeNode(node, operation) && ok;
    });
    owner.log(Log::Level::Debug, "Subscribing...");
    forEachTreeTopic(path, appeared, [&](std::string const& node, std::string const& operation) {
        ok = subscribeTreeNode(node, operation) && ok;
    });
    return ok;
}

void TreePublisher::forEachTreeTopic(
    std::string const& path, TreeTopics const& topics,
    std::function<void(std::string const&, std::string const&)> const& action) {
    // Entries are relative to path and are joined to it here; notify entries map to the topic
    // operation "monitor".
    for (auto const& entry : topics.get) {
        action(Utils::combinePath(path, entry), "get");
    }
    for (auto const& entry : topics.set) {
        action(Utils::combinePath(path, entry), "set");
    }
    for (auto const& entry : topics.notify) {
        action(Utils::combinePath(path, entry), "monitor");
    }
}

// Reads root without locking, so callers must already hold treeMutex, as every caller here does.
TreePublisher::TreeTopics TreePublisher::listTreeTopics(std::string const& path) const {
    return {root.topicDump(path, LambdaTree::Get), root.topicDump(path, LambdaTree::Set),
            root.topicDump(path, LambdaTree::Notify)};
}

// The topic is node/operation; any operation other than get or set gets the monitor handlers. The
// handlers capture this and node by value, so this publisher must outlive its subscriptions.
bool TreePublisher::subscribeTreeNode(std::string const& node, std::string const& operation) {
    std::string const topic = Utils::combinePath(node, operation);
    Dispatcher::RpcHandler rpcHandler;
    Dispatcher::CommandHandler commandHandler;
    if (operation == "get") {
        // The RPC handlers ignore the request's name and id.
        rpcHandler = [this, node](std::string const& name, std::string const& payload,
                                  std::string const& id) {
            return handleLambdaTreeRpcGet(node, name, payload, id);
        };
        commandHandler = [this, node](Message const& message) {
            handleLambdaTreeGet(node, message);
        };
    } else if (operation == "set") {
        rpcHandler = [this, node](std::string const& name, std::string const& payload,
                                  std::string const& id) {
            return handleLambdaTreeRpcSet(node, name, payload, id);
        };
        commandHandler = [this, node](Message const& message) {
            handleLambdaTreeSet(node, message);
        };
    } else {
        rpcHandler = [this, node](std::string const& name, std::string const& payload,
                                  std::string const& id) {
            return handleLambdaTreeRpcMonitor(node, name, payload, id);
        };
        commandHandler = [this, node](Message const& message) {
            handleLambdaTreeMonitor(node, message);
        };
    }
    // Both subscriptions are attempted even if the first fails; the result is true only if both
    // succeed.
    bool const rpcOk = dispatcher.subscribeRpc(topic, rpcHandler);
    bool const commandOk = dispatcher.subscribeCommand(topic, commandHandler, true);
    return rpcOk && commandOk;
}

bool TreePublisher::unsubscribeTreeNode(std::string const& node, std::string const& operation) {
    std::string const topic = Utils::combinePath(node, operation);
    bool const rpcOk = dispatcher.unsubscribeRpc(topic);
    // Mirrors subscribeTreeNode: both removals are attempted, and both must succeed.
    bool const commandOk = dispatcher.unsubscribeCommand(topic, true);
    return rpcOk && commandOk;
}

bool TreePublisher::unsubscribeLambdaTree(std::string const& path) {
    TreeTopics listed;
    {
        CheckedLock lock(treeMutex);
        // An empty path is refused, so this call can never drop the whole tree.
        if (path.empty() || !root.topicExists(path)) {
            return false;
        }
        // Listed before the erase, since the erased nodes can no longer be listed.
        listed = listTreeTopics(path);
        std::vector<std::string> const levels = String::tokenizeV(path, "/");
        LambdaTree* parent = &root;
        // Stops one level short of the end: for "a/b/c" it walks a and b, then erases c from b.
        for (size_t i = 0; i + 1 < levels.size(); ++i) {
            parent = &parent->at(levels[i]);
        }
        parent->erase(levels.back());
    }
    bool ok = true;
    // Unsubscribes outside the lock, after the nodes are gone.
    forEachTreeTopic(path, listed, [&](std::string const& node, std::string const& operation) {
        ok = unsubscribeTreeNode(node, operation) && ok;
    });
    return ok;
}

std::string TreePublisher::refreshedText(std::string const& path, LambdaTree::Errors* errors) {
    CheckedLock lock(treeMutex);
    // Refresh and dump share one lock, so the text reflects this refresh; the errors are handed
    // out only when the caller asks for them.
    LambdaTree::Errors found = root.update(path);
    if (errors) {
        *errors = std::move(found);
    }
    return root.dump(path);
}

LambdaTree::Errors TreePublisher::writeTree(std::string const& path, json const& value) {
    // The walk holds treeMutex like every other walk, but lets it go while a
    // setter runs (see the header); it starts at the deepest group on the
    // path and leaves the nodes above it alone; a lambda node below that
    // group unwraps the rest of the path itself.
    LambdaTree* start = &root;
    std::string startPath;
    std::string rest;
    LambdaTree::Errors found;
    {
        // The tree lets the lock go around each setter and takes it again,
        // out of the analysis' sight: the fields it guards are only touched
        // by the tree while the lock is held.
        CheckedLock lock(treeMutex);
        root.target(path, ""); // the tree's own error for a path that does not resolve
        std::vector<std::string> const levels = String::tokenizeV(path, "/");
        size_t consumed = 0;
        while (consumed < levels.size()) {
            // Example: for "board/led/state" where board and led are groups and state is a lambda,
            // the walk stops with start at led, startPath "board/led" and rest "state".
            LambdaTree& child = start->at(levels[consumed]);
            if (child.getKind() != LambdaTree::Kind::Group) {
                break;
            }
            start = &child;
            startPath = Utils::combinePath(startPath, levels[consumed]);
            ++consumed;
        }
        for (size_t i = consumed; i < levels.size(); ++i) {
            rest = Utils::combinePath(rest, levels[i]);
        }
        // The lock is passed in so the tree can release it while a setter runs.
        found = start->set(rest, value, lock);
    }
    LambdaTree::Errors errors;
    // Error keys are relative to the start node; prefixing startPath makes them full paths, e.g.
    // "state" becomes "board/led/state".
    for (auto& entry : found) {
        errors[Utils::combinePath(startPath, entry.first)] = std::move(entry.second);
    }
    return errors;
}

bool TreePublisher::publishLambdaTreeNode(std::string const& path, Retained retained, QoS qos) {
    std::string text;
    {
        CheckedLock lock(treeMutex);
        // An unknown path publishes nothing and returns false.
        if (!root.topicExists(path)) {
            return false;
        }
        // Errors from the refresh are ignored here; the dump is published either way.
        root.update(path);
        text = root.dump(path);
    }
    // Published outside treeMutex, so a slow publish does not hold up tree walks.
    owner.publish(Message(path, text, retained, qos), true);
    return true;
}

void TreePublisher::publishNodeValue(std::string const& path, std::string const& text) {
    // Node values are always published not retained and at most once.
    owner.publish(Message(path, text, Retained::No, QoS::AtMostOnce), true);
}

void TreePublisher::handleLambdaTreeGet(std::string const& path, Message const& message) {
    LambdaTree::Errors errors;
    std::string const text = refreshedText(path, &errors);
    // Errors go to the error topic, but the value is still published.
    if (!errors.empty()) {
        dispatcher.publishError(failureKind("get", path), errorsToJson(errors), message.topic);
    }
    publishNodeValue(path, text);
}

void TreePublisher::handleLambdaTreeSet(std::string const& path, Message const& message) {
    // An empty set payload only republishes the node's current value.
    if (message.payload.empty()) {
        publishLambdaTreeNode(path, Retained::No, QoS::AtMostOnce);
        return;
    }
    json value;
    if (!parsePayload(message.payload, value)) {
        dispatcher.publishError("malformed json", "Malformed json", message.topic);
        return;
    }
    // Even a write that failed in part publishes the node afterwards, so clients see the value the
    // tree actually holds.
    LambdaTree::Errors const errors = writeTree(path, value);
    if (!errors.empty()) {
        dispatcher.publishError(failureKind("set", path), errorsToJson(errors), message.topic);
    }
    owner.log(Log::Level::Debug, "Publishing node '%s'", path.c_str());
    publishLambdaTreeNode(path, Retained::No, QoS::AtMostOnce);
}

void TreePublisher::handleLambdaTreeMonitor(std::string const& path, Message const& message) {
    MonitorRequest const request = parseMonitorRequest(message.payload);
    if (!request.valid) {
        // On the command path the error goes out as it is, string or refusal object; the RPC path
        // wraps strings through monitorRefusal.
        dispatcher.publishError("monitor", request.error, message.topic);
        return;
    }
    if (!request.active) {
        monitorDisable(path, request.skipChangesForMs);
        return;
    }
    json const value = monitorEnable(Form::Command, path, request.skipChangesForMs);
    // Invalid UTF-8 is replaced rather than making the dump throw; the current value is published
    // as soon as the monitor is on.
    publishNodeValue(path, value.dump(-1, ' ', false, json::error_handler_t::replace));
}

std::string TreePublisher::handleLambdaTreeRpcGet(std::string const& path, std::string const&,
                                                  std::string const& payload, std::string const&) {
    logTreeRpc(path, payload);
    LambdaTree::Errors errors;
    std::string const text = refreshedText(path, &errors);
    // A failed reply still carries the refreshed text alongside the errors.
    return errors.empty() ? Client::rpcReplyText(true, text, nullptr)
                          : Client::rpcReplyText(false, text, errorsToJson(errors));
}

std::string TreePublisher::handleLambdaTreeRpcSet(std::string const& path, std::string const&,
                                                  std::string const& payload, std::string const&) {
    logTreeRpc(path, payload);
    if (payload.empty()) {
        publishLambdaTreeNode(path, Retained::No, QoS::AtMostOnce);
        // The reply reads the stored value, which the publish just before it has already
        // refreshed.
        return Client::makeRpcCompleted(storedValue(path));
    }
    json value;
    if (!parsePayload(payload, value)) {
        return Client::makeRpcFailed({{"description", "Malformed json"}}, nullptr);
    }
    LambdaTree::Errors const errors = writeTree(path, value);
    // Published and answered with the current value even after errors, so the caller sees what the
    // write left behind.
    publishLambdaTreeNode(path, Retained::No, QoS::AtMostOnce);
    json const current = storedValue(path);
    return errors.empty() ? Client::makeRpcCompleted(current)
                          : Client::makeRpcFailed(errorsToJson(errors), current);
}

std::string TreePublisher::handleLambdaTreeRpcMonitor(std::string const& path, std::string const&,
                                                      std::string const& payload,
                                                      std::string const&) {
    MonitorRequest const request = parseMonitorRequest(payload);
    if (!request.valid) {
        return Client::makeRpcFailed(monitorRefusal(request), nullptr);
    }
    if (!request.active) {
        monitorDisable(path, request.skipChangesForMs);
        return Client::makeRpcCompleted({{"active", false}});
    }
    monitorEnable(Form::Rpc, path, request.skipChangesForMs);
    return Client::makeRpcCompleted(
        {{"active", true}, {"skipChangesForMs", request.skipChangesForMs}});
}

// Reads the node without refreshing it first.
TreePublisher::json TreePublisher::storedValue(std::string const& path) const {
    CheckedLock lock(treeMutex);
    return root.get(path);
}

TreePublisher::json TreePublisher::monitorEnable(Form form, std::string const& path,
                                                 uint64_t skipChangesForMs) {
    // Per-request lines: a client may send thousands a second.
    owner.log(Log::Level::Debug, "Requested monitor %s '%s' (skipChangesForMs=%zums)", "enable",
              path.c_str(), static_cast<size_t>(skipChangesForMs));
    CheckedLock lock(treeMutex);
    // A second enable for the same path replaces the first, so a path never has two callbacks
    // connected.
    auto const found = monitors.find(path);
    if (found != monitors.end()) {
        owner.log(Log::Level::Debug, "Monitor '%s' already enabled. Disabling", path.c_str());
        root.disconnect(path, static_cast<int>(found->second));
        monitors.erase(found);
    }
    owner.log(Log::Level::Debug, "Activating monitor for '%s'", path.c_str());
    // The callback runs inside the emitting signal's lock; it hands the work
    // on, so that the emitting thread never waits for treeMutex (grafting
    // takes signal locks under treeMutex). A change that finds a refresh
    // still waiting joins it, since that refresh reads the tree after the
    // change: a burst costs one refresh, not one per change.
    auto const pending = std::make_shared<std::atomic<bool>>(false);
    monitors[path] = root.connect(path, [this, form, path, skipChangesForMs, pending] {
        // exchange returns the old flag: with three changes before the queued task runs, the first
        // posts a refresh and the other two return here.
        if (pending->exchange(true)) {
            return;
        }
        notifications.post(std::chrono::milliseconds(0),
                           [this, form, path, skipChangesForMs, pending] {
                               // Cleared before the refresh reads: a change
                               // from now on posts a refresh of its own.
                               pending->exchange(false);
                               onTreeChanged(form, path, skipChangesForMs);
                           });
    });
    // Returns the stored node value without refreshing it.
    return root.get(path);
}

void TreePublisher::monitorDisable(std::string const& path, uint64_t skipChangesForMs) {
    owner.log(Log::Level::Debug, "Requested monitor %s '%s' (skipChangesForMs=%zums)", "disable",
              path.c_str(), static_cast<size_t>(skipChangesForMs));
    owner.log(Log::Level::Debug, "Stopping monitor '%s'", path.c_str());
    CheckedLock lock(treeMutex);
    auto const found = monitors.find(path);
    // Disabling an unmonitored path does nothing; skipChangesForMs is only logged.
    if (found != monitors.end()) {
        root.disconnect(path, static_cast<int>(found->second));
        monitors.erase(found);
    }
}

// Keeps one timestamp per form, shared by every path monitored in that form. On the first call the
// timestamp is set to now, so with a skip of 1000 ms the first change is skipped; a change 1.2 s
// later publishes and resets the timestamp. A skipped change is never published later on its own.
void TreePublisher::onTreeChanged(Form form, std::string const& path, uint64_t skipChangesForMs) {
    size_t const index = static_cast<size_t>(form);
    std::string text;
    {
        CheckedLock lock(treeMutex);
        if (!previousChangeSet[index]) {
            previousChange[index] = monotonicNanos();
            previousChangeSet[index] = true;
        }
        int64_t const now = monotonicNanos();
        // Clamping to INT64_MAX / 1000000 keeps the product in nanoseconds from overflowing int64.
        uint64_t const maxMs = static_cast<uint64_t>(INT64_MAX / 1000000);
        int64_t const skipNs =
            static_cast<int64_t>(skipChangesForMs < maxMs ? skipChangesForMs : maxMs) * 1000000;
        // A skip of 0 never throttles, so every change is published.
        if (skipChangesForMs > 0 && now - previousChange[index] <= skipNs) {
            return;
        }
        owner.log(Log::Level::Debug, "Notified of change under %s. Notifying!", path.c_str());
        root.update(path);
        text = root.dump(path);
        previousChange[index] = now;
    }
    // Published outside treeMutex, after the dump has been taken under it.
    publishNodeValue(path, text);
}

} // namespace MQTT
