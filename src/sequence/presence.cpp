// Which of the 32 sequences up to a newest one are present: the ack bits of
// every outgoing header, and the first filter of the acknowledgement walk.

#include <cstring>

#include "sequence/sequence_buffer.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

#if defined(__SSE2__)
alignas(16) constexpr int32_t lane_distances[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                                    11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                                                    22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

// `newest_word` is the slot word of newest, with the words of the 31 older
// sequences just before it, and newest is at least 31 so that no expected
// value wraps past 0. Group j reads the four words of newest - 4j - 3 to
// newest - 4j and turns them newest first, so that lane l stands for
// k = 4j + l; a word holds newest - k exactly when word + k equals newest.
// The 32 answers are packed down to bytes, whose sign bits are the ack bits.
uint32_t presence_by_vector(const uint32_t *newest_word, uint16_t newest) {
    const __m128i target = _mm_set1_epi32(newest);
    __m128i matches[8];
#pragma GCC unroll 8
    for (ptrdiff_t group = 0; group < 8; ++group) {
        const __m128i words =
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(newest_word - (4 * group) - 3));
        const __m128i newest_first = _mm_shuffle_epi32(words, _MM_SHUFFLE(0, 1, 2, 3));
        const __m128i distances =
            _mm_load_si128(reinterpret_cast<const __m128i *>(lane_distances + (4 * group)));
        matches[group] = _mm_cmpeq_epi32(_mm_add_epi32(newest_first, distances), target);
    }
    const __m128i low = _mm_packs_epi16(_mm_packs_epi32(matches[0], matches[1]),
                                        _mm_packs_epi32(matches[2], matches[3]));
    const __m128i high = _mm_packs_epi16(_mm_packs_epi32(matches[4], matches[5]),
                                         _mm_packs_epi32(matches[6], matches[7]));
    return static_cast<uint32_t>(_mm_movemask_epi8(low)) |
           (static_cast<uint32_t>(_mm_movemask_epi8(high)) << 16);
}
#endif

}  // namespace

namespace orrim::detail {

uint32_t presence_bits(const orrim_sequence_buffer_t *buffer, uint16_t newest) {
#if defined(__SSE2__)
    const auto entries = static_cast<unsigned>(buffer->num_entries);
    if (entries >= 32 && (entries & (entries - 1)) == 0 && newest >= 31) {
        unsigned newest_slot = 0;
        if (last_32_slots_are_contiguous(buffer, newest, &newest_slot)) {
            return presence_by_vector(buffer->entry_sequence + newest_slot, newest);
        }
        // The 32 slots wrap round the ring: lay their words out in order.
        uint32_t window[32];
        const unsigned older = 31 - newest_slot;
        std::memcpy(window, buffer->entry_sequence + (entries - older), older * sizeof(uint32_t));
        std::memcpy(window + older, buffer->entry_sequence, (newest_slot + 1) * sizeof(uint32_t));
        return presence_by_vector(window + 31, newest);
    }
#endif
    return presence_by_lookup(buffer, newest);
}

}  // namespace orrim::detail
