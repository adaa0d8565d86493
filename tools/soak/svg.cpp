// The run as one SVG chart: three panels over a shared time axis (RTT and
// jitter, packet loss, bandwidth), the client's lines solid and the
// server's dashed.
#include "driver.h"
#include "files.h"
#include "options.h"
#include "report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace soak {
namespace {

// One curve, which draw_series draws twice, once per side: `field` picks a member of Stats and is
// applied to either side's record, so a single entry serves client and server.
struct Series {
    const char *label;
    float Stats::*field;
    const char *colour;
};

// The series of a panel share one vertical scale, so they must all be in `unit`.
struct Panel {
    const char *title;
    const char *unit;
    std::vector<Series> series;
};

constexpr double kWidth = 960;
constexpr double kPanelHeight = 220;
constexpr double kLeft = 70;
constexpr double kRight = 230;  // room for the legend
constexpr double kTop = 40;
// Has to hold the lower panel's title and the upper one's time labels, which reach 34 below its
// frame.
constexpr double kGap = 60;

// Built at the first call and shared after that. write_svg takes the image height from the number
// of entries, so a panel added here needs no other change.
const std::vector<Panel> &panels() {
    static const std::vector<Panel> all = {
        {"RTT and jitter",
         "ms",
         {{"rtt (smoothed)", &Stats::rtt, "#1f77b4"},
          {"rtt avg", &Stats::rtt_avg, "#17becf"},
          {"jitter avg vs min", &Stats::jitter_avg, "#ff7f0e"},
          {"jitter max vs min", &Stats::jitter_max, "#d62728"},
          {"jitter stddev vs avg", &Stats::jitter_stddev, "#9467bd"}}},
        {"packet loss", "%", {{"packet loss", &Stats::packet_loss, "#d62728"}}},
        {"bandwidth",
         "kbps",
         {{"sent", &Stats::sent_kbps, "#2ca02c"},
          {"received", &Stats::received_kbps, "#1f77b4"},
          {"acked", &Stats::acked_kbps, "#ff7f0e"}}},
    };
    return all;
}

// The smallest 1, 2 or 5 times a power of ten at or above value.
double round_up(double value) {
    // The logarithm needs a value above zero, and the result is later a divisor in Frame::y. A
    // panel whose figures are all zero thus gets an axis from 0 to 1.
    if (value <= 0) {
        return 1;
    }
    // For 37 the power is 10 and the steps give 10, 20 and 50, so 50 is returned; for 730 the
    // power is 100 and only the last step, 1000, is enough.
    const double power = std::pow(10.0, std::floor(std::log10(value)));
    for (const double step : {1.0, 2.0, 5.0, 10.0}) {
        if (value <= step * power) {
            return step * power;
        }
    }
    // A finite value comes here only if rounding in log10 or pow left the power too small.
    return 10 * power;
}

// Takes the maximum over both sides and all the panel's series, so that every line of the panel is
// drawn to the same scale.
double panel_max(const Panel &panel, const std::vector<Sample> &samples) {
    double top = 0;
    for (const Sample &sample : samples) {
        for (const Series &series : panel.series) {
            for (const Stats &s : sample.side) {
                top = std::max(top, static_cast<double>(s.*series.field));
            }
        }
    }
    return round_up(top);
}

// Maps time and value to image coordinates. Both maxima are divisors and must be above zero:
// write_svg keeps t_max at 1 or more, and round_up keeps y_max positive.
struct Frame {
    double x0, y0, width, height, t_max, y_max;
    double x(double t) const { return x0 + width * t / t_max; }
    // SVG's y grows downwards, so larger values are subtracted from the bottom edge. With y0 56,
    // height 220 and y_max 50, a value of 20 lands at 56 + 220 - 88 = 188.
    double y(double v) const { return y0 + height - height * std::min(v, y_max) / y_max; }
};

void draw_axes(std::FILE *out, const Frame &f, const Panel &panel) {
    std::fprintf(out,
                 "<rect x='%.1f' y='%.1f' width='%.1f' height='%.1f' fill='none' "
                 "stroke='#444'/>\n",
                 f.x0, f.y0, f.width, f.height);
    std::fprintf(out, "<text x='%.1f' y='%.1f' font-weight='bold'>%s (%s)</text>\n", f.x0, f.y0 - 8,
                 panel.title, panel.unit);
    // Five ticks at quarters of each axis: a y_max of 50 gives 0, 12.5, 25, 37.5 and 50. Time
    // labels are rounded to a tenth of a second, but their positions are not.
    for (int i = 0; i <= 4; ++i) {
        const double v = f.y_max * i / 4;
        const double t = f.t_max * i / 4;
        std::fprintf(out,
                     "<line x1='%.1f' y1='%.1f' x2='%.1f' y2='%.1f' stroke='#ddd'/>"
                     "<text x='%.1f' y='%.1f' text-anchor='end'>%g</text>\n",
                     f.x0, f.y(v), f.x0 + f.width, f.y(v), f.x0 - 6, f.y(v) + 4, v);
        std::fprintf(out, "<text x='%.1f' y='%.1f' text-anchor='middle'>%g</text>\n", f.x(t),
                     f.y0 + f.height + 16, std::round(t * 10) / 10);
    }
    std::fprintf(out,
                 "<text x='%.1f' y='%.1f' text-anchor='middle'>time (s)</text>\n"
                 "<text transform='translate(%.1f %.1f) rotate(-90)' "
                 "text-anchor='middle'>%s</text>\n",
                 f.x0 + f.width / 2, f.y0 + f.height + 34, f.x0 - 48, f.y0 + f.height / 2,
                 panel.unit);
}

void draw_series(std::FILE *out, const Frame &f, const Series &series, int side,
                 const std::vector<Sample> &samples) {
    // The points attribute is left open here for the loop to fill; the last fputs closes the quote
    // and the element.
    std::fprintf(out, "<polyline fill='none' stroke='%s' stroke-width='1.5'%s points='",
                 series.colour, side == 0 ? "" : " stroke-dasharray='6 4'");
    for (const Sample &sample : samples) {
        std::fprintf(out, "%.1f,%.1f ", f.x(sample.time_s),
                     f.y(static_cast<double>(sample.side[side].*series.field)));
    }
    std::fputs("'/>\n", out);
}

// Two rows per series, 16 apart. The five series of the first panel take ten rows, the last at y0
// + 154; seven series are the most that fit beside a frame 220 high.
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

bool write_svg(const std::string &path, const Options &options, const Driver &driver,
               std::string &error) {
    // A copy, so that the final sample can be added. That also means there is at least one sample,
    // which samples.back() below relies on.
    std::vector<Sample> samples = driver.samples();
    samples.push_back(driver.final_sample());
    std::FILE *out = std::fopen(path.c_str(), "w");
    if (out == nullptr) {
        error = "cannot write " + path;
        return false;
    }
    // Three panels give 40 + 3 * 280 = 880. The last frame ends at 836 and its time label sits at
    // 870, just inside.
    const double height = kTop + panels().size() * (kPanelHeight + kGap);
    std::fprintf(out,
                 "<svg xmlns='http://www.w3.org/2000/svg' width='%.0f' height='%.0f' "
                 "font-family='sans-serif' font-size='12'>\n"
                 "<rect width='100%%' height='100%%' fill='white'/>\n"
                 "<text x='%.1f' y='22' font-size='15'>orrim-soak: latency %.0f ms, jitter "
                 "%.0f ms, loss %.1f%%, duplicates %.1f%%, %.0f Hz, seed %llu</text>\n",
                 kWidth, height, kLeft, options.latency_ms, options.jitter_ms, options.loss_percent,
                 options.duplicate_percent, options.tick_rate_hz,
                 static_cast<unsigned long long>(options.seed));
    // Never below one second, so that Frame::x cannot divide by zero in a very short run.
    const double t_max = std::max(1.0, samples.back().time_s);
    double y0 = kTop + 16;
    for (const Panel &panel : panels()) {
        const Frame frame{kLeft,        y0,    kWidth - kLeft - kRight,
                          kPanelHeight, t_max, panel_max(panel, samples)};
        draw_axes(out, frame, panel);
        for (const Series &series : panel.series) {
            draw_series(out, frame, series, 0, samples);
            draw_series(out, frame, series, 1, samples);
        }
        draw_legend(out, frame, panel);
        y0 += kPanelHeight + kGap;
    }
    std::fputs("</svg>\n", out);
    // The chart counts as written only if the close succeeds too.
    return close_written_file(out, path, error);
}

}  // namespace soak
