#include "support/link_simulator.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orrim_test {
namespace {

// Whether step 3 can hold a datagram back at all.
bool holds_back(const LinkSettings &s) { return s.reorder_percent > 0 && s.reorder_delay_ns > 0; }

}  // namespace

int64_t ns_from_ms(double ms) { return static_cast<int64_t>(std::llround(ms * 1e6)); }

double expected_loss_percent(const LinkSettings &s) {
    // A good run lasts (1 - b) / b datagrams on average, a burst L: the
    // stationary share of the bad state of this two-state chain.
    const double b = s.burst_percent / 100.0;
    const double in_burst = b <= 0 ? 0.0 : b * s.burst_length / (b * s.burst_length + 1.0 - b);
    return 100.0 * (in_burst + (1.0 - in_burst) * s.loss_percent / 100.0);
}

int64_t longest_delay_ns(const LinkSettings &s) {
    return std::max<int64_t>(s.latency_ns + s.jitter_ns, 0) +
           (holds_back(s) ? s.reorder_delay_ns : 0);
}

// A held-back datagram is not held in order, so it can be overtaken by the
// quickest of the later ones even under in-order jitter.
int64_t longest_overtake_ns(const LinkSettings &s) {
    if (s.in_order_jitter && !holds_back(s)) {
        return 0;
    }
    const int64_t shortest = std::max<int64_t>(s.latency_ns - s.jitter_ns, 0);
    return longest_delay_ns(s) - shortest;
}

LinkDirection::LinkDirection(const LinkSettings &settings, Random random)
    : settings_(settings),
      random_(random),
      latest_ordered_due_ns_(std::numeric_limits<int64_t>::min()) {}

bool LinkDirection::lose_this_one() {
    if (!in_burst_ && random_.percent(settings_.burst_percent)) {
        in_burst_ = true;
    }
    if (in_burst_) {
        ++tally_.dropped_burst;
        // Geometric burst lengths with the configured mean.
        if (random_.uniform() * settings_.burst_length < 1.0) {
            in_burst_ = false;
        }
        return true;
    }
    if (random_.percent(settings_.loss_percent)) {
        ++tally_.dropped_random;
        return true;
    }
    return false;
}

int64_t LinkDirection::draw_delay_ns() {
    int64_t delay = settings_.latency_ns;
    if (settings_.jitter_ns > 0) {
        delay += random_.between(-settings_.jitter_ns, settings_.jitter_ns);
    }
    return std::max<int64_t>(delay, 0);
}

// The ordered datagrams are tracked with in-order jitter off too, so that
// turning it on mid-run orders from the next datagram on.
int64_t LinkDirection::in_send_order(int64_t due_ns) {
    if (settings_.in_order_jitter) {
        due_ns = std::max(due_ns, latest_ordered_due_ns_);
    }
    latest_ordered_due_ns_ = std::max(latest_ordered_due_ns_, due_ns);
    return due_ns;
}

void LinkDirection::enqueue(const uint8_t *data, int bytes, int64_t due_ns, uint64_t serial) {
    Held held{due_ns, serial, std::vector<uint8_t>(data, data + bytes)};
    if (!held.bytes.empty() && random_.percent(settings_.corrupt_percent)) {
        const auto at = static_cast<size_t>(random_.between(0, bytes - 1));
        held.bytes[at] ^= static_cast<uint8_t>(random_.between(1, 255));
        ++tally_.corrupted;
    }
    queue_.push(std::move(held));
}

void LinkDirection::offer(const uint8_t *data, int bytes, int64_t now_ns) {
    ++tally_.offered;
    const uint64_t serial = next_serial_++;
    if (lose_this_one()) {
        return;
    }
    const int64_t due = now_ns + draw_delay_ns();
    if (holds_back(settings_) && random_.percent(settings_.reorder_percent)) {
        ++tally_.held_back;
        enqueue(data, bytes, due + random_.between(1, settings_.reorder_delay_ns), serial);
    } else {
        enqueue(data, bytes, in_send_order(due), serial);
    }
    if (random_.percent(settings_.duplicate_percent)) {
        ++tally_.duplicated;
        enqueue(data, bytes, in_send_order(now_ns + draw_delay_ns()), serial);
    }
}

int64_t LinkDirection::next_due_ns() const {
    return queue_.empty() ? std::numeric_limits<int64_t>::max() : queue_.top().due_ns;
}

void LinkDirection::deliver_due(int64_t now_ns, const Sink &sink) {
    while (!queue_.empty() && queue_.top().due_ns <= now_ns) {
        // priority_queue's top is const; the element is popped right after.
        Held held = std::move(const_cast<Held &>(queue_.top()));
        queue_.pop();
        if (delivered_any_ && held.serial < newest_delivered_serial_) {
            ++tally_.out_of_order;
        }
        newest_delivered_serial_ = std::max(newest_delivered_serial_, held.serial);
        delivered_any_ = true;
        ++tally_.delivered;
        sink(held.bytes);
    }
}

SimulatedLink::SimulatedLink(const LinkSettings &a_to_b, const LinkSettings &b_to_a, uint64_t seed)
    : directions_{LinkDirection(a_to_b, Random(seed, 0)), LinkDirection(b_to_a, Random(seed, 1))} {}

int64_t SimulatedLink::next_due_ns() const {
    return std::min(directions_[0].next_due_ns(), directions_[1].next_due_ns());
}

bool SimulatedLink::idle() const {
    return directions_[0].in_flight() == 0 && directions_[1].in_flight() == 0;
}

}  // namespace orrim_test
