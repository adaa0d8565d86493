// The fragment datagram reader: a five-byte fragment header, and in fragment
// 0 a canonical packet header of the same sequence before the chunk.

#include <orrim.h>

#include "frame/log.h"
#include "wire/bytes.h"
#include "wire/fragment_header.h"

using namespace orrim::detail;

namespace {

// Checks one fragment datagram and splits it into header fields and a chunk size, returning the
// header length or -1. The inline read_fragment_header handles usual fragments itself and hands
// the rest here, so each rejection gets its log message in this code. The fixed five bytes are
// tested first, since the count and id decide how the remainder is read. Fragment 0 then passes
// through read_embedded_header, which fills this struct, and its length comes off the chunk before
// chunk_size_is_accepted judges what is left.
struct embedded_header {
    int length;
    uint16_t ack;
    uint32_t ack_bits;
};

// Fragment 0 carries the packet header that reassembly rewrites from its
// values; only the canonical encoding makes that rewrite land on the chunk,
// and a header read whole is canonical when its prefix is.
bool read_embedded_header(const char *name, const uint8_t *data, int bytes, uint16_t sequence,
                          embedded_header *header) {
    uint16_t embedded_sequence = 0;
    header->length = orrim_read_packet_header(name, data, bytes, &embedded_sequence, &header->ack,
                                              &header->ack_bits);
    if (header->length < 0) {
        ORRIM_LOG(ORRIM_LOG_LEVEL_DEBUG, "[%s] bad packet header in fragment\n", name);
        return false;
    }
    // Tested only after a successful read, as a failed one may leave embedded_sequence at its
    // initial 0.
    if (embedded_sequence != sequence) {
        ORRIM_LOG(ORRIM_LOG_LEVEL_DEBUG,
                  "[%s] bad packet sequence in fragment. expected %d, got %d\n", name, sequence,
                  embedded_sequence);
        return false;
    }
    // An ack 5 behind the sequence but sent as two bytes lacks prefix_ack_distance and fails here:
    // rewritten, that header would be one byte shorter and end before the chunk.
    if (data[0] != canonical_prefix(sequence, header->ack, header->ack_bits)) {
        ORRIM_LOG(ORRIM_LOG_LEVEL_DEBUG, "[%s] non-canonical packet header in fragment\n", name);
        return false;
    }
    return true;
}

// The chunk size rule, with the message that says which half of it failed.
bool chunk_size_is_accepted(const char *name, int fragment_id, int num_fragments,
                            int fragment_bytes, int fragment_size) {
    if (chunk_size_fits(fragment_id, num_fragments, fragment_bytes, fragment_size)) {
        return true;
    }
    // With fragment_size 1024 and 3 fragments, 1025 bytes fail here at any id, while 1000 bytes
    // fail below for ids 0 and 1 but pass as id 2.
    if (fragment_bytes > fragment_size) {
        ORRIM_LOG(ORRIM_LOG_LEVEL_DEBUG, "[%s] fragment bytes %d > fragment size %d\n", name,
                  fragment_bytes, fragment_size);
    } else {
        ORRIM_LOG(ORRIM_LOG_LEVEL_DEBUG,
                  "[%s] fragment %d is %d bytes, which is not the expected fragment size %d\n",
                  name, fragment_id, fragment_bytes, fragment_size);
    }
    return false;
}

}  // namespace

extern "C" {

ORRIM_API int orrim_read_fragment_header(const char *name, const uint8_t *packet_data,
                                         int packet_bytes, int max_fragments, int fragment_size,
                                         int *fragment_id, int *num_fragments, int *fragment_bytes,
                                         uint16_t *sequence, uint16_t *ack, uint32_t *ack_bits) {
    if (packet_bytes < ORRIM_FRAGMENT_HEADER_BYTES) {
        ORRIM_LOG(ORRIM_LOG_LEVEL_DEBUG, "[%s] packet is too small to read fragment header\n",
                  name);
        return -1;
    }
    // The whole byte must match, so 0x21, which is_fragment accepts, is refused.
    if (packet_data[0] != fragment_prefix) {
        ORRIM_LOG(ORRIM_LOG_LEVEL_DEBUG, "[%s] prefix byte is not a fragment\n", name);
        return -1;
    }
    *sequence = fragment_sequence_of(packet_data);
    *fragment_id = static_cast<int>(fragment_id_of(packet_data));
    *num_fragments = static_cast<int>(fragment_count_of(packet_data));
    // No lower bound is needed: the count is a byte plus one, hence 1 to 256.
    if (!fragment_count_within(*num_fragments, max_fragments)) {
        ORRIM_LOG(ORRIM_LOG_LEVEL_DEBUG,
                  "[%s] num fragments %d outside of range of max fragments %d\n", name,
                  *num_fragments, max_fragments);
        return -1;
    }
    if (!fragment_id_within(*fragment_id, *num_fragments)) {
        ORRIM_LOG(ORRIM_LOG_LEVEL_DEBUG,
                  "[%s] fragment id %d outside of range of num fragments %d\n", name, *fragment_id,
                  *num_fragments);
        return -1;
    }
    *fragment_bytes = packet_bytes - ORRIM_FRAGMENT_HEADER_BYTES;
    // A 1038-byte fragment 0 leaves 1033 after the fragment header; a 9-byte packet header brings
    // the chunk to 1024.
    if (*fragment_id == 0) {
        embedded_header header{};
        if (!read_embedded_header(name, packet_data + ORRIM_FRAGMENT_HEADER_BYTES, *fragment_bytes,
                                  *sequence, &header)) {
            return -1;
        }
        *fragment_bytes -= header.length;
        *ack = header.ack;
        *ack_bits = header.ack_bits;
    } else {
        *ack = 0;
        *ack_bits = 0;
    }
    if (!chunk_size_is_accepted(name, *fragment_id, *num_fragments, *fragment_bytes,
                                fragment_size)) {
        return -1;
    }
    return ORRIM_FRAGMENT_HEADER_BYTES;
}

}  // extern "C"
