// What the race reports: one outcome per contender and loss, written as a
// Markdown table (with the goals for orrim beside the measured
// figures) and as an SVG chart of the small messages' latency.

#ifndef ORRIM_RACE_REPORT_H
#define ORRIM_RACE_REPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "race.h"

namespace orrim_race {

struct race_settings {
    double seconds = 60;
    int tick_hz = 100;
    int delay_ms = 25;
    std::vector<int> losses = {0, 5, 20};
};

struct run_outcome {
    const contender *who = nullptr;
    int loss_percent = 0;
    bool skipped = false;
    bool failed = false;
    std::string note;
    std::vector<float> small_ms;  // sorted
    std::vector<float> large_ms;  // sorted
    double longest_gap_ms = 0;
    uint64_t duplicates = 0;
    uint64_t reorderings = 0;
    uint64_t corrupt = 0;
    int small_sent = 0;
    int large_sent = 0;
    bool large_refused = false;
    uint64_t wire_bytes = 0;  // IP bytes at both input hooks, dropped ones included
    uint64_t seen_packets = 0;
    uint64_t dropped_packets = 0;

    int missing() const;
    double payload_bytes() const;  // delivered
    double wire_per_payload_byte() const;
};

// The one-line summary of a run, for the progress lines.
std::string outcome_line(const run_outcome &run);

std::string report_markdown(const race_settings &settings, const std::vector<run_outcome> &runs);
std::string report_svg(const race_settings &settings, const std::vector<run_outcome> &runs);

}  // namespace orrim_race

#endif  // ORRIM_RACE_REPORT_H
