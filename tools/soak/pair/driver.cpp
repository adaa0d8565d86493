/*
 * Runs the traffic tick by tick until sending has stopped and what is in flight has drained, then
 * checks the results. Each side writes into its own direction of the link, the link passes
 * datagrams to the transport when they fall due, and the side at the other end drains them at its
 * tick. The sides, link and capture share one run clock in nanoseconds. run must come before
 * record, which reads the samples, times and final statistics that run leaves behind.
 */
#include "pair/driver.h"

#include "common/pcap.h"
#include "link/clock.h"
#include "link/transport.h"
#include "options/options.h"
#include "traffic/message_side.h"
#include "traffic/packet_side.h"

#include <algorithm>
#include <cmath>

namespace soak {

// A volatile sig_atomic_t may be written from a signal handler. It is polled once a tick and only
// ends the sending, so a stopped run still drains and is checked.
volatile std::sig_atomic_t g_stop_requested = 0;

namespace {

constexpr int64_t kSecondNs = 1'000'000'000;

}  // namespace

// A packet count alone switches the default duration off; with both given, the first limit reached
// wins. With --packets 100 and no --duration, only the hundredth payload or a stop request ends
// the sending.
bool time_to_stop(const Options &options, int64_t tick_time_ns, uint64_t payloads_sent) {
    const bool by_time = options.packets == 0 || options.duration_given;
    const auto limit_ns = static_cast<int64_t>(std::llround(options.duration_s * 1e9));
    return (by_time && tick_time_ns >= limit_ns) || g_stop_requested != 0 ||
           (options.packets != 0 && payloads_sent >= static_cast<uint64_t>(options.packets));
}

std::unique_ptr<PairDriver> make_pair_driver(const Options &options, Clock &clock,
                                             Transport &transport,
                                             orrim_tools::PcapWriter *capture) {
    if (options.messages) {
        return std::make_unique<Driver<LinkMessageSide>>(options, clock, transport, capture);
    }
    return std::make_unique<Driver<PacketSide>>(options, clock, transport, capture);
}

template <class SideT>
Driver<SideT>::Driver(const Options &options, Clock &clock, Transport &transport,
                      orrim_tools::PcapWriter *capture)
    : options_(options),
      transport_(transport),
      clock_(clock),
      capture_(capture),
      link_(link_settings_from(options), link_settings_from(options), options.seed) {
    for (int side = 0; side < 2; ++side) {
        // Both sides are built even if only one runs here, so settled may ask either.
        sides_[side] = std::make_unique<SideT>(side, options, link_.from(side));
    }
}

template <class SideT>
bool Driver<SideT>::still_sending(int64_t tick_time_ns) {
    // Asked once per tick, before either side sends, so both sides of a pair stop at the same
    // tick.
    if (time_to_stop(options_, tick_time_ns, sides_[runs(0) ? 0 : 1]->tally().payloads_sent)) {
        sending_ = false;
    }
    return sending_;
}

template <class SideT>
void Driver<SideT>::capture(int from_side, const std::vector<uint8_t> &datagram, int64_t now_ns) {
    using orrim_tools::PcapAddress;
    const PcapAddress from{orrim_tools::kLoopbackIp, transport_.port(from_side)};
    const PcapAddress to{orrim_tools::kLoopbackIp, transport_.port(1 - from_side)};
    capture_->write(clock_.unix_start_ns() + now_ns, from, to, datagram.data(),
                    static_cast<int>(datagram.size()));
}

template <class SideT>
void Driver<SideT>::flush_links(int64_t now_ns) {
    for (int from = 0; from < 2; ++from) {
        if (!runs(from)) {
            continue;
        }
        link_.from(from).deliver_due(now_ns, [&](const std::vector<uint8_t> &bytes) {
            // Captured here, after the link has acted, a dropped datagram never appears.
            if (capture_ != nullptr) {
                capture(from, bytes, now_ns);
            }
            transport_.send(from, bytes);
        });
    }
}

// Datagrams go out at their own delivery time, between ticks, so that the
// delay is not rounded up to the tick; the receiver still reads them only
// at its next tick, as a game would.
template <class SideT>
void Driver<SideT>::deliver_until(int64_t time_ns) {
    for (;;) {
        const int64_t due = link_.next_due_ns();
        // A datagram due exactly at the tick is left to the flush that opens tick_side.
        if (due >= time_ns) {
            return;
        }
        clock_.wait_until(due);
        // The wait may end late, so the flush takes the time now, not the due time, and catches
        // whatever else has come due.
        flush_links(clock_.now_ns());
    }
}

template <class SideT>
void Driver<SideT>::tick_side(int index, int64_t now_ns, bool sending) {
    SideT &side = *sides_[index];
    // Flushing before the drain lets a datagram due by now be read in this same tick.
    flush_links(now_ns);
    side.update(now_ns);
    transport_.drain(index, [&](const uint8_t *data, int bytes) {
        last_heard_ns_ = now_ns;
        side.receive(data, bytes, now_ns);
    });
    // A listener has nowhere to send until its peer is known.
    if (sending && transport_.peer_known()) {
        side.send_next(now_ns);
    }
    side.flush(now_ns);
}

template <class SideT>
Sample Driver<SideT>::take_sample(int64_t time_ns) const {
    Sample sample;
    sample.time_s = ns_to_seconds(time_ns);
    for (int side = 0; side < 2; ++side) {
        if (runs(side)) {
            sample.side[side] = sides_[side]->stats();
        }
    }
    return sample;
}

// Message sides hold what is unacknowledged after the last send, for at
// most kMessagesSettleNs; packet sides hold nothing.
template <class SideT>
bool Driver<SideT>::settled(int64_t now_ns) {
    if (last_sending_ns_ < 0) {
        last_sending_ns_ = now_ns;
    }
    return (sides_[0]->settled() && sides_[1]->settled()) ||
           now_ns - last_sending_ns_ >= kMessagesSettleNs;
}

template <class SideT>
bool Driver<SideT>::finished(int64_t now_ns) {
    // The order matters: settled starts its waiting time at its first call, which must not happen
    // while sending_ is still true.
    return !sending_ && settled(now_ns) && link_.idle() && over(now_ns);
}

template <class SideT>
PairDriver::End Driver<SideT>::run(const SampleSink &on_sample, std::string &error) {
    const int64_t start_ns = clock_.now_ns();
    for (int side = 0; side < 2; ++side) {
        if (runs(side) && !sides_[side]->create(start_ns)) {
            error = std::string("could not create the ") + sides_[side]->name() + " endpoint";
            return End::no_endpoint;
        }
    }
    last_heard_ns_ = start_ns;
    const auto tick_ns = std::max<int64_t>(1, std::llround(1e9 / options_.tick_rate_hz));
    int64_t next_sample_ns = kSecondNs;
    int64_t tick_time = 0;
    for (int64_t tick = 0;; ++tick) {
        // Counting from the start keeps a late tick from shifting later ones. At 60 Hz tick_ns is
        // 16,666,667, so tick 600 falls at 10,000,000,200 ns and is the first past a 10 s limit.
        tick_time = start_ns + tick * tick_ns;
        deliver_until(tick_time);
        clock_.wait_until(tick_time);
        const int64_t now = clock_.now_ns();
        const bool sending = still_sending(tick_time - start_ns);
        if (sending) {
            // The last sending tick counts in full, hence the added tick_ns.
            traffic_s_ = ns_to_seconds(tick_time - start_ns + tick_ns);
        }
        for (int side = 0; side < 2; ++side) {
            if (runs(side)) {
                tick_side(side, now, sending);
            }
        }
        if (!carry_on(now, error)) {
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
    // Must precede finish_sides, which destroys the endpoints that the statistics come from.
    final_ = take_sample(tick_time - start_ns);
    finish_sides();
    return check_across(error) ? End::finished : End::peer_lost;
}

template <class SideT>
void Driver<SideT>::finish_sides() {
    for (int i = 0; i < 2; ++i) {
        if (runs(i)) {
            // The counters are checked while the endpoint exists, the allocator only after
            // destroy.
            sides_[i]->check_counters();
            sides_[i]->destroy();
            sides_[i]->check_allocator();
        }
    }
}

template <class SideT>
bool Driver<SideT>::check_across(std::string & /*error*/) {
    cross_check(*sides_[0], *sides_[1]);
    return true;
}

template <class SideT>
SideRecord Driver<SideT>::side_record(int i) const {
    SideRecord out;
    sides_[i]->fill_record(out);
    // The statistics saved by run are used, as the endpoint is gone by now.
    out.final = final_.side[i];
    out.link = link_.from(i).tally();
    out.send_errors = transport_.send_errors(i);
    out.strays = transport_.strays(i);
    return out;
}

template <class SideT>
RunRecord Driver<SideT>::record() const {
    RunRecord record;
    for (int i = 0; i < 2; ++i) {
        record.side[i] = side_record(i);
    }
    record.samples = samples_;
    record.transport = transport_.describe();
    record.traffic_s = traffic_s_;
    record.run_s = run_s_;
    record.sockets = transport_.real();
    return record;
}

// The member templates are defined in this file, so a further side type needs its own line here.
template class Driver<PacketSide>;
template class Driver<LinkMessageSide>;

}  // namespace soak
