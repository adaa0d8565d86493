// orrim-soak --clients N: one server socket against N clients at the tick
// rate, every pair verified as in a one-pair run. The clients run in a
// child process, each on a socket of its own, so that the server process's
// CPU time is the server's alone; the two processes share a socket pair for
// the client ports at the start and the clients' records at the end. The
// report says where the server's CPU went (user and system time per peer
// per second, and the thread CPU time inside orrim's calls) and what it
// dropped (the socket's queue overflows, read with SO_RXQ_OVFL, and the
// datagrams from addresses it did not know).
#pragma once

namespace soak {

struct Options;

// Returns the exit status.
int run_load(const Options &options);

}  // namespace soak
