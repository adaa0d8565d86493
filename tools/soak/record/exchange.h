// The record that each process of a two-process run hands its peer at the
// end: its side's figures and its traffic log, so that both can finish the
// verification that needs the two logs together and report both sides; and
// the one a load run's clients add for their connections and messages.
// One visitor walks the fields for the writer and the reader alike, so the
// layout lives in one place.
#pragma once

#include "record/record.h"

#include <cstdint>
#include <vector>

namespace soak {

// `samples` are the side's figures once a second, for the peer's report and
// chart.
std::vector<uint8_t> encode_side(const SideRecord &record, const TrafficLog &log,
                                 const std::vector<Stats> &samples);

// False when the bytes are not a whole record in this layout.
bool decode_side(const std::vector<uint8_t> &bytes, SideRecord &record, TrafficLog &log,
                 std::vector<Stats> &samples);

// A load run's connection end (record.h), which the clients' process hands
// the server for each client after its SideRecord; decoding is false when
// the bytes are not a whole record in this layout.
std::vector<uint8_t> encode_connection_end(const ConnectionEnd &end);
bool decode_connection_end(const std::vector<uint8_t> &bytes, ConnectionEnd &end);

}  // namespace soak
