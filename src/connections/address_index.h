// An index from a 64-bit hash to a connection record: open addressing with
// linear probing over a power-of-two table at most half full. The server
// keeps two: by address, the hash a SipHash of the address under a key
// drawn at creation, and by session id, which is itself a random draw.
// Either way a sender cannot choose keys that collide with the records',
// so every lookup probes a few slots whatever it asks for.

#pragma once

#include <cstdint>

namespace orrim::detail {

struct address_index {
    struct slot {
        uint32_t hash;   // the hash's low half: the home slot, and a quick check
        int32_t record;  // -1: empty
    };
    slot *slots;
    uint32_t mask;
};

// Slots for `records` records, at most half full.
uint32_t address_index_slots(int records);
void address_index_clear(address_index &index);
uint64_t address_hash(const uint8_t key[16], const uint8_t *address, int address_bytes);

// Each record's hash and address, for the index to compare against.
template <typename Matches>
int32_t address_index_find(const address_index &index, uint64_t hash, Matches matches) {
    const auto low = static_cast<uint32_t>(hash);
    for (uint32_t position = low & index.mask;; position = (position + 1) & index.mask) {
        const address_index::slot &slot = index.slots[position];
        if (slot.record < 0) {
            return -1;
        }
        if (slot.hash == low && matches(slot.record)) {
            return slot.record;
        }
    }
}

void address_index_insert(address_index &index, uint64_t hash, int32_t record);
// Takes the record out and moves the slots after it back, so that no probe
// sequence has a hole and none needs a tombstone.
void address_index_remove(address_index &index, uint64_t hash, int32_t record);

}  // namespace orrim::detail
