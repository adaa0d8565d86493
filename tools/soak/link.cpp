/*
 * Carries the impairments from the options over to the link: percentages, burst length and the
 * order flag as they stand, times from milliseconds to the nanoseconds that the link's queue
 * reckons in.
 */
#include "link.h"

#include "options.h"

namespace soak {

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

}  // namespace soak
