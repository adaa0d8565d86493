// Which of the 32 sequences up to a newest one are present: the ack bits of
// every outgoing header, and the first filter of the acknowledgement walk.

#include "sequence/sequence_buffer.h"

namespace {

using namespace orrim::detail;

uint32_t presence_by_lookup(const orrim_sequence_buffer_t *buffer, uint16_t newest) {
    uint32_t bits = 0;
    for (int k = 0; k < 32; ++k) {
        const auto sequence = static_cast<uint16_t>(newest - k);
        if (slot_holds(buffer, slot_of(buffer, sequence), sequence)) {
            bits |= 1u << k;
        }
    }
    return bits;
}

}  // namespace

namespace orrim::detail {

// A power-of-two table is a ring the kernels read round its wrap; any other
// table is searched sequence by sequence.
uint32_t presence_bits_elsewhere(const orrim_sequence_buffer_t *buffer, uint16_t newest) {
    const auto entries = static_cast<unsigned>(buffer->num_entries);
    if (is_power_of_two(entries)) {
        return active_kernels.presence_of_ring(buffer->entry_sequence, newest, entries - 1);
    }
    return presence_by_lookup(buffer, newest);
}

}  // namespace orrim::detail
