#include "mqtt/SubscriptionIds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Whether the table takes filter to match topic: with the filter subscribed
// first and the topic itself after it, the copy for the topic's own
// subscription is dropped only when the filter, lower, matches it too.
bool matches(std::string const& topic, std::string const& filter) {
    SubscriptionIds ids;
    int32_t const first = ids.add(filter);
    int32_t const exact = ids.add(topic);
    return exact == first || !ids.keeps(topic, {exact});
}

struct MatchCase {
    char const* topic;
    char const* filter;
    bool matches;
};

// MQTT's own rule, which the broker applies: it decides which copies come.
TEST(SubscriptionIds, MatchesAsTheBrokerDoes) {
    MatchCase const cases[] = {
        {"a/b", "a/b", true},
        {"a/b", "a/c", false},
        {"a/b", "a/b/c", false},
        {"a/b/c", "a/b", false},
        {"a/b", "a/+", true},
        {"a/b/c", "a/+", false},
        {"a", "a/+", false},
        // An empty level is a level: '+' takes it.
        {"a/", "a/+", true},
        {"a//b", "a/+/b", true},
        {"/a", "+/a", true},
        {"", "+", true},
        {"a/b", "+/+", true},
        {"a", "#", true},
        {"a/b/c", "a/#", true},
        // '#' takes the parent level too, but only whole levels.
        {"a", "a/#", true},
        {"ab", "a/#", false},
        {"a/bc", "a/b/#", false},
        {"a/b", "a/+/#", true},
        {"a", "a/+/#", false},
        // A first level starting with '$' is taken by no wildcard.
        {"$SYS/x", "#", false},
        {"$SYS/x", "+/x", false},
        {"$SYS/x", "$SYS/#", true},
        {"a/$b", "a/+", true},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(matches(c.topic, c.filter), c.matches) << c.topic << " by " << c.filter;
    }
}

TEST(SubscriptionIds, KeepsOnlyTheCopyOfTheLowestMatchingSubscription) {
    SubscriptionIds ids;
    int32_t const all = ids.add("resp/#");
    int32_t const one = ids.add("resp/do");
    int32_t const each = ids.add("resp/+");
    EXPECT_TRUE(ids.keeps("resp/do", {all}));
    EXPECT_FALSE(ids.keeps("resp/do", {one}));
    EXPECT_FALSE(ids.keeps("resp/do", {each}));
    // A broker may send one copy carrying them all.
    EXPECT_TRUE(ids.keeps("resp/do", {each, one, all}));
    // Without identifiers, or with no known subscription matching, the copy is the message.
    EXPECT_TRUE(ids.keeps("resp/do", {}));
    EXPECT_TRUE(ids.keeps("other", {7}));

    // Removed, their copies may still be in flight beside the one kept.
    ids.remove("resp/do");
    ids.remove("resp/+");
    EXPECT_FALSE(ids.keeps("resp/do", {one}));
    EXPECT_FALSE(ids.keeps("resp/do", {each}));
    EXPECT_TRUE(ids.keeps("resp/do", {all}));
}

TEST(SubscriptionIds, AFilterKeepsItsIdentifierAndARenewedOneGetsAHigherOne) {
    SubscriptionIds ids;
    int32_t const wildcard = ids.add("a/+");
    int32_t const exact = ids.add("a/b");
    EXPECT_EQ(ids.add("a/+"), wildcard);
    EXPECT_FALSE(ids.keeps("a/b", {exact}));

    // Gone, the wildcard no longer hides the exact filter's copy, and
    // renewed it comes after it: a copy still in flight keeps its meaning.
    ids.remove("a/+");
    EXPECT_TRUE(ids.keeps("a/b", {exact}));
    int32_t const renewed = ids.add("a/+");
    EXPECT_GT(renewed, exact);
    EXPECT_TRUE(ids.keeps("a/b", {exact}));
    EXPECT_FALSE(ids.keeps("a/b", {renewed}));
}

TEST(SubscriptionIds, RemovingAFilterLeavesTheFiltersThatShareItsLevels) {
    SubscriptionIds ids;
    int32_t const deep = ids.add("a/b/#");
    ids.add("a/b");
    int32_t const all = ids.add("#");
    ids.remove("a/b");
    ids.remove("a/b/c");
    ids.remove("never");
    EXPECT_TRUE(ids.keeps("a/b/c", {deep}));
    EXPECT_FALSE(ids.keeps("a/b/c", {all}));
    EXPECT_FALSE(ids.keeps("a/b", {all}));
    ids.remove("a/b/#");
    EXPECT_TRUE(ids.keeps("a/b/c", {all}));
}

// Filters with wildcards on both sides: each pair has a topic that both
// match, whose second copy must be dropped.
TEST(SubscriptionIds, OverlappingWildcardFiltersKeepOneCopy) {
    struct Case {
        char const* first;
        char const* second;
        char const* topic;
    };
    Case const cases[] = {
        {"a/+/c", "a/b/+", "a/b/c"}, {"+/+", "a/#", "a/b"}, {"#", "+", "x"},
        {"a/#", "a", "a"},           {"+/b", "a/+", "a/b"}, {"a/+", "a/#", "a/x"},
    };
    for (auto const& c : cases) {
        SubscriptionIds ids;
        int32_t const first = ids.add(c.first);
        int32_t const second = ids.add(c.second);
        EXPECT_TRUE(ids.keeps(c.topic, {first})) << c.first << " and " << c.second;
        EXPECT_FALSE(ids.keeps(c.topic, {second})) << c.first << " and " << c.second;
    }
}

// An identifier on a subscription costs the library work on every message
// it brings: a subscription carries one only once another overlaps it, and
// the older ones it overlaps are then subscribed again with theirs, once.
TEST(SubscriptionIds, AFilterCarriesItsIdentifierOnlyOnceAnotherOverlapsIt) {
    using Renewed = std::vector<SubscriptionIds::Renewal>;
    SubscriptionIds ids;
    SubscriptionIds::Plan const apart = ids.plan("a/b/+", 2);
    SubscriptionIds::Plan const beside = ids.plan("a/c");
    EXPECT_FALSE(apart.identified);
    EXPECT_FALSE(beside.identified);
    EXPECT_TRUE(beside.renewed.empty());

    SubscriptionIds::Plan const over = ids.plan("a/#");
    EXPECT_TRUE(over.identified);
    Renewed renewed = over.renewed;
    std::sort(renewed.begin(), renewed.end(),
              [](auto const& left, auto const& right) { return left.filter < right.filter; });
    EXPECT_EQ(renewed, (Renewed{{"a/b/+", apart.id, 2}, {"a/c", beside.id, 0}}));

    // Planned again at the next connection, each is subscribed as before.
    SubscriptionIds::Plan const again = ids.plan("a/b/+");
    EXPECT_EQ(again.id, apart.id);
    EXPECT_TRUE(again.identified);
    SubscriptionIds::Plan const plain = ids.plan("x/y");
    EXPECT_FALSE(plain.identified);
    // Those it overlaps carry theirs already, the '#' named in full.
    SubscriptionIds::Plan const deeper = ids.plan("a/b/c");
    EXPECT_TRUE(deeper.identified);
    EXPECT_TRUE(deeper.renewed.empty());
    EXPECT_EQ(ids.plan("x/#").renewed, (Renewed{{"x/y", plain.id, 0}}));
    EXPECT_EQ(ids.plan("+/y").renewed, Renewed{});

    // Copies: the lowest identifier's is kept, and one without any too.
    EXPECT_TRUE(ids.keeps("a/b/c", {apart.id}));
    EXPECT_FALSE(ids.keeps("a/b/c", {over.id}));
    EXPECT_FALSE(ids.keeps("a/b/c", {deeper.id}));
    EXPECT_TRUE(ids.keeps("q", {}));
}

} // namespace
