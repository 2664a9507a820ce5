// Pairs of benchmarks whose figures are printed side by side after the run.
//
// A benchmark file registers, next to its benchmarks, which one is the figure and which its
// baseline, and optionally the goal, as the largest allowed ratio of their times:
//     QURO_BENCH_COMPARE(ItemsReply, "ItemsReply/typedDecode", "ItemsReply/bareParse", 2.0);
// Names are the benchmarks' own names, without suffixes such as "/real_time". Both must report
// items processed (state.SetItemsProcessed), so that the table can show items
// per second; the ratio is figure time over baseline time (2.0: the figure takes twice as long).
#pragma once

#include <benchmark/benchmark.h>
#include <optional>
#include <string>
#include <vector>

namespace quro::bench {

struct Comparison {
    std::string figure;
    std::string baseline;
    std::optional<double> goal; ///< the largest acceptable ratio, if there is one
};

/// Registers a comparison; returns true so that it can initialise a static.
bool addComparison(std::string figure, std::string baseline, std::optional<double> goal = std::nullopt);
const std::vector<Comparison>& comparisons();

/// Passes every run to the console and keeps it for the table.
class CollectingReporter : public benchmark::ConsoleReporter {
public:
    using ConsoleReporter::ConsoleReporter;

    void ReportRuns(const std::vector<Run>& runs) override;
    /// Prints the table of comparisons; false when a figure or its baseline did not run.
    bool printComparisons(std::ostream& out) const;

private:
    struct Result {
        std::string name;
        double secondsPerIteration = 0;
        double itemsPerSecond = 0;
    };
    std::vector<Result> results_;
};

} // namespace quro::bench

#define QURO_BENCH_COMPARE(tag, ...)                                                                         \
    static const bool quroBenchCompare_##tag = ::quro::bench::addComparison(__VA_ARGS__)
