/*
 * Derives one 64-bit key from a payload's index, length and side, and takes both the tag and the
 * pattern from it. fill_payload writes the header and then the pattern; check_payload reads the
 * index back, computes the key again for the side it expects and compares. Both must therefore
 * derive the key and walk the pattern alike.
 */
#include "traffic/payload.h"

#include "options/options.h"
#include "support/random.h"

namespace soak {
namespace {

using orrim_test::mix64;

// Shifting byte by byte makes the layout independent of the machine's byte order.
void put_le(uint8_t *out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

uint64_t get_le(const uint8_t *in, int bytes) {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) {
        value |= static_cast<uint64_t>(in[i]) << (8 * i);
    }
    return value;
}

// The pair (side / 2) of a load run is mixed in apart, so that pair 0 keeps
// the keys of a one-pair run.
uint64_t payload_key(int side, uint64_t index, int bytes) {
    // Side 5 is the server of pair 2: 5 / 2 is 2 and 5 % 2 is 1.
    const auto pair = static_cast<uint64_t>(side / 2);
    return mix64(index ^ (static_cast<uint64_t>(side % 2) << 63) ^
                 (static_cast<uint64_t>(bytes) << 40)) ^
           (mix64(pair) ^ mix64(0));
}

// `word` is renewed only at multiples of 8, so a caller must start at offset 0, go up one by one
// and keep the same `word`. Offset 13 is byte 5 of the second word.
uint8_t pattern_byte(uint64_t key, int offset, uint64_t &word) {
    if (offset % 8 == 0) {
        word = mix64(key + static_cast<uint64_t>(offset / 8));
    }
    return static_cast<uint8_t>(word >> (8 * (offset % 8)));
}

}  // namespace

void fill_payload(uint8_t *out, int bytes, int side, uint64_t index) {
    const uint64_t key = payload_key(side, index, bytes);
    put_le(out, index, 8);
    put_le(out + 8, static_cast<uint64_t>(bytes), 4);
    put_le(out + 12, key, 4);
    uint64_t word = 0;
    for (int i = kMinPayloadBytes; i < bytes; ++i) {
        out[i] = pattern_byte(key, i - kMinPayloadBytes, word);
    }
}

std::string check_payload(const uint8_t *data, int bytes, int side, uint64_t &index) {
    // Shorter data has no full header to read; `index` is then left as it was.
    if (bytes < kMinPayloadBytes) {
        return "a payload of " + std::to_string(bytes) + " bytes, shorter than any sent";
    }
    index = get_le(data, 8);
    if (get_le(data + 8, 4) != static_cast<uint64_t>(bytes)) {
        return "payload " + std::to_string(index) + " of " + std::to_string(bytes) +
               " bytes that says it has " + std::to_string(get_le(data + 8, 4));
    }
    const uint64_t key = payload_key(side, index, bytes);
    if (get_le(data + 12, 4) != (key & 0xFFFFFFFFu)) {
        return "payload " + std::to_string(index) + " with a wrong tag";
    }
    uint64_t word = 0;
    for (int i = kMinPayloadBytes; i < bytes; ++i) {
        if (data[i] != pattern_byte(key, i - kMinPayloadBytes, word)) {
            return "payload " + std::to_string(index) + " whose byte " + std::to_string(i) +
                   " differs from the one sent";
        }
    }
    return {};
}

}  // namespace soak
