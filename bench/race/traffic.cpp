// The race's traffic: the clock, the messages and their pattern, the
// sender's schedule and the receiver's checks.

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "race.h"

namespace orrim_race {

namespace {

// Bounds the table of seen numbers: take() rejects any number from here up, so one bad header
// cannot make take_number() allocate gigabytes.
constexpr int kMostNumbers = 1 << 20;  // far above a run's messages

// Most significant byte first, whatever the host's order: 0x01020304 is stored as 01 02 03 04, and
// read_u32() reverses it.
void write_u32(uint8_t *at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
    }
}

void write_u64(uint8_t *at, uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        at[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
    }
}

uint32_t read_u32(const uint8_t *at) {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        value = value << 8 | at[i];
    }
    return value;
}

uint64_t read_u64(const uint8_t *at) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
        value = value << 8 | at[i];
    }
    return value;
}

// A byte that changes with the kind, the number and the place, so that a
// message cut, shifted or mixed with another fails the check.
uint8_t pattern_byte(message_kind kind, uint32_t number, int index) {
    // The unsigned products wrap, and they and the shift are worked out before the XORs. The index
    // counts from the start of the message, not of the pattern; writer and checker must agree on
    // that.
    uint32_t x = number * 2654435761u ^ static_cast<uint32_t>(index) * 40503u ^
                 static_cast<uint32_t>(kind) << 28;
    x ^= x >> 15;
    x *= 2246822519u;
    x ^= x >> 13;
    return static_cast<uint8_t>(x);
}

// The header is not compared itself, but a damaged kind or number changes the expected pattern.
// The send time does not enter the pattern, so damage to it goes unnoticed here.
bool pattern_intact(const uint8_t *data, int bytes, message_kind kind, uint32_t number) {
    for (int i = message_layout::pattern; i < bytes; ++i) {
        if (data[i] != pattern_byte(kind, number, i)) {
            return false;
        }
    }
    return true;
}

}  // namespace

int64_t clock_now_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * kNsPerS + now.tv_nsec;
}

void clock_sleep_until_ns(int64_t when_ns) {
    timespec when{};
    when.tv_sec = static_cast<time_t>(when_ns / kNsPerS);
    when.tv_nsec = static_cast<long>(when_ns % kNsPerS);
    // The deadline is absolute, so a sleep cut short by a signal resumes towards the same moment
    // instead of starting its full length again.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &when, nullptr) != 0) {
    }
}

// The buffer must hold message_bytes(kind) bytes. The receiver rebuilds the pattern from the kind
// and number in the header, so all three must be written from the same values.
void message_write(uint8_t *data, message_kind kind, uint32_t number, int64_t sent_ns) {
    write_u32(data + message_layout::kind, static_cast<uint32_t>(kind));
    write_u32(data + message_layout::number, number);
    write_u64(data + message_layout::sent_ns, static_cast<uint64_t>(sent_ns));
    const int bytes = message_bytes(kind);
    for (int i = message_layout::pattern; i < bytes; ++i) {
        data[i] = pattern_byte(kind, number, i);
    }
}

// The 1e-9 keeps a product that lands just under a whole number, such as 28.999999999999996, from
// being truncated to 28 messages.
traffic_plan::traffic_plan(double seconds, int64_t start_ns)
    : start_ns_(start_ns),
      small_count_(static_cast<int>(seconds * kSmallPerSecond + 1e-9)),
      large_count_(0) {
    // Strictly less: a large message due exactly at the end of the traffic is not part of the
    // plan.
    while (kLargeFirstS + kLargePeriodS * large_count_ < seconds) {
        ++large_count_;
    }
}

int64_t traffic_plan::small_due_ns(int number) const {
    // Worked out from the start and the number, not from the previous due time, so rounding does
    // not build up over a run.
    return start_ns_ + static_cast<int64_t>(number) * kNsPerS / kSmallPerSecond;
}

int64_t traffic_plan::large_due_ns(int number) const {
    return start_ns_ + static_cast<int64_t>((kLargeFirstS + kLargePeriodS * number) *
                                            static_cast<double>(kNsPerS));
}

// A kind that has run out counts as due at INT64_MAX, so the other decides; once both have,
// take_due() has nothing left to give.
int64_t traffic_plan::next_due_ns() const {
    const int64_t small = small_next_ < small_count_ ? small_due_ns(small_next_) : INT64_MAX;
    const int64_t large = large_next_ < large_count_ ? large_due_ns(large_next_) : INT64_MAX;
    return std::min(small, large);
}

// Hands out one message a call and leaves the outputs untouched on false. A sender that woke late
// calls again until false to catch up.
bool traffic_plan::take_due(int64_t now_ns, message_kind *kind, uint32_t *number) {
    const int64_t due = next_due_ns();
    if (due > now_ns) {
        return false;
    }
    // On a tie the small message goes first and the large one on the next call. The count is
    // checked because small_due_ns() gives a time even for numbers beyond the plan.
    if (small_next_ < small_count_ && small_due_ns(small_next_) == due) {
        *kind = message_kind::small;
        *number = static_cast<uint32_t>(small_next_++);
    } else {
        *kind = message_kind::large;
        *number = static_cast<uint32_t>(large_next_++);
    }
    return true;
}

void run_shared::report(const std::string &text, bool fatal) {
    // The exchange lets only the first report write the note; later ones leave it alone but can
    // still fail the run.
    if (!note_taken.exchange(true)) {
        const int64_t now = clock_now_ns();
        // The start is 0 until start_traffic() sets it, and then lies ahead for a while; in both
        // cases the note carries no time.
        if (start_ns != 0 && now > start_ns) {
            std::snprintf(note, sizeof note, "%s, %.1f s into the traffic", text.c_str(),
                          static_cast<double>(now - start_ns) * 1e-9);
        } else {
            std::snprintf(note, sizeof note, "%s", text.c_str());
        }
    }
    if (fatal) {
        failed = true;
    }
}

bool delivery_log::take_number(kind_record &record, uint32_t number) {
    if (record.seen.size() <= number) {
        // At least doubles, so numbers rising one by one rarely cause a copy: with 4 entries,
        // number 4 makes it 8, while number 20 makes it 21.
        record.seen.resize(std::max<size_t>(number + 1, record.seen.size() * 2), 0);
    }
    if (record.seen[number] != 0) {
        ++duplicates;
        return false;
    }
    record.seen[number] = 1;
    ++record.unique;
    // Counts each new message that arrives after a higher number: 0, 2, 1, 3 gives one reordering.
    if (static_cast<int64_t>(number) < record.highest) {
        ++reorderings;
    }
    record.highest = std::max<int64_t>(record.highest, number);
    return true;
}

void delivery_log::take(const uint8_t *data, int bytes) {
    // Read before the checks, so their cost does not count as latency.
    const int64_t now = clock_now_ns();
    if (bytes < message_layout::pattern) {
        ++corrupt;
        return;
    }
    const uint32_t kind_value = read_u32(data + message_layout::kind);
    const uint32_t number = read_u32(data + message_layout::number);
    const auto sent_ns = static_cast<int64_t>(read_u64(data + message_layout::sent_ns));
    if (kind_value != static_cast<uint32_t>(message_kind::small) &&
        kind_value != static_cast<uint32_t>(message_kind::large)) {
        ++corrupt;
        return;
    }
    const auto kind = static_cast<message_kind>(kind_value);
    // The kind is known to be valid by now, as message_bytes() and the pattern depend on it.
    // Messages rejected here never reach the seen table, so they cannot count as delivered.
    if (bytes != message_bytes(kind) || number >= kMostNumbers ||
        !pattern_intact(data, bytes, kind, number)) {
        ++corrupt;
        return;
    }
    // Meaningful only if the sender stamped the message from the same monotonic clock; 2,500,000
    // ns becomes 2.5 ms.
    const auto latency_ms = static_cast<float>(static_cast<double>(now - sent_ns) * 1e-6);
    if (kind == message_kind::large) {
        if (take_number(large_, number)) {
            large_latency_ms.push_back(latency_ms);
        }
    } else if (take_number(small_, number)) {
        // The first small message has no predecessor to measure from. Duplicates do not get here,
        // so they cannot shorten a gap.
        if (!small_latency_ms.empty()) {
            longest_small_gap_ms = std::max(
                longest_small_gap_ms, static_cast<double>(now - last_small_arrival_ns_) * 1e-6);
        }
        last_small_arrival_ns_ = now;
        small_latency_ms.push_back(latency_ms);
    }
    if (complete()) {
        shared_->done = true;
    }
}

bool delivery_log::complete() const {
    // While sending goes on, a receiver that keeps up would match the counts at any moment, so the
    // flag must be set too. Unique counts keep a duplicate from hiding a loss.
    return shared_->sending_finished && small_.unique == shared_->small_sent &&
           large_.unique == shared_->large_sent;
}

// Polls every millisecond until the receiver is ready, the run stops or the time is up. A run that
// stopped meanwhile yields false even with the receiver ready.
bool wait_for_receiver(run_shared &shared) {
    const int64_t give_up = clock_now_ns() + static_cast<int64_t>(kConnectS * kNsPerS);
    while (!shared.receiver_ready && shared.running() && clock_now_ns() < give_up) {
        clock_sleep_until_ns(clock_now_ns() + kNsPerS / 1000);
    }
    if (!shared.receiver_ready) {
        shared.report("the receiver never became ready", true);
        return false;
    }
    return shared.running();
}

int64_t start_traffic(run_shared &shared) {
    shared.start_ns = clock_now_ns() + static_cast<int64_t>(kStartS * kNsPerS);
    return shared.start_ns;
}

// The sent counts must be final before this call, as complete() compares against them once the
// flag is up. Only the first call sets the drain deadline, and it does so before raising the flag.
void finish_sending(run_shared &shared) {
    if (!shared.sending_finished) {
        shared.stop_ns = clock_now_ns() + static_cast<int64_t>(kDrainS * kNsPerS);
        shared.sending_finished = true;
    }
}

}  // namespace orrim_race
