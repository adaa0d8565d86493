// The tick loop of a two-process run: this process runs its own side (the
// server for --listen, the client for --connect) against the peer process
// on the other end of the channel (peer.h). Each says when it has sent its
// last datagram; once both have, and the last datagrams have had time to
// cross, the two hand each other their records and both run the checks
// across the two logs, so that both come to the same verdict.
#pragma once

#include "pair/driver.h"
#include "traffic/packet_side.h"

#include <memory>
#include <string>
#include <vector>

namespace soak {

class PeerChannel;

class PeerDriver final : public Driver<PacketSide> {
public:
    PeerDriver(const Options &options, Clock &clock, Transport &transport, PeerChannel &peer);

    // Both sides: this process's, and the peer's from the closing exchange.
    RunRecord record() const override;

private:
    bool runs(int side) const override { return side == local_side_; }
    bool carry_on(int64_t now_ns, std::string &error) override;
    bool over(int64_t now_ns) override;
    bool check_across(std::string &error) override;

    PeerChannel &peer_;
    int local_side_;
    bool told_done_ = false;
    int64_t peer_done_ns_ = -1;
    SideRecord remote_;  // the peer process's side, from the closing exchange
    TrafficLog remote_log_;
    std::vector<Stats> remote_samples_;
};

}  // namespace soak
