#include "link/link.h"

#include "options/options.h"

#include <cmath>
#include <cstdio>

namespace soak {
namespace {

// A header acknowledges 32 sequences, the newest included.
constexpr int kAckedSequences = 32;

double ms_from_ns(int64_t ns) { return static_cast<double>(ns) / 1e6; }

std::string decimals(double value, int places) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", places, value);
    return text;
}

}  // namespace

LinkSettings link_settings_from(const Options &options) {
    LinkSettings s;
    s.loss_percent = options.loss_percent;
    s.burst_percent = options.burst_percent;
    s.burst_length = options.burst_length;
    s.latency_ns = orrim_test::ns_from_ms(options.latency_ms);
    s.jitter_ns = orrim_test::ns_from_ms(options.jitter_ms);
    s.in_order_jitter = options.jitter_in_order;
    s.duplicate_percent = options.duplicate_percent;
    s.reorder_percent = options.reorder_percent;
    s.reorder_delay_ns = orrim_test::ns_from_ms(options.reorder_delay_ms);
    s.corrupt_percent = options.corrupt_percent;
    return s;
}

// Each side sends one payload, one sequence, a tick. A datagram that
// arrives after the one sent 32 sequences later, by the time its
// acknowledgement would leave at the next tick, is never acknowledged; a
// round trip longer than half the sent-packets table counts packets in
// flight as lost.
std::vector<std::string> window_warnings(const Options &options) {
    const LinkSettings link = link_settings_from(options);
    const double tick_ms = 1000.0 / options.tick_rate_hz;
    std::vector<std::string> warnings;
    const double overtake_ms = ms_from_ns(orrim_test::longest_overtake_ns(link));
    const double behind = overtake_ms / tick_ms;
    if (behind > kAckedSequences - 1) {
        const bool jitter_alone = 2 * options.jitter_ms / tick_ms > kAckedSequences - 1;
        warnings.push_back("datagrams may arrive " + decimals(std::floor(behind), 0) +
                           " sends behind later ones (" + decimals(overtake_ms, 1) +
                           " ms of reordering at " + decimals(options.tick_rate_hz, 0) +
                           " Hz), beyond the " + std::to_string(kAckedSequences) +
                           " sequences a header acknowledges: they arrive "
                           "but read as lost" +
                           (!options.jitter_in_order && jitter_alone
                                ? " (--jitter-in-order keeps jitter from reordering)"
                                : ""));
    }
    // Out and back at the longest delay, plus a tick's wait on each side.
    const double round_trip_ms = 2 * ms_from_ns(orrim_test::longest_delay_ns(link)) + 2 * tick_ms;
    const double loss_window_ms = (options.sent_buffer / 2 + 1) * tick_ms;
    if (round_trip_ms >= loss_window_ms) {
        warnings.push_back(
            "round trips of up to " + decimals(round_trip_ms, 1) + " ms outlast the " +
            decimals(loss_window_ms, 1) +
            " ms of sends that the packet loss figure looks back past (--sent-buffer " +
            std::to_string(options.sent_buffer) + "): packets still in flight read as lost");
    }
    return warnings;
}

}  // namespace soak
