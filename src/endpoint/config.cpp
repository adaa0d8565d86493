// Configuration defaults, and the limits that creation enforces so that no
// path divides by zero, overflows a size or refuses its own newest sequence.

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "endpoint/endpoint.h"
#include "frame/log.h"

namespace {

using namespace orrim::detail;

// Both ends are allowed. The bounds are 64-bit so that computed limits need no narrowing, and a
// high below low refuses every value.
bool field_within(const orrim_config_t *config, const char *field, int value, int64_t low,
                  int64_t high) {
    if (value >= low && value <= high) {
        return true;
    }
    ORRIM_LOG(ORRIM_LOG_LEVEL_ERROR, "[%s] invalid config: %s is %d, must be from %lld to %lld\n",
              config->name, field, value, static_cast<long long>(low),
              static_cast<long long>(high));
    return false;
}

bool name_is_terminated(const orrim_config_t *config) {
    // The search stops at the end of the array, so a name without a NUL is not read past its
    // field.
    if (std::memchr(config->name, '\0', sizeof config->name) != nullptr) {
        return true;
    }
    // Logs a fixed tag instead of the name, which cannot be printed as a string here.
    ORRIM_LOG(ORRIM_LOG_LEVEL_ERROR, "[orrim] invalid config: name has no NUL in its %d bytes\n",
              ORRIM_MAX_NAME_BYTES);
    return false;
}

bool table_sizes_are_usable(const orrim_config_t *config) {
    // The division rounds down, so this many entries times their size still fits in an int.
    const int64_t reassembly_entries_max =
        INT_MAX / static_cast<int64_t>(sizeof(orrim_fragment_reassembly_data_t));
    // Zero acks are allowed, since creation then allocates one entry anyway; the other tables need
    // at least one. The chain stops at the first bad field, so only one error is logged.
    return field_within(config, "ack_buffer_size", config->ack_buffer_size, 0, INT_MAX) &&
           field_within(config, "sent_packets_buffer_size", config->sent_packets_buffer_size, 1,
                        max_packet_buffer_size) &&
           field_within(config, "received_packets_buffer_size",
                        config->received_packets_buffer_size, 1, max_packet_buffer_size) &&
           field_within(config, "fragment_reassembly_buffer_size",
                        config->fragment_reassembly_buffer_size, 1, reassembly_entries_max) &&
           field_within(config, "rtt_history_size", config->rtt_history_size, 1, INT_MAX);
}

// Every datagram length plus the overhead, and the largest reassembled
// packet, must fit in an int (and so in the 31 bits of a sent entry).
bool packet_sizes_are_usable(const orrim_config_t *config) {
    // Checked first because the limit below is computed from it: a negative overhead would raise
    // that limit past what an int can hold.
    if (!field_within(config, "packet_overhead_bytes", config->packet_overhead_bytes, 0,
                      INT_MAX - max_datagram_overhead)) {
        return false;
    }
    // With the greatest overhead allowed this comes to 0, and the fragment_size test then refuses
    // the configuration, as it needs at least 1.
    const int64_t largest_payload =
        INT_MAX - static_cast<int64_t>(max_datagram_overhead) - config->packet_overhead_bytes;
    // A negative threshold would send even an empty payload as fragments,
    // and an empty payload makes none: it would take a sequence and never
    // leave.
    if (!field_within(config, "max_packet_size", config->max_packet_size, 0, largest_payload) ||
        !field_within(config, "fragment_threshold", config->fragment_threshold, 0, INT_MAX) ||
        !field_within(config, "fragment_size", config->fragment_size, 1, largest_payload)) {
        return false;
    }
    // Clamped for this calculation only; the configured value is neither changed nor refused. The
    // lower bound of 1 keeps the division below from dividing by zero or a negative count.
    int64_t fragments = config->max_fragments < 1 ? 1 : config->max_fragments;
    if (fragments > max_fragments_on_wire) {
        fragments = max_fragments_on_wire;
    }
    // A tighter limit than the first: all the fragments together, plus a packet header, must fit
    // in the largest payload. With 256 fragments and an overhead of 28, fragment_size may be at
    // most 8388607.
    return field_within(config, "fragment_size", config->fragment_size, 1,
                        (largest_payload - ORRIM_MAX_PACKET_HEADER_BYTES) / fragments);
}

}  // namespace

namespace orrim::detail {

bool config_is_usable(const orrim_config_t *config) {
    if (config == nullptr) {
        ORRIM_LOG(ORRIM_LOG_LEVEL_ERROR, "[orrim] invalid config: config is null\n");
        return false;
    }
    // The name comes first, because the later checks print it with %s when they fail.
    return name_is_terminated(config) && table_sizes_are_usable(config) &&
           packet_sizes_are_usable(config);
}

// The name is printed as a string, so creation calls this only after the configuration, name
// included, has passed.
bool time_is_usable(const char *name, double time) {
    if (std::isfinite(time)) {
        return true;
    }
    ORRIM_LOG(ORRIM_LOG_LEVEL_ERROR, "[%s] invalid time: %f is not finite\n", name, time);
    return false;
}

// Expects an accepted configuration, whose limits keep both sums within an int. The defaults make
// the regular datagram the longer; a fragment_size well above max_packet_size makes it the
// fragment.
int scratch_buffer_bytes(const orrim_config_t *config) {
    const int regular = config->max_packet_size + ORRIM_MAX_PACKET_HEADER_BYTES;
    const int fragment = config->fragment_size + max_datagram_overhead;
    return regular > fragment ? regular : fragment;
}

}  // namespace orrim::detail

extern "C" {

ORRIM_API void orrim_default_config(orrim_config_t *config) {
    // Leaves callbacks and allocator functions null, for which creation uses the default
    // allocator. It also wipes fields set earlier, so callers override values after this call.
    std::memset(config, 0, sizeof *config);
    orrim_copy_string(config->name, "endpoint", sizeof config->name);
    // Tied to the fragment fields: 16 fragments of 1024 bytes hold exactly these 16384, so raising
    // it alone would outgrow them.
    config->max_packet_size = 16 * 1024;
    config->fragment_threshold = 1024;
    config->max_fragments = 16;
    config->fragment_size = 1024;
    config->ack_buffer_size = 256;
    config->sent_packets_buffer_size = 256;
    // This and the reassembly size are powers of two, which the fragment short path needs to find
    // slots by a mask.
    config->received_packets_buffer_size = 256;
    config->fragment_reassembly_buffer_size = 64;
    config->rtt_smoothing_factor = 0.0025f;
    config->rtt_history_size = 512;
    config->packet_loss_smoothing_factor = 0.1f;
    config->bandwidth_smoothing_factor = 0.1f;
    config->packet_overhead_bytes = 28;
}

}  // extern "C"
