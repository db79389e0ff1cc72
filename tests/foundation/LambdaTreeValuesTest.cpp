/*
 * Tests LambdaTree: a tree of groups and leaf nodes whose getter and setter lambdas answer a pair
 * of success and JSON. update walks a path and calls each getter depth first, caching what it
 * reads; set splits a value among the nodes it reaches, calls their setters and reads each back.
 * Failures come back as Errors keyed by node path. A JSON value that a node reads is mirrored as
 * JSON child nodes. Callbacks attached with connect run when a leaf's signal emits, first on the
 * leaf and then on each ancestor. The fixtures log every getter and setter call in order, so tests
 * can check exactly which lambdas a walk reached.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/LambdaTree.h"
#include "foundation/Utils.h"

using json = nlohmann::json;
using Answer = std::pair<bool, json>;
using Errors = LambdaTree::Errors;
using testing::ElementsAre;
using testing::IsEmpty;

namespace {

// root
//  +- boards
//  |   +- b1
//  |   |   +- mode         (get, set)
//  |   |   +- temperature  (get)
//  |   +- b2
//  |       +- voltage      (get)
//  +- config               (get, set; reads an object)
//  +- settings
//      +- a, b, c          (get, set)
// Every getter answers what `reads` holds for its name; every setter records
// the call and, unless `writes` holds an answer for it, stores the value.
class LambdaTreeValues : public testing::Test {
protected:
    // The getters capture `this` and look `reads` up only when called, so filling `reads` after
    // the tree is built is fine. root["..."] creates the intermediate groups on first use.
    LambdaTreeValues() {
        root["boards"]["b1"].insert({"mode", LambdaTree(getter("mode"), setter("mode"))});
        root["boards"]["b1"].insert({"temperature", LambdaTree(getter("temperature"))});
        root["boards"]["b2"].insert({"voltage", LambdaTree(getter("voltage"))});
        root.insert({"config", LambdaTree(getter("config"), setter("config"))});
        for (char const* name : {"a", "b", "c"}) {
            root["settings"].insert({name, LambdaTree(getter(name), setter(name))});
        }
        reads = {{"mode", {true, "auto"}},  {"temperature", {true, 21}},
                 {"voltage", {true, 12.5}}, {"config", {true, {{"x", {{"y", 1}}}, {"z", {1, 2}}}}},
                 {"a", {true, 1}},          {"b", {true, 2}},
                 {"c", {true, 3}}};
    }

    // A name missing from `reads` gets a value-initialised Answer from map::operator[], {false,
    // null}, so it reads as a failure with a null document.
    LambdaTree::Getter getter(std::string const& name) {
        return [this, name] {
            calls.push_back("get " + name);
            return reads[name];
        };
    }

    // Storing into `reads` means the read-back that follows the write sees the new value. For
    // example, "set a 10" makes the next "get a" answer 10. An answer in `writes` is returned as
    // is and leaves `reads` untouched.
    LambdaTree::Setter setter(std::string const& name) {
        return [this, name](json const& value) {
            calls.push_back("set " + name + " " + value.dump());
            auto answer = writes.find(name);
            if (answer != writes.end()) {
                return answer->second;
            }
            reads[name] = {true, value};
            return Answer{true, nullptr};
        };
    }

    // Getter answers by name; tests overwrite entries to change what the next walk reads.
    std::map<std::string, Answer> reads;
    // Forced setter answers, for writes that are refused or answer a value of their own.
    std::map<std::string, Answer> writes;
    // Every getter and setter call in order, as "get name" or "set name <dump>".
    std::vector<std::string> calls;
    // Declared last, so it is destroyed before the maps and log that its lambdas reach through
    // `this`.
    LambdaTree root;
};

// A getter that always succeeds with null, for trees whose values don't matter.
std::pair<bool, json> readNothing() {
    return {true, nullptr};
}

} // namespace

TEST_F(LambdaTreeValues, UpdateOfOneLeafReadsOnlyThatLeaf) {
    // The whole-tree walk first gives "settings" its values, so the end of the test can check that
    // nodes off the later path keep them.
    EXPECT_THAT(root.update(""), IsEmpty());
    calls.clear();

    EXPECT_THAT(root.update("boards/b1/temperature"), IsEmpty());
    EXPECT_THAT(calls, ElementsAre("get temperature"));
    EXPECT_EQ(root.get("boards/b1/temperature"), json(21));
    // Every group on the way now holds just what this walk visited.
    EXPECT_EQ(root.getInternal(), json({{"boards", {{"b1", {{"temperature", 21}}}}}}));
    EXPECT_EQ(root.get("boards/b1"), json({{"temperature", 21}}));
    // Nodes off the path keep what the earlier walk left.
    EXPECT_EQ(root.get("settings"), json({{"a", 1}, {"b", 2}, {"c", 3}}));
}

// "/" names the root just as "" does; the getters run in the order of the tree sketch above.
TEST_F(LambdaTreeValues, UpdateOfTheRootReadsEveryGetterOnceDepthFirst) {
    EXPECT_THAT(root.update("/"), IsEmpty());
    EXPECT_THAT(calls, ElementsAre("get mode", "get temperature", "get voltage", "get config",
                                   "get a", "get b", "get c"));
    json const expected = {
        {"boards", {{"b1", {{"mode", "auto"}, {"temperature", 21}}}, {"b2", {{"voltage", 12.5}}}}},
        {"config", {{"x", {{"y", 1}}}, {"z", {1, 2}}}},
        {"settings", {{"a", 1}, {"b", 2}, {"c", 3}}}};
    EXPECT_EQ(root.get(""), expected);
    // Values inside what a leaf read are reachable by path, and an array element by its index, as
    // "z/1".
    EXPECT_EQ(root.get("config/x/y"), json(1));
    EXPECT_EQ(root.get("config/z/1"), json(2));
}

TEST_F(LambdaTreeValues, SetOnAGroupWritesOnlyTheChildrenItNames) {
    // The name "unknown" matches no child, so it is skipped without an error. Each write is
    // followed at once by the read-back of that member.
    EXPECT_THAT(root.set("settings", {{"a", 10}, {"c", 30}, {"unknown", 9}}), IsEmpty());
    EXPECT_THAT(calls, ElementsAre("set a 10", "get a", "set c 30", "get c"));
    EXPECT_EQ(root.get("settings"), json({{"a", 10}, {"c", 30}}));
    // The group now holds only what this walk visited, so b reads as null.
    EXPECT_EQ(root.get("settings/b"), json());
}

TEST_F(LambdaTreeValues, SetOnAGroupWithoutAnObjectIsRefusedAndWritesNothing) {
    struct Case {
        json value;
        char const* got;
    };
    Case const cases[] = {
        {5, "a number"}, {{1, 2}, "an array"}, {"s3cret", "6 bytes"}, {nullptr, "null"}};
    for (auto const& c : cases) {
        for (std::string const path : {"", "settings", "boards/b1"}) {
            SCOPED_TRACE(path + " = " + c.value.dump());
            // Refreshing the whole tree first gives `before` the full cached value of each group.
            ASSERT_THAT(root.update(""), IsEmpty());
            json const before = root.get(path);
            calls.clear();
            json const refusal = {
                {"code", 22},
                {"what", "InvalidParameter"},
                {"description", std::string("a JSON object of the members to write is expected "
                                            "here, got ") +
                                    c.got}};

            // The refusal is keyed by the path the set started on, with code 22; no getter or
            // setter runs.
            EXPECT_EQ(root.set(path, c.value), (Errors{{path, refusal}}));
            EXPECT_THAT(calls, IsEmpty());
            EXPECT_EQ(root.get(path), before); // the group keeps its value
        }
    }
    // Within an object, a group member that is no object is refused by its name.
    EXPECT_EQ(root.set("", {{"settings", 7}}).count("settings"), 1u);
}

// Below a leaf, the remaining path wraps the value in objects. Setting "config/x/y" to 5 hands the
// setter {"x":{"y":5}}. An array index such as "1" becomes an object key, not an array position.
// Slashes at either end of the path are ignored.
TEST_F(LambdaTreeValues, EachSetterReceivesItsPartOfTheValue) {
    json const original = reads["config"].second;
    struct Case {
        char const* path;
        json value;
        char const* setterCall;
    };
    Case const cases[] = {
        {"config/x/y", 5, R"(set config {"x":{"y":5}})"},
        {"/config/z/1/", "v", R"(set config {"z":{"1":"v"}})"},
        {"config", {{"k", true}}, R"(set config {"k":true})"},
        {"boards/b1/mode", "eco", R"(set mode "eco")"},
        // Groups split the value by member names only where the path ends.
        {"boards", {{"b1", {{"mode", "eco"}}}}, R"(set mode "eco")"},
        {"settings/a", {{"a", 5}}, R"(set a {"a":5})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        // The previous case's setter stored its value into `reads`, so config is reset and re-read
        // before each case.
        reads["config"] = {true, original};
        root.update("config");
        calls.clear();
        EXPECT_THAT(root.set(c.path, c.value), IsEmpty());
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0], c.setterCall);
        EXPECT_THAT(calls[1], testing::StartsWith("get "));
    }
}

TEST_F(LambdaTreeValues, SetOnANodeWithoutSetterOnlyReadsBack) {
    // Without a setter, the value 99 is dropped without an error, and the node keeps what the
    // getter reads.
    EXPECT_THAT(root.set("boards/b1/temperature", 99), IsEmpty());
    EXPECT_THAT(calls, ElementsAre("get temperature"));
    EXPECT_EQ(root.get("boards/b1/temperature"), json(21));
}

TEST(LambdaTreeAnswers, FailuresBecomeErrorsUnderTheNodesPath) {
    // These make lambdas usable both as getters (no arguments) and as setters (one argument),
    // thanks to the variadic auto parameter.
    auto const fail = [](json document) {
        return [document](auto&&...) { return Answer{false, document}; };
    };
    auto const good = [](json value) { return [value](auto&&...) { return Answer{true, value}; }; };
    auto const thrower = [](char const* text) {
        return [text](auto&&...) -> Answer { throw std::runtime_error(text); };
    };
    struct Case {
        char const* name;
        LambdaTree::Setter write;
        LambdaTree::Getter read;
        Errors errors;
        json value;
    };
    // Refusals report their document under the node's path. Exceptions derived from std::exception
    // become {"exception": what()}. A nullptr setter means the set only reads back. In the rows
    // whose setter succeeds with 4, the node holds 4, the value in the setter's answer, not the 3
    // that was written.
    Case const cases[] = {
        {"both succeed", good(nullptr), good(7), {}, 7},
        {"write refused", fail({{"code", 5}}), good(7), {{"b/n", {{"code", 5}}}}, 7},
        {"write throws", thrower("nope"), good(7), {{"b/n", {{"exception", "nope"}}}}, 7},
        {"read refused", nullptr, fail("gone"), {{"b/n", "gone"}}, nullptr},
        {"read throws", nullptr, thrower("boom"), {{"b/n", {{"exception", "boom"}}}}, nullptr},
        // A write that took answers its own outcome, and the node holds what
        // it left, whatever the read-back meets.
        {"read refused after a write that took", good(4), fail("gone"), {}, 4},
        {"read throws after a write that took", good(4), thrower("boom"), {}, 4},
        {"failed write answered over failed read", fail(1), fail(2), {{"b/n", 1}}, nullptr},
        {"empty getter",
         nullptr,
         LambdaTree::Getter(),
         {{"b/n", {{"exception", std::bad_function_call().what()}}}},
         nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        LambdaTree root;
        root["b"].insert({"n", LambdaTree(c.read, c.write)});
        EXPECT_EQ(root.set("b/n", 3), c.errors);
        EXPECT_EQ(root.get("b/n"), c.value);
        EXPECT_EQ(root.get(""), json({{"b", {{"n", c.value}}}}));

        // Topics are relative to the node the walk started on.
        Errors fromGroup;
        for (auto const& error : c.errors) {
            fromGroup["n"] = error.second;
        }
        EXPECT_EQ(root.at("b").set("n", 3), fromGroup);
    }
}

TEST(LambdaTreeAnswers, ErrorPathsJoinNamesAsCombinePathDoes) {
    // Names with stray or leading slashes; the expected key is folded from "" with combinePath,
    // the same way the walk joins names.
    std::vector<std::vector<std::string>> const cases = {
        {"a", "b", "c"}, {"", "b", "c"}, {"a/", "/b", "c"}, {"/", "", "/c"}, {"a", "/", "c"},
    };
    for (auto const& names : cases) {
        std::string expected;
        for (auto const& name : names) {
            expected = Utils::combinePath(expected, name);
        }
        SCOPED_TRACE(expected);
        LambdaTree middle;
        // A group built from a Children map holding one leaf whose getter always fails with
        // document 1.
        middle.insert({names[1], LambdaTree(LambdaTree::Children{{names[2], LambdaTree([] {
                                                                      return Answer{false, 1};
                                                                  })}})});
        LambdaTree root;
        root.insert({names[0], middle});
        EXPECT_EQ(root.update(""), Errors({{expected, 1}}));
    }
}

TEST(LambdaTreeAnswers, ExceptionsOutsideTheStandardHierarchyPropagate) {
    LambdaTree root;
    // 42 is no std::exception, so it is not turned into an error and leaves update as the int
    // itself.
    root.insert({"n", LambdaTree([]() -> Answer { throw 42; })});
    EXPECT_THROW(root.update(""), int);
}

// A read object is mirrored as JSON children that share the lambda node's abilities and point back
// to it as their parent.
TEST_F(LambdaTreeValues, ReadsRebuildJsonChildrenAndAFailedReadKeepsThem) {
    reads["config"] = {true, {{"a", 1}, {"b", 2}}};
    root.update("config");
    EXPECT_EQ(root.at("config").size(), 2u);
    EXPECT_EQ(root.at("config").at("b").getAbilities(), root.at("config").getAbilities());
    EXPECT_EQ(root.at("config").at("a").getParent(), &root.at("config"));

    root.at("config").at("a").connect("", [] {});
    // The failed read reports its error and leaves the node's own value null, while its JSON
    // children from the last good read stay.
    reads["config"] = {false, {{"exception", "boom"}}};
    EXPECT_EQ(root.update("config"), Errors({{"config", {{"exception", "boom"}}}}));
    EXPECT_EQ(root.get("config"), json());
    EXPECT_EQ(root.get("config/b"), json(2));

    reads["config"] = {true, {{"a", 5}}};
    root.update("config");
    EXPECT_EQ(root.at("config").size(), 1u);
    EXPECT_EQ(root.get("config/a"), json(5));
    // The rebuilt child starts without the callback of its predecessor.
    EXPECT_EQ(root.connect("config/a", [] {}), 1u);

    reads["config"] = {true, "scalar"};
    root.update("config");
    EXPECT_EQ(root.at("config").size(), 1u);
}

// After each read, the mirror is compared with a LambdaTree built directly from the document with
// the same abilities. Topics, dumps, kinds, abilities and parent pointers must all match.
TEST_F(LambdaTreeValues, JsonChildrenMatchAFreshMirrorWhateverTheShapeBecomes) {
    // Each read changes the shape the previous one left: values turning into
    // objects or arrays and back, members and elements coming and going.
    json const documents[] = {
        {{"a", 1}, {"b", {{"c", "x"}, {"d", {1, 2, 3}}}}},
        {{"a", {{"n", 1}}}, {"b", {{"c", "a longer text"}, {"d", {1}}}}},
        {{"b", {{"c", nullptr}, {"d", {1, {2}, {{"e", 3}}}}, {"f", true}}}, {"g", json::array()}},
        {{"a", 1}, {"b", {{"f", false}}}},
        {{"a", 1}, {"b", 5}},
        // Members coming between, before and after the ones kept.
        {{"a", 1}, {"aa", {{"b", 1}, {"d", 2}}}, {"b", 5}},
        {{"B", 1}, {"aa", {{"a", 0}, {"c", 3}, {"d", 2}, {"e", 4}}}},
        {{{"x", 1}}, 2, 3, 4, 5, 6, 7, 8, 9, 10, {11}},
        {json::object(), "1"},
        {{"0", {1, 2}}, {"1", json::object()}},
    };
    for (json const& document : documents) {
        SCOPED_TRACE(document.dump());
        reads["config"] = {true, document};
        root.update("config");
        LambdaTree const fresh(root.at("config").getAbilities(), document);
        LambdaTree const& mirror = root.at("config");
        ASSERT_EQ(mirror.topicDump("", LambdaTree::Get), fresh.topicDump("", LambdaTree::Get));
        for (auto const& path : fresh.topicDump("", LambdaTree::Get)) {
            EXPECT_EQ(mirror.dump(path), fresh.dump(path)) << path;
            if (path.empty()) {
                continue; // the lambda node itself
            }
            // target(path, "") resolves a path relative to this node; a child at the top level has
            // the mirror node itself as its parent, found by target("", "").
            LambdaTree const& node = mirror.target(path, "");
            EXPECT_EQ(node.getKind(), fresh.target(path, "").getKind()) << path;
            EXPECT_EQ(node.getAbilities(), fresh.target(path, "").getAbilities()) << path;
            auto const slash = path.rfind('/');
            EXPECT_EQ(node.getParent(),
                      &mirror.target(slash == std::string::npos ? "" : path.substr(0, slash), ""))
                << path;
        }
    }
}

// JSON equality is not enough to keep the old text. Rereading 1.0 where 1 was changes the dump to
// "1.0", and -0.0 keeps its sign. Children erased or replaced by hand are rebuilt, and a callback
// connected on a child does not survive the read.
TEST_F(LambdaTreeValues, AReadThatFindsTheValueUnchangedKeepsTextAndNodesOnlyWhileTheyHold) {
    // Each step reads a value, maybe after a change by hand; then the node's
    // text, its JSON children and their callbacks must be those of a node
    // that read the value for the first time.
    struct Step {
        char const* name;
        json document;
        std::function<void(LambdaTree&)> before;
        char const* text;
        bool callbackConnected = false;
    };
    auto const nothing = [](LambdaTree&) {};
    Step const steps[] = {
        {"first read", {{"a", 1}, {"b", {{"c", 0.5}}}}, nothing, R"({"a":1,"b":{"c":0.5}})"},
        {"same again", {{"a", 1}, {"b", {{"c", 0.5}}}}, nothing, R"({"a":1,"b":{"c":0.5}})"},
        {"equal number of another kind",
         {{"a", 1.0}, {"b", {{"c", 0.5}}}},
         nothing,
         R"({"a":1.0,"b":{"c":0.5}})"},
        {"negative zero",
         {{"a", 1.0}, {"b", {{"c", -0.0}}}},
         nothing,
         R"({"a":1.0,"b":{"c":-0.0}})"},
        {"unsigned for signed",
         {{"a", 1u}, {"b", {{"c", -0.0}}}},
         nothing,
         R"({"a":1,"b":{"c":-0.0}})"},
        {"callback on a child",
         {{"a", 1u}, {"b", {{"c", -0.0}}}},
         [](LambdaTree& node) { node.connect("b/c", [] {}); },
         R"({"a":1,"b":{"c":-0.0}})",
         true},
        {"child erased by hand",
         {{"a", 1u}, {"b", {{"c", -0.0}}}},
         [](LambdaTree& node) { node.at("b").erase("c"); },
         R"({"a":1,"b":{"c":-0.0}})"},
        {"child replaced by hand",
         {{"a", 1u}, {"b", {{"c", -0.0}}}},
         [](LambdaTree& node) { node.at("b") = LambdaTree(); },
         R"({"a":1,"b":{"c":-0.0}})"},
        {"member added",
         {{"a", 1u}, {"b", {{"c", -0.0}, {"d", "x"}}}},
         nothing,
         R"({"a":1,"b":{"c":-0.0,"d":"x"}})"},
    };
    for (auto const& step : steps) {
        SCOPED_TRACE(step.name);
        step.before(root.at("config"));
        reads["config"] = {true, step.document};
        root.update("config");
        EXPECT_EQ(root.dump("config"), step.text);
        EXPECT_EQ(root.dump(""), root.get("").dump());
        LambdaTree const fresh(root.at("config").getAbilities(), step.document);
        LambdaTree const& mirror = root.at("config");
        ASSERT_EQ(mirror.topicDump("", LambdaTree::Get), fresh.topicDump("", LambdaTree::Get));
        for (auto const& path : fresh.topicDump("", LambdaTree::Get)) {
            EXPECT_EQ(mirror.dump(path), fresh.dump(path)) << path;
        }
        if (step.callbackConnected) {
            // The callback went with the read, as on a child built afresh.
            EXPECT_EQ(root.connect("config/b/c", [] {}), 1u);
            // Removed and re-read so that later steps start without a callback on b/c.
            root.disconnect("config/b/c", 1);
            root.update("config");
        }
    }
}

// With abortOnError, a failed read of b stops the group before c. A refusal whose document is
// `true` is still reported, but it does not abort the walk.
TEST_F(LambdaTreeValues, AbortOnErrorStopsAGroupAfterTheFirstRealFailure) {
    struct Case {
        char const* name;
        bool abortOnError;
        json document;
        std::vector<std::string> calls;
    };
    Case const cases[] = {
        {"going on", false, {{"code", 1}}, {"get a", "get b", "get c"}},
        {"aborting", true, {{"code", 1}}, {"get a", "get b"}},
        {"true is no failure", true, true, {"get a", "get b", "get c"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        root.setAbortOnError(c.abortOnError);
        reads["b"] = {false, c.document};
        calls.clear();
        EXPECT_EQ(root.update("settings"), Errors({{"settings/b", c.document}}));
        EXPECT_EQ(calls, c.calls);
        // The group holds one entry per member read, so the unread c is absent when the walk
        // aborts.
        EXPECT_EQ(root.get("settings").size(), c.calls.size());
    }
}

TEST_F(LambdaTreeValues, DumpWritesTheTextOfGetAfterEveryKindOfWalk) {
    auto const everyNode = [this](char const* step) {
        for (auto const& path : root.topicDump("", LambdaTree::Get)) {
            EXPECT_EQ(root.dump(path), root.get(path).dump()) << step << ", node '" << path << "'";
        }
    };
    everyNode("never walked");
    root.update("");
    everyNode("whole tree");
    root.update("boards/b1/temperature");
    everyNode("one leaf");
    root.set("settings", {{"a", 10}, {"c", 30}});
    everyNode("two members");
    // A non-object on a group is refused; the dump must still match get.
    root.set("settings", 5);
    everyNode("no member");
    reads["config"] = {false, {{"code", 1}}};
    root.setAbortOnError(true);
    root.update("");
    everyNode("failed read, aborted walk");
    // The failed config read aborts the root walk, so config is null and settings, visited after
    // it, is missing from the text.
    EXPECT_EQ(root.dump(""), R"({"boards":{"b1":{"mode":"auto","temperature":21},)"
                             R"("b2":{"voltage":12.5}},"config":null})");
}

TEST_F(LambdaTreeValues, UnresolvedPathsThrowBeforeAnythingChanges) {
    root.update("");
    json const before = root.get("");
    calls.clear();
    for (char const* path : {"boards/x/y", "zzz", "config/nothing"}) {
        SCOPED_TRACE(path);
        // Each of these paths stops resolving at some node, and the throw comes before any getter
        // or setter runs.
        EXPECT_THROW(root.update(path), std::runtime_error);
        EXPECT_THROW(root.set(path, {{"mode", "eco"}}), std::runtime_error);
    }
    try {
        root.set("boards/x/y", 1);
        ADD_FAILURE() << "set of a missing path returned";
    } catch (std::runtime_error const& e) {
        // The message names the last node that resolved and the rest of the path it could not
        // follow.
        EXPECT_STREQ(e.what(), "LambdaTree::Target failed from boards to x/y");
    }
    EXPECT_THAT(calls, IsEmpty());
    EXPECT_EQ(root.get(""), before);
}

TEST(LambdaTreeWalk, JsonNodesCannotBeWalked) {
    LambdaTree root;
    root.insert({"leaf", LambdaTree([] { return Answer{true, 1}; })});
    // A node built from an ability and JSON has no getter; a walk that reaches it throws
    // "impossible node" instead of skipping it.
    root.insert({"raw", LambdaTree(LambdaTree::Get, json{{"k", 1}})});
    EXPECT_TRUE(root.update("leaf").empty());
    json const before = root.get("");

    try {
        root.update("");
        ADD_FAILURE() << "walk through a JSON node returned";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "impossible node");
    }
    EXPECT_EQ(root.get(""), before);
    EXPECT_THROW(root.at("raw").update(""), std::runtime_error);
    EXPECT_THROW(root.set("raw/k", 2), std::runtime_error);
}

TEST_F(LambdaTreeValues, CopiesKeepTheirOwnCachedValues) {
    root.update("");
    // The copy starts with the root's cached values, and each tree updates its own cache
    // afterwards.
    LambdaTree copy(root);
    EXPECT_EQ(copy.get(""), root.get(""));

    reads["temperature"] = {true, 30};
    copy.update("boards/b1/temperature");
    EXPECT_EQ(copy.get("boards/b1/temperature"), json(30));
    EXPECT_EQ(root.get("boards/b1/temperature"), json(21));
    EXPECT_EQ(root.get("boards/b2/voltage"), json(12.5));
}

TEST(LambdaTreeMonitors, IdsCountPerNodeAndAreNeverReused) {
    LambdaTree root;
    root["a"];
    // Ids count per node: "a" gets 1 and 2, while the root starts again at 1.
    EXPECT_EQ(root.connect("a", [] {}), 1u);
    EXPECT_EQ(root.connect("a", [] {}), 2u);
    EXPECT_EQ(root.connect("", [] {}), 1u);
    EXPECT_TRUE(root.disconnect("a", 1));
    EXPECT_FALSE(root.disconnect("a", 1));
    // Unknown, negative and zero ids all give false.
    EXPECT_FALSE(root.disconnect("a", -1));
    EXPECT_FALSE(root.disconnect("a", 0));
    // "/a/" names the same node as "a"; the id that was disconnected is not handed out again, so
    // the next one is 3.
    EXPECT_EQ(root.connect("/a/", [] {}), 3u);
}

// root -> a -> b -> leaf, the leaf bound to a signal.
class LambdaTreeChanges : public testing::Test {
protected:
    // The leaf reads whatever `leafValue` holds at the time of the read, and it is bound to
    // `signal`, whose emissions run the callbacks.
    LambdaTreeChanges() {
        root["a"]["b"].insert({"leaf", LambdaTree(
                                           [this] {
                                               return Answer{true, leafValue};
                                           },
                                           signal)});
    }

    std::function<void()> record(std::string const& name) {
        return [this, name] { order.push_back(name); };
    }

    // Declared before root, so it is destroyed after the tree that is connected to it.
    Signal<> signal; // outlives the tree
    json leafValue = {{"j", 1}};
    std::vector<std::string> order;
    LambdaTree root;
};

TEST_F(LambdaTreeChanges, AnEmissionRunsTheCallbacksOfTheNodeAndEveryAncestor) {
    root.connect("", record("root"));
    root.connect("a", record("a"));
    root.connect("a/b", record("b"));
    root.connect("a/b/leaf", record("leaf 1"));
    root.connect("a/b/leaf", record("leaf 2"));
    root["a"]["other"];
    root.connect("a/other", record("sibling"));

    signal.emit();
    // The leaf's callbacks run in id order, then each ancestor's up to the root; the sibling
    // "other" is not on that chain.
    EXPECT_THAT(order, ElementsAre("leaf 1", "leaf 2", "b", "a", "root"));
}

TEST_F(LambdaTreeChanges, CallbacksOnJsonChildrenDoNotRun) {
    root.update("");
    // "j" exists only as a JSON child mirrored by the update above.
    root.connect("a/b/leaf/j", record("json child"));
    signal.emit();
    EXPECT_THAT(order, IsEmpty());
}

TEST_F(LambdaTreeChanges, CallbacksMayRefreshTheTreeInsideTheEmission) {
    root.update("");
    root.connect("a", [this] {
        root.update("a/b/leaf");
        order.push_back(root.get("a/b/leaf").dump());
    });
    leafValue = {{"k", 2}};
    signal.emit();
    EXPECT_THAT(order, ElementsAre(R"({"k":2})"));
    // The update inside the emission read {"k":2}, so the JSON child j was replaced by k.
    EXPECT_FALSE(root.topicExists("a/b/leaf/j"));
}

TEST_F(LambdaTreeChanges, ACallbackMayDisconnectALaterOne) {
    // This callback gets id 1 and removes id 2 before the run reaches it.
    root.connect("a", [this] { root.disconnect("a", 2); });
    root.connect("a", record("removed"));
    root.connect("a", record("kept"));
    signal.emit();
    EXPECT_THAT(order, ElementsAre("kept"));
}

TEST_F(LambdaTreeChanges, ACallbackMayDisconnectItself) {
    // The capture is read after the disconnect: a callback destroyed while it
    // runs would be a use after free.
    auto const name = std::make_shared<std::string>("self");
    root.connect("a", [this, name] {
        root.disconnect("a", 1);
        order.push_back(*name);
    });
    root.connect("a", record("next"));
    signal.emit();
    signal.emit();
    // After the first emission only "next" is left, so the second emission adds just "next".
    EXPECT_THAT(order, ElementsAre("self", "next", "next"));
}

TEST_F(LambdaTreeChanges, AThrowingCallbackEndsTheRunAndReachesTheEmitter) {
    // The throw on a/b comes before the root's callback is reached, and the exception passes out
    // of emit.
    uint64_t const failing = root.connect("a/b", [] { throw std::runtime_error("callback"); });
    root.connect("", record("root"));
    EXPECT_THROW(signal.emit(), std::runtime_error);
    EXPECT_THAT(order, IsEmpty());

    // After the failing callback is removed, the same emission reaches the root.
    root.disconnect("a/b", static_cast<int>(failing));
    signal.emit();
    EXPECT_THAT(order, ElementsAre("root"));
}

TEST(LambdaTreeMonitorsCopy, CopiedCallbacksKeepTheirIds) {
    Signal<> signal;
    int runs = 0;
    LambdaTree source(readNothing, signal);
    source.connect("", [&runs] { ++runs; });
    // The copy gets the callback with the same id and is bound to the same signal, so one emission
    // runs two callbacks.
    LambdaTree copy(source);
    signal.emit();
    EXPECT_EQ(runs, 2);
    // This disconnects only the copy's callback; the source's keeps running.
    EXPECT_TRUE(copy.disconnect("", 1));
    signal.emit();
    EXPECT_EQ(runs, 3);
}

// Names and values that come from boards or files need not be valid UTF-8:
// the text shows U+FFFD for the invalid bytes, in keys and values, and
// valid text keeps its bytes.
TEST(LambdaTreeText, InvalidUtf8IsWrittenAsReplacementCharacters) {
    LambdaTree root;
    root.insert({"b\xFF", LambdaTree([] {
                     return Answer{true, {{"name", "psu\xFF"}, {"caf\xC3\xA9", "80\xB0"}}};
                 })});
    root.update("");
    std::string const fffd = "\xEF\xBF\xBD";
    // Invalid bytes in keys and values each become U+FFFD, while the valid two-byte "é" keeps its
    // bytes. The keys appear in byte order, so "café" comes before "name".
    EXPECT_EQ(root.dump(""), "{\"b" + fffd + "\":{\"caf\xC3\xA9\":\"80" + fffd +
                                 "\",\"name\":\"psu" + fffd + "\"}}");
}
