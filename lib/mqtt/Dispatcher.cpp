/*
 * Routes each message the library delivers through five steps in a fixed order, the first that
 * claims it ending the search, and reports an unclaimed one on the error topic as "unknown".
 * Registrations are stored under registrationMutex first and subscribed through the Connection
 * only while it runs; collectSubscriptions replays the stored set after each connection. Outgoing
 * commands and calls register a one-shot handler keyed by reply topic or id, publish, then block
 * on a future until the handler fires or the time runs out. Incoming internal commands and served
 * calls pass heldBack, a size check and carryOut, which asks overload whether to run or refuse and
 * feeds the timing into load. Thread-local state left by each request's end lets the next request
 * on the same thread judge whether it had to wait.
 */
#include "mqtt/Dispatcher.h"

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <random>
#include <stdexcept>

#include <sys/resource.h>

#include "foundation/Refusal.h"
#include "foundation/Secrets.h"
#include "foundation/String.h"
#include "foundation/Utils.h"
#include "mqtt/Client.h"
#include "mqtt/Connection.h"

namespace MQTT {

namespace {

// A one-shot channel for one message: a second fulfilment throws
// std::future_error, which the dispatcher reports.
struct ReplyChannel {
    std::promise<Message> promise;
    // Taken at construction, before the handler that sets the promise is registered, so the waiter
    // already holds the future whenever a library thread answers; get_future may be called only
    // once.
    std::future<Message> future = promise.get_future();
};

// The two overloads let firstMatch scan a std::set, whose elements are the keys, and a std::map,
// whose keys are entry.first, with one template.
std::string const& keyOf(std::string const& key) {
    return key;
}

template <typename Value>
std::string const& keyOf(std::pair<std::string const, Value> const& entry) {
    return entry.first;
}

// Distinct retained requests reported per connection, and the bytes of
// their topics (a topic may be 64 KiB long); those beyond are held back
// without a report.
constexpr size_t MaxRetainedReported = 1000;
// 256 << 10 is 262144 bytes: 1000 topics of about 300 bytes each would reach this bound before the
// count bound.
constexpr size_t MaxRetainedReportedBytes = 256u << 10;

// The longest quoted topic written into a log line as a command: a longer
// one would be cut with the line, and a cut command names another topic.
constexpr size_t MaxCommandTopicBytes = 2048;

// The text as one word of a POSIX shell, byte for byte: in single quotes,
// inside which nothing is special, each single quote written as '\''.
std::string shellQuoted(std::string const& text) {
    // Example: it's becomes 'it'\''s', that is the quoted "it", an escaped quote outside the
    // quotes, then the quoted "s".
    std::string quoted = "'";
    for (char const c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

// The times the calling thread has waited (blocked) so far.
long waitsOfThisThread() {
    rusage usage{};
    // ru_nvcsw counts voluntary context switches, the times the thread blocked; a failed call
    // yields 0.
    return getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_nvcsw : 0;
}

// The calling thread's waits when it last ended a request: whether it waited
// for the next one, or found it there.
thread_local long waitsAtLastEnd = -1;
// The connection's unread bytes then: -1 where they could not be seen.
thread_local long unreadAtLastEnd = -1;

uint64_t clockSeed() {
    auto const now = std::chrono::system_clock::now().time_since_epoch();
    // Nanoseconds since the epoch reduced modulo 2147483647, the generator's modulus, so the seed
    // lies in its range.
    uint64_t const seed =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) %
        2147483647u;
    // The generator's increment is 0, so a zero state would only ever give zero: 0 becomes 1.
    return seed == 0 ? 1 : seed;
}

} // namespace

Dispatcher::Dispatcher(Client& client, Connection& brokerConnection)
    : owner(client), connection(brokerConnection), random(clockSeed()) {}

template <typename Table>
typename Table::const_iterator Dispatcher::firstMatch(Table const& table,
                                                      std::string const& topic) {
    // A linear scan in the table's own order, with topic as the concrete name and each key as the
    // filter; when several filters match, the first in that order wins.
    auto found = table.begin();
    while (found != table.end() && !Client::topicMatch(topic, keyOf(*found))) {
        ++found;
    }
    return found;
}

std::pair<bool, std::string> Dispatcher::awaitReply(PendingReplies& pending, std::string const& key,
                                                    Message const& request, uint64_t timeoutMs) {
    // Shared, because the handler is copied out under the lock and may still run on a library
    // thread after this call erased it and returned; the copy keeps the promise alive.
    auto channel = std::make_shared<ReplyChannel>();
    {
        CheckedLock lock(pending.mutex);
        // Registered before the request is published, so a reply that comes at once already finds
        // its handler.
        pending.handlers[key] = [channel](Message const& reply) {
            channel->promise.set_value(reply);
        };
    }
    owner.publish(request, false);
    // A timeoutMs of 0 only checks once whether the reply is already there.
    bool const answered =
        channel->future.wait_for(std::chrono::milliseconds(timeoutMs)) == std::future_status::ready;
    {
        CheckedLock lock(pending.mutex);
        // Erased on both outcomes, so a reply that comes later finds no waiter in this table.
        pending.handlers.erase(key);
    }
    if (!answered) {
        return {false, ""};
    }
    // get is called only once the future is ready, so it never blocks here.
    return {true, channel->future.get().payload};
}

bool Dispatcher::subscribeCommand(std::string const& topic, CommandHandler const& handler,
                                  bool internal) {
    {
        // Stored even while disconnected, so collectSubscriptions subscribes it at the next
        // connection.
        CheckedLock lock(registrationMutex);
        (internal ? commands : externalCommands).emplace(topic, handler);
    }
    // Internal topics are relative to the base topic; external ones are used as given.
    std::string const subscription = internal ? Utils::combinePath(owner.base(), topic) : topic;
    if (!connection.isRunning()) {
        // Not running: the subscription is made at the next connection, and true is returned.
        return true;
    }
    if (owner.logSwitch(&Client::MessageSettings::logSubscriptions)) {
        owner.log(Log::Level::Debug, "Subscribing to command '%s'...", subscription.c_str());
    }
    return connection.subscribe(subscription);
}

bool Dispatcher::unsubscribeCommand(std::string const& topic, bool internal) {
    {
        CheckedLock lock(registrationMutex);
        auto& table = internal ? commands : externalCommands;
        // An unknown topic gives false and nothing is unsubscribed.
        if (table.erase(topic) == 0) {
            return false;
        }
    }
    if (!connection.isRunning()) {
        return true;
    }
    return connection.unsubscribe(internal ? Utils::combinePath(owner.base(), topic) : topic);
}

void Dispatcher::dispatch(Message const& message) {
    // Taken before anything else, so that the time between two requests is
    // the library's alone: whether the second one waited (see RequestLoad).
    auto const came = RequestLoad::Clock::now();
    try {
        // Awaited replies come first, so a reply whose topic also matches a command filter reaches
        // its waiter and not the command.
        if (handleReceivedCommandResponse(message) ||
            handleReceivedCommandInternal(message, came) ||
            handleReceivedCommandExternal(message) || handleReceivedRpcRequest(message, came) ||
            handleReceivedRpcResponse(message)) {
            return;
        }
        publishError("unknown", "Unknown topic", owner.belowBase(message.topic));
    } catch (std::exception const& exception) {
        // Exceptions escaping a step, such as a length_error from an external command or a
        // future_error from a second reply, end up here as "failed" reports.
        publishError("failed", exception.what(), owner.belowBase(message.topic));
    }
}

void Dispatcher::onConnected() {
    CheckedLock lock(retainedMutex);
    // Emptied at each connection, since the broker replays retained messages then and each is to
    // be warned about once more.
    retainedReported.clear();
    retainedReportedBytes = 0;
}

bool Dispatcher::heldBack(Message const& message) {
    bool const retained = message.retained == Retained::Yes;
    // A message is a candidate only with the retain flag, or when it is empty on a connection that
    // does not keep retain flags.
    if (!retained && !(message.payload.empty() && !connection.keepsRetainFlags())) {
        return false;
    }
    // With the retain flag, an empty message clears a retained request; over
    // MQTT 3.1.1 the broker hands that clearing on without the flag, so there
    // an empty message after a reported request is taken as its clearing.
    bool const clearing = message.payload.empty();
    bool report = false;
    {
        CheckedLock lock(retainedMutex);
        if (clearing) {
            bool const remembered = forgetRetained(message.topic);
            // Over MQTT 3.1.1 an empty message for a topic never reported is an ordinary empty
            // request and goes on to be carried out.
            if (!retained && !remembered) {
                return false;
            }
        } else {
            // False for a topic already reported on this connection, or one past the bounds: such
            // a request is held back without a new warning.
            report = rememberRetained(message.topic);
        }
    }
    if (clearing) {
        // Any client can clear (or seem to clear) requests at will.
        owner.logThrottled(requestLines.of("retained cleared"), Log::Level::Info,
                           "Retained request '%s' cleared, not carried out",
                           String::clip(message.topic).c_str());
    } else if (report) {
        // Logged after the lock is released.
        reportRetained(message.topic);
    }
    return true;
}

bool Dispatcher::rememberRetained(std::string const& topic) {
    // Both bounds are checked before the insert, so a rejected topic is never stored; with 1000
    // topics kept, any new one is held back silently.
    if (retainedReported.size() >= MaxRetainedReported ||
        retainedReportedBytes + topic.size() > MaxRetainedReportedBytes ||
        !retainedReported.insert(topic).second) {
        return false;
    }
    retainedReportedBytes += topic.size();
    return true;
}

bool Dispatcher::forgetRetained(std::string const& topic) {
    if (retainedReported.erase(topic) == 0) {
        return false;
    }
    // Only topics that were added are subtracted, so the byte total stays the sum of the sizes in
    // the set.
    retainedReportedBytes -= topic.size();
    return true;
}

void Dispatcher::reportRetained(std::string const& topic) const {
    // A topic too long to paste is named by its clipped form only.
    std::string const quoted = shellQuoted(topic);
    std::string const command =
        quoted.size() > MaxCommandTopicBytes ? "" : " (mosquitto_pub -r -n -t " + quoted + ")";
    owner.log(Log::Level::Warning,
              "Retained request '%s' not carried out: the broker would repeat it at every "
              "connection. Clear it by publishing an empty retained message there%s",
              String::clip(topic).c_str(), command.c_str());
}

void Dispatcher::publishError(std::string const& kind, json const& error, std::string const& topic,
                              bool clipTopic) {
    // Throttled per kind, so repeats of one failure cost a line a minute with their count.
    owner.logThrottled(
        requestLines.of(kind), Log::Level::Warning, "Handling of topic '%s' failed: %s",
        String::clip(topic).c_str(),
        String::clip(error.dump(-1, ' ', false, json::error_handler_t::replace)).c_str());
    // A report the broker would refuse names the topic by its head as well.
    if (clipTopic || !owner.tryPublish(errorReport(error, topic), true).empty()) {
        owner.publish(errorReport(error, String::clip(topic)), true);
    }
}

bool Dispatcher::collectSubscriptions(std::string const& prefix, bool logSubscriptions,
                                      std::vector<std::string>& topics) {
    // The whole set is read under one lock for a consistent snapshot; isRunning is asked for each
    // topic, so a stop during a long list ends it with false.
    CheckedLock lock(registrationMutex);
    auto collect = [&](std::string const& topic, char const* what) {
        if (!connection.isRunning()) {
            return false;
        }
        if (logSubscriptions) {
            owner.log(Log::Level::Debug, "Subscribing to %s '%s'...", what, topic.c_str());
        }
        topics.push_back(topic);
        return true;
    };
    for (auto const& entry : externalCommands) {
        if (!collect(entry.first, "external command")) {
            return false;
        }
    }
    for (auto const& entry : commands) {
        if (!collect(Utils::combinePath(prefix, entry.first), "command")) {
            return false;
        }
    }
    for (auto const& entry : rpcs) {
        std::string const name = Utils::combinePath(prefix, entry.first);
        // Each served call needs two filters: one for request/id and one for request/issuer/id.
        if (!collect(Utils::combinePath(name, "request/+"), "rpc") ||
            !collect(Utils::combinePath(name, "request/+/+"), "rpc")) {
            return false;
        }
    }
    for (auto const& name : expectedRpcs) {
        // Expected calls are named in full, not under the prefix.
        if (!collect(Utils::combinePath(name, "/response/+"), "expected rpc")) {
            return false;
        }
    }
    for (auto const& topic : expectedResponses) {
        if (!collect(topic, "expected response")) {
            return false;
        }
    }
    return true;
}

bool Dispatcher::handleReceivedCommandResponse(Message const& message) {
    // Copied under the lock and called after it is released, since the handler sets the waiter's
    // promise.
    CommandHandler handler;
    {
        CheckedLock lock(pendingCommands.mutex);
        // A scan, because awaited response topics may themselves be filters.
        auto const found = firstMatch(pendingCommands.handlers, message.topic);
        if (found == pendingCommands.handlers.end()) {
            return false;
        }
        owner.log(Log::Level::Debug, "Detected command response '%s'", found->first.c_str());
        handler = found->second;
    }
    handler(message);
    return true;
}

bool Dispatcher::handleReceivedCommandInternal(Message const& message,
                                               RequestLoad::Clock::time_point came) {
    // Internal commands are registered relative to the base, so the topic is matched below it.
    std::string const relative = owner.belowBase(message.topic);
    CommandHandler handler;
    std::string kind;
    {
        CheckedLock lock(registrationMutex);
        auto const found = commands.match(relative, Client::topicMatch);
        if (found == commands.end()) {
            return false;
        }
        owner.log(Log::Level::Debug, "Detected internal command '%s'", found->first.c_str());
        handler = found->second;
        kind = found->first;
    }
    // Held back before the size check, so a retained request is never run whatever its size.
    if (heldBack(message)) {
        return true;
    }
    // Errors name the topic below the base, as the handlers' own reports do.
    try {
        requireRequestSize(message);
    } catch (std::length_error const& exception) {
        // An oversize request never reaches carryOut, so it counts neither as carried out nor as
        // refused in load.
        publishError("oversize", exception.what(), relative);
        return true;
    }
    // kind is the registered filter, not the received topic, keeping the number of kinds bounded;
    // exceptions are caught inside run so carryOut still records the time.
    carryOut(message, came, kind, relative, "", [&] {
        try {
            handler(Message(relative, message.payload, message.retained, message.qos));
        } catch (std::exception const& exception) {
            publishError("failed " + kind, exception.what(), relative);
        }
    });
    return true;
}

void Dispatcher::carryOut(Message const& request, RequestLoad::Clock::time_point came,
                          std::string const& kind, std::string const& named,
                          std::string const& replyTopic, std::function<void()> const& run) {
    // The request's size counts its topic and payload together.
    size_t const bytes = request.topic.size() + request.payload.size();
    std::string const why = overload(kind, came, bytes);
    if (why.empty()) {
        run();
    } else {
        refuse(request, kind, named, replyTopic, why);
    }
    // Recorded whether the request ran or was refused, with its end time.
    load.handled(kind, came, RequestLoad::Clock::now(), bytes, why.empty());
    // Taken after the request ended, so the next request on this thread can compare: an unchanged
    // count means the thread did not block, so that request was already waiting.
    waitsAtLastEnd = waitsOfThisThread();
    unreadAtLastEnd = owner.unreadMessageBytes();
}

void Dispatcher::refuse(Message const& request, std::string const& kind, std::string const& named,
                        std::string const& replyTopic, std::string const& why) {
    owner.logThrottled(requestLines.of("overload"), Log::Level::Warning, "Request '%s' refused: %s",
                       String::clip(request.topic).c_str(), why.c_str());
    // A call is told on its own reply topic, with the request's QoS, rather than on the error
    // topic.
    if (!replyTopic.empty()) {
        owner.tryPublish(Message(replyTopic,
                                 Client::makeRpcFailed(Refusal::requestLimit(why), nullptr),
                                 Retained::No, request.qos),
                         true);
        return;
    }
    // The error topic goes to every subscriber: a notice for each refused
    // request would pass the flood on to all of them and hold back the
    // requests behind it, so one tells them and the log counts the rest.
    if (load.firstRefusal(kind)) {
        owner.tryPublish(errorReport(Refusal::requestLimit(why), named), true);
    }
}

std::string Dispatcher::overload(std::string const& kind, RequestLoad::Clock::time_point now,
                                 size_t bytes) {
    // Asked first, so that a pause starts a new backlog whatever the answer.
    bool const busy = backlogged(kind, now, bytes);
    size_t const queued = owner.queuedBytes();
    // Refused by queued bytes even when the backlog check found no backlog.
    if (queued >= RequestQueuedBytes) {
        return std::to_string(queued) + " bytes wait to be sent, at most " +
               std::to_string(RequestQueuedBytes) + " while requests are carried out";
    }
    if (busy) {
        return "requests have waited over " +
               std::to_string(
                   std::chrono::duration_cast<std::chrono::milliseconds>(RequestLoad::MaxWait)
                       .count()) +
               " ms, held back by those of '" + String::clip(kind) + "'";
    }
    return "";
}

bool Dispatcher::backlogged(std::string const& kind, RequestLoad::Clock::time_point now,
                            size_t bytes) {
    // Where unread bytes were seen, they decide; -1 means they could not be seen.
    if (unreadAtLastEnd >= 0) {
        return load.refusesSeen(kind, now, static_cast<size_t>(unreadAtLastEnd));
    }
    // waitsAtLastEnd starts at -1, so the first request on a thread always counts as having
    // waited.
    return load.refuses(kind, now, waitsOfThisThread() != waitsAtLastEnd, bytes);
}

// External commands skip carryOut: no load accounting and no refusal, and exceptions, including an
// oversize length_error, go up to dispatch as "failed".
bool Dispatcher::handleReceivedCommandExternal(Message const& message) {
    CommandHandler handler;
    {
        CheckedLock lock(registrationMutex);
        auto const found = externalCommands.match(message.topic, Client::topicMatch);
        if (found == externalCommands.end()) {
            return false;
        }
        owner.log(Log::Level::Debug, "Detected command '%s'", found->first.c_str());
        handler = found->second;
    }
    if (heldBack(message)) {
        return true;
    }
    requireRequestSize(message);
    handler(message);
    return true;
}

Message Dispatcher::errorReport(json const& error, std::string const& topic) {
    json const report = {{"command", topic}, {"error", error}};
    // The replace handler turns invalid UTF-8 in a topic into replacement characters instead of
    // letting dump throw.
    return Message("error", report.dump(-1, ' ', false, json::error_handler_t::replace),
                   Retained::No, QoS::AtMostOnce);
}

std::pair<bool, std::string> Dispatcher::command(std::string const& topic,
                                                 std::string const& responseTopic,
                                                 std::string const& payload, uint64_t timeoutMs) {
    bool subscribedHere;
    {
        CheckedLock lock(registrationMutex);
        // Only the caller that added the topic unsubscribes afterwards; a topic already expected,
        // by subscribeExpectedResponse or another call, stays subscribed.
        subscribedHere = expectedResponses.count(responseTopic) == 0;
    }
    if (subscribedHere) {
        subscribeExpectedResponse(responseTopic);
    }
    auto result = awaitReply(pendingCommands, responseTopic,
                             Message(topic, payload, Retained::No, QoS::ExactlyOnce), timeoutMs);
    if (subscribedHere) {
        unsubscribeExpectedResponse(responseTopic);
    }
    return result;
}

bool Dispatcher::subscribeExpectedResponse(std::string const& topic) {
    {
        CheckedLock lock(registrationMutex);
        // Already expected: true, and no second subscription.
        if (!expectedResponses.insert(topic).second) {
            return true;
        }
    }
    if (!connection.isRunning()) {
        return true;
    }
    if (owner.logSwitch(&Client::MessageSettings::logSubscriptions)) {
        owner.log(Log::Level::Debug, "Subscribing to expected response '%s'...", topic.c_str());
    }
    return connection.subscribe(topic);
}

bool Dispatcher::unsubscribeExpectedResponse(std::string const& topic) {
    {
        CheckedLock lock(registrationMutex);
        if (expectedResponses.erase(topic) == 0) {
            // An unknown topic gives true here, unlike unsubscribeCommand.
            return true;
        }
    }
    return connection.isRunning() ? connection.unsubscribe(topic) : true;
}

bool Dispatcher::subscribeRpc(std::string const& name, RpcHandler const& handler) {
    {
        CheckedLock lock(registrationMutex);
        rpcs.emplace(name, handler);
    }
    if (!connection.isRunning()) {
        return true;
    }
    std::string const prefix = Utils::combinePath(owner.base(), name);
    std::string const withIssuer = Utils::combinePath(prefix, "request/+/+");
    std::string const withoutIssuer = Utils::combinePath(prefix, "request/+");
    if (owner.logSwitch(&Client::MessageSettings::logSubscriptions)) {
        owner.log(Log::Level::Debug, "Subscribing to rpc '%s'...", withIssuer.c_str());
        owner.log(Log::Level::Debug, "Subscribing to rpc '%s'...", withoutIssuer.c_str());
    }
    // && stops at the first failure: the second filter is then not subscribed, while the handler
    // stays registered.
    return connection.subscribe(withoutIssuer) && connection.subscribe(withIssuer);
}

bool Dispatcher::unsubscribeRpc(std::string const& name) {
    {
        CheckedLock lock(registrationMutex);
        if (rpcs.erase(name) == 0) {
            return false;
        }
    }
    if (!connection.isRunning()) {
        return true;
    }
    std::string const prefix = Utils::combinePath(owner.base(), name);
    return connection.unsubscribe(Utils::combinePath(prefix, "request/+")) &&
           connection.unsubscribe(Utils::combinePath(prefix, "request/+/+"));
}

bool Dispatcher::handleReceivedRpcRequest(Message const& message,
                                          RequestLoad::Clock::time_point came) {
    Client::RpcData const request = owner.parseRpcTopicRequest(message.topic);
    // An empty name means the topic is not a call request; the next step is offered it.
    if (request.name.empty()) {
        return false;
    }
    RpcHandler handler;
    std::string kind;
    {
        CheckedLock lock(registrationMutex);
        auto const found = rpcs.match(request.name, Client::topicMatch);
        if (found == rpcs.end()) {
            return false;
        }
        handler = found->second;
        // Kept apart from the command of the same name.
        kind = found->first + "/request";
    }
    if (heldBack(message)) {
        return true;
    }
    // A reply without an id would not tell whose call it answers.
    if (request.id.empty()) {
        publishError("empty id", "Empty call id", owner.belowBase(message.topic));
        return true;
    }
    owner.log(Log::Level::Debug, "Detected RPC command '%s' with id '%s' from issuer '%s'",
              request.name.c_str(), request.id.c_str(), request.issuer.c_str());
    // The reply topic is the name, then response, then the issuer when there is one, then the id.
    std::string topic = Utils::combinePath(request.name, "/response/");
    if (!request.issuer.empty()) {
        topic += request.issuer + "/";
    }
    topic += request.id;
    // The full request topic names it in refusals, which go to the reply topic.
    carryOut(message, came, kind, message.topic, topic, [&] {
        answerRpc(message, topic,
                  [&] { return handler(request.name, message.payload, request.id); });
    });
    return true;
}

void Dispatcher::answerRpc(Message const& request, std::string const& topic,
                           std::function<std::string()> const& call) {
    std::string refusal;
    Message reply = owner.replyMessage(topic, request.qos, refusal);
    // A refusal from replyMessage means not even the shortest reply could go out, so the call is
    // not made.
    bool const called = refusal.empty();
    if (called) {
        try {
            // Inside the try, so an oversize request is answered with a failed reply rather than
            // an error report.
            requireRequestSize(request);
            reply.payload = call();
        } catch (std::exception const& exception) {
            reply.payload = Client::makeRpcFailed({{"description", exception.what()}}, nullptr);
        }
        refusal = owner.tryPublish(reply, false);
    }
    if (!refusal.empty()) {
        // clipTopic is set, so only the clipped report is tried.
        publishError("unpublished reply",
                     "Reply not published: " + refusal + "; the call was " +
                         (called ? "carried out" : "not carried out"),
                     owner.belowBase(request.topic), true);
    }
}

std::pair<bool, std::string> Dispatcher::rpc(std::string const& name, std::string const& payload,
                                             uint64_t timeoutMs) {
    // Ids are five decimal digits, 90000 values in all.
    std::uniform_int_distribution<uint64_t> distribution(10000, 99999);
    bool subscribedHere;
    {
        CheckedLock lock(registrationMutex);
        subscribedHere = expectedRpcs.count(name) == 0;
    }
    if (subscribedHere) {
        subscribeExpectedRpc(name);
    }
    std::string id;
    {
        // Callers on several threads share the generator.
        CheckedLock lock(randomMutex);
        id = std::to_string(distribution(random));
    }
    // Published as name/request/id with no issuer, so the reply comes on name/response/id, one
    // level under the expected filter; the waiter is keyed by id alone.
    auto result = awaitReply(pendingRpcs, id,
                             Message(Utils::combinePath(name, "/request/" + id), payload,
                                     Retained::No, QoS::ExactlyOnce),
                             timeoutMs);
    if (subscribedHere) {
        unsubscribeExpectedRpc(name);
    }
    return result;
}

bool Dispatcher::subscribeExpectedRpc(std::string const& name) {
    {
        CheckedLock lock(registrationMutex);
        if (!expectedRpcs.insert(name).second) {
            return true;
        }
    }
    if (!connection.isRunning()) {
        return true;
    }
    std::string const topic = Utils::combinePath(name, "/response/+");
    if (owner.logSwitch(&Client::MessageSettings::logSubscriptions)) {
        owner.log(Log::Level::Debug, "Subscribing to expected rpc '%s'...", topic.c_str());
    }
    return connection.subscribe(topic);
}

bool Dispatcher::unsubscribeExpectedRpc(std::string const& name) {
    {
        CheckedLock lock(registrationMutex);
        if (expectedRpcs.erase(name) == 0) {
            return true;
        }
    }
    return connection.isRunning() ? connection.unsubscribe(Utils::combinePath(name, "/response/+"))
                                  : true;
}

bool Dispatcher::handleReceivedRpcResponse(Message const& message) {
    Client::RpcData const reply = Client::parseRpcTopicResponse(message.topic);
    // An empty id means the topic is not a call reply.
    if (reply.id.empty()) {
        return false;
    }
    {
        CheckedLock lock(registrationMutex);
        // The name must match an expected call; replies to calls nobody made go on to the
        // unknown-topic report.
        if (firstMatch(expectedRpcs, reply.name) == expectedRpcs.end()) {
            return false;
        }
    }
    CommandHandler handler;
    {
        CheckedLock lock(pendingRpcs.mutex);
        auto const found = pendingRpcs.handlers.find(reply.id);
        if (found != pendingRpcs.handlers.end()) {
            handler = found->second;
        }
    }
    // An id with no waiter, such as a reply after its time-out, is still claimed, so it raises no
    // error report.
    if (!handler) {
        owner.log(Log::Level::Debug,
                  "Detected RPC response '%s' with unexpected id '%s', ignoring...",
                  reply.name.c_str(), reply.id.c_str());
        return true;
    }
    owner.log(Log::Level::Debug, "Detected RPC response '%s' with id '%s'", reply.name.c_str(),
              reply.id.c_str());
    handler(message);
    return true;
}

} // namespace MQTT
