// What a run leaves behind for its report: each side's final figures, the
// tool's account of its traffic, and the samples taken once a second. A
// one-process run fills it from its two sides; a two-process run fills its
// own side and takes the peer's from the closing exchange; a load run adds
// each connection's end.
#pragma once

#include "link.h"
#include "message_traffic.h"
#include "side.h"

#include <orrim_connections.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace soak {

struct Sample {
    double time_s = 0;
    Stats side[2];
};

struct SideRecord {
    Stats final;
    SideTally tally;
    AllocatorFigures allocator;
    LinkTally link;            // the tool's link model on this side's outbound direction
    uint64_t send_errors = 0;  // sendto failures on this side's socket
    uint64_t strays = 0;       // datagrams from an address other than the peer's
    Failures failures;
    MessageTally messages;  // a --messages run: this side's messages, by channel
};

// One end of a load run's pair, beside its SideRecord: the life of its
// connection and its messages. The clients' process hands the server one
// for each client at the end.
struct ConnectionEnd {
    static constexpr int32_t kStillConnected = -1;
    uint16_t port = 0;                 // the client's, which names the pair
    int32_t reason = kStillConnected;  // ORRIM_CONNECTIONS_REASON_..., as the event told it
    uint8_t after_peer_done = 0;       // 1: it ended once the other process was done
    int64_t handshake_ns = -1;         // a client's, connect to connected; -1: never connected
    // A client's connections object's counters (the server's are its own).
    std::array<uint64_t, ORRIM_CONNECTIONS_COUNTER_COUNT> counters = {};
    MessageTally messages;  // this end's messages, by channel
    MessageLog log;
};

struct RunRecord {
    SideRecord side[2];
    std::vector<Sample> samples;
    std::string transport;  // in words, for the report
    double traffic_s = 0;
    double run_s = 0;
    bool sockets = false;  // over real sockets, whose counts are reported
    int local_side = -1;   // in a two-process run the side this process ran, else -1
};

}  // namespace soak
