#include "connections/address_index.h"

#include <sodium.h>

#include "connections/wire.h"

namespace orrim::detail {

uint32_t address_index_slots(int records) {
    uint32_t slots = 4;
    while (slots < 2U * static_cast<uint32_t>(records)) {
        slots *= 2;
    }
    return slots;
}

void address_index_clear(address_index &index) {
    for (uint32_t i = 0; i <= index.mask; ++i) {
        index.slots[i] = address_index::slot{0, -1};
    }
}

uint64_t address_hash(const uint8_t key[16], const uint8_t *address, int address_bytes) {
    unsigned char out[crypto_shorthash_BYTES];
    crypto_shorthash(out, address, static_cast<unsigned long long>(address_bytes), key);
    return wire::load_little<uint64_t>(out);
}

void address_index_insert(address_index &index, uint64_t hash, int32_t record) {
    const auto low = static_cast<uint32_t>(hash);
    uint32_t position = low & index.mask;
    while (index.slots[position].record >= 0) {
        position = (position + 1) & index.mask;
    }
    index.slots[position] = address_index::slot{low, record};
}

void address_index_remove(address_index &index, uint64_t hash, int32_t record) {
    uint32_t hole = static_cast<uint32_t>(hash) & index.mask;
    while (index.slots[hole].record != record) {
        if (index.slots[hole].record < 0) {
            return;
        }
        hole = (hole + 1) & index.mask;
    }
    // A later entry of the run moves into the hole when the hole lies
    // between its home slot and where it is: a probe from its home passes
    // the hole, so must find it there. Its own slot becomes the hole.
    for (uint32_t next = (hole + 1) & index.mask; index.slots[next].record >= 0;
         next = (next + 1) & index.mask) {
        const uint32_t home = index.slots[next].hash & index.mask;
        if (((next - home) & index.mask) >= ((next - hole) & index.mask)) {
            index.slots[hole] = index.slots[next];
            hole = next;
        }
    }
    index.slots[hole].record = -1;
}

}  // namespace orrim::detail
