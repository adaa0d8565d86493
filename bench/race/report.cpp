// The race's Markdown report and its chart. The chart has one panel per
// loss, side by side on the same axes: for each contender, the share of
// small messages whose latency was above x (both axes logarithmic, so
// that the tail from the 99th percentile on has room).

#include "report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>

namespace orrim_race {

namespace {

// `pattern` must take exactly one double; a result longer than 63 characters is cut.
std::string format(const char *pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

// Nearest rank among `sent` messages, of which those not in `sorted` never
// arrived and rank above every delivered one (infinity); NAN for none sent.
double percentile(const std::vector<float> &sorted, int sent, double share) {
    // The larger of the two counts, so that the rank never refers to fewer messages than were
    // delivered; a negative `sent` counts as 0.
    const size_t total = std::max(sorted.size(), static_cast<size_t>(std::max(sent, 0)));
    if (total == 0) {
        return NAN;
    }
    const auto rank = static_cast<size_t>(std::ceil(share * static_cast<double>(total)));
    // Ranks start at 1, so a share of 0 still picks the first message. With 10 sent and 8
    // delivered, share 0.5 gives rank 5 and sorted[4], while 0.99 gives rank 10, past the
    // deliveries, hence infinity.
    const size_t clamped = std::clamp<size_t>(rank, 1, total);
    return clamped <= sorted.size() ? sorted[clamped - 1] : INFINITY;
}

double small_percentile(const run_outcome &run, double share) {
    return percentile(run.small_ms, run.small_sent, share);
}

double large_percentile(const run_outcome &run, double share) {
    return percentile(run.large_ms, run.large_sent, share);
}

// A figure as the tables print it: "—" for none, "∞" past the deliveries.
std::string cell(double value, const char *pattern = "%.1f") {
    if (std::isnan(value)) {
        return "—";
    }
    return std::isinf(value) ? "∞" : format(pattern, value);
}

// What a goal can be set on. A new entry needs a case in both figure_name and figure_value, and
// goals_table picks the number of decimals by it.
enum class figure { small_p99, longest_gap, large_median, large_max, wire_per_payload };

// `contender` is matched against contender::name, not the label, and the goal is met when the
// measured value is at most `most`.
struct goal {
    const char *contender;
    int loss_percent;
    figure what;
    double most;
};

// The goals for orrim's defaults and its low-latency setting.
constexpr goal kGoals[] = {
    {"orrim", 5, figure::small_p99, 80},
    {"orrim", 20, figure::small_p99, 160},
    {"orrim", 5, figure::longest_gap, 150},
    {"orrim", 5, figure::large_median, 80},
    {"orrim", 20, figure::large_median, 200},
    {"orrim", 5, figure::large_max, 300},
    {"orrim", 5, figure::wire_per_payload, 1.6},
    {"orrim", 20, figure::wire_per_payload, 2.2},
    {"orrim-low-latency", 5, figure::small_p99, 50},
    {"orrim-low-latency", 20, figure::small_p99, 100},
};

const char *figure_name(figure what) {
    switch (what) {
        case figure::small_p99:
            return "small messages, p99 (ms)";
        case figure::longest_gap:
            return "longest gap between small deliveries (ms)";
        case figure::large_median:
            return "64 KiB, median (ms)";
        case figure::large_max:
            return "64 KiB, maximum (ms)";
        case figure::wire_per_payload:
            return "wire bytes per payload byte";
    }
    return "";
}

// NAN when the run has no such figure (refused, nothing delivered).
double figure_value(const run_outcome &run, figure what) {
    switch (what) {
        case figure::small_p99:
            return small_percentile(run, 0.99);
        case figure::longest_gap:
            // A gap lies between two deliveries, so with fewer than two there is none to report.
            return run.small_ms.size() > 1 ? run.longest_gap_ms : NAN;
        case figure::large_median:
            return large_percentile(run, 0.5);
        case figure::large_max:
            // Share 1.0 is the last rank of all messages sent, so a single missing large message
            // makes the maximum infinite.
            return large_percentile(run, 1.0);
        case figure::wire_per_payload:
            return run.wire_per_payload_byte();
    }
    return NAN;
}

// A refusal takes precedence over the number, which would otherwise print as a dash or as
// infinity.
std::string large_cell(const run_outcome &run, double value) {
    if (run.large_refused) {
        return "refused";
    }
    return cell(value);
}

// The cells must keep the order and number of the columns in report_markdown's header; the skipped
// row fills the unused ones with blanks to stay aligned.
std::string table_row(const run_outcome &run) {
    std::string row = "| " + std::to_string(run.loss_percent) + " % | " + run.who->label + " | ";
    if (run.skipped) {
        return row + "skipped | | | | | | | | | |\n";
    }
    row += cell(small_percentile(run, 0.5)) + " | " + cell(small_percentile(run, 0.99)) + " | " +
           cell(small_percentile(run, 0.999)) + " | " + cell(small_percentile(run, 1.0)) + " | " +
           cell(figure_value(run, figure::longest_gap)) + " | " +
           large_cell(run, large_percentile(run, 0.5)) + " | " +
           large_cell(run, large_percentile(run, 1.0)) + " | ";
    row += std::to_string(run.duplicates) + " / " + std::to_string(run.reorderings) + " / " +
           std::to_string(run.corrupt) + " / " + std::to_string(run.missing()) + " | ";
    row += cell(run.wire_per_payload_byte(), "%.2f") + " | ";
    // With no packets counted the share would be 0 / 0, so a dash stands in.
    row += run.seen_packets != 0
               ? format("%.1f %%", 100.0 * static_cast<double>(run.dropped_packets) /
                                       static_cast<double>(run.seen_packets))
               : std::string("—");
    return row + " |\n";
}

// Writes one row for each pair of a goal and a run of the same contender and loss. With no such
// pair the result is empty, header included, which tells report_markdown to leave the section out.
std::string goals_table(const std::vector<run_outcome> &runs) {
    std::string text =
        "| Contender | Loss each way | Figure | Goal | Measured | Met |\n"
        "|---|---:|---|---:|---:|---|\n";
    bool any = false;
    for (const goal &g : kGoals) {
        for (const run_outcome &run : runs) {
            if (run.skipped || run.loss_percent != g.loss_percent ||
                std::string(run.who->name) != g.contender) {
                continue;
            }
            const double value = figure_value(run, g.what);
            // A refusal of large messages affects only the large figures; the run's small-message
            // and wire goals are still judged by their values.
            const bool refused = run.large_refused &&
                                 (g.what == figure::large_median || g.what == figure::large_max);
            const char *pattern = g.what == figure::wire_per_payload ? "%.2f" : "%.1f";
            // The unrounded value is compared, so 80.04 against a goal of 80 prints as 80.0 and
            // yet is not met. Infinity fails the comparison by itself, and NAN, printed as a dash,
            // also counts as not met.
            text += std::string("| ") + run.who->label + " | " + std::to_string(g.loss_percent) +
                    " % | " + figure_name(g.what) + " | ≤ " + format("%g", g.most) + " | " +
                    (refused ? std::string("refused") : cell(value, pattern)) + " | " +
                    (!std::isnan(value) && !refused && value <= g.most ? "yes" : "no") + " |\n";
            any = true;
        }
    }
    return any ? text : std::string();
}

// The date in the machine's local time zone, as year-month-day.
std::string today() {
    char text[32];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

// ---- the chart

constexpr double kPanelWidth = 300;
// Lengths here are in SVG user units, with y growing downwards.
constexpr double kPanelHeight = 250;
constexpr double kPanelLeft = 62;  // room for the share labels
constexpr double kPanelGap = 28;
constexpr double kTop = 86;  // title and legend
constexpr double kBottom = 48;
constexpr double kRightMargin = 16;
// The left edge of each panel; lower latencies are drawn on it, as a logarithmic axis has no zero.
constexpr double kLatencyFloorMs = 10;
// The bottom edge, 0.01 %, which is also the last of the share lines in panel_grid.
constexpr double kShareFloor = 1e-4;

// Turns a latency and a share into chart coordinates for one panel, whose upper left corner is
// (left, top). most_ms must be above kLatencyFloorMs, or the logarithm that x() divides by is
// zero; report_svg keeps it at 100 or more.
struct axes {
    double left;
    double top;
    double most_ms;

    double x(double latency_ms) const {
        // Values off the axis land on its edge. With left 62 and most_ms 1000, 100 ms is one of
        // two decades, so x is 62 + 300 / 2 = 212.
        const double clamped = std::clamp(latency_ms, kLatencyFloorMs, most_ms);
        return left + kPanelWidth * std::log10(clamped / kLatencyFloorMs) /
                          std::log10(most_ms / kLatencyFloorMs);
    }
    double y(double share) const {
        // Clamping keeps log10 away from zero. Share 1 lies at the top and kShareFloor at the
        // bottom; 0.01 gives -2 / -4, halfway down.
        const double clamped = std::clamp(share, kShareFloor, 1.0);
        return top + kPanelHeight * std::log10(clamped) / std::log10(kShareFloor);
    }
};

// 1, 2 or 5 times a power of ten, at least `value`.
double round_up_nicely(double value) {
    double step = 1;
    while (step < value) {
        // The factors lead from 1 to 2, 5 and 10, and the outer loop repeats them for each decade.
        // For 130 the steps run 1, 2, 5, 10, 20, 50, 100, 200 and stop there.
        for (double factor : {2.0, 2.5, 2.0}) {
            step *= factor;
            if (step >= value) {
                break;
            }
        }
    }
    return step;
}

// Six significant digits without trailing zeros, so 212.0 is written as 212.
std::string number(double value) { return format("%.6g", value); }

// `text` goes into the markup as it is, so it must not hold a bare & or <. `anchor` is start,
// middle or end and says which part of the text sits at x.
std::string svg_text(double x, double y, const std::string &anchor, const std::string &text,
                     int size = 11) {
    return "<text x=\"" + number(x) + "\" y=\"" + number(y) + "\" font-size=\"" +
           std::to_string(size) + "\" text-anchor=\"" + anchor + "\">" + text + "</text>\n";
}

// `style` is a run of ready-made attributes, copied in as it stands.
std::string svg_line(double x1, double y1, double x2, double y2, const char *style) {
    return "<line x1=\"" + number(x1) + "\" y1=\"" + number(y1) + "\" x2=\"" + number(x2) +
           "\" y2=\"" + number(y2) + "\" " + style + "/>\n";
}

std::string panel_grid(const axes &a, int loss_percent) {
    std::string svg = svg_text(a.left + kPanelWidth / 2, a.top - 10, "middle",
                               std::to_string(loss_percent) + " % loss each way", 13);
    // Over more than two decades only the powers of ten are labelled.
    const bool label_all = a.most_ms <= kLatencyFloorMs * 100 * 1.0001;
    // Walks the 1-2-5 series from the floor. The slight slack on the limit keeps the line at
    // most_ms itself when the multiplications have rounded.
    for (double tick = kLatencyFloorMs; tick <= a.most_ms * 1.0001;) {
        svg += svg_line(a.x(tick), a.top, a.x(tick), a.top + kPanelHeight,
                        "stroke=\"#ddd\" stroke-width=\"1\"");
        // The leading figure of the tick, 5 for 50. The 1e-9 keeps a logarithm that came out just
        // below a whole number from dropping to the decade beneath, which would give about 10
        // instead of 1.
        const double mantissa = tick / std::pow(10, std::floor(std::log10(tick) + 1e-9));
        if (label_all || mantissa < 1.5) {
            const std::string label = tick >= 1000 ? number(tick / 1000) + " s" : number(tick);
            svg += svg_text(a.x(tick), a.top + kPanelHeight + 14, "middle", label, 10);
        }
        // Leading figures 1, 2 and 5 take factors 2, 2.5 and 2, so 10 goes to 20, 50 and 100. The
        // thresholds between them allow for rounding.
        tick *= mantissa < 1.5 ? 2 : mantissa < 3 ? 2.5 : 2;
    }
    svg += svg_text(a.left + kPanelWidth / 2, a.top + kPanelHeight + 32, "middle",
                    "one-way latency (ms, or s where marked)", 11);
    // Entry i labels the share 10 to the power -i, so the list, the loop's limit and kShareFloor
    // must change together.
    const char *shares[] = {"100 %", "10 %", "1 %", "0.1 %", "0.01 %"};
    for (int i = 0; i < 5; ++i) {
        const double share = std::pow(10.0, -i);
        svg += svg_line(a.left, a.y(share), a.left + kPanelWidth, a.y(share),
                        "stroke=\"#ddd\" stroke-width=\"1\"");
        svg += svg_text(a.left - 5, a.y(share) + 4, "end", shares[i], 10);
    }
    // The frame comes after the grid because SVG paints in document order, so it covers the ends
    // of the grid lines.
    svg += "<rect x=\"" + number(a.left) + "\" y=\"" + number(a.top) + "\" width=\"" +
           number(kPanelWidth) + "\" height=\"" + number(kPanelHeight) +
           "\" fill=\"none\" stroke=\"#888\"/>\n";
    return svg;
}

// The share of messages later than x, as steps, skipping points that fall
// on the one before.
std::string later_than_line(const axes &a, const run_outcome &run) {
    // Must be sorted and not empty: the index of a message serves as the count of those before it,
    // and the last step reads v.back().
    const std::vector<float> &v = run.small_ms;
    // Messages never delivered hold the line up at their share.
    const double n =
        static_cast<double>(std::max(v.size(), static_cast<size_t>(std::max(run.small_sent, 0))));
    std::string points;
    double last_x = -1;
    double last_y = -1;
    // Drops a point less than half a unit from the last one kept in both directions, which keeps
    // the file small for long runs. `always` forces the ends of the line through.
    auto add = [&](double x, double y, bool always) {
        if (!always && std::abs(x - last_x) < 0.5 && std::abs(y - last_y) < 0.5) {
            return;
        }
        points += number(x) + "," + number(y) + " ";
        last_x = x;
        last_y = y;
    };
    // Each message adds a point before and after its drop. With 4 sent and 30, 40 and 50 ms
    // delivered, the line starts at share 1, falls to 0.75 at 30, 0.5 at 40 and 0.25 at 50, and
    // ends there for the missing one.
    for (size_t i = 0; i < v.size(); ++i) {
        const double above = (n - static_cast<double>(i)) / n;
        add(a.x(v[i]), a.y(above), i == 0);
        const double after = (n - static_cast<double>(i) - 1) / n;
        // Zero is reached only at the last message when none is missing; it has no place on a
        // logarithmic axis, so that end is drawn after the loop.
        if (after > 0) {
            add(a.x(v[i]), a.y(after), i + 1 == v.size());
        }
    }
    // The last delivered message takes the line to 1 / n, unless some were
    // never delivered: then it stays at their share.
    if (static_cast<double>(v.size()) == n) {
        // Forced, because the loop may have skipped this point as too close to the one before.
        add(a.x(v.back()), a.y(1 / n), true);
    }
    return std::string("<polyline fill=\"none\" stroke=\"") + run.who->colour +
           "\" stroke-width=\"1.6\" points=\"" + points + "\"/>\n";
}

std::string legend(const std::vector<run_outcome> &runs, double width) {
    std::vector<const contender *> shown;
    for (const run_outcome &run : runs) {
        // A contender has a run for each loss but gets one entry, in order of first appearance.
        // Addresses are compared, so runs of one contender must point to the same object.
        if (!run.skipped && std::find(shown.begin(), shown.end(), run.who) == shown.end()) {
            shown.push_back(run.who);
        }
    }
    std::string svg;
    // The entries share the width evenly; the minimum of 1 avoids dividing by zero when all runs
    // were skipped.
    const double step = width / static_cast<double>(std::max<size_t>(shown.size(), 1));
    for (size_t i = 0; i < shown.size(); ++i) {
        const double x = kPanelLeft + step * static_cast<double>(i);
        // The joined style string lives until the end of this statement, long enough for svg_line
        // to copy it.
        svg += svg_line(
            x, 50, x + 22, 50,
            (std::string("stroke=\"") + shown[i]->colour + "\" stroke-width=\"3\"").c_str());
        svg += svg_text(x + 27, 54, "start", shown[i]->label);
    }
    return svg;
}

}  // namespace

int run_outcome::missing() const {
    // The sizes are cast before subtracting so that the sum stays signed. With 3600 small sent and
    // 3590 delivered, 12 large sent and 11 delivered, it is 10 + 1 = 11.
    return small_sent - static_cast<int>(small_ms.size()) + large_sent -
           static_cast<int>(large_ms.size());
}

// Counts whole messages at their nominal sizes: 10 small and 1 large make 1000 + 65536 = 66536
// bytes.
double run_outcome::payload_bytes() const {
    return static_cast<double>(small_ms.size()) * kSmallBytes +
           static_cast<double>(large_ms.size()) * kLargeBytes;
}

double run_outcome::wire_per_payload_byte() const {
    const double payload = payload_bytes();
    // With nothing delivered there is no ratio, and cell prints the NAN as a dash. The wire side
    // covers both directions and dropped packets, so acknowledgements and repeats raise the
    // figure.
    return payload > 0 ? static_cast<double>(wire_bytes) / payload : NAN;
}

std::string outcome_line(const run_outcome &run) {
    std::string line = std::to_string(run.loss_percent) + " %  " + run.who->label + ": ";
    if (run.skipped) {
        // For a skipped run the note serves as the reason, and the figures are left out.
        return line + "skipped, " + run.note;
    }
    line += "small p50 " + cell(small_percentile(run, 0.5)) + " p99 " +
            cell(small_percentile(run, 0.99)) + " max " + cell(small_percentile(run, 1.0)) +
            " ms, gap " + cell(figure_value(run, figure::longest_gap)) + " ms, 64 KiB median " +
            large_cell(run, large_percentile(run, 0.5)) + ", missing " +
            std::to_string(run.missing());
    if (!run.note.empty()) {
        line += " (" + run.note + ")";
    }
    return line;
}

// Joins the settings, a row for each run in the order given, the goals and the notes. The last two
// sections appear only when they have content.
std::string report_markdown(const race_settings &settings, const std::vector<run_outcome> &runs) {
    std::string text = "# The latency race\n\n";
    text += "Run on " + today() + ": " + format("%g", settings.seconds) + " s a setting, " +
            std::to_string(settings.delay_ms) +
            " ms each way without jitter (wirefilter between two vde switches), loss by "
            "nftables on each namespace's input hook for UDP and TCP alike, orrim ticking at " +
            std::to_string(settings.tick_hz) +
            " Hz. 100-byte messages at 60 a second and one 64 KiB message every 5 s; latency is "
            "one way, from the send call to the receiver's hands.\n\n";
    text +=
        "| Loss each way | Contender | Small p50 (ms) | p99 | p99.9 | max | Longest gap (ms) | "
        "64 KiB median (ms) | 64 KiB max (ms) | Dup / reord / bad / missing | Wire bytes per "
        "payload byte | Dropped (nft) |\n"
        "|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    for (const run_outcome &run : runs) {
        text += table_row(run);
    }
    const std::string goals = goals_table(runs);
    if (!goals.empty()) {
        text += "\nThe goals for orrim:\n\n" + goals;
    }
    // Collected first, so that the heading is written only if some run left a note; skipped runs
    // are included.
    std::string notes;
    for (const run_outcome &run : runs) {
        if (!run.note.empty()) {
            notes += "- " + std::to_string(run.loss_percent) + " %, " + run.who->label + ": " +
                     run.note + "\n";
        }
    }
    if (!notes.empty()) {
        text += "\nNotes:\n\n" + notes;
    }
    return text;
}

std::string report_svg(const race_settings &settings, const std::vector<run_outcome> &runs) {
    // The axis reaches at least 100 ms, which also keeps it above kLatencyFloorMs as axes needs.
    double most_ms = 100;
    for (const run_outcome &run : runs) {
        if (!run.small_ms.empty()) {
            // The latencies are sorted, so the last is the run's largest.
            most_ms = std::max(most_ms, static_cast<double>(run.small_ms.back()));
        }
    }
    // One limit for all panels, so that their curves can be compared directly.
    most_ms = round_up_nicely(most_ms);
    const auto panels = static_cast<double>(settings.losses.size());
    // Three losses give 3 * 362 + 2 * 28 + 16 = 1158.
    const double width =
        panels * (kPanelLeft + kPanelWidth) + (panels - 1) * kPanelGap + kRightMargin;
    const double height = kTop + kPanelHeight + kBottom;
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + number(width) +
                      "\" height=\"" + number(height) + "\" font-family=\"sans-serif\">\n";
    // Painted first so that it lies behind everything else.
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    svg += svg_text(kPanelLeft, 24, "start",
                    "Small messages later than x: 100 B at 60/s beside 64 KiB every 5 s, " +
                        std::to_string(settings.delay_ms) + " ms each way, " +
                        format("%g", settings.seconds) + " s a setting",
                    14);
    svg += legend(runs, width - kPanelLeft - kRightMargin);
    for (size_t p = 0; p < settings.losses.size(); ++p) {
        // Panels start 390 apart: the first plot area begins at 62, the second at 452.
        const axes a{kPanelLeft + static_cast<double>(p) * (kPanelLeft + kPanelWidth + kPanelGap),
                     kTop, most_ms};
        svg += panel_grid(a, settings.losses[p]);
        for (const run_outcome &run : runs) {
            // A run without deliveries gets no line, as later_than_line needs at least one
            // latency.
            if (run.loss_percent == settings.losses[p] && !run.skipped && !run.small_ms.empty()) {
                svg += later_than_line(a, run);
            }
        }
    }
    return svg + "</svg>\n";
}

}  // namespace orrim_race
