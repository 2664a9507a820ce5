/*
 * Collects benchmark results and prints a table that compares registered pairs of them. Benchmark
 * files add figure/baseline pairs to a process-wide list during static initialisation. While
 * passing each batch of runs on to the console, the reporter keeps the wall time per iteration and
 * the items per second of each plain iteration run. Afterwards printComparisons matches each pair
 * by exact benchmark name and prints the two rates, the ratio of their times and the verdict
 * against the goal.
 */
#include "Comparisons.h"

#include <algorithm>
#include <iomanip>
#include <ostream>
#include <sstream>

namespace quro::bench {

namespace {

// A function-local static, so that registrations made by other files' static initialisers find the
// vector constructed, whatever order those files initialise in.
std::vector<Comparison>& registry() {
    static std::vector<Comparison> all;
    return all;
}

std::string perSecond(double items) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(0) << items << "/s";
    return text.str();
}

} // namespace

bool addComparison(std::string figure, std::string baseline, std::optional<double> goal) {
    registry().push_back({std::move(figure), std::move(baseline), goal});
    return true;
}

const std::vector<Comparison>& comparisons() {
    return registry();
}

void CollectingReporter::ReportRuns(const std::vector<Run>& runs) {
    for (const auto& run : runs) {
        // Aggregates such as means, failed or skipped runs, and runs with no iterations are left
        // out; the last would divide by zero below.
        if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0)
            continue;
        Result result;
        result.name = run.run_name.function_name;
        result.secondsPerIteration = run.real_accumulated_time / static_cast<double>(run.iterations);
        // Stays 0, printed as "0/s", when the benchmark reported no items processed.
        if (auto items = run.counters.find("items_per_second"); items != run.counters.end())
            result.itemsPerSecond = items->second.value;
        results_.push_back(result);
    }
    ConsoleReporter::ReportRuns(runs);
    // Each figure as soon as it is measured: into a pipe too, so that a later benchmark that takes
    // long does not hold back the ones before it.
    GetOutputStream().flush();
}

bool CollectingReporter::printComparisons(std::ostream& out) const {
    auto find = [&](const std::string& name) -> const Result* {
        auto found =
            std::find_if(results_.begin(), results_.end(), [&](const Result& r) { return r.name == name; });
        return found == results_.end() ? nullptr : &*found;
    };
    bool complete = true;
    // Names as wide as the longest, so that no name runs into the next column.
    int name = 28;
    for (const auto& comparison : comparisons())
        name = std::max({name, static_cast<int>(comparison.figure.size()) + 2,
                         static_cast<int>(comparison.baseline.size()) + 2});
    out << "\n"
        << std::left << std::setw(name) << "figure" << std::setw(16) << "items" << std::setw(name)
        << "baseline (same run)" << std::setw(16) << "items" << std::setw(10) << "ratio"
        << "goal\n";
    for (const auto& comparison : comparisons()) {
        const Result* figure = find(comparison.figure);
        const Result* baseline = find(comparison.baseline);
        if (!figure || !baseline) {
            // A filter can leave one side out; say so rather than print half a line.
            out << std::setw(name) << comparison.figure << "not measured with " << comparison.baseline << "\n";
            complete = false;
            continue;
        }
        // Figure time over baseline time: 30 ms against 15 ms gives 2.00x, so above 1 the figure
        // is the slower one.
        const double ratio = figure->secondsPerIteration / baseline->secondsPerIteration;
        std::ostringstream ratioText;
        ratioText << std::fixed << std::setprecision(2) << ratio << "x";
        out << std::setw(name) << comparison.figure << std::setw(16) << perSecond(figure->itemsPerSecond)
            << std::setw(name) << comparison.baseline << std::setw(16) << perSecond(baseline->itemsPerSecond)
            << std::setw(10) << ratioText.str();
        if (comparison.goal) {
            // The goal prints with three significant digits (2 as "2", 1.25 as "1.25"), and a
            // ratio equal to it counts as met.
            out << "at most " << std::setprecision(3) << *comparison.goal
                << "x: " << (ratio <= *comparison.goal ? "met" : "MISSED");
        } else {
            out << "-";
        }
        out << "\n";
    }
    return complete;
}

} // namespace quro::bench
