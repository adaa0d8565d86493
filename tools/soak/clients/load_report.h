// The verdict and the report of a load run (orrim-soak --clients). Each
// pair is verified as its client's records arrive, as a --messages pair
// is (its two message logs checked against each other), and its
// connection's life beside: accepted once, closed by the client at the
// end, the server told so. The pairs are summed for the report, which adds
// the connections' events and counters and says where the server's CPU
// went and what it dropped.
#pragma once

#include "clients/connections_load.h"
#include "record/record.h"
#include "traffic/message_traffic.h"

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

namespace soak {

struct Options;

// The server process's own figures.
struct LoadFigures {
    double traffic_s = 0;
    double run_s = 0;
    double user_s = 0;    // CPU time over the run
    double system_s = 0;  // CPU time over the run
    double library_s = 0;
    uint32_t socket_drops = 0;
    uint64_t refused = 0;  // datagrams orrim_connections_receive did not take
    uint64_t send_errors = 0;
    ConnectionCounters counters = {};
};

class LoadReport {
public:
    explicit LoadReport(const Options &options);

    // Verifies one pair and adds it to the sums: the client's records, and
    // the server's end of its connection (both null when the server never
    // had one).
    void add_pair(SideRecord client, const ConnectionEnd &client_end, SideRecord *server,
                  const ConnectionEnd *server_end);
    // A failure of no one pair.
    void fail(const std::string &what) { verdict_.add(what); }
    void add_failures(const Failures &failures, const std::string &who);

    const Failures &verdict() const { return verdict_; }
    void print(const sockaddr_in &server, const LoadFigures &figures) const;

private:
    // Why connections ended: ORRIM_CONNECTIONS_REASON_... up to LINK_LOST.
    static constexpr int kReasons = ORRIM_CONNECTIONS_REASON_LINK_LOST + 1;

    struct Sums {
        uint64_t ends = 0;
        uint64_t sent = 0;
        uint64_t delivered = 0;  // of the other side's payloads
        uint64_t acks = 0;       // message notifications, each checked
        double rtt_sum_ms = 0;
        double loss_sum_percent = 0;
        MessageTally messages = MessageTally(kMessageChannels);
        MessageLatencies latencies = MessageLatencies(kMessageChannels);
        uint64_t reasons[kReasons] = {};
        ConnectionCounters counters = {};
    };

    void check_endings(const ConnectionEnd &client_end, Failures &client_failures,
                       const ConnectionEnd *server_end, Failures *server_failures) const;
    void add_side(int side, const SideRecord &record, const ConnectionEnd &end,
                  const MessageTally &messages);
    void print_pairs() const;
    void print_connections(const LoadFigures &figures) const;
    void print_server(const LoadFigures &figures) const;

    const Options &options_;
    bool lossy_;
    Sums sums_[2];
    std::vector<double> handshake_ms_;
    Failures verdict_;
};

}  // namespace soak
