/*
 * Runs the soak test's tick loop and closes it with the checks. On each tick the link's earlier
 * datagrams go out at their own due times, then every side run here updates, reads what arrived,
 * sends and flushes; flush_links is what passes the link's datagrams to the transport. Once
 * sending stops, the loop ticks on until the messages, the link and any peer are done. The final
 * sample is taken before the endpoints are destroyed, and the traffic logs are compared last, with
 * a peer only after its record has come.
 */
#include "driver.h"

#include "clock.h"
#include "exchange.h"
#include "options.h"
#include "pcap.h"
#include "peer.h"
#include "transport.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace soak {

volatile std::sig_atomic_t g_stop_requested = 0;

namespace {

constexpr int64_t kSecondNs = 1'000'000'000;

}  // namespace

Driver::Driver(const Options &options, Clock &clock, Transport &transport, PcapWriter *capture,
               PeerChannel *peer)
    : options_(options),
      clock_(clock),
      transport_(transport),
      capture_(capture),
      peer_(peer),
      local_side_(peer != nullptr ? local_side(options) : -1),
      link_(link_settings_from(options), link_settings_from(options), options.seed) {
    // Both are built even when a peer process runs one of them; runs() then keeps creation, ticks,
    // samples and checks to the local one.
    for (int side = 0; side < 2; ++side) {
        sides_[side] = std::make_unique<Side>(side, options, link_.from(side));
    }
}

bool time_to_stop(const Options &options, int64_t tick_time_ns, uint64_t payloads_sent) {
    // With --packets alone the duration is no limit; with both given, whichever is reached first
    // stops the sending.
    const bool by_time = options.packets == 0 || options.duration_given;
    const auto limit_ns = static_cast<int64_t>(std::llround(options.duration_s * 1e9));
    // A tick exactly at the limit no longer sends: 1 s at 10 Hz sends on the ticks from 0 to 0.9
    // s, ten in all.
    return (by_time && tick_time_ns >= limit_ns) || g_stop_requested != 0 ||
           (options.packets != 0 && payloads_sent >= static_cast<uint64_t>(options.packets));
}

std::string silence_message(const char *whom, double seconds) {
    char text[32];
    // %g drops trailing zeros, so 5 reads "5" and 2.5 reads "2.5".
    std::snprintf(text, sizeof text, "%g", seconds);
    return std::string("peer lost: no datagram from the ") + whom + " for " + text + " s";
}

bool Driver::still_sending(int64_t tick_time_ns) {
    // With both sides here, side 0's payload count decides for both. The flag is never set back,
    // so sending cannot resume.
    if (time_to_stop(options_, tick_time_ns, sides_[runs(0) ? 0 : 1]->tally().payloads_sent)) {
        sending_ = false;
    }
    return sending_;
}

// Needs capture_ to be set. The capture takes wall time, hence the clock's Unix start plus the
// run's own time.
void Driver::record(int from_side, const std::vector<uint8_t> &datagram, int64_t now_ns) {
    const PcapAddress from{kLoopbackIp, transport_.port(from_side)};
    const PcapAddress to{kLoopbackIp, transport_.port(1 - from_side)};
    capture_->write(clock_.unix_start_ns() + now_ns, from, to, datagram.data(),
                    static_cast<int>(datagram.size()));
}

void Driver::flush_links(int64_t now_ns) {
    for (int from = 0; from < 2; ++from) {
        if (!runs(from)) {
            continue;
        }
        link_.from(from).deliver_due(now_ns, [&](const std::vector<uint8_t> &bytes) {
            if (capture_ != nullptr) {
                record(from, bytes, now_ns);
            }
            transport_.send(from, bytes);
        });
    }
}

// Datagrams go out at their own delivery time, between ticks, so that the
// delay is not rounded up to the tick; the receiver still reads them only
// at its next tick, as a game would.
void Driver::deliver_until(int64_t time_ns) {
    for (;;) {
        // Strictly before time_ns: with the next tick at 10 ms, a datagram due at 3 ms goes out
        // here, one due at 10 ms is left to the flush in tick_side. Waiting until the due time
        // makes each flush release at least that datagram, so the loop moves on.
        const int64_t due = link_.next_due_ns();
        if (due >= time_ns) {
            return;
        }
        clock_.wait_until(due);
        flush_links(clock_.now_ns());
    }
}

void Driver::tick_side(int index, int64_t now_ns, bool sending) {
    Side &side = *sides_[index];
    // Comes first so that datagrams due by now are with the transport before this side reads.
    // Reading goes on after sending has stopped, which the closing phase relies on.
    flush_links(now_ns);
    side.update(now_ns);
    transport_.drain(index, [&](const uint8_t *data, int bytes) {
        last_heard_ns_ = now_ns;
        side.receive(data, bytes, now_ns);
    });
    if (sending && transport_.peer_known()) {
        side.send_next(now_ns);
    }
    side.flush(now_ns);
}

Sample Driver::take_sample(int64_t time_ns) const {
    Sample sample;
    sample.time_s = ns_to_seconds(time_ns);
    for (int side = 0; side < 2; ++side) {
        // A side the peer runs keeps empty figures here; record() fills them in from the peer's
        // samples.
        if (runs(side)) {
            sample.side[side] = sides_[side]->stats();
        }
    }
    return sample;
}

bool Driver::messages_settled(int64_t now_ns) {
    if (!options_.messages) {
        return true;
    }
    // finished() asks only once sending has stopped, so the first call marks the start of the
    // wait. If that is at 60 s, the run stops waiting at 70 s even with messages unsettled.
    if (last_sending_ns_ < 0) {
        last_sending_ns_ = now_ns;
    }
    return (sides_[0]->messages_settled() && sides_[1]->messages_settled()) ||
           now_ns - last_sending_ns_ >= kMessagesSettleNs;
}

bool Driver::finished(int64_t now_ns) {
    // The order matters: messages_settled starts its timer when called, so it must not be reached
    // while still sending.
    if (sending_ || !messages_settled(now_ns) || !link_.idle()) {
        return false;
    }
    // Alone, tick on until the last datagrams the link let go have been read.
    if (peer_ == nullptr) {
        // Side 0 reads before side 1's turn flushes the link again, so a datagram let go in that
        // flush waits for side 0's next tick. The first call to get here counts 1, the second 2
        // and ends the run.
        return ++drain_ticks_ > 1;
    }
    // Said once, and only with the link empty, so that this side's datagrams were handed to the
    // transport before the word.
    if (!told_done_) {
        peer_->send_done();
        told_done_ = true;
    }
    if (!peer_->peer_done()) {
        return false;
    }
    // The linger runs from the tick that first saw the peer's word: seen at 61 s, the loop ends at
    // the first tick from 61.5 s on.
    if (peer_done_ns_ < 0) {
        peer_done_ns_ = now_ns;
    }
    return now_ns - peer_done_ns_ >= kPeerLingerNs;
}

bool Driver::peer_silent(int64_t now_ns, std::string &error) const {
    const auto limit_ns = static_cast<int64_t>(options_.peer_timeout_s * 1e9);
    // After its done message the peer's silence is expected and no longer counts as a loss.
    if (peer_->peer_done() || now_ns - last_heard_ns_ <= limit_ns) {
        return false;
    }
    error = silence_message(Side::side_name(1 - local_side_), options_.peer_timeout_s);
    return true;
}

Driver::End Driver::run(const SampleSink &on_sample, std::string &error) {
    const int64_t start_ns = clock_.now_ns();
    for (int side = 0; side < 2; ++side) {
        if (runs(side) && !sides_[side]->create(start_ns)) {
            error = std::string("could not create the ") + sides_[side]->name() + " endpoint";
            return End::no_endpoint;
        }
    }
    // Counts the start as hearing from the peer, so that the silence limit runs from here and not
    // from time 0.
    last_heard_ns_ = start_ns;
    // 60 Hz gives 16,666,667 ns. The floor of 1 keeps time advancing at extreme rates.
    const auto tick_ns = std::max<int64_t>(1, std::llround(1e9 / options_.tick_rate_hz));
    int64_t next_sample_ns = kSecondNs;
    int64_t tick_time = 0;
    for (int64_t tick = 0;; ++tick) {
        // Reckoned from the start, not from the previous tick, so a late tick does not shift those
        // after it; overdue ticks follow without sleeping. Limits and samples go by this planned
        // time, the sides by the clock's reading.
        tick_time = start_ns + tick * tick_ns;
        deliver_until(tick_time);
        clock_.wait_until(tick_time);
        const int64_t now = clock_.now_ns();
        const bool sending = still_sending(tick_time - start_ns);
        if (sending) {
            // Includes the whole of the last sending tick: 0.9 s plus a tick of 0.1 s makes 1 s of
            // traffic.
            traffic_s_ = ns_to_seconds(tick_time - start_ns + tick_ns);
        }
        for (int side = 0; side < 2; ++side) {
            if (runs(side)) {
                tick_side(side, now, sending);
            }
        }
        if (peer_ != nullptr && (!peer_->poll(error) || peer_silent(now, error))) {
            return End::peer_lost;
        }
        if (tick_time - start_ns >= next_sample_ns) {
            samples_.push_back(take_sample(tick_time - start_ns));
            on_sample(samples_.back());
            next_sample_ns += kSecondNs;
        }
        if (finished(now)) {
            break;
        }
    }
    run_s_ = ns_to_seconds(tick_time - start_ns);
    // Must precede finish_checks, which destroys the endpoints that the statistics come from.
    final_ = take_sample(tick_time - start_ns);
    finish_checks();
    if (peer_ != nullptr && !exchange_records(error)) {
        return End::peer_lost;
    }
    return End::finished;
}

void Driver::finish_checks() {
    for (int i = 0; i < 2; ++i) {
        if (runs(i)) {
            // Counters are checked while the endpoint exists, the allocator after it is gone, when
            // blocks still held are ones that were not given back.
            sides_[i]->check_counters();
            sides_[i]->destroy();
            sides_[i]->check_allocator();
        }
    }
    if (peer_ != nullptr) {
        return;  // the other half waits for the peer's record
    }
    // One pass for each direction, so each side is checked once as sender and once as receiver.
    for (int from = 0; from < 2; ++from) {
        Side &sender = *sides_[from];
        Side &receiver = *sides_[1 - from];
        cross_check(sender.log(), sender.name(), sender.failures(), receiver.log(), receiver.name(),
                    receiver.failures());
        if (options_.messages) {
            cross_check_messages(sender.message_log(), sender.name(), sender.failures(),
                                 receiver.message_log(), sender.message_figures());
        }
    }
}

// Both processes run the same checks on the same two logs, so that both
// come to the same verdict.
bool Driver::exchange_records(std::string &error) {
    Side &local = *sides_[local_side_];
    const char *other = Side::side_name(1 - local_side_);
    std::vector<Stats> own_samples;
    for (const Sample &sample : samples_) {
        own_samples.push_back(sample.side[local_side_]);
    }
    std::vector<uint8_t> theirs;
    // Encoded before the cross-checks below can add failures, so that the peer starts from this
    // side's own findings and adds the shared ones itself.
    if (!peer_->exchange(encode_side(side_record(local_side_), local.log(), own_samples), theirs,
                         options_.peer_timeout_s, error)) {
        error = "closing exchange incomplete: " + error;
        return false;
    }
    if (!decode_side(theirs, remote_, remote_log_, remote_samples_)) {
        error = "closing exchange incomplete: the peer's record is not one this version reads";
        return false;
    }
    cross_check(local.log(), local.name(), local.failures(), remote_log_, other, remote_.failures);
    cross_check(remote_log_, other, remote_.failures, local.log(), local.name(), local.failures());
    return true;
}

// Reads final_, so run() must have taken the last sample. The link figures are those of the
// direction this side sends into.
SideRecord Driver::side_record(int i) const {
    const Side &side = *sides_[i];
    SideRecord out;
    out.final = final_.side[i];
    out.tally = side.tally();
    out.allocator = side.allocator_figures();
    out.link = link_.from(i).tally();
    out.send_errors = transport_.send_errors(i);
    out.strays = transport_.strays(i);
    out.failures = side.failures();
    out.messages = side.message_figures();
    return out;
}

RunRecord Driver::record() const {
    RunRecord record;
    for (int i = 0; i < 2; ++i) {
        record.side[i] = runs(i) ? side_record(i) : remote_;
    }
    record.local_side = local_side_;
    record.samples = samples_;
    if (peer_ != nullptr) {
        // Each process samples once a second of its own run; the n-th
        // samples of the two stand side by side, as far as both have one.
        record.samples.resize(std::min(samples_.size(), remote_samples_.size()));
        for (size_t i = 0; i < record.samples.size(); ++i) {
            record.samples[i].side[1 - local_side_] = remote_samples_[i];
        }
    }
    record.transport = transport_.describe();
    record.traffic_s = traffic_s_;
    record.run_s = run_s_;
    record.sockets = transport_.real();
    return record;
}

}  // namespace soak
