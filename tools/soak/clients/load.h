// orrim-soak --clients N: one server socket against N clients at the tick
// rate, through the connection library (connections_load.h), every pair
// verified as a --messages pair is, with its connection's life. The clients
// run in a child process, each on a socket of its own, so that the server
// process's CPU time is the server's alone; the two processes share a socket
// pair for the start (the first tick, on the server's clock) and for the
// clients' records at the end. The report (load_report.h) says where the
// server's CPU went (user and system time per peer per second, and the time
// inside orrim's calls), what it dropped (the socket's queue overflows, read
// with SO_RXQ_OVFL, and what the connections object did not take), and what
// the connection library told of the connections.
#pragma once

namespace soak {

struct Options;

// Returns the exit status.
int run_load(const Options &options);

}  // namespace soak
