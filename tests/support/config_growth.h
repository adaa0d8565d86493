// Records versioned by struct_bytes, filled at sizes other than this
// header's: memory marked past the record shows what a fill wrote.

#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orrim_test {

constexpr uint8_t untouched_byte = 0xA5;

// Room for a record of record_bytes and a newer, longer one, every byte
// marked.
inline std::vector<uint8_t> marked_memory(size_t record_bytes) {
    return std::vector<uint8_t>(record_bytes + 64, untouched_byte);
}

// A fill of `bytes` bytes wrote struct_bytes, this header's defaults where
// this header's record has them, zeros past it up to `bytes` (a newer
// header's fields), and nothing past `bytes`.
template <typename Record>
void expect_filled_exactly(const std::vector<uint8_t> &memory, uint64_t bytes,
                           const Record &defaults) {
    const auto *record = reinterpret_cast<const Record *>(memory.data());
    EXPECT_EQ(record->struct_bytes, bytes);
    const auto *expected = reinterpret_cast<const uint8_t *>(&defaults);
    for (size_t i = sizeof record->struct_bytes; i < memory.size(); ++i) {
        const uint8_t want = i >= bytes ? untouched_byte : i < sizeof defaults ? expected[i] : 0;
        ASSERT_EQ(memory[i], want) << "byte " << i;
    }
}

}  // namespace orrim_test
