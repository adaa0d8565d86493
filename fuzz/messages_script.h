// The steps of fuzz_messages' script, shared with the corpus writer.
#pragma once

#include <cstdint>

namespace fuzz_support::message_ops {

enum : uint8_t {
    raw_payload = 0,      // word sequence, word ack, byte length, the payload
    raw_datagram = 1,     // byte length, the datagram
    t_send = 2,           // byte channel, byte length, byte count - 1
    p_send = 3,           // the same, on the peer
    p_update = 4,         // byte how: whole, twice, lost, cut, changed, held back
    t_update = 5,         // T's tick, its datagrams to P
    time_step = 6,        // byte: ms - 1
    fail_allocation = 7,  // byte: which of T's next four allocations fails
};
constexpr int count = 8;

}  // namespace fuzz_support::message_ops
