// Which of the 32 sequences up to a newest one are present: the ack bits of
// every outgoing header, and the first filter of the acknowledgement walk.

#include <cstring>

#include "frame/cpu.h"
#include "sequence/sequence_buffer.h"

#if defined(ORRIM_SSE2_PATHS)
#include <emmintrin.h>
#endif

#if defined(ORRIM_AVX2_PATHS)
#include <immintrin.h>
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

#if defined(ORRIM_SSE2_PATHS)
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

uint32_t presence_of_words(const uint32_t *newest_word, uint16_t newest) {
#if defined(ORRIM_SSE2_PATHS)
    return presence_by_vector(newest_word, newest);
#else
    uint32_t bits = 0;
    for (int k = 0; k < 32; ++k) {
        if (*(newest_word - k) == static_cast<uint32_t>(newest - k)) {
            bits |= 1u << k;
        }
    }
    return bits;
#endif
}

#if defined(ORRIM_AVX2_PATHS)
// The same answer eight words at a time, on processors with AVX2. Word m of
// the 32 (oldest first) holds newest - 31 + m when present. The packs narrow
// the four comparisons to one byte a word but work within 128-bit halves,
// leaving the groups of four words in the order 0 2 4 6 1 3 5 7 (counting
// groups oldest first); one permute puts the groups newest first and one
// byte shuffle turns each group round, so that byte k stands for newest - k.
__attribute__((target("avx2"))) uint32_t presence_of_words_avx2(const uint32_t *newest_word,
                                                                uint16_t newest) {
    const uint32_t *oldest_word = newest_word - 31;
    const __m256i oldest =
        _mm256_add_epi32(_mm256_set1_epi32(newest - 31), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    const __m256i eight = _mm256_set1_epi32(8);
    __m256i matches[4];
    __m256i expected = oldest;
    for (ptrdiff_t group = 0; group < 4; ++group) {
        const __m256i words =
            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(oldest_word + (8 * group)));
        matches[group] = _mm256_cmpeq_epi32(words, expected);
        expected = _mm256_add_epi32(expected, eight);
    }
    const __m256i bytes = _mm256_packs_epi16(_mm256_packs_epi32(matches[0], matches[1]),
                                             _mm256_packs_epi32(matches[2], matches[3]));
    const __m256i newest_groups_first =
        _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(7, 3, 6, 2, 5, 1, 4, 0));
    const __m256i newest_first =
        _mm256_shuffle_epi8(newest_groups_first,
                            _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12,
                                             3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12));
    return static_cast<uint32_t>(_mm256_movemask_epi8(newest_first));
}

// Any power-of-two table on AVX2, the wrap round the ring (of the slots or
// of the sequences) included: newest - k sits in slot (newest - k) & mask,
// so eight slot words at a time are gathered and compared with their
// sequences, newest first.
__attribute__((target("avx2"))) uint32_t presence_of_slots_avx2(const uint32_t *slot_words,
                                                                uint16_t newest, unsigned mask) {
    const __m256i newest_sequence = _mm256_set1_epi32(newest);
    const __m256i sequence_mask = _mm256_set1_epi32(0xFFFF);
    const __m256i slot_mask = _mm256_set1_epi32(static_cast<int>(mask));
    const __m256i eight = _mm256_set1_epi32(8);
    __m256i distance = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    uint32_t bits = 0;
    for (int group = 0; group < 4; ++group) {
        const __m256i sequence =
            _mm256_and_si256(_mm256_sub_epi32(newest_sequence, distance), sequence_mask);
        const __m256i words = _mm256_i32gather_epi32(reinterpret_cast<const int *>(slot_words),
                                                     _mm256_and_si256(sequence, slot_mask), 4);
        const int lanes =
            _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(words, sequence)));
        bits |= static_cast<uint32_t>(lanes) << (8 * group);
        distance = _mm256_add_epi32(distance, eight);
    }
    return bits;
}
#endif

// The 32 slots wrap round a power-of-two ring: their words are laid out in
// order first, or gathered on AVX2. Any other table is searched sequence by
// sequence.
uint32_t presence_bits_elsewhere(const orrim_sequence_buffer_t *buffer, uint16_t newest) {
    const auto entries = static_cast<unsigned>(buffer->num_entries);
    const unsigned mask = entries - 1;
#if defined(ORRIM_AVX2_PATHS)
    if (has_avx2 && entries != 0 && (entries & mask) == 0) {
        return presence_of_slots_avx2(buffer->entry_sequence, newest, mask);
    }
#endif
    if (entries >= 32 && (entries & mask) == 0 && newest >= 31) {
        const unsigned newest_slot = newest & mask;
        uint32_t window[32];
        const unsigned older = 31 - newest_slot;
        std::memcpy(window, buffer->entry_sequence + (entries - older), older * sizeof(uint32_t));
        std::memcpy(window + older, buffer->entry_sequence, (newest_slot + 1) * sizeof(uint32_t));
        return presence_of_contiguous_words(window + 31, newest);
    }
    return presence_by_lookup(buffer, newest);
}

}  // namespace orrim::detail
