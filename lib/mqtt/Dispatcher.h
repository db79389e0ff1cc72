#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/CheckedLock.h"
#include "foundation/CheckedMutex.h"
#include "foundation/LogThrottles.h"
#include "mqtt/Message.h"
#include "mqtt/RequestLoad.h"
#include "mqtt/TopicTable.h"

namespace MQTT {

class Client;
class Connection;

// Hands each received message to the first step that claims it: a reply
// someone awaits, an internal or external command, a served call, a call's
// reply; anything else is reported on the error topic. It also makes the
// calls and commands that await a reply.
//
// Threads and locks: messages arrive on the library's threads, calls come
// from any thread. registrationMutex guards the tables of commands, calls
// and expected replies; each table of awaited replies has its own lock; the
// generator has randomMutex. Handlers are copied under the lock and called
// without it (they may register further handlers, publish or block), and
// no lock is held while the broker is called or a reply is awaited.
class Dispatcher {
public:
    using json = nlohmann::json;
    using CommandHandler = std::function<void(Message const&)>;
    // (name, request payload, id) -> reply payload.
    using RpcHandler =
        std::function<std::string(std::string const&, std::string const&, std::string const&)>;

    Dispatcher(Client& client, Connection& brokerConnection);
    Dispatcher(Dispatcher const&) = delete;
    Dispatcher& operator=(Dispatcher const&) = delete;

    bool subscribeCommand(std::string const& topic, CommandHandler const& handler, bool internal);
    bool unsubscribeCommand(std::string const& topic, bool internal);
    std::pair<bool, std::string> command(std::string const& topic, std::string const& responseTopic,
                                         std::string const& payload, uint64_t timeoutMs);
    bool subscribeExpectedResponse(std::string const& topic);

    bool subscribeRpc(std::string const& name, RpcHandler const& handler);
    bool unsubscribeRpc(std::string const& name);
    std::pair<bool, std::string> rpc(std::string const& name, std::string const& payload,
                                     uint64_t timeoutMs);
    bool subscribeExpectedRpc(std::string const& name);

    void dispatch(Message const& message);
    // A new connection: each retained request is reported again.
    void onConnected();
    // The report {"command": topic, "error": error} on "error" below the
    // base, topic being below the base too unless it lies elsewhere (see
    // Client::belowBase), and its warning, once a minute with the count for
    // each kind of failure (a client can repeat any of them at will). A kind
    // is a fixed name, or one made of a registered topic: never text a client
    // chose freely, so that their number stays bounded. The report names the
    // topic by its clipped head with clipTopic, or when the whole would be
    // too large for the broker.
    void publishError(std::string const& kind, json const& error, std::string const& topic,
                      bool clipTopic = false);

    // Every registered topic to subscribe after a connection, prefix being
    // the base topic; false when the client stopped meanwhile.
    bool collectSubscriptions(std::string const& prefix, bool logSubscriptions,
                              std::vector<std::string>& topics);

private:
    // Handlers awaiting one reply each, by key.
    struct PendingReplies {
        CheckedMutex mutex;
        std::map<std::string, CommandHandler> handlers GUARDED_BY(mutex);
    };

    // Undo what command and rpc subscribed for the length of one call.
    bool unsubscribeExpectedResponse(std::string const& topic);
    bool unsubscribeExpectedRpc(std::string const& name);
    static Message errorReport(json const& error, std::string const& topic);
    // True when the request is not carried out: it came with the retain
    // flag (the broker would replay it at every subscription), or it is the
    // empty message that clears such a request, as the warning tells the
    // operator to send. A request is reported once per connection.
    bool heldBack(Message const& message);
    // The remembered topics of reported requests, bounded in count and
    // bytes: true when the topic is new and kept.
    bool rememberRetained(std::string const& topic) REQUIRES(retainedMutex);
    bool forgetRetained(std::string const& topic) REQUIRES(retainedMutex);
    // The warning, with the command that clears the request.
    void reportRetained(std::string const& topic) const;

    // Runs the request of this kind (its registered name), which came at
    // `came`, unless the service must refuse it (see overload and refuse).
    // Either way its time counts for its kind.
    void carryOut(Message const& request, RequestLoad::Clock::time_point came,
                  std::string const& kind, std::string const& named, std::string const& replyTopic,
                  std::function<void()> const& run);
    // The refusal (RequestLimit) of a request for why, with a warning once a
    // minute with the count: to replyTopic (a call's, below the base) or,
    // without one, to the error topic naming `named`, there only the first
    // of its kind in a backlog (see RequestLoad).
    void refuse(Message const& request, std::string const& kind, std::string const& named,
                std::string const& replyTopic, std::string const& why);
    // Why a request of this kind is not carried out now: RequestQueuedBytes
    // of publications wait to be sent, or requests have waited long behind
    // those of its kind (RequestLoad). Empty when it may be.
    // bytes: the request's size.
    std::string overload(std::string const& kind, RequestLoad::Clock::time_point now, size_t bytes);
    // Whether requests have waited long behind those of the kind. Where the
    // connection's unread bytes were seen as the last request ended, they
    // tell whether this one waited; elsewhere this thread's waits since and
    // the gap are the guess.
    bool backlogged(std::string const& kind, RequestLoad::Clock::time_point now, size_t bytes);

    // Dispatch steps, in the order they are offered a received message.
    bool handleReceivedCommandResponse(Message const& message);
    bool handleReceivedCommandInternal(Message const& message, RequestLoad::Clock::time_point came);
    bool handleReceivedCommandExternal(Message const& message);
    bool handleReceivedRpcRequest(Message const& message, RequestLoad::Clock::time_point came);
    bool handleReceivedRpcResponse(Message const& message);
    // Publishes call's result as the reply to request on topic (below the
    // base topic). A request whose reply could not go out is reported on the
    // error topic instead, saying whether the call was made: it is not when
    // even the shortest reply could not go out.
    void answerRpc(Message const& request, std::string const& topic,
                   std::function<std::string()> const& call);

    // The first entry whose key, as a filter, matches topic: a scan, for the
    // small tables of awaited replies.
    template <typename Table>
    static typename Table::const_iterator firstMatch(Table const& table, std::string const& topic);
    // Registers a one-shot handler under key in pending, publishes request
    // and waits for the handler's message: (false, "") on time-out.
    std::pair<bool, std::string> awaitReply(PendingReplies& pending, std::string const& key,
                                            Message const& request, uint64_t timeoutMs);

    Client& owner;
    Connection& connection;

    CheckedMutex registrationMutex;
    TopicTable<CommandHandler> commands GUARDED_BY(registrationMutex);
    TopicTable<CommandHandler> externalCommands GUARDED_BY(registrationMutex);
    TopicTable<RpcHandler> rpcs GUARDED_BY(registrationMutex);
    std::set<std::string> expectedRpcs GUARDED_BY(registrationMutex);
    std::set<std::string> expectedResponses GUARDED_BY(registrationMutex);

    PendingReplies pendingRpcs;
    PendingReplies pendingCommands;

    CheckedMutex retainedMutex;
    // Full topics of the retained requests reported on this connection, and
    // their bytes; bounded, since any client may retain requests under
    // fresh call ids.
    std::set<std::string> retainedReported GUARDED_BY(retainedMutex);
    size_t retainedReportedBytes GUARDED_BY(retainedMutex) = 0;

    // Lines that a client can repeat at will (failed requests, refusals for
    // the load, retained requests cleared), each kind once a minute with its
    // count.
    LogThrottles requestLines;
    RequestLoad load;

    CheckedMutex randomMutex;
    std::linear_congruential_engine<uint64_t, 16807, 0, 2147483647> random GUARDED_BY(randomMutex);
};

} // namespace MQTT
