/*
 * Runs one plain endpoint and logs what it sends and what it is handed, so that the logs of two
 * sides can be compared afterwards. A send draws a size, fills a payload and logs it under the
 * endpoint's next sequence before the library gets it; the library hands datagrams back through
 * on_transmit, which offers them to the link. A received datagram goes into the library, which
 * passes payloads to on_process, and acknowledgements are collected straight after. The callbacks
 * carry no time, so the calls that enter the library store now_ns_ first. The logs are joined by
 * send index, because sequences repeat after 65536 sends.
 */
#include "traffic/packet_side.h"

#include "link/clock.h"
#include "options/options.h"
#include "traffic/payload.h"

#include <algorithm>
#include <cmath>

namespace soak {
namespace {

// More payloads in a row than any run loses.
constexpr uint64_t kLongestGap = uint64_t{1} << 20;

// Sequences are 16 bits: after the last one the next is 0.
constexpr uint16_t kLastSequence = 65535;
// One slot for each value of a uint16_t, so that a sequence can index the table without a range
// check.
constexpr size_t kSequences = 65536;

}  // namespace

// The link is kept by reference and must outlive every send of this side.
PacketSide::PacketSide(int index, const Options &options, LinkDirection &outbound)
    : Side(index, options, 0), outbound_(outbound) {}

// The endpoint has to go here, while the allocator in the base class that it was made with still
// exists.
PacketSide::~PacketSide() { destroy(); }

// In the sequence table -1 means that nothing was sent under that sequence yet. Returns false when
// the library makes no endpoint.
bool PacketSide::create(int64_t now_ns) {
    orrim_config_t config = endpoint_config();
    config.transmit_packet_function = &PacketSide::on_transmit;
    config.process_packet_function = &PacketSide::on_process;
    now_ns_ = now_ns;
    index_of_sequence_.assign(kSequences, -1);
    endpoint_ = orrim_endpoint_create(&config, ns_to_seconds(now_ns));
    return endpoint_ != nullptr;
}

// Clearing the pointer keeps the destructor, which calls this again, from passing on an endpoint
// already destroyed.
void PacketSide::destroy() {
    orrim_endpoint_destroy(endpoint_);
    endpoint_ = nullptr;
}

void PacketSide::update(int64_t now_ns) {
    now_ns_ = now_ns;
    orrim_endpoint_update(endpoint_, ns_to_seconds(now_ns));
}

// Acknowledgements are collected after each datagram, so that check_ack measures their round trip
// up to the arrival of the datagram that brought them.
void PacketSide::receive(const uint8_t *data, int bytes, int64_t now_ns) {
    now_ns_ = now_ns;
    count_received(data, bytes);
    orrim_endpoint_receive_packet(endpoint_, data, bytes);
    collect_acks();
}

int PacketSide::draw_payload_bytes() {
    // The smallest of the three limits keeps a small payload within the threshold, so it travels
    // as one datagram: small_size 400, threshold 1024 and maximum 4096 give 400.
    const int largest_small =
        std::min({options_.small_size, options_.fragment_threshold, options_.max_packet_size});
    // One byte above the threshold is the smallest size that send_next counts as fragmented. A
    // draw from this branch needs a maximum above the threshold.
    if (sizes_.uniform() < options_.fragment_ratio) {
        return static_cast<int>(
            sizes_.between(options_.fragment_threshold + 1, options_.max_packet_size));
    }
    return static_cast<int>(sizes_.between(kMinPayloadBytes, largest_small));
}

void PacketSide::send_next(int64_t now_ns) {
    now_ns_ = now_ns;
    const int bytes = draw_payload_bytes();
    const auto index = static_cast<uint64_t>(sent_time_ns_.size());
    scratch_.resize(static_cast<size_t>(bytes));
    fill_payload(scratch_.data(), bytes, index_, index);

    // Read before the send, which moves the endpoint on to the following sequence.
    const uint16_t sequence = orrim_endpoint_next_packet_sequence(endpoint_);
    // The send times, sequences and acknowledged marks grow together, so one send index names the
    // same payload in all three.
    sent_time_ns_.push_back(now_ns);
    log_.sent_sequence.push_back(sequence);
    log_.sent_acked.push_back(0);
    // After a wrap the newest payload takes the slot: payload 65541 replaces payload 5, and an
    // acknowledgement of that sequence then counts for 65541.
    index_of_sequence_[sequence] = static_cast<int64_t>(index);
    sending_sequence_ = sequence;

    const bool fragmented = bytes > options_.fragment_threshold;
    const int datagrams = fragmented ? fragments_for(bytes, options_.fragment_size) : 1;
    ++tally_.payloads_sent;
    tally_.fragmented_sent += fragmented ? 1 : 0;
    // A payload is lost when any one of its datagrams is. With 1% loss and 4 fragments that is 1 -
    // 0.99^4, about 0.039, added to the expected number of lost payloads.
    tally_.expected_lost_payloads += 1.0 - std::pow(1.0 - datagram_loss_, datagrams);

    orrim_endpoint_send_packet(endpoint_, scratch_.data(), bytes);

    // The cast brings the sum back to 16 bits, so that 65535 + 1 compares as 0.
    if (orrim_endpoint_next_packet_sequence(endpoint_) != static_cast<uint16_t>(sequence + 1)) {
        fail("sending sequence " + std::to_string(sequence) + " did not advance the sequence");
    }
    if (sequence == kLastSequence) {
        ++tally_.sequence_wraps;
    }
}

// A mismatch is recorded as a failure, but the datagram still goes out. It is counted before the
// link gets it, so the tally of sent datagrams does not depend on what the link does with it.
void PacketSide::on_transmit(void *context, uint64_t id, uint16_t sequence, const uint8_t *data,
                             int bytes) {
    auto *self = static_cast<PacketSide *>(context);
    if (id != static_cast<uint64_t>(self->index_)) {
        self->fail("transmit callback got id " + std::to_string(id));
    }
    if (sequence != self->sending_sequence_) {
        self->fail("transmitted a datagram for sequence " + std::to_string(sequence) +
                   " while sending sequence " + std::to_string(self->sending_sequence_));
    }
    self->count_sent(data, bytes);
    self->outbound_.offer(data, bytes, self->now_ns_);
}

int PacketSide::on_process(void *context, uint64_t id, uint16_t sequence, const uint8_t *data,
                           int bytes) {
    auto *self = static_cast<PacketSide *>(context);
    if (id != static_cast<uint64_t>(self->index_)) {
        self->fail("process callback got id " + std::to_string(id));
    }
    return self->process(sequence, data, bytes) ? 1 : 0;
}

bool PacketSide::process(uint16_t sequence, const uint8_t *data, int bytes) {
    uint64_t index = 0;
    // The payload must carry the tag of the peer, side 1 - index_; one of this side's own coming
    // back would fail the check.
    const std::string damage = check_payload(data, bytes, 1 - index_, index);
    if (!damage.empty()) {
        fail("was handed " + damage);
        return false;
    }
    // An index far beyond every one seen is damage that the tag happened to
    // miss (or a peer process gone wrong); refusing it keeps the table small.
    auto &received = log_.received_sequence;
    if (index > received.size() + kLongestGap) {
        fail("was handed payload " + std::to_string(index) + ", far beyond payload " +
             std::to_string(received.size()));
        return false;
    }
    // The table reaches up to the highest index seen. With 3 entries, payload 5 grows it to 6 and
    // leaves 3 and 4 marked as not received until they arrive.
    if (received.size() <= index) {
        received.resize(static_cast<size_t>(index) + 1, TrafficLog::kNotReceived);
    }
    if (received[index] != TrafficLog::kNotReceived) {
        fail("was handed payload " + std::to_string(index) + " twice");
        return false;
    }
    received[index] = sequence;
    ++tally_.payloads_delivered;
    return true;
}

void PacketSide::collect_acks() {
    int count = 0;
    const uint16_t *acks = orrim_endpoint_get_acks(endpoint_, &count);
    for (int i = 0; i < count; ++i) {
        check_ack(acks[i]);
    }
    // Without this the next call would read the same acknowledgements again, and check_ack would
    // report each as a second one.
    orrim_endpoint_clear_acks(endpoint_);
}

void PacketSide::check_ack(uint16_t sequence) {
    const std::string what = "acknowledgement of sequence " + std::to_string(sequence);
    const int64_t index = index_of_sequence_[sequence];
    if (index < 0) {
        fail(what + ", which was never sent");
        return;
    }
    const auto at = static_cast<size_t>(index);
    if (log_.sent_acked[at] != 0) {
        fail("second " + what + " (payload " + std::to_string(index) + ")");
        return;
    }
    log_.sent_acked[at] = 1;
    const double rtt_ms = static_cast<double>(now_ns_ - sent_time_ns_[at]) * 1e-6;
    // The first acknowledgement sets the minimum outright, whatever the field held before, so acks
    // may only be incremented after this line.
    tally_.ack_rtt_min_ms = tally_.acks == 0 ? rtt_ms : std::min(tally_.ack_rtt_min_ms, rtt_ms);
    tally_.ack_rtt_max_ms = std::max(tally_.ack_rtt_max_ms, rtt_ms);
    tally_.ack_rtt_sum_ms += rtt_ms;
    ++tally_.acks;
}

void cross_check(const TrafficLog &sender, const char *sender_name, Failures &sender_failures,
                 const TrafficLog &receiver, const char *receiver_name,
                 Failures &receiver_failures) {
    const std::vector<int32_t> &received = receiver.received_sequence;
    for (size_t index = 0; index < received.size(); ++index) {
        if (received[index] == TrafficLog::kNotReceived) {
            continue;
        }
        const std::string payload = "payload " + std::to_string(index);
        // With 10 payloads sent the valid indices are 0 to 9; index 10 is already one that the
        // sender does not know.
        if (index >= sender.sent_sequence.size()) {
            receiver_failures.add(std::string(receiver_name) + " was handed " + payload +
                                  ", which the " + sender_name + " has not sent");
        } else if (sender.sent_sequence[index] != received[index]) {
            receiver_failures.add(std::string(receiver_name) + " was handed " + payload +
                                  " as sequence " + std::to_string(received[index]) +
                                  "; it was sent as " +
                                  std::to_string(sender.sent_sequence[index]));
        }
    }
    // The receiver's table ends at its highest payload, so an index past the end also means not
    // received. The reverse, a payload received but never acknowledged, is no failure.
    for (size_t index = 0; index < sender.sent_acked.size(); ++index) {
        if (sender.sent_acked[index] != 0 &&
            (index >= received.size() || received[index] == TrafficLog::kNotReceived)) {
            sender_failures.add(std::string(sender_name) + " acknowledgement of sequence " +
                                std::to_string(sender.sent_sequence[index]) + " (payload " +
                                std::to_string(index) + "), which the " + receiver_name +
                                " never processed");
        }
    }
}

void cross_check(PacketSide &client, PacketSide &server) {
    cross_check(client.log(), client.name(), client.failures(), server.log(), server.name(),
                server.failures());
    cross_check(server.log(), server.name(), server.failures(), client.log(), client.name(),
                client.failures());
}

}  // namespace soak
