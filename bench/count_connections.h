// The connection library's scenarios of orrim_count_instructions
// (count_connections.cpp), built when the library is.

#ifndef ORRIM_BENCH_COUNT_CONNECTIONS_H
#define ORRIM_BENCH_COUNT_CONNECTIONS_H

namespace orrim_bench {

// Runs and announces every scenario, and prints the memory and flood
// figures; false when one did not behave as expected.
bool count_connections();

// The cache-simulation run's scenario (orrim_count_instructions --cold): a
// server's tick of 2 000 connections, the clients' ticks between, per
// connection-tick. Runs its setup uninstrumented, then instrumented.
bool count_connections_cold();

}  // namespace orrim_bench

#endif  // ORRIM_BENCH_COUNT_CONNECTIONS_H
