// A reporter that adds derived counters to each run before handing it on:
// the ratio of a figure to its baseline measured earlier in the same run,
// and the time per item (packet, endpoint) of a figure whose iteration
// covers several.

#ifndef ORRIM_BENCH_RATIO_REPORTER_H
#define ORRIM_BENCH_RATIO_REPORTER_H

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace orrim_bench {

// subject's time / baseline's time as counter `counter`, each time first
// divided by its items per iteration; `invert` reports baseline / subject
// instead (a share of the baseline's throughput).
struct comparison {
    std::string subject;
    std::string baseline;
    std::string counter;
    double subject_items = 1.0;
    double baseline_items = 1.0;
    bool invert = false;
};

// The subject's time per iteration divided by `items`, in nanoseconds;
// with an `overhead` named, that run's time per iteration (measured
// earlier in the same run: a timer pair, say) is taken off first.
struct per_item {
    std::string subject;
    std::string counter;
    double items;
    std::string overhead = {};
};

// The tables that the benchmark files fill at static initialisation, next
// to the benchmarks they describe.
std::vector<comparison> &registered_comparisons();
std::vector<per_item> &registered_per_items();
bool register_comparison(comparison pair);
bool register_per_item(per_item item);

class ratio_reporter : public benchmark::BenchmarkReporter {
public:
    ratio_reporter(std::unique_ptr<benchmark::BenchmarkReporter> inner,
                   std::vector<comparison> comparisons, std::vector<per_item> per_items);

    bool ReportContext(const Context &context) override;
    void ReportRuns(const std::vector<Run> &runs) override;
    void Finalize() override;

private:
    void add_counters(Run *run) const;

    std::unique_ptr<benchmark::BenchmarkReporter> inner_;
    std::vector<comparison> comparisons_;
    std::vector<per_item> per_items_;
    // Real time per iteration in ns, by run name and aggregate name.
    std::map<std::string, double> seen_;
};

}  // namespace orrim_bench

#endif  // ORRIM_BENCH_RATIO_REPORTER_H
