/*
 * Adds derived counters to benchmark results and passes them on to a wrapped reporter. Two global
 * tables collect the wanted ratios and per-item times, while each reporter works from the vectors
 * given to its constructor. As runs come in, their times are stored by name and aggregate, and
 * counters are worked out from the times stored so far. A baseline or overhead must therefore be
 * reported before the runs that refer to it.
 */
#include "ratio_reporter.h"

#include <utility>

namespace orrim_bench {

namespace {

// The adjusted time is per iteration but in the run's own unit, so 2.5 in microseconds becomes
// 2500. Runs with different units can then be compared.
double nanoseconds_per_iteration(const benchmark::BenchmarkReporter::Run &run) {
    double scale = 1.0;
    switch (run.time_unit) {
        case benchmark::kNanosecond:
            scale = 1.0;
            break;
        case benchmark::kMicrosecond:
            scale = 1e3;
            break;
        case benchmark::kMillisecond:
            scale = 1e6;
            break;
        case benchmark::kSecond:
            scale = 1e9;
            break;
    }
    return run.GetAdjustedRealTime() * scale;
}

// Ratios of spreads mean nothing; only single runs, means and medians get
// derived counters.
bool carries_time(const benchmark::BenchmarkReporter::Run &run) {
    return !run.error_occurred &&
           (run.run_type == benchmark::BenchmarkReporter::Run::RT_Iteration ||
            run.aggregate_name == "mean" || run.aggregate_name == "median");
}

// Keeps means apart from medians, so a mean is only set against a mean; a single run has an empty
// aggregate and a key ending in the bar.
std::string key_of(const std::string &name, const std::string &aggregate) {
    return name + '|' + aggregate;
}

}  // namespace

std::vector<comparison> &registered_comparisons() {
    // Built on the first call, so registration works from static initialisers in whatever order
    // the source files run theirs.
    static std::vector<comparison> table;
    return table;
}

std::vector<per_item> &registered_per_items() {
    static std::vector<per_item> table;
    return table;
}

bool register_comparison(comparison pair) {
    registered_comparisons().push_back(std::move(pair));
    return true;
}

bool register_per_item(per_item item) {
    registered_per_items().push_back(std::move(item));
    return true;
}

ratio_reporter::ratio_reporter(std::unique_ptr<benchmark::BenchmarkReporter> inner,
                               std::vector<comparison> comparisons, std::vector<per_item> per_items)
    : inner_(std::move(inner)),
      comparisons_(std::move(comparisons)),
      per_items_(std::move(per_items)) {}

bool ratio_reporter::ReportContext(const Context &context) {
    // The library points this reporter's streams at the console or the
    // output file before the first report; the inner reporter writes there.
    inner_->SetOutputStream(&GetOutputStream());
    inner_->SetErrorStream(&GetErrorStream());
    return inner_->ReportContext(context);
}

void ratio_reporter::ReportRuns(const std::vector<Run> &runs) {
    std::vector<Run> annotated = runs;
    for (Run &run : annotated) {
        if (!carries_time(run)) {
            continue;
        }
        // Stored before the next run is looked at, so a baseline earlier in the same batch is
        // found. A repetition overwrites the one before it.
        seen_[key_of(run.run_name.str(), run.aggregate_name)] = nanoseconds_per_iteration(run);
        add_counters(&run);
    }
    inner_->ReportRuns(annotated);
}

void ratio_reporter::Finalize() { inner_->Finalize(); }

void ratio_reporter::add_counters(Run *run) const {
    const std::string name = run->run_name.str();
    const double ns = nanoseconds_per_iteration(*run);
    for (const per_item &item : per_items_) {
        if (item.subject != name) {
            continue;
        }
        double overhead = 0.0;
        if (!item.overhead.empty()) {
            const auto found = seen_.find(key_of(item.overhead, run->aggregate_name));
            if (found == seen_.end()) {
                continue;
            }
            overhead = found->second;
        }
        // With 1000 ns, an overhead of 200 ns and 4 items, the counter reads 200.
        run->counters[item.counter] = benchmark::Counter((ns - overhead) / item.items);
    }
    for (const comparison &pair : comparisons_) {
        if (pair.subject != name) {
            continue;
        }
        const auto found = seen_.find(key_of(pair.baseline, run->aggregate_name));
        // Without a usable baseline the counter is left out; the zero checks protect the division
        // in either direction.
        if (found == seen_.end() || found->second <= 0.0 || ns <= 0.0) {
            continue;
        }
        // 300 ns for 2 items against 100 ns for 1 gives 150 / 100 = 1.5, or about 0.67 inverted.
        const double subject = ns / pair.subject_items;
        const double baseline = found->second / pair.baseline_items;
        run->counters[pair.counter] =
            benchmark::Counter(pair.invert ? baseline / subject : subject / baseline);
    }
}

}  // namespace orrim_bench
