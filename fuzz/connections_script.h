// The steps of fuzz_connections' script, shared with the corpus writer.
#pragma once

#include <cstdint>

namespace fuzz_support::connection_ops {

enum : uint8_t {
    set_address = 0,      // byte slot, byte length (% 131), byte fill: the slot's address
    raw = 1,              // byte slot, byte length, the datagram
    request = 2,          // byte slot, byte how, 8 bytes nonce, word version, byte length
    answer = 3,           // byte which challenge back, byte slot, byte how, byte where
    session = 4,          // byte which connection, byte slot, byte kind, byte how, byte length,
                          // the body
    time_step = 5,        // byte: < 200 ms forward, < 250 (b - 199) s forward, else back
    tick = 6,             // the server's update and flush
    fail_allocation = 7,  // byte: which of the next four allocations fails
    fail_random = 8,      // the next random draw fails
    set_verdict = 9,      // byte: bit 0, what the accept function answers
    close = 10,           // byte which connection: closed by the server
};
constexpr int count = 11;

// A slot byte: the slot in its low bits, and these.
constexpr uint8_t null_address = 0x80;  // the datagram comes with a null address
constexpr uint8_t own_address = 0x40;   // answer, session: the challenge's or connection's address
constexpr int slots = 8;

// The request step's "how": bits that spoil one field each.
enum : uint8_t {
    request_flagged = 0x01,        // a flag bit in the first byte
    request_version = 0x02,        // the script's version, not the protocol's
    request_application = 0x04,    // an application id one bit off
    request_cut = 0x08,            // shorter than a request by 1 + length % 80
    request_extended = 0x10,       // longer by length
    request_key_share_set = 0x20,  // the key share room not zero
};

// The answer step's "how" (modulo answer_mutations): the challenge echoed as
// it came, or changed at "where".
enum : uint8_t {
    echo = 0,
    flip_byte = 1,  // the byte at where % 75 xored with a non-zero value
    cut = 2,        // only the first where % 75 bytes
    extend = 3,     // where bytes more
    flagged = 4,    // a flag bit in the first byte
};
constexpr int answer_mutations = 5;

// The session step's kind byte: below 0x80 a session kind (payload,
// keepalive, disconnect by kind % 3), else the first byte is kind - 0x80.
// Its "how": bit 0 changes one bit (how >> 1) of the session id.
constexpr uint8_t session_raw_kind = 0x80;
constexpr uint8_t session_other = 0x01;

}  // namespace fuzz_support::connection_ops
