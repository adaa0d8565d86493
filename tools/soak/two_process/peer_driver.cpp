/*
 * Runs one side of a two-process run on the Driver base: it watches the peer for silence, decides
 * when both sides have finished, and merges the peer's results with its own. The channel carries
 * the done marks and the closing records, while datagrams go through the transport. record() has
 * the peer's side only after check_across() has decoded it.
 */
#include "two_process/peer_driver.h"

#include "options/options.h"
#include "record/exchange.h"
#include "two_process/peer.h"

#include <algorithm>

namespace soak {

PeerDriver::PeerDriver(const Options &options, Clock &clock, Transport &transport,
                       PeerChannel &peer)
    : Driver<PacketSide>(options, clock, transport, nullptr),
      peer_(peer),
      local_side_(local_side(options)) {}

bool PeerDriver::carry_on(int64_t now_ns, std::string &error) {
    // The channel is read before the silence test, so a done mark that has just come counts: after
    // it, a quiet peer is not a lost one.
    if (!peer_.poll(error)) {
        return false;
    }
    const auto limit_ns = static_cast<int64_t>(options_.peer_timeout_s * 1e9);
    if (peer_.peer_done() || now_ns - last_heard_ns_ <= limit_ns) {
        return true;
    }
    error = silence_message(side_name(1 - local_side_), options_.peer_timeout_s);
    return false;
}

bool PeerDriver::over(int64_t now_ns) {
    if (!told_done_) {
        peer_.send_done();
        told_done_ = true;
    }
    if (!peer_.peer_done()) {
        return false;
    }
    // Notes only the first tick that sees the peer done; setting it again would restart the linger
    // each tick and the run would never end.
    if (peer_done_ns_ < 0) {
        peer_done_ns_ = now_ns;
    }
    return now_ns - peer_done_ns_ >= kPeerLingerNs;
}

bool PeerDriver::check_across(std::string &error) {
    PacketSide &local = *sides_[local_side_];
    const char *other = side_name(1 - local_side_);
    std::vector<Stats> own_samples;
    for (const Sample &sample : samples_) {
        own_samples.push_back(sample.side[local_side_]);
    }
    std::vector<uint8_t> theirs;
    if (!peer_.exchange(encode_side(side_record(local_side_), local.log(), own_samples), theirs,
                        options_.peer_timeout_s, error)) {
        error = "closing exchange incomplete: " + error;
        return false;
    }
    if (!decode_side(theirs, remote_, remote_log_, remote_samples_)) {
        error = "closing exchange incomplete: the peer's record is not one this version reads";
        return false;
    }
    // Run in both directions, since each log is held against the other, with failures going to the
    // side named first.
    cross_check(local.log(), local.name(), local.failures(), remote_log_, other, remote_.failures);
    cross_check(remote_log_, other, remote_.failures, local.log(), local.name(), local.failures());
    return true;
}

// Each process samples once a second of its own run; the n-th samples of
// the two stand side by side, as far as both have one.
RunRecord PeerDriver::record() const {
    RunRecord record = Driver<PacketSide>::record();
    record.side[1 - local_side_] = remote_;
    record.local_side = local_side_;
    // With 10 own samples and 9 from the peer, 9 remain; before the closing exchange there are
    // none.
    record.samples.resize(std::min(samples_.size(), remote_samples_.size()));
    for (size_t i = 0; i < record.samples.size(); ++i) {
        record.samples[i].side[1 - local_side_] = remote_samples_[i];
    }
    return record;
}

}  // namespace soak
