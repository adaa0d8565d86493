// The record that one orrim-soak process hands the other at the end of a
// two-process or load run (tools/soak/record/exchange.h), decoded from
// arbitrary bytes, as a peer process gone wrong or a stranger on its port
// could send.
//
// Checks: decoding never reads past the input or asks for more memory than
// the input could fill; a record that decodes encodes again to exactly the
// input, since the layout has one form; decoding that encoding gives the
// the same record (its encoding once more). The same for the end of one
// client's connection in a --clients run.

#include <cstdint>
#include <vector>

#include "record/exchange.h"
#include "fuzz_check.h"

namespace {

// The end of one client's connection, which the clients' process of a
// --clients run sends beside each side's record: the same checks.
void check_connection_end(const std::vector<uint8_t> &input) {
    soak::ConnectionEnd end;
    if (!soak::decode_connection_end(input, end)) {
        return;
    }
    const std::vector<uint8_t> again = soak::encode_connection_end(end);
    FUZZ_CHECK(again == input);
    soak::ConnectionEnd second;
    FUZZ_CHECK(soak::decode_connection_end(again, second));
    FUZZ_CHECK(soak::encode_connection_end(second) == again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::vector<uint8_t> input(data, data + size);
    check_connection_end(input);
    soak::SideRecord record;
    soak::TrafficLog log;
    std::vector<soak::Stats> samples;
    if (!soak::decode_side(input, record, log, samples)) {
        return 0;
    }
    const std::vector<uint8_t> again = soak::encode_side(record, log, samples);
    FUZZ_CHECK(again == input);

    soak::SideRecord second;
    soak::TrafficLog second_log;
    std::vector<soak::Stats> second_samples;
    FUZZ_CHECK(soak::decode_side(again, second, second_log, second_samples));
    FUZZ_CHECK(soak::encode_side(second, second_log, second_samples) == again);
    return 0;
}
