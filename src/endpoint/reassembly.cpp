// Fragment reassembly: one entry and one block per packet in reassembly,
// each fragment copied straight to its place, and the complete packet fed
// back through the regular receive path.

#include <cstring>

#include "endpoint/endpoint.h"
#include "frame/log.h"
#include "sequence/sequence_buffer.h"
#include "wire/fragment_header.h"

namespace {

using namespace orrim::detail;

using incoming_fragment = fragment_header;

// The header is rebuilt right-aligned against this offset, so that header
// and payload are contiguous.
constexpr int payload_offset = ORRIM_MAX_PACKET_HEADER_BYTES;

// Where a fragment's chunk starts in its packet's reassembly block: after
// room for the packet header, each chunk before it fragment_size bytes. A
// packet of n fragments takes a block that ends where chunk n would start.
constexpr int64_t chunk_offset(int fragment_id, int fragment_size) {
    return payload_offset + static_cast<int64_t>(fragment_id) * fragment_size;
}

bool read_fragment(orrim_endpoint_t *endpoint, const uint8_t *packet_data, int packet_bytes,
                   incoming_fragment *fragment) {
    const orrim_config_t &config = endpoint->config;
    if (read_fragment_header(config.name, packet_data, packet_bytes, config.max_fragments,
                             config.fragment_size, fragment) < 0) {
        ORRIM_LOG(ORRIM_LOG_LEVEL_DEBUG,
                  "[%s] ignoring invalid fragment. could not read fragment header\n", config.name);
        count(endpoint, ORRIM_COUNTER_FRAGMENTS_INVALID);
        return false;
    }
    return true;
}

bool refuse_new_entry(orrim_endpoint_t *endpoint, const char *reason) {
    ORRIM_LOG(ORRIM_LOG_LEVEL_ERROR, "[%s] ignoring invalid fragment. %s\n", endpoint->config.name,
              reason);
    count(endpoint, ORRIM_COUNTER_FRAGMENTS_INVALID);
    return false;
}

void initialise_entry(orrim_fragment_reassembly_data_t *entry, const incoming_fragment &fragment,
                      uint8_t *block) {
    entry->sequence = fragment.sequence;
    entry->ack = 0;
    entry->ack_bits = 0;
    entry->num_fragments_received = 0;
    entry->num_fragments_total = fragment.num_fragments;
    entry->packet_data = block;
    entry->packet_bytes = 0;
    entry->packet_header_bytes = 0;
    std::memset(entry->fragment_received, 0, sizeof entry->fragment_received);
}

// Takes a reassembly entry for the first fragment of a packet. The block is
// allocated before the received-packets buffer moves, so that a packet that
// cannot be reassembled leaves neither an entry nor a new ack behind.
// Flattened, so that the walk over the table that a first fragment far
// ahead makes (a hostile peer's flood) calls no clean-up function per slot.
[[gnu::flatten]] orrim_fragment_reassembly_data_t *start_reassembly(
    orrim_endpoint_t *endpoint, const incoming_fragment &fragment) {
    // A packet's first fragment usually follows the packet before it, the
    // table's next new sequence.
    orrim_sequence_buffer_t *reassembly = endpoint->fragment_reassembly;
    auto *entry = static_cast<orrim_fragment_reassembly_data_t *>(
        fragment.sequence == reassembly->sequence
            ? take_next_slot_cleaned(reassembly, fragment.sequence,
                                     orrim_fragment_reassembly_data_cleanup)
            : orrim_sequence_buffer_insert_with_cleanup(reassembly, fragment.sequence,
                                                        orrim_fragment_reassembly_data_cleanup));
    if (entry == nullptr) {
        refuse_new_entry(endpoint, "could not insert in reassembly buffer (stale)");
        return nullptr;
    }
    const auto block_bytes =
        static_cast<uint64_t>(chunk_offset(fragment.num_fragments, endpoint->config.fragment_size));
    auto *block = static_cast<uint8_t *>(
        endpoint->allocate_function(endpoint->allocator_context, block_bytes));
    if (block == nullptr) {
        orrim_sequence_buffer_remove(endpoint->fragment_reassembly, fragment.sequence);
        refuse_new_entry(endpoint, "could not allocate reassembly buffer");
        return nullptr;
    }
    advance_received(endpoint, fragment.sequence);
    initialise_entry(entry, fragment, block);
    return entry;
}

bool fragment_is_new(orrim_endpoint_t *endpoint, const orrim_fragment_reassembly_data_t *entry,
                     const incoming_fragment &fragment) {
    const orrim_config_t &config = endpoint->config;
    if (fragment.num_fragments != entry->num_fragments_total) {
        ORRIM_LOG(ORRIM_LOG_LEVEL_ERROR,
                  "[%s] ignoring invalid fragment. fragment count mismatch. expected %d, got %d\n",
                  config.name, entry->num_fragments_total, fragment.num_fragments);
        count(endpoint, ORRIM_COUNTER_FRAGMENTS_INVALID);
        return false;
    }
    if (entry->fragment_received[fragment.fragment_id] != 0) {
        ORRIM_LOG(ORRIM_LOG_LEVEL_ERROR,
                  "[%s] ignoring fragment %d of packet %d. fragment already received\n",
                  config.name, fragment.fragment_id, fragment.sequence);
        return false;
    }
    return true;
}

// Feeds the complete packet through the regular path, then removes its
// entry. The block leaves the entry for the re-entry: the process callback
// reads its payload there, and whatever that callback feeds back into the
// endpoint may evict the slot or reset the endpoint, which must not free
// the block under it. Returns false when the callback reset or destroyed the
// endpoint: the fragment path then stops and must not touch it again.
bool complete_reassembly(orrim_endpoint_t *endpoint, orrim_fragment_reassembly_data_t *entry) {
    ORRIM_LOG(ORRIM_LOG_LEVEL_DEBUG, "[%s] completed reassembly of packet %d\n",
              endpoint->config.name, entry->sequence);
    const uint16_t sequence = entry->sequence;
    uint8_t *block = entry->packet_data;
    entry->packet_data = nullptr;
    orrim_endpoint_internal_t &internal = endpoint->internal;
    const uint64_t snapshot = internal.interruptions;
    ++internal.callbacks_running;
    orrim_endpoint_receive_packet(endpoint, block + payload_offset - entry->packet_header_bytes,
                                  entry->packet_header_bytes + entry->packet_bytes);
    --internal.callbacks_running;
    endpoint->free_function(endpoint->allocator_context, block);
    if (is_interrupted_since(endpoint, snapshot)) {
        stop_after_interruption(endpoint);
        return false;
    }
    // A fragment fed in by the callback may have taken the slot over for a
    // newer packet, whose entry stays.
    if (orrim_sequence_buffer_exists(endpoint->fragment_reassembly, sequence)) {
        orrim_sequence_buffer_remove_with_cleanup(endpoint->fragment_reassembly, sequence,
                                                  orrim_fragment_reassembly_data_cleanup);
    }
    return true;
}

// The reported end and capacity are unsigned sizes, as a caller computing
// them from the same values would get.
bool refuse_fragment_data(int fragment_id, int fragment_size, int fragment_bytes,
                          int num_fragments_total) {
    const size_t end = payload_offset +
                       static_cast<size_t>(fragment_id) * static_cast<size_t>(fragment_size) +
                       static_cast<size_t>(fragment_bytes);
    const size_t capacity = payload_offset + static_cast<size_t>(num_fragments_total) *
                                                 static_cast<size_t>(fragment_size);
    ORRIM_LOG(ORRIM_LOG_LEVEL_DEBUG,
              "[orrim] invalid fragment size %d (would write past %zu/%zu)\n", fragment_bytes, end,
              capacity);
    return false;
}

bool fragment_id_in_range(const orrim_fragment_reassembly_data_t *entry, int fragment_id) {
    return fragment_id >= 0 && fragment_id < entry->num_fragments_total;
}

bool fragment_data_fits(const orrim_fragment_reassembly_data_t *entry, int fragment_id,
                        int fragment_size, int fragment_bytes) {
    const int64_t end = chunk_offset(fragment_id, fragment_size) + fragment_bytes;
    const int64_t capacity = chunk_offset(entry->num_fragments_total, fragment_size);
    if (fragment_bytes >= 0 && end <= capacity) {
        return true;
    }
    return refuse_fragment_data(fragment_id, fragment_size, fragment_bytes,
                                entry->num_fragments_total);
}

// What of a fragment's data is payload: after fragment 0's packet header.
struct fragment_chunk {
    const uint8_t *data;
    int bytes;
};

// The last fragment sets the packet's length.
ORRIM_PACKET_STEP void set_length_if_last(orrim_fragment_reassembly_data_t *entry, int fragment_id,
                                          int fragment_size, int chunk_bytes) {
    if (fragment_id == entry->num_fragments_total - 1) {
        entry->packet_bytes =
            static_cast<int>(chunk_bytes + static_cast<int64_t>(fragment_id) * fragment_size);
    }
}

// Fragment 0 writes the packet header for (sequence, ack, ack_bits) in front
// of the payload and skips its encoded length of the data; the last fragment
// sets the packet's length.
fragment_chunk place_header_and_length(orrim_fragment_reassembly_data_t *entry, uint16_t sequence,
                                       uint16_t ack, uint32_t ack_bits, int fragment_id,
                                       int fragment_size, const uint8_t *data, int bytes) {
    if (fragment_id == 0) {
        uint8_t header[ORRIM_MAX_PACKET_HEADER_BYTES];
        const int header_bytes = orrim_write_packet_header(header, sequence, ack, ack_bits);
        entry->packet_header_bytes = header_bytes;
        std::memcpy(entry->packet_data + payload_offset - header_bytes, header,
                    static_cast<size_t>(header_bytes));
        data += header_bytes;
        bytes -= header_bytes;
    }
    set_length_if_last(entry, fragment_id, fragment_size, bytes);
    return {data, bytes};
}

ORRIM_PACKET_STEP void copy_chunk(orrim_fragment_reassembly_data_t *entry, int fragment_id,
                                  int fragment_size, const fragment_chunk &chunk) {
    std::memcpy(entry->packet_data + chunk_offset(fragment_id, fragment_size), chunk.data,
                static_cast<size_t>(chunk.bytes));
}

// A fragment the reader and fragment_is_new have passed: its id is within
// the entry's count, its chunk within fragment_size, and the entry holds a
// block, so it is copied without the exported function's tests.
void store_fragment(orrim_fragment_reassembly_data_t *entry, const incoming_fragment &fragment,
                    int fragment_size, const uint8_t *packet_data, int packet_bytes) {
    const fragment_chunk chunk = place_header_and_length(
        entry, fragment.sequence, fragment.ack, fragment.ack_bits, fragment.fragment_id,
        fragment_size, packet_data + ORRIM_FRAGMENT_HEADER_BYTES,
        packet_bytes - ORRIM_FRAGMENT_HEADER_BYTES);
    if (chunk.bytes > 0) {
        copy_chunk(entry, fragment.fragment_id, fragment_size, chunk);
    }
}

// Returns whether the fragment completes its packet.
ORRIM_PACKET_STEP bool mark_received(orrim_fragment_reassembly_data_t *entry, int fragment_id) {
    entry->num_fragments_received++;
    entry->fragment_received[fragment_id] = 1;
    return entry->num_fragments_received == entry->num_fragments_total;
}

// A completed packet goes through the regular path before its last
// fragment counts, and a fragment whose packet's callback reset or
// destroyed the endpoint does not count.
void finish_stored_fragment(orrim_endpoint_t *endpoint, orrim_fragment_reassembly_data_t *entry,
                            bool completes) {
    if (completes && !complete_reassembly(endpoint, entry)) {
        return;
    }
    count(endpoint, ORRIM_COUNTER_FRAGMENTS_RECEIVED);
}

// Every test in full, with every message: the path for the first fragment
// of a packet and for any fragment the short path declines. A function of
// its own, so that the short path saves no register for it.
[[gnu::noinline]] void receive_fragment_in_full(orrim_endpoint_t *endpoint,
                                                const uint8_t *packet_data, int packet_bytes) {
    incoming_fragment fragment{};
    if (!read_fragment(endpoint, packet_data, packet_bytes, &fragment)) {
        return;
    }
    const orrim_config_t &config = endpoint->config;
    if (exists(endpoint->received_packets, fragment.sequence)) {
        ORRIM_LOG(ORRIM_LOG_LEVEL_DEBUG,
                  "[%s] ignoring fragment %d of packet %d. packet already received\n", config.name,
                  fragment.fragment_id, fragment.sequence);
        return;
    }
    auto *entry = static_cast<orrim_fragment_reassembly_data_t *>(
        find(endpoint->fragment_reassembly, fragment.sequence));
    if (entry == nullptr) {
        entry = start_reassembly(endpoint, fragment);
        if (entry == nullptr) {
            return;
        }
    }
    if (!fragment_is_new(endpoint, entry, fragment)) {
        return;
    }
    ORRIM_LOG(ORRIM_LOG_LEVEL_DEBUG, "[%s] received fragment %d of packet %d (%d/%d)\n",
              config.name, fragment.fragment_id, fragment.sequence,
              entry->num_fragments_received + 1, fragment.num_fragments);
    const bool completes = mark_received(entry, fragment.fragment_id);
    store_fragment(entry, fragment, config.fragment_size, packet_data, packet_bytes);
    finish_stored_fragment(endpoint, entry, completes);
}

// The entry of a fragment that the short path stores: any but the first of
// a packet already in reassembly, of the usual shape (the prefix alone, a
// count within max_fragments and equal to the entry's, a chunk of
// fragment_size bytes or a shorter last one), not yet received, of a
// packet not yet received, and no debug message to print. Null sends the
// fragment down the full path, which makes the same tests with their
// messages. The two tables' shape and max_fragments were taken at creation
// into fragment_fast_limit, which is 0 unless each lookup can be a mask.
orrim_fragment_reassembly_data_t *usual_later_fragment(const orrim_endpoint_t *endpoint,
                                                       const uint8_t *packet_data,
                                                       int packet_bytes) {
    if (packet_bytes < ORRIM_FRAGMENT_HEADER_BYTES || packet_data[0] != fragment_prefix) {
        return nullptr;
    }
    const uint16_t sequence = fragment_sequence_of(packet_data);
    if (exists_masked(endpoint->received_packets, sequence)) {
        return nullptr;
    }
    const orrim_sequence_buffer_t *reassembly = endpoint->fragment_reassembly;
    const unsigned slot = masked_slot(reassembly, sequence);
    if (reassembly->entry_sequence[slot] != sequence) {
        return nullptr;
    }
    auto *entry = masked_entry<orrim_fragment_reassembly_data_t>(reassembly, slot);
    const unsigned fragment_id = fragment_id_of(packet_data);
    const unsigned num_fragments = fragment_count_of(packet_data);
    // A later fragment (1 <= fragment_id) within its count, in one
    // comparison; the fast limit is within max_fragments (lifecycle.cpp).
    // It comes last but one: until it passes, the lookups above may have
    // taken the wrong slot of a table of another size, and decide nothing.
    if (fragment_id - 1u >= num_fragments - 1u ||
        static_cast<unsigned>(entry->num_fragments_total) != num_fragments ||
        entry->fragment_received[fragment_id] != 0 ||
        !chunk_size_fits(static_cast<int>(fragment_id), static_cast<int>(num_fragments),
                         packet_bytes - ORRIM_FRAGMENT_HEADER_BYTES,
                         endpoint->config.fragment_size) ||
        num_fragments > endpoint->internal.fragment_fast_limit ||
        log_enabled(ORRIM_LOG_LEVEL_DEBUG)) {
        return nullptr;
    }
    return entry;
}

// A later fragment's chunk to its place.
ORRIM_PACKET_STEP void store_later_chunk(const orrim_endpoint_t *endpoint,
                                         orrim_fragment_reassembly_data_t *entry,
                                         const uint8_t *packet_data, int packet_bytes) {
    const auto fragment_id = static_cast<int>(fragment_id_of(packet_data));
    const int fragment_size = endpoint->config.fragment_size;
    const fragment_chunk chunk{packet_data + ORRIM_FRAGMENT_HEADER_BYTES,
                               packet_bytes - ORRIM_FRAGMENT_HEADER_BYTES};
    set_length_if_last(entry, fragment_id, fragment_size, chunk.bytes);
    copy_chunk(entry, fragment_id, fragment_size, chunk);
}

// Apart from the short path, so that the path that stores and leaves saves
// no register for the completion's call into the regular receive.
[[gnu::noinline]] void complete_usual_fragment(orrim_endpoint_t *endpoint,
                                               orrim_fragment_reassembly_data_t *entry,
                                               const uint8_t *packet_data, int packet_bytes) {
    mark_received(entry, static_cast<int>(fragment_id_of(packet_data)));
    store_later_chunk(endpoint, entry, packet_data, packet_bytes);
    finish_stored_fragment(endpoint, entry, true);
}

}  // namespace

namespace orrim::detail {

// The counter goes up before the copy, which nothing between can observe,
// so that the copy is the path's last call; the fragment that completes its
// packet takes the regular path's completion.
void receive_fragment(orrim_endpoint_t *endpoint, const uint8_t *packet_data, int packet_bytes) {
    orrim_fragment_reassembly_data_t *entry =
        usual_later_fragment(endpoint, packet_data, packet_bytes);
    if (entry == nullptr) {
        receive_fragment_in_full(endpoint, packet_data, packet_bytes);
        return;
    }
    if (entry->num_fragments_received + 1 == entry->num_fragments_total) {
        complete_usual_fragment(endpoint, entry, packet_data, packet_bytes);
        return;
    }
    mark_received(entry, static_cast<int>(fragment_id_of(packet_data)));
    count(endpoint, ORRIM_COUNTER_FRAGMENTS_RECEIVED);
    store_later_chunk(endpoint, entry, packet_data, packet_bytes);
}

}  // namespace orrim::detail

extern "C" {

ORRIM_API void orrim_store_fragment_data(orrim_fragment_reassembly_data_t *reassembly_data,
                                         uint16_t sequence, uint16_t ack, uint32_t ack_bits,
                                         int fragment_id, int fragment_size,
                                         const uint8_t *fragment_data, int fragment_bytes) {
    orrim_fragment_reassembly_data_t *entry = reassembly_data;
    if (entry->packet_data == nullptr) {
        return;
    }
    // An id outside the count would place even the header outside the block.
    if (!fragment_id_in_range(entry, fragment_id)) {
        refuse_fragment_data(fragment_id, fragment_size, fragment_bytes,
                             entry->num_fragments_total);
        return;
    }
    const fragment_chunk chunk = place_header_and_length(
        entry, sequence, ack, ack_bits, fragment_id, fragment_size, fragment_data, fragment_bytes);
    if (!fragment_data_fits(entry, fragment_id, fragment_size, chunk.bytes) || chunk.bytes == 0) {
        return;
    }
    copy_chunk(entry, fragment_id, fragment_size, chunk);
}

ORRIM_API void orrim_fragment_reassembly_data_cleanup(void *reassembly_data,
                                                      void *allocator_context,
                                                      orrim_free_function_t free_function) {
    auto *entry = static_cast<orrim_fragment_reassembly_data_t *>(reassembly_data);
    if (entry->packet_data != nullptr) {
        free_function(allocator_context, entry->packet_data);
        entry->packet_data = nullptr;
    }
}

}  // extern "C"
