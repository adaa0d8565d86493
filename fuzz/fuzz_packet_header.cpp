// The regular packet header reader on arbitrary bytes, at every length up to
// the input's own, each time from an exactly sized heap copy so that a read
// past the given length is an out-of-bounds read.
//
// Checks: the reader agrees with a plain model of the format (result and
// all three values); a header that reads back is re-encoded and read again
// to the same values, and the canonical form is never longer; each call logs
// one message on -1 and none on success.

#include <orrim.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "support/log_capture.h"
#include "support/wire_model.h"

namespace {

// Reads at one length from its own exactly sized copy.
void read_at_length(const orrim_test::LogCapture &log, const uint8_t *data, int bytes) {
    std::vector<uint8_t> copy(data, data + bytes);
    copy.shrink_to_fit();
    const uint8_t *exact = copy.empty() ? nullptr : copy.data();

    uint16_t sequence = 0xAAAA;
    uint16_t ack = 0xAAAA;
    uint32_t ack_bits = 0xAAAAAAAA;
    const int before = log.count();
    const int length = orrim_read_packet_header("fuzz", exact, bytes, &sequence, &ack, &ack_bits);
    const int logged = log.count() - before;

    orrim_test::wire_model::PacketHeader expected;
    const int expected_length = orrim_test::wire_model::read_packet_header(exact, bytes, &expected);
    FUZZ_CHECK(length == expected_length);
    if (length < 0) {
        FUZZ_CHECK(logged == 1);
        FUZZ_CHECK(ack_bits == 0xAAAAAAAA);  // stored only on success
        return;
    }
    FUZZ_CHECK(logged == 0);
    FUZZ_CHECK(length >= 4 && length <= ORRIM_MAX_PACKET_HEADER_BYTES && length <= bytes);
    FUZZ_CHECK(sequence == expected.sequence && ack == expected.ack &&
               ack_bits == expected.ack_bits);

    // Re-encode the values and read them again.
    uint8_t written[ORRIM_MAX_PACKET_HEADER_BYTES];
    const int written_length = orrim_write_packet_header(written, sequence, ack, ack_bits);
    uint8_t model_written[ORRIM_MAX_PACKET_HEADER_BYTES];
    FUZZ_CHECK(written_length ==
               orrim_test::wire_model::write_packet_header(model_written, sequence, ack, ack_bits));
    FUZZ_CHECK(std::memcmp(written, model_written, static_cast<size_t>(written_length)) == 0);
    FUZZ_CHECK(written_length <= length);
    std::vector<uint8_t> again(written, written + written_length);
    again.shrink_to_fit();
    uint16_t sequence2 = 0;
    uint16_t ack2 = 0;
    uint32_t ack_bits2 = 0;
    FUZZ_CHECK(orrim_read_packet_header("fuzz", again.data(), written_length, &sequence2, &ack2,
                                        &ack_bits2) == written_length);
    FUZZ_CHECK(sequence2 == sequence && ack2 == ack && ack_bits2 == ack_bits);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Every line must be one tagged "%s" line; lines are counted, not kept.
    const orrim_test::LogCapture log(ORRIM_LOG_LEVEL_DEBUG, orrim_test::OnMisuse::abort,
                                     orrim_test::LogCapture::Keep::count);
    const int bytes = size > 4096 ? 4096 : static_cast<int>(size);
    // Every header length is covered by the short prefixes; the full length
    // shows that a long payload behind the header changes nothing.
    const int prefixes = bytes < 12 ? bytes : 12;
    for (int length = 0; length <= prefixes; ++length) {
        read_at_length(log, data, length);
    }
    if (bytes > prefixes) {
        read_at_length(log, data, bytes);
    }
    return 0;
}
