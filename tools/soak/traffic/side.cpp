/*
 * Holds what the sides of every mode share: the endpoint's settings, the counting of datagrams and
 * the checks at the end of a run. A derived side makes its endpoint from endpoint_config and
 * counts datagrams as they pass. The library's counters are then compared with that tally while
 * the endpoint is alive, and the allocator is checked once it is gone. Whatever goes wrong is
 * added to failures_, and fill_record copies it out with the tally.
 */
#include "traffic/side.h"

#include "link/link.h"
#include "options/options.h"

#include <algorithm>

namespace soak {

// Bit 0 of the first byte, the prefix byte, marks a fragment (docs/WIRE.md).
bool Side::is_fragment(const uint8_t *data, int bytes) { return bytes > 0 && (data[0] & 1) != 0; }

// The stream number differs by index, so the two sides draw different sizes from one seed, and the
// same seed gives the same sizes again. The loss is turned from percent into a fraction, as 2%
// into 0.02.
Side::Side(int index, const Options &options, int pair)
    : index_(index),
      pair_(pair),
      options_(options),
      sizes_(options.seed, 100 + static_cast<uint64_t>(index)),
      datagram_loss_(expected_loss_percent(link_settings_from(options)) / 100.0) {}

orrim_config_t Side::endpoint_config() {
    orrim_config_t config;
    // The defaults come first, because they would overwrite the settings below; fields not set
    // here keep the library's values.
    orrim_default_config(&config);
    orrim_copy_string(config.name, name(), sizeof config.name);
    // The static callbacks get this pointer back and cast it to their own side.
    config.context = this;
    config.id = static_cast<uint64_t>(index_);
    config.max_packet_size = options_.max_packet_size;
    config.fragment_threshold = options_.fragment_threshold;
    config.fragment_size = options_.fragment_size;
    // Derived from the largest payload, so that it can be sent in full; never below 1.
    config.max_fragments =
        std::max(1, fragments_for(options_.max_packet_size, options_.fragment_size));
    config.ack_buffer_size = options_.ack_buffer;
    config.sent_packets_buffer_size = options_.sent_buffer;
    config.received_packets_buffer_size = options_.received_buffer;
    config.fragment_reassembly_buffer_size = options_.reassembly_buffer;
    allocator_.install(&config);
    allocator_.keep_events(false);  // runs may be long
    return config;
}

void Side::count_sent(const uint8_t *data, int bytes) {
    ++tally_.datagrams_sent;
    tally_.datagram_bytes_sent += static_cast<uint64_t>(bytes);
    tally_.fragment_datagrams_sent += is_fragment(data, bytes) ? 1 : 0;
}

void Side::count_received(const uint8_t *data, int bytes) {
    ++tally_.datagrams_received;
    tally_.fragment_datagrams_received += is_fragment(data, bytes) ? 1 : 0;
}

void Side::check_endpoint_counters(uint64_t acked) {
    const uint64_t *c = orrim_endpoint_counters(endpoint_);
    struct Expectation {
        const char *what;
        uint64_t counter;
        uint64_t expected;
    };
    // The payload and fragment rows need exact equality. For packets received, 100 counted with 2
    // stale and 1 duplicate require 97 payloads delivered. The last three rows expect 0, so a
    // single such packet is a failure.
    const Expectation rows[] = {
        {"packets sent", c[ORRIM_COUNTER_PACKETS_SENT], tally_.payloads_sent},
        {"fragments sent", c[ORRIM_COUNTER_FRAGMENTS_SENT], tally_.fragment_datagrams_sent},
        {"packets acked", c[ORRIM_COUNTER_PACKETS_ACKED], acked},
        // Every regular packet counted as received was either processed or
        // turned away for one of these reasons.
        {"packets received", c[ORRIM_COUNTER_PACKETS_RECEIVED],
         c[ORRIM_COUNTER_PACKETS_STALE] + c[ORRIM_COUNTER_PACKETS_DUPLICATE] +
             c[ORRIM_COUNTER_PACKETS_INVALID] + tally_.payloads_delivered},
        {"packets invalid", c[ORRIM_COUNTER_PACKETS_INVALID], 0},
        {"packets too large to send", c[ORRIM_COUNTER_PACKETS_TOO_LARGE_TO_SEND], 0},
        {"packets too large to receive", c[ORRIM_COUNTER_PACKETS_TOO_LARGE_TO_RECEIVE], 0},
    };
    for (const Expectation &row : rows) {
        if (row.counter != row.expected) {
            fail(std::string("counter '") + row.what + "' is " + std::to_string(row.counter) +
                 ", expected " + std::to_string(row.expected));
        }
    }
    // Only an upper limit: the endpoint may count fewer fragments than it was fed, but it cannot
    // have received more.
    if (c[ORRIM_COUNTER_FRAGMENTS_RECEIVED] > tally_.fragment_datagrams_received) {
        fail("counter 'fragments received' is " +
             std::to_string(c[ORRIM_COUNTER_FRAGMENTS_RECEIVED]) + ", more than the " +
             std::to_string(tally_.fragment_datagrams_received) + " fragments fed to it");
    }
}

void Side::check_allocator() {
    if (!allocator_.first_misuse().empty()) {
        fail(allocator_.first_misuse());
    }
    // This count is static, shared by all allocators, so it does not tell which side the call
    // belonged to.
    if (orrim_test::RecordingAllocator::wrong_contexts() != 0) {
        fail("allocator hook called with a foreign context");
    }
    if (allocator_.live_blocks() != 0) {
        fail(std::to_string(allocator_.live_blocks()) + " blocks (" +
             std::to_string(allocator_.live_bytes()) + " bytes) still allocated after destroy");
    }
}

// Copies the state as it is now; failures found later, such as those of check_allocator, are not
// in a record filled before.
void Side::fill_record(SideRecord &record) const {
    record.tally = tally_;
    record.allocator = allocator_figures();
    record.failures = failures_;
}

// Needs a live endpoint. The counters are copied, so the result stays usable after the endpoint is
// destroyed.
Stats Side::stats() const {
    Stats s;
    orrim_endpoint_t *e = endpoint_;
    s.rtt = orrim_endpoint_rtt(e);
    s.rtt_min = orrim_endpoint_rtt_min(e);
    s.rtt_max = orrim_endpoint_rtt_max(e);
    s.rtt_avg = orrim_endpoint_rtt_avg(e);
    s.jitter_avg = orrim_endpoint_jitter_avg_vs_min_rtt(e);
    s.jitter_max = orrim_endpoint_jitter_max_vs_min_rtt(e);
    s.jitter_stddev = orrim_endpoint_jitter_stddev_vs_avg_rtt(e);
    s.packet_loss = orrim_endpoint_packet_loss(e);
    orrim_endpoint_bandwidth(e, &s.sent_kbps, &s.received_kbps, &s.acked_kbps);
    const uint64_t *counters = orrim_endpoint_counters(e);
    std::copy(counters, counters + ORRIM_COUNTER_COUNT, s.counters.begin());
    return s;
}

// The text continues the side's name, so callers pass a phrase such as "was handed payload 7
// twice".
void Side::fail(const std::string &what) { failures_.add(std::string(name()) + " " + what); }

AllocatorFigures Side::allocator_figures() const {
    return {static_cast<uint64_t>(allocator_.allocations()),
            static_cast<uint64_t>(allocator_.frees()), allocator_.peak_bytes(),
            allocator_.live_blocks()};
}

}  // namespace soak
