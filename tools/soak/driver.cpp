#include "driver.h"

#include "clock.h"
#include "options.h"
#include "pcap.h"
#include "transport.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace soak {

volatile std::sig_atomic_t g_stop_requested = 0;

namespace {

constexpr int64_t kSecondNs = 1'000'000'000;

}  // namespace

Driver::Driver(const Options &options, Clock &clock, Transport &transport, PcapWriter *capture)
    : options_(options),
      clock_(clock),
      transport_(transport),
      capture_(capture),
      link_(link_settings_from(options), link_settings_from(options), options.seed) {
    for (int side = 0; side < 2; ++side) {
        sides_[side] = std::make_unique<Side>(side, options, link_.from(side));
    }
}

bool Driver::still_sending(int64_t tick_time_ns) {
    const bool by_time = options_.packets == 0 || options_.duration_given;
    const auto limit_ns = static_cast<int64_t>(std::llround(options_.duration_s * 1e9));
    if ((by_time && tick_time_ns >= limit_ns) || g_stop_requested != 0 ||
        (options_.packets != 0 &&
         sides_[0]->tally().payloads_sent >= static_cast<uint64_t>(options_.packets))) {
        sending_ = false;
    }
    return sending_;
}

void Driver::record(int from_side, const std::vector<uint8_t> &datagram, int64_t now_ns) {
    const PcapAddress from{kLoopbackIp, transport_.port(from_side)};
    const PcapAddress to{kLoopbackIp, transport_.port(1 - from_side)};
    capture_->write(clock_.unix_start_ns() + now_ns, from, to, datagram.data(),
                    static_cast<int>(datagram.size()));
}

void Driver::flush_links(int64_t now_ns) {
    for (int from = 0; from < 2; ++from) {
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
    flush_links(now_ns);
    side.update(now_ns);
    transport_.drain(index,
                     [&](const uint8_t *data, int bytes) { side.receive(data, bytes, now_ns); });
    if (sending) {
        side.send_next(now_ns);
    }
}

Sample Driver::take_sample(int64_t time_ns) const {
    Sample sample;
    sample.time_s = ns_to_seconds(time_ns);
    sample.side[0] = sides_[0]->stats();
    sample.side[1] = sides_[1]->stats();
    return sample;
}

bool Driver::run(const SampleSink &on_sample, std::string &error) {
    const int64_t start_ns = clock_.now_ns();
    for (auto &side : sides_) {
        if (!side->create(start_ns)) {
            error = std::string("could not create the ") + side->name() + " endpoint";
            return false;
        }
    }
    const auto tick_ns = std::max<int64_t>(1, std::llround(1e9 / options_.tick_rate_hz));
    int64_t next_sample_ns = kSecondNs;
    int drain_ticks = 0;
    int64_t tick_time = 0;
    for (int64_t tick = 0;; ++tick) {
        tick_time = start_ns + tick * tick_ns;
        deliver_until(tick_time);
        clock_.wait_until(tick_time);
        const int64_t now = clock_.now_ns();
        const bool sending = still_sending(tick_time - start_ns);
        if (sending) {
            traffic_s_ = ns_to_seconds(tick_time - start_ns + tick_ns);
        }
        tick_side(0, now, sending);
        tick_side(1, now, sending);
        if (tick_time - start_ns >= next_sample_ns) {
            samples_.push_back(take_sample(tick_time - start_ns));
            on_sample(samples_.back());
            next_sample_ns += kSecondNs;
        }
        // After the last payload, tick on until the link is empty and the
        // last datagrams it let go have been read.
        if (!sending && link_.idle() && ++drain_ticks > 1) {
            break;
        }
    }
    run_s_ = ns_to_seconds(tick_time - start_ns);
    final_ = take_sample(tick_time - start_ns);
    finish_checks();
    return true;
}

void Driver::finish_checks() {
    for (auto &side : sides_) {
        side->check_counters();
        side->destroy();
        side->check_allocator();
    }
    for (int from = 0; from < 2; ++from) {
        Side &sender = *sides_[from];
        Side &receiver = *sides_[1 - from];
        cross_check(sender.log(), sender.name(), sender.failures(), receiver.log(), receiver.name(),
                    receiver.failures());
    }
}

RunRecord Driver::record() const {
    RunRecord record;
    for (int i = 0; i < 2; ++i) {
        const Side &side = *sides_[i];
        SideRecord &out = record.side[i];
        out.final = final_.side[i];
        out.tally = side.tally();
        out.allocator = side.allocator_figures();
        out.link = link_.from(i).tally();
        out.send_errors = transport_.send_errors(i);
        out.strays = transport_.strays(i);
        out.failures = side.failures();
    }
    record.samples = samples_;
    record.transport = transport_.describe();
    record.traffic_s = traffic_s_;
    record.run_s = run_s_;
    record.sockets = transport_.real();
    return record;
}

}  // namespace soak
