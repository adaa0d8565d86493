// The fragment header reader, and the fragment store behind it, on arbitrary
// bytes. Input: one byte choosing max_fragments, one choosing fragment_size,
// one choosing the fragment count of the reassembly entry that the store
// writes into (0: the count the datagram names), then the datagram. Every
// buffer the library sees is an exactly sized heap copy.
//
// Checks: the reader agrees with a plain model of the format; an accepted
// fragment is re-encoded from what the reader returned, byte for byte the
// input (fragment 0 with its canonical header), and reads again to the same
// values; a refusal logs one message, or two when fragment 0's own header is
// unreadable. The store writes exactly what the model says into a block of
// exactly its documented capacity, and nothing outside it.

#include <orrim.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "support/log_capture.h"
#include "support/wire_model.h"

namespace {

int max_fragments_from(uint8_t selector) {
    if (selector == 255) {
        return 256;
    }
    if (selector == 254) {
        return 0;
    }
    return selector + 1;
}

int fragment_size_from(uint8_t selector) {
    static const int large[] = {256, 512, 1000, 1024, 1200, 2048, 4096, 1};
    return selector < 192 ? selector + 1 : large[(selector - 192) % 8];
}

struct Result {
    int returned = 0;
    int fragment_id = -7;
    int num_fragments = -7;
    int fragment_bytes = -7;
    uint16_t sequence = 0;
    uint16_t ack = 0;
    uint32_t ack_bits = 0;
};

Result read(const std::vector<uint8_t> &datagram, int max_fragments, int fragment_size) {
    Result r;
    r.returned = orrim_read_fragment_header("fuzz", datagram.empty() ? nullptr : datagram.data(),
                                            static_cast<int>(datagram.size()), max_fragments,
                                            fragment_size, &r.fragment_id, &r.num_fragments,
                                            &r.fragment_bytes, &r.sequence, &r.ack, &r.ack_bits);
    return r;
}

std::vector<uint8_t> encode(const Result &r, const uint8_t *chunk) {
    std::vector<uint8_t> out = {
        0x01, static_cast<uint8_t>(r.sequence & 0xFF), static_cast<uint8_t>(r.sequence >> 8),
        static_cast<uint8_t>(r.fragment_id), static_cast<uint8_t>(r.num_fragments - 1)};
    if (r.fragment_id == 0) {
        uint8_t header[ORRIM_MAX_PACKET_HEADER_BYTES];
        const int length = orrim_write_packet_header(header, r.sequence, r.ack, r.ack_bits);
        out.insert(out.end(), header, header + length);
    }
    out.insert(out.end(), chunk, chunk + r.fragment_bytes);
    return out;
}

void check_reader(const orrim_test::LogCapture &log, const std::vector<uint8_t> &datagram,
                  int max_fragments, int fragment_size) {
    const int before = log.count();
    const Result r = read(datagram, max_fragments, fragment_size);
    const int logged = log.count() - before;

    orrim_test::wire_model::FragmentHeader expected;
    const bool accepted =
        orrim_test::wire_model::read_fragment(datagram.data(), static_cast<int>(datagram.size()),
                                              max_fragments, fragment_size, &expected);
    FUZZ_CHECK(r.returned == (accepted ? ORRIM_FRAGMENT_HEADER_BYTES : -1));
    if (!accepted) {
        const bool embedded_unreadable =
            datagram.size() >= 5 && datagram[0] == 0x01 && datagram[3] == 0 &&
            datagram[4] + 1 <= max_fragments && [&] {
                orrim_test::wire_model::PacketHeader h;
                return orrim_test::wire_model::read_packet_header(
                           datagram.data() + 5, static_cast<int>(datagram.size()) - 5, &h) < 0;
            }();
        FUZZ_CHECK(logged == (embedded_unreadable ? 2 : 1));
        return;
    }
    FUZZ_CHECK(logged == 0);
    FUZZ_CHECK(r.fragment_id == expected.fragment_id && r.num_fragments == expected.num_fragments &&
               r.fragment_bytes == expected.fragment_bytes && r.sequence == expected.sequence &&
               r.ack == expected.ack && r.ack_bits == expected.ack_bits);
    FUZZ_CHECK(r.fragment_bytes >= 0 && r.fragment_bytes <= fragment_size);
    FUZZ_CHECK(r.num_fragments >= 1 && r.num_fragments <= 256 && r.fragment_id < r.num_fragments);

    const uint8_t *chunk = datagram.data() + datagram.size() - r.fragment_bytes;
    std::vector<uint8_t> again = encode(r, chunk);
    FUZZ_CHECK(again == datagram);
    again.shrink_to_fit();
    const Result r2 = read(again, max_fragments, fragment_size);
    FUZZ_CHECK(r2.returned == r.returned && r2.fragment_id == r.fragment_id &&
               r2.num_fragments == r.num_fragments && r2.fragment_bytes == r.fragment_bytes &&
               r2.sequence == r.sequence && r2.ack == r.ack && r2.ack_bits == r.ack_bits);
}

// Feeds the datagram's data to the store as the receive path would, into an
// entry of `total` fragments, and compares the block with the model.
void check_store(const std::vector<uint8_t> &datagram, int total, int fragment_size) {
    if (datagram.size() < 5 || total < 1) {
        return;
    }
    const int fragment_id = datagram[3];
    const auto sequence = static_cast<uint16_t>(datagram[1] | datagram[2] << 8);
    orrim_test::wire_model::PacketHeader embedded;
    const int bytes = static_cast<int>(datagram.size()) - 5;
    if (orrim_test::wire_model::read_packet_header(datagram.data() + 5, bytes, &embedded) < 0) {
        embedded.ack = static_cast<uint16_t>(sequence - 1);
        embedded.ack_bits = 0x0000F00Fu;
    }
    const size_t capacity = 9 + static_cast<size_t>(total) * static_cast<size_t>(fragment_size);
    std::vector<uint8_t> block(capacity, 0xCD);
    block.shrink_to_fit();
    std::vector<uint8_t> expected = block;
    std::vector<uint8_t> data(datagram.begin() + 5, datagram.end());
    data.shrink_to_fit();

    orrim_fragment_reassembly_data_t entry;
    std::memset(&entry, 0, sizeof entry);
    entry.num_fragments_total = total;
    entry.packet_data = block.data();
    entry.packet_bytes = -5;
    entry.packet_header_bytes = -5;
    static const uint8_t nothing = 0;
    orrim_store_fragment_data(&entry, sequence, embedded.ack, embedded.ack_bits, fragment_id,
                              fragment_size, data.empty() ? &nothing : data.data(), bytes);

    int expected_packet_bytes = -5;
    int expected_header_bytes = -5;
    if (fragment_id < total) {
        int from = 0;
        int remaining = bytes;
        if (fragment_id == 0) {
            uint8_t header[9];
            const int length = orrim_test::wire_model::write_packet_header(
                header, sequence, embedded.ack, embedded.ack_bits);
            std::memcpy(expected.data() + 9 - length, header, static_cast<size_t>(length));
            expected_header_bytes = length;
            from = length;
            remaining -= length;
        }
        const int64_t offset = 9 + static_cast<int64_t>(fragment_id) * fragment_size;
        if (fragment_id == total - 1) {
            expected_packet_bytes =
                static_cast<int>(remaining + static_cast<int64_t>(fragment_id) * fragment_size);
        }
        if (remaining > 0 && offset + remaining <= static_cast<int64_t>(capacity)) {
            std::memcpy(expected.data() + offset, data.data() + from,
                        static_cast<size_t>(remaining));
        }
    }
    FUZZ_CHECK(block == expected);
    FUZZ_CHECK(entry.packet_bytes == expected_packet_bytes);
    FUZZ_CHECK(entry.packet_header_bytes == expected_header_bytes);
    FUZZ_CHECK(entry.packet_data == block.data() && entry.num_fragments_total == total);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Every line must be one tagged "%s" line; lines are counted, not kept.
    const orrim_test::LogCapture log(ORRIM_LOG_LEVEL_DEBUG, orrim_test::OnMisuse::abort,
                                     orrim_test::LogCapture::Keep::count);
    if (size < 3 || size > 8192) {
        return 0;
    }
    const int max_fragments = max_fragments_from(data[0]);
    const int fragment_size = fragment_size_from(data[1]);
    std::vector<uint8_t> datagram(data + 3, data + size);
    datagram.shrink_to_fit();
    check_reader(log, datagram, max_fragments, fragment_size);

    // Every shorter length too, while that stays cheap: truncation must
    // never read past the shortened end.
    if (datagram.size() <= 64) {
        for (size_t length = 0; length < datagram.size(); ++length) {
            std::vector<uint8_t> prefix(datagram.begin(),
                                        datagram.begin() + static_cast<long>(length));
            prefix.shrink_to_fit();
            check_reader(log, prefix, max_fragments, fragment_size);
        }
    }
    const int total = data[2] == 0 && datagram.size() >= 5 ? datagram[4] + 1 : data[2];
    if (fragment_size <= 1024) {
        check_store(datagram, total, fragment_size);
    }
    return 0;
}
