// The table that keeps one copy of a message that several subscriptions
// match, filled with the filters of a 64-board machine (per tree node an
// exact topic and two request filters with wildcards, as the client
// subscribes them): its memory per filter beside the filters' texts alone,
// and the check of one incoming get (with those filters alone, and with one
// that overlaps them all) beside a single hash lookup of its topic.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "MedianReporter.h"
#include "mqtt/SubscriptionIds.h"

namespace {

constexpr int Boards = 64;
// The 64-board machine's ~27,100 filters: 141 node operations per board.
constexpr int NodesPerBoard = 47;
char const* const Operations[] = {"get", "set", "monitor"};
char const* const Base = "velt/zrv/boardman";

std::vector<std::string> machineFilters() {
    std::vector<std::string> filters;
    for (int board = 0; board < Boards; ++board) {
        for (int node = 0; node < NodesPerBoard; ++node) {
            for (char const* operation : Operations) {
                std::string const topic = std::string(Base) + "/board" + std::to_string(board) +
                                          "/telemetry/sensor" + std::to_string(node) + "/" +
                                          operation;
                filters.push_back(topic);
                filters.push_back(topic + "/request/+");
                filters.push_back(topic + "/request/+/+");
            }
        }
    }
    return filters;
}

size_t heapInUse() {
    return mallinfo2().uordblks;
}

std::string const& leafRequest() {
    static std::string const topic =
        std::string(Base) + "/board40/telemetry/sensor20/get/request/bench-7";
    return topic;
}

void SubscriptionTable(benchmark::State& state) {
    std::vector<std::string> const filters = machineFilters();
    for (auto _ : state) {
        size_t const before = heapInUse();
        auto table = std::make_unique<SubscriptionIds>();
        for (auto const& filter : filters) {
            table->add(filter);
        }
        state.counters["bytes_per_filter"] =
            static_cast<double>(heapInUse() - before) / static_cast<double>(filters.size());
        benchmark::DoNotOptimize(table);
    }
    state.counters["filters"] = static_cast<double>(filters.size());
}

// The floor: the filters' texts alone, each held once.
void FilterTexts(benchmark::State& state) {
    std::vector<std::string> const filters = machineFilters();
    for (auto _ : state) {
        size_t const before = heapInUse();
        auto texts = std::make_unique<std::vector<std::string>>(filters);
        state.counters["bytes_per_filter"] =
            static_cast<double>(heapInUse() - before) / static_cast<double>(filters.size());
        benchmark::DoNotOptimize(texts);
    }
}

// A get's check with the machine's filters alone, none overlapping another,
// and with one more that overlaps them all, so that each get walks the tree.
void checkCopies(benchmark::State& state, bool overlapping) {
    SubscriptionIds table;
    for (auto const& filter : machineFilters()) {
        table.add(filter);
    }
    if (overlapping) {
        table.add(std::string(Base) + "/#");
    }
    // The copy for the filter that matches: the one kept.
    std::vector<int32_t> const carried = {
        table.add(std::string(Base) + "/board40/telemetry/sensor20/get/request/+")};
    for (auto _ : state) {
        benchmark::DoNotOptimize(table.keeps(leafRequest(), carried));
    }
}

void KeepsCopy(benchmark::State& state) {
    checkCopies(state, false);
}

void KeepsCopyWalking(benchmark::State& state) {
    checkCopies(state, true);
}

// The floor: one hash lookup of the topic among the filters.
void TopicLookup(benchmark::State& state) {
    std::unordered_map<std::string, int32_t> table;
    int32_t next = 0;
    for (auto const& filter : machineFilters()) {
        table.emplace(filter, ++next);
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(table.find(leafRequest()));
    }
}

constexpr int Repetitions = 5;

BENCHMARK(SubscriptionTable)->Iterations(1)->Repetitions(Repetitions)->ReportAggregatesOnly(true);
BENCHMARK(FilterTexts)->Iterations(1)->Repetitions(Repetitions)->ReportAggregatesOnly(true);
BENCHMARK(KeepsCopy)->Repetitions(Repetitions)->ReportAggregatesOnly(true);
BENCHMARK(KeepsCopyWalking)->Repetitions(Repetitions)->ReportAggregatesOnly(true);
BENCHMARK(TopicLookup)->Repetitions(Repetitions)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double const table = reporter.counter("SubscriptionTable", "bytes_per_filter");
    double const texts = reporter.counter("FilterTexts", "bytes_per_filter");
    if (table > 0 && texts > 0) {
        std::printf("subscription table / the filters' texts, bytes per filter (medians): %.2f "
                    "(%.0f / %.0f)\n",
                    table / texts, table, texts);
    }
    for (char const* name : {"KeepsCopy", "KeepsCopyWalking"}) {
        double const keeps = reporter.ratio(name, "TopicLookup");
        if (keeps > 0) {
            std::printf("%s, a get's copy check / one hash lookup of its topic (medians): %.2f\n",
                        name, keeps);
        }
    }
    benchmark::Shutdown();
    return 0;
}
