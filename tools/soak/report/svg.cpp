// The run as one SVG chart: four panels over a shared time axis (RTT,
// jitter, packet loss, bandwidth), the client's lines solid and the
// server's dashed. Jitter has a panel of its own so that its spikes do not
// flatten the RTT lines; grey reference lines mark what the settings lead
// one to expect.
#include "common/output_file.h"
#include "link/link.h"
#include "options/options.h"
#include "record/record.h"
#include "report/report.h"
#include "traffic/message_traffic.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace soak {
namespace {

// One kind of line in a panel, drawn once for each side in the same colour. The strings go into
// the markup as they stand, so a new label must not contain "<" or "&".
struct Series {
    const char *label;
    float Stats::*field;
    const char *colour;
};

// What the panel's reference line marks, from the settings and the summary.
enum class Reference { none, configured_rtt, expected_loss };

struct Panel {
    const char *title;
    const char *unit;
    std::vector<Series> series;
    Reference reference;
};

// Sizes are in SVG user units. The plot itself gets 960 - 70 - 230 = 660 across, and successive
// panels start 220 + 60 = 280 apart.
constexpr double kWidth = 960;
constexpr double kPanelHeight = 220;
constexpr double kLeft = 70;
constexpr double kRight = 230;       // room for the legend
constexpr double kTop = 58;          // two title lines
constexpr double kMessageLine = 16;  // a --messages run's lines below them, one a channel
// Has to hold the time labels 16 below a panel, the axis caption 34 below it and the next panel's
// title 8 above its frame.
constexpr double kGap = 60;

// Built on the first call and shared afterwards. The chart's height and the drawing loop both
// follow from this list, so a panel added here gets its space without further changes.
const std::vector<Panel> &panels() {
    static const std::vector<Panel> all = {
        {"RTT",
         "ms",
         {{"rtt (smoothed)", &Stats::rtt, "#1f77b4"}, {"rtt avg", &Stats::rtt_avg, "#17becf"}},
         Reference::configured_rtt},
        {"jitter",
         "ms",
         {{"jitter avg vs min", &Stats::jitter_avg, "#ff7f0e"},
          {"jitter max vs min", &Stats::jitter_max, "#d62728"},
          {"jitter stddev vs avg", &Stats::jitter_stddev, "#9467bd"}},
         Reference::none},
        {"packet loss",
         "%",
         {{"packet loss", &Stats::packet_loss, "#d62728"}},
         Reference::expected_loss},
        {"bandwidth",
         "kbps",
         {{"sent", &Stats::sent_kbps, "#2ca02c"},
          {"received", &Stats::received_kbps, "#1f77b4"},
          {"acked", &Stats::acked_kbps, "#ff7f0e"}},
         Reference::none},
    };
    return all;
}

// The smallest 1, 2 or 5 times a power of ten at or above value.
double round_up(double value) {
    // The logarithm below needs a positive value, and returning 1 also gives an all-zero panel a
    // usable scale, since Frame::y divides by it.
    if (value <= 0) {
        return 1;
    }
    // For 37 the logarithm is about 1.57, so power is 10; 10 and 20 are too small and the result
    // is 50.
    const double power = std::pow(10.0, std::floor(std::log10(value)));
    for (const double step : {1.0, 2.0, 5.0, 10.0}) {
        if (value <= step * power) {
            return step * power;
        }
    }
    // In exact arithmetic 10 * power is already enough; this covers rounding that leaves power
    // slightly low.
    return 10 * power;
}

double reference_value(const Panel &panel, const Summary &summary) {
    switch (panel.reference) {
        case Reference::configured_rtt:
            return summary.configured_rtt_ms;
        case Reference::expected_loss:
            // The panel has one reference line for both directions, so it marks their mean: 4% and
            // 6% are drawn as 5%.
            return (summary.expected_payload_loss_percent[0] +
                    summary.expected_payload_loss_percent[1]) /
                   2;
        case Reference::none:
            break;
    }
    // Negative means no line: draw_reference skips it, and panel_max raises it to 0.
    return -1;
}

// Every kind but configured_rtt gets the second label, so a new Reference value would need a case
// here as well as in reference_value.
const char *reference_label(const Panel &panel) {
    return panel.reference == Reference::configured_rtt ? "configured: 2 x latency"
                                                        : "expected from the settings";
}

// Takes the peak over both sides and all series of the panel, so client and server share one
// scale, and includes the reference so that its line fits. A peak of 130 with a reference of 100
// gives 200.
double panel_max(const Panel &panel, const std::vector<Sample> &samples, double reference) {
    double top = std::max(0.0, reference);
    for (const Sample &sample : samples) {
        for (const Series &series : panel.series) {
            for (const Stats &s : sample.side) {
                top = std::max(top, static_cast<double>(s.*series.field));
            }
        }
    }
    return round_up(top);
}

// Maps time and value to SVG coordinates, where y grows downwards. With y0 = 74, height = 220 and
// y_max = 200, the value 50 lands at 74 + 220 - 55 = 239. Values above y_max are held at the top
// edge. Both t_max and y_max must be above zero because they are divisors.
struct Frame {
    double x0, y0, width, height, t_max, y_max;
    double x(double t) const { return x0 + width * t / t_max; }
    double y(double v) const { return y0 + height - height * std::min(v, y_max) / y_max; }
};

void draw_axes(std::FILE *out, const Frame &f, const Panel &panel) {
    std::fprintf(out,
                 "<rect x='%.1f' y='%.1f' width='%.1f' height='%.1f' fill='none' "
                 "stroke='#444'/>\n",
                 f.x0, f.y0, f.width, f.height);
    std::fprintf(out, "<text x='%.1f' y='%.1f' font-weight='bold'>%s (%s)</text>\n", f.x0, f.y0 - 8,
                 panel.title, panel.unit);
    // Five grid lines at quarters of the scale: for y_max = 200 they stand at 0, 50, 100, 150 and
    // 200.
    for (int i = 0; i <= 4; ++i) {
        const double v = f.y_max * i / 4;
        std::fprintf(out,
                     "<line x1='%.1f' y1='%.1f' x2='%.1f' y2='%.1f' stroke='#ddd'/>"
                     "<text x='%.1f' y='%.1f' text-anchor='end'>%g</text>\n",
                     f.x0, f.y(v), f.x0 + f.width, f.y(v), f.x0 - 6, f.y(v) + 4, v);
    }
    // Time ticks at round seconds: a 1, 2 or 5 step that gives at most
    // eight of them.
    const double step = round_up(f.t_max / 8);
    // For 60 s, 60 / 8 = 7.5 rounds up to a step of 10 and labels 0 to 60. The small tolerance
    // keeps the last label when i * step comes out a hair above t_max through rounding.
    for (int i = 0; i * step <= f.t_max * (1 + 1e-9); ++i) {
        std::fprintf(out, "<text x='%.1f' y='%.1f' text-anchor='middle'>%g</text>\n", f.x(i * step),
                     f.y0 + f.height + 16, i * step);
    }
    std::fprintf(out,
                 "<text x='%.1f' y='%.1f' text-anchor='middle'>time (s)</text>\n"
                 "<text transform='translate(%.1f %.1f) rotate(-90)' "
                 "text-anchor='middle'>%s</text>\n",
                 f.x0 + f.width / 2, f.y0 + f.height + 34, f.x0 - 48, f.y0 + f.height / 2,
                 panel.unit);
}

// A polyline joins its points in the order given, so the samples must be in time order. The points
// attribute is opened before the loop and closed after it.
void draw_series(std::FILE *out, const Frame &f, const Series &series, int side,
                 const std::vector<Sample> &samples) {
    std::fprintf(out, "<polyline fill='none' stroke='%s' stroke-width='1.5'%s points='",
                 series.colour, side == 0 ? "" : " stroke-dasharray='6 4'");
    for (const Sample &sample : samples) {
        std::fprintf(out, "%.1f,%.1f ", f.x(sample.time_s),
                     f.y(static_cast<double>(sample.side[side].*series.field)));
    }
    std::fputs("'/>\n", out);
}

void draw_reference(std::FILE *out, const Frame &f, const Panel &panel, double value) {
    // Zero still draws a line, along the bottom of the panel, as an expected loss of 0% does.
    if (value < 0) {
        return;
    }
    std::fprintf(out,
                 "<line class='reference' x1='%.1f' y1='%.1f' x2='%.1f' y2='%.1f' stroke='#888' "
                 "stroke-width='1.5' stroke-dasharray='2 3'/>"
                 "<text x='%.1f' y='%.1f' fill='#666'>%s %.2f %s</text>\n",
                 f.x0, f.y(value), f.x0 + f.width, f.y(value), f.x0 + 6, f.y(value) - 4,
                 reference_label(panel), value, panel.unit);
}

// Sits in the right margin with two entries per series, client then server, 16 apart. Three series
// make six entries that end 90 below the panel's top, well within its height.
void draw_legend(std::FILE *out, const Frame &f, const Panel &panel) {
    double y = f.y0 + 10;
    const double x = f.x0 + f.width + 20;
    for (const Series &series : panel.series) {
        for (int side = 0; side < 2; ++side) {
            std::fprintf(out,
                         "<line x1='%.1f' y1='%.1f' x2='%.1f' y2='%.1f' stroke='%s' "
                         "stroke-width='2'%s/><text x='%.1f' y='%.1f'>%s %s</text>\n",
                         x, y, x + 28, y, series.colour, side == 0 ? "" : " stroke-dasharray='6 4'",
                         x + 34, y + 4, side == 0 ? "client" : "server", series.label);
            y += 16;
        }
    }
}

}  // namespace

void draw_title(std::FILE *out, const Options &o, const RunRecord &record) {
    std::fprintf(out,
                 "<text x='%.1f' y='22' font-size='15'>orrim-soak over %s, %g Hz, seed "
                 "%llu</text>\n",
                 kLeft, record.transport.c_str(), o.tick_rate_hz,
                 static_cast<unsigned long long>(o.seed));
    std::fprintf(out,
                 "<text x='%.1f' y='42' font-size='13'>link each way: latency %g ms, jitter "
                 "+-%g ms%s, loss %g%%, bursts %g%% x %g, duplicates %g%%, reorder %g%% up to "
                 "%g ms, corrupt %g%%</text>\n",
                 kLeft, o.latency_ms, o.jitter_ms, o.jitter_in_order ? " in order" : "",
                 o.loss_percent, o.burst_percent, o.burst_length, o.duplicate_percent,
                 o.reorder_percent, o.reorder_delay_ms, o.corrupt_percent);
}

// A --messages run's figures, one line per channel, below the title.
void draw_message_lines(std::FILE *out, const RunRecord &record) {
    // Baselines start at kTop + 4 and advance by kMessageLine, the same step by which write_svg
    // pushes the panels down. Each pass opens one text element, lets both sides add to it and then
    // closes it.
    for (size_t c = 0; c < kMessageChannels; ++c) {
        std::fprintf(out, "<text x='%.1f' y='%.0f' font-size='11'>%s:", kLeft,
                     kTop + 4 + kMessageLine * static_cast<double>(c), kMessageChannelNames[c]);
        for (int side = 0; side < 2; ++side) {
            const MessageFigures &f = record.side[side].messages[c];
            std::fprintf(out,
                         "%s %s %llu of %llu delivered, %llu resent, latency %.1f / %.1f / "
                         "%.1f ms",
                         side == 0 ? "" : ";", side_name(side),
                         static_cast<unsigned long long>(f.delivered),
                         static_cast<unsigned long long>(f.queued),
                         static_cast<unsigned long long>(f.resent), f.latency_median_ms,
                         f.latency_p99_ms, f.latency_max_ms);
        }
        std::fputs(" (median / p99 / max)</text>\n", out);
    }
}

bool write_svg(const std::string &path, const Options &options, const RunRecord &record,
               const Summary &summary, std::string &error) {
    // Works on a copy so that the final figures can be added as a last point at run_s; this
    // carries the lines to the end of the run and leaves samples non-empty even if none was
    // recorded.
    std::vector<Sample> samples = record.samples;
    Sample last;
    last.time_s = record.run_s;
    last.side[0] = record.side[0].final;
    last.side[1] = record.side[1].final;
    samples.push_back(last);
    std::FILE *out = std::fopen(path.c_str(), "w");
    if (out == nullptr) {
        error = "cannot write " + path;
        return false;
    }
    const double top =
        kTop + (options.messages ? kMessageLine * static_cast<double>(kMessageChannels) : 0);
    // Without messages this is 58 + 4 * 280 = 1178. The last panel's frame ends at 1134 and its
    // time caption stands at 1168, so both fit.
    const double height = top + panels().size() * (kPanelHeight + kGap);
    std::fprintf(out,
                 "<svg xmlns='http://www.w3.org/2000/svg' width='%.0f' height='%.0f' "
                 "font-family='sans-serif' font-size='12'>\n"
                 "<rect width='100%%' height='100%%' fill='white'/>\n",
                 kWidth, height);
    draw_title(out, options, record);
    if (options.messages) {
        draw_message_lines(out, record);
    }
    // At least one second, because Frame::x divides by it.
    const double t_max = std::max(1.0, samples.back().time_s);
    double y0 = top + 16;
    for (const Panel &panel : panels()) {
        const double reference = reference_value(panel, summary);
        const Frame frame{kLeft,        y0,    kWidth - kLeft - kRight,
                          kPanelHeight, t_max, panel_max(panel, samples, reference)};
        // SVG paints in document order, so the data lines come after the axes and the reference
        // and lie on top of them.
        draw_axes(out, frame, panel);
        draw_reference(out, frame, panel, reference);
        for (const Series &series : panel.series) {
            draw_series(out, frame, series, 0, samples);
            draw_series(out, frame, series, 1, samples);
        }
        draw_legend(out, frame, panel);
        y0 += kPanelHeight + kGap;
    }
    std::fputs("</svg>\n", out);
    // None of the writes above is checked, so the result returned to the caller rests on this
    // call, which also takes over closing the file.
    return orrim_tools::close_written_file(out, path, error);
}

}  // namespace soak
