// The exported byte stream primitives: little-endian integers and raw runs
// at a cursor that each call advances past what it moved.

#include <orrim.h>

#include "wire/bytes.h"

using namespace orrim::detail;

namespace {

// Byte after byte from the first to the last, so that even overlapping runs
// move in a defined order.
void copy_forward(uint8_t *dest, const uint8_t *source, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        dest[i] = source[i];
    }
}

}  // namespace

extern "C" {

ORRIM_API void orrim_write_uint8(uint8_t **cursor, uint8_t value) {
    **cursor = value;
    *cursor += 1;
}

ORRIM_API void orrim_write_uint16(uint8_t **cursor, uint16_t value) {
    store_u16(*cursor, value);
    *cursor += 2;
}

ORRIM_API void orrim_write_uint32(uint8_t **cursor, uint32_t value) {
    store_u32(*cursor, value);
    *cursor += 4;
}

ORRIM_API void orrim_write_uint64(uint8_t **cursor, uint64_t value) {
    store_u64(*cursor, value);
    *cursor += 8;
}

ORRIM_API void orrim_write_bytes(uint8_t **cursor, const uint8_t *source, int bytes) {
    if (bytes <= 0) {
        return;
    }
    copy_forward(*cursor, source, bytes);
    *cursor += bytes;
}

ORRIM_API uint8_t orrim_read_uint8(uint8_t **cursor) {
    const uint8_t value = **cursor;
    *cursor += 1;
    return value;
}

ORRIM_API uint16_t orrim_read_uint16(uint8_t **cursor) {
    const uint16_t value = load_u16(*cursor);
    *cursor += 2;
    return value;
}

ORRIM_API uint32_t orrim_read_uint32(uint8_t **cursor) {
    const uint32_t value = load_u32(*cursor);
    *cursor += 4;
    return value;
}

ORRIM_API uint64_t orrim_read_uint64(uint8_t **cursor) {
    const uint64_t value = load_u64(*cursor);
    *cursor += 8;
    return value;
}

ORRIM_API void orrim_read_bytes(uint8_t **cursor, uint8_t *dest, int bytes) {
    if (bytes <= 0) {
        return;
    }
    copy_forward(dest, *cursor, bytes);
    *cursor += bytes;
}

}  // extern "C"
