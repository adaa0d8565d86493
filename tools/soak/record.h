// What a run leaves behind for its report: each side's final figures, the
// tool's account of its traffic, and the samples taken once a second. A
// one-process run fills it from its two sides; a two-process run fills its
// own side and takes the peer's from the closing exchange.
#pragma once

#include "link.h"
#include "message_traffic.h"
#include "side.h"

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
