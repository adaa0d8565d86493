// The payloads the tool sends. Each one names itself: its send index, its
// length and a tag bound to the sending side, followed by a pattern that is
// a function of all three. A receiver can therefore tell, from the bytes
// alone, which payload it holds and whether every byte is the one sent.
//
//   bytes 0-7   send index, little-endian
//   bytes 8-11  length, little-endian
//   bytes 12-15 tag: a hash of index, length and side
//   bytes 16-   pattern
#pragma once

#include <cstdint>
#include <string>

namespace soak {

// `side` is 0 for the client, 1 for the server, plus 2 x the pair's number
// in a load run (orrim-soak --clients).
void fill_payload(uint8_t *out, int bytes, int side, uint64_t index);

// Reads the index of a payload sent by `side`; returns an empty string when
// the payload is intact, else what is wrong with it.
std::string check_payload(const uint8_t *data, int bytes, int side, uint64_t &index);

}  // namespace soak
