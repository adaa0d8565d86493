/*
 * Drives one endpoint of the run and checks what the library does with it. Payloads go from
 * send_next into the library, come back out through on_transmit and are offered to the outbound
 * link; receive feeds the peer's datagrams in, and the callbacks check and record what they held.
 * Which of connection_, messages_ and endpoint_ are set decides the path: plain endpoint, messages
 * object or adopted connection. The callbacks are given no time, so the entry points store theirs
 * in now_ns_ before they call the library. A mismatch is recorded as a failure and the run goes
 * on. At the end check_counters needs the live objects, and check_allocator needs them gone.
 */
#include "side.h"

#include "clock.h"
#include "library_time.h"
#include "message_traffic.h"
#include "options.h"
#include "payload.h"

#include <orrim_connections.h>

#include <algorithm>
#include <cmath>

namespace soak {

namespace {

// More payloads in a row than any run loses.
constexpr uint64_t kLongestGap = uint64_t{1} << 20;

}  // namespace

// The size stream depends on the seed and the index, not on the pair: client and server draw from
// different streams, while clients of two pairs with the same seed draw the same sizes. options is
// kept by reference and must outlive the side. datagram_loss_ is a fraction, so 5 percent becomes
// 0.05.
Side::Side(int index, const Options &options, LinkDirection &outbound, int pair,
           LibraryTime *library_time)
    : index_(index),
      pair_(pair),
      library_time_(library_time),
      options_(options),
      outbound_(&outbound),
      sizes_(options.seed, 100 + static_cast<uint64_t>(index)),
      datagram_loss_(expected_loss_percent(link_settings_from(options)) / 100.0) {}

// With outbound_ null, transmit must not run for this side, since it offers each datagram to that
// link. Such a side is therefore given its objects by adopt, not by create.
Side::Side(int index, const Options &options, int pair, LibraryTime *library_time)
    : index_(index),
      pair_(pair),
      library_time_(library_time),
      options_(options),
      outbound_(nullptr),
      sizes_(options.seed, 100 + static_cast<uint64_t>(index)),
      datagram_loss_(expected_loss_percent(link_settings_from(options)) / 100.0) {}

// The library objects go in the destructor's body, before the members are destroyed: their blocks
// come from allocator_, which has to be alive to take them back.
Side::~Side() { destroy(); }

// The returned config points at this side, as callback context and through the allocator hooks, so
// the side must stay at its address and outlive whatever is made with it.
orrim_config_t Side::endpoint_config() {
    orrim_config_t config;
    orrim_default_config(&config);
    orrim_copy_string(config.name, name(), sizeof config.name);
    config.context = this;
    // The index doubles as the endpoint's id; on_transmit and on_process compare the id they are
    // given with it, which shows a callback that reached the wrong side.
    config.id = static_cast<uint64_t>(index_);
    config.max_packet_size = options_.max_packet_size;
    config.fragment_threshold = options_.fragment_threshold;
    config.fragment_size = options_.fragment_size;
    config.max_fragments =
        std::max(1, fragments_for(options_.max_packet_size, options_.fragment_size));
    config.ack_buffer_size = options_.ack_buffer;
    config.sent_packets_buffer_size = options_.sent_buffer;
    config.received_packets_buffer_size = options_.received_buffer;
    config.fragment_reassembly_buffer_size = options_.reassembly_buffer;
    config.transmit_packet_function = &Side::on_transmit;
    config.process_packet_function = &Side::on_process;
    allocator_.install(&config);
    allocator_.keep_events(false);  // runs may be long
    return config;
}

// Returns false when the library makes no object. Call it once per side: a second call would
// overwrite the pointer to the first object without freeing it.
bool Side::create(int64_t now_ns) {
    const orrim_config_t config = endpoint_config();
    now_ns_ = now_ns;
    if (options_.messages) {
        return create_messages(config, now_ns);
    }
    // One slot for each 16-bit sequence, so any sequence the library names can index the table
    // without a range check. -1 means that nothing was sent under it yet.
    index_of_sequence_.assign(65536, -1);
    endpoint_ = orrim_endpoint_create(&config, ns_to_seconds(now_ns));
    return endpoint_ != nullptr;
}

orrim_messages_config_t Side::message_settings() const {
    orrim_messages_config_t config;
    orrim_messages_default_config(&config);
    configure_message_channels(config);
    config.send_rate_bytes_per_second = message_send_rate(options_);
    config.redundant_copies = options_.redundant_copies;
    config.immediate_acks = options_.immediate_acks ? 1 : 0;
    return config;
}

// The messages object takes over the endpoint's process callback and its
// acks list; the tool sees the endpoint only for its figures.
bool Side::create_messages(const orrim_config_t &config, int64_t now_ns) {
    // The endpoint config keeps on_transmit, so datagrams still leave through this side, while
    // deliveries and notifications arrive by the two functions set here. The per-channel records
    // are sized before the object exists because those functions index them. On failure both
    // pointers end up null.
    orrim_messages_config_t messages_config = message_settings();
    messages_config.context = this;
    messages_config.receive_function = &Side::on_message;
    messages_config.acked_function = &Side::on_message_notified;
    message_log_.assign(kMessageChannels, MessageChannelLog{});
    message_figures_.assign(kMessageChannels, MessageFigures{});
    messages_ = orrim_messages_create(&config, &messages_config, ns_to_seconds(now_ns));
    endpoint_ = messages_ != nullptr ? orrim_messages_endpoint(messages_) : nullptr;
    return messages_ != nullptr;
}

// Starts the channel records afresh, so message numbers count from 0 again for this connection;
// tally_ and failures_ carry on. index_of_sequence_ is left empty, which is fine because send_next
// takes the messages path whenever messages_ is set.
void Side::adopt(orrim_connection_t *connection, int64_t now_ns) {
    now_ns_ = now_ns;
    connection_ = connection;
    messages_ = orrim_connection_messages(connection);
    endpoint_ = orrim_connection_endpoint(connection);
    message_log_.assign(kMessageChannels, MessageChannelLog{});
    message_figures_.assign(kMessageChannels, MessageFigures{});
}

// Frees nothing. Afterwards check_counters and stats have no endpoint to read, and
// messages_settled answers true because there is no messages object left to ask.
void Side::release() {
    connection_ = nullptr;
    messages_ = nullptr;
    endpoint_ = nullptr;
}

// The time is stored first because message_delivered stamps the delivery with now_ns_.
void Side::take_message(int channel, uint64_t id, const uint8_t *data, int bytes, int64_t now_ns) {
    now_ns_ = now_ns;
    message_delivered(channel, id, data, bytes);
}

// Goes through the static callback with this side as its context, so an adopted side gets the same
// channel check and bookkeeping as one that made its own messages object.
void Side::take_notification(int channel, uint64_t id) { on_message_notified(this, channel, id); }

// Frees the outermost owner and nothing below it. The connection is tested first because an
// adopted side has messages_ and endpoint_ set too, and destroying either here would free it
// twice. A messages object takes its endpoint with it, hence one call or the other.
void Side::destroy() {
    if (connection_ != nullptr) {
        release();  // the connections object frees what it made
        return;
    }
    if (messages_ != nullptr) {
        orrim_messages_destroy(messages_);
    } else {
        orrim_endpoint_destroy(endpoint_);
    }
    messages_ = nullptr;
    endpoint_ = nullptr;
}

void Side::update(int64_t now_ns) {
    now_ns_ = now_ns;
    const TimedCall timed(library_time_);
    if (messages_ != nullptr) {
        orrim_messages_update(messages_, ns_to_seconds(now_ns));
        return;
    }
    orrim_endpoint_update(endpoint_, ns_to_seconds(now_ns));
}

// Does nothing for a plain endpoint, so the caller can run the same tick in both modes.
void Side::flush(int64_t now_ns) {
    if (messages_ == nullptr) {
        return;
    }
    now_ns_ = now_ns;
    const TimedCall timed(library_time_);
    orrim_messages_flush(messages_, ns_to_seconds(now_ns));
}

// The datagram is counted before the library sees it, so the tally includes those the library
// turns away; check_counters relies on that for its bound on fragments.
void Side::receive(const uint8_t *data, int bytes, int64_t now_ns) {
    now_ns_ = now_ns;
    ++tally_.datagrams_received;
    // The low bit of the first byte marks a fragment: 0x01 and 0x03 count, 0x00 and 0x02 do not.
    // transmit applies the same test, and the two must stay alike for the tallies to compare. The
    // length test keeps an empty datagram from being read.
    if (bytes > 0 && (data[0] & 1) != 0) {
        ++tally_.fragment_datagrams_received;
    }
    if (messages_ != nullptr) {
        orrim_messages_receive_packet(messages_, data, bytes, ns_to_seconds(now_ns));
        return;
    }
    {
        // The inner block ends the timed span before collect_acks, whose checks are the tool's own
        // work.
        const TimedCall timed(library_time_);
        orrim_endpoint_receive_packet(endpoint_, data, bytes);
    }
    // Acknowledgements are taken after each datagram, not once a tick, so their round trip is
    // measured to the arrival of the datagram that brought them.
    collect_acks();
}

// One draw picks the kind of payload and a second its size. A small payload is capped by all three
// limits: with small_size 1200, a threshold of 1000 and a maximum of 4000, largest_small is 1000,
// so it still goes out whole. A fragment_ratio above 0 needs max_packet_size to exceed the
// threshold, or the range for large payloads is empty.
int Side::draw_payload_bytes() {
    const int largest_small =
        std::min({options_.small_size, options_.fragment_threshold, options_.max_packet_size});
    if (sizes_.uniform() < options_.fragment_ratio) {
        return static_cast<int>(
            sizes_.between(options_.fragment_threshold + 1, options_.max_packet_size));
    }
    return static_cast<int>(sizes_.between(kMinPayloadBytes, largest_small));
}

// On a plain endpoint this sends one payload at once; with messages it only queues, and the
// sending waits for the flush. All records are written before the library call, because
// on_transmit runs inside that call and compares each datagram with sending_sequence_.
void Side::send_next(int64_t now_ns) {
    now_ns_ = now_ns;
    if (messages_ != nullptr) {
        queue_messages(now_ns);
        return;
    }
    const int bytes = draw_payload_bytes();
    // The payload's index is its place in the send-order vectors, and the same number is written
    // into its bytes. The peer files it under that number, which is what lets cross_check line up
    // the two logs.
    const auto index = static_cast<uint64_t>(sent_time_ns_.size());
    scratch_.resize(static_cast<size_t>(bytes));
    fill_payload(scratch_.data(), bytes, payload_side(index_), index);

    // Reads the sequence that the coming send will take, without taking it.
    const uint16_t sequence = orrim_endpoint_next_packet_sequence(endpoint_);
    sent_time_ns_.push_back(now_ns);
    log_.sent_sequence.push_back(sequence);
    log_.sent_acked.push_back(0);
    // Once sequences wrap, the newer payload takes over the slot, so an acknowledgement is
    // credited to the latest payload sent under that sequence.
    index_of_sequence_[sequence] = static_cast<int64_t>(index);
    sending_sequence_ = sequence;

    const bool fragmented = bytes > options_.fragment_threshold;
    const int datagrams = fragmented ? fragments_for(bytes, options_.fragment_size) : 1;
    ++tally_.payloads_sent;
    tally_.fragmented_sent += fragmented ? 1 : 0;
    // A payload is lost when any of its datagrams is. With a loss of 0.1 and 3 datagrams it
    // arrives with chance 0.9^3 = 0.729, so 0.271 is added.
    tally_.expected_lost_payloads += 1.0 - std::pow(1.0 - datagram_loss_, datagrams);

    {
        const TimedCall timed(library_time_);
        orrim_endpoint_send_packet(endpoint_, scratch_.data(), bytes);
    }

    // The cast matters at the wrap: 65535 + 1 is 65536 as an int, and only after the cast is it
    // the 0 that the endpoint reports next.
    if (orrim_endpoint_next_packet_sequence(endpoint_) != static_cast<uint16_t>(sequence + 1)) {
        fail("sending sequence " + std::to_string(sequence) + " did not advance the sequence");
    }
    if (sequence == 65535) {
        ++tally_.sequence_wraps;
    }
}

namespace {

constexpr int kLargeMessageMin = 2048;
constexpr int kLargeMessageMax = 262144;
constexpr uint64_t kLargeMessageEvery = 100;

}  // namespace

// With --large-messages, every 100th reliable message is longer than a
// payload: the library sends it in slices.
bool Side::large_message_due(int channel, uint64_t number) const {
    // Numbers start at 0, so the large ones are 99, 199, 299 and so on. channel indexes
    // kMessageKinds and must be in range.
    return options_.large_messages && kMessageKinds[channel] == ORRIM_MESSAGES_RELIABLE_ORDERED &&
           number % kLargeMessageEvery == kLargeMessageEvery - 1;
}

// One message a tick on each channel, each naming its side, channel and
// number in its bytes. A send that the full queue turns away is counted
// and tried again, under the same number, at the next tick.
void Side::queue_messages(int64_t now_ns) {
    // Leaves room for the message header, so that an ordinary message and its header fit under the
    // fragment threshold; transmit reports any message payload that leaves in fragments.
    const int largest = std::min(options_.small_size,
                                 options_.fragment_threshold - ORRIM_MESSAGES_MAX_HEADER_BYTES);
    for (int c = 0; c < kMessageChannels; ++c) {
        MessageChannelLog &log = message_log_[static_cast<size_t>(c)];
        // The number is the count of messages accepted so far on this channel. It moves on only
        // when queued_ns grows below, which is how a refused message keeps its number. Its size is
        // drawn anew on the retry.
        const auto number = static_cast<uint64_t>(log.queued_ns.size());
        const int bytes = large_message_due(c, number)
                              ? static_cast<int>(sizes_.between(kLargeMessageMin, kLargeMessageMax))
                              : static_cast<int>(sizes_.between(kMinPayloadBytes, largest));
        scratch_.resize(static_cast<size_t>(bytes));
        fill_payload(scratch_.data(), bytes, message_tag(index_, c, pair_), number);
        uint64_t id = 0;
        int result = 0;
        {
            const TimedCall timed(library_time_);
            // An adopted side sends through the connection rather than straight into the messages
            // object beneath it, which the connection owns.
            result = connection_ != nullptr
                         ? orrim_connection_send(connection_, c, scratch_.data(), bytes, &id)
                         : orrim_messages_send(messages_, c, scratch_.data(), bytes, &id);
        }
        // Both kinds of full queue count as one refusal, and take_message_counters compares that
        // sum with the library's own counter. Going on to the next channel means that one full
        // channel does not hold up the others.
        if (result == ORRIM_MESSAGES_ERROR_QUEUE_FULL ||
            result == ORRIM_MESSAGES_ERROR_QUEUE_BYTES) {
            ++message_figures_[static_cast<size_t>(c)].refused;
            continue;
        }
        if (result != ORRIM_MESSAGES_OK) {
            fail("could not queue " + std::string(kMessageChannelNames[c]) + " message " +
                 std::to_string(number) + ": error " + std::to_string(result));
            continue;
        }
        // A wrong id is reported, yet the message is still recorded below: the library has
        // accepted it, and skipping it would put the numbers of all later messages on this channel
        // out of step.
        if (id != message_id(c, number)) {
            fail("queued " + std::string(kMessageChannelNames[c]) + " message " +
                 std::to_string(number) + " under id " + std::to_string(id));
        }
        // queued_ns and notified grow together, so a message's number indexes both.
        log.queued_ns.push_back(now_ns);
        log.notified.push_back(0);
        message_figures_[static_cast<size_t>(c)].bytes_queued += static_cast<uint64_t>(bytes);
    }
}

void Side::on_message(void *context, int channel, uint64_t id, const uint8_t *data, int bytes) {
    static_cast<Side *>(context)->message_delivered(channel, id, data, bytes);
}

void Side::on_message_notified(void *context, int channel, uint64_t id) {
    auto *self = static_cast<Side *>(context);
    // The channel is checked before it is used as an index. record_notification answers with an
    // empty string when the notification fits the records, and otherwise with the words for the
    // failure.
    if (channel < 0 || channel >= kMessageChannels) {
        self->fail("notified of a message on channel " + std::to_string(channel));
        return;
    }
    const std::string wrong =
        record_notification(self->message_log_[static_cast<size_t>(channel)], channel, id);
    if (!wrong.empty()) {
        self->fail(wrong);
    }
}

// The checks run from the outside in: channel, contents, id, then the channel's record. The first
// that fails ends the work, so a damaged or misnamed message is not entered as delivered.
void Side::message_delivered(int channel, uint64_t id, const uint8_t *data, int bytes) {
    if (channel < 0 || channel >= kMessageChannels) {
        fail("was handed a message on channel " + std::to_string(channel));
        return;
    }
    uint64_t number = 0;
    // 1 - index_ is the peer: side 0 expects messages tagged by side 1 of the same pair and
    // channel. number is filled from the payload and is used only once the check has found no
    // damage.
    const std::string damage =
        check_payload(data, bytes, message_tag(1 - index_, channel, pair_), number);
    if (!damage.empty()) {
        fail("was handed a " + std::string(kMessageChannelNames[channel]) + " message: " + damage);
        return;
    }
    // Unreliable messages carry no id; the others the one their send gave.
    if (id != ORRIM_MESSAGES_NO_ID && id != message_id(channel, number)) {
        fail("was handed " + std::string(kMessageChannelNames[channel]) + " message " +
             std::to_string(number) + " under id " + std::to_string(id));
        return;
    }
    const std::string wrong =
        record_delivery(message_log_[static_cast<size_t>(channel)], channel, number, now_ns_);
    if (!wrong.empty()) {
        fail(wrong);
    }
}

// A plain or released side counts as settled, so a caller waiting for both sides does not wait on
// one without messages.
bool Side::messages_settled() const {
    if (messages_ == nullptr) {
        return true;
    }
    for (int c = 0; c < kMessageChannels; ++c) {
        if (orrim_messages_channel_queue_depth(messages_, c) != 0 ||
            orrim_messages_channel_held(messages_, c) != 0) {
            return false;
        }
    }
    return true;
}

// The library's own counts, taken before the object goes; the tool checks
// them against its records.
void Side::take_message_counters() {
    for (int c = 0; c < kMessageChannels; ++c) {
        const uint64_t *counters = orrim_messages_channel_counters(messages_, c);
        MessageFigures &figures = message_figures_[static_cast<size_t>(c)];
        const MessageChannelLog &log = message_log_[static_cast<size_t>(c)];
        figures.sent = counters[ORRIM_MESSAGES_COUNTER_SENT];
        figures.resent = counters[ORRIM_MESSAGES_COUNTER_RESENT];
        figures.repeated = counters[ORRIM_MESSAGES_COUNTER_REPEATED];
        // Opens a quote that the texts below close after the counter's name, as in 'name acked'.
        const std::string channel = std::string("'") + kMessageChannelNames[c];
        // Counts flags rather than notification calls, so a message adds at most one however often
        // it was reported.
        const auto notified =
            static_cast<uint64_t>(std::count(log.notified.begin(), log.notified.end(), 1));
        if (counters[ORRIM_MESSAGES_COUNTER_ACKED] != notified) {
            fail("counter " + channel + " acked' is " +
                 std::to_string(counters[ORRIM_MESSAGES_COUNTER_ACKED]) + ", expected " +
                 std::to_string(notified));
        }
        if (counters[ORRIM_MESSAGES_COUNTER_DELIVERED] != log.delivered) {
            fail("counter " + channel + " delivered' is " +
                 std::to_string(counters[ORRIM_MESSAGES_COUNTER_DELIVERED]) + ", expected " +
                 std::to_string(log.delivered));
        }
        if (counters[ORRIM_MESSAGES_COUNTER_REFUSED_QUEUE_FULL] != figures.refused) {
            fail("counter " + channel + " refused_queue_full' is " +
                 std::to_string(counters[ORRIM_MESSAGES_COUNTER_REFUSED_QUEUE_FULL]) +
                 ", expected " + std::to_string(figures.refused));
        }
    }
    const uint64_t *object = orrim_messages_counters(messages_);
    // Assigned, not added: process does not run for a side with messages, so nothing else fills
    // this figure. The "packets received" row in check_counters depends on it.
    tally_.payloads_delivered = object[ORRIM_MESSAGES_OBJECT_PAYLOADS_ACCEPTED];
    if (object[ORRIM_MESSAGES_OBJECT_PAYLOADS_REFUSED] != 0) {
        fail("refused " + std::to_string(object[ORRIM_MESSAGES_OBJECT_PAYLOADS_REFUSED]) +
             " message payloads");
    }
}

// Recovers the side from the context. A wrong id is recorded, but the datagram still goes on, so
// one fault does not turn into a missing datagram as well.
void Side::on_transmit(void *context, uint64_t id, uint16_t sequence, const uint8_t *data,
                       int bytes) {
    auto *self = static_cast<Side *>(context);
    const CallbackTime own(self->library_time_);
    if (id != static_cast<uint64_t>(self->index_)) {
        self->fail("transmit callback got id " + std::to_string(id));
    }
    self->transmit(sequence, data, bytes);
}

// Returns 1 to accept the payload and 0 to refuse it. A refused payload stays out of the received
// log, so if the sender is later told it was acknowledged, cross_check reports it.
int Side::on_process(void *context, uint64_t id, uint16_t sequence, const uint8_t *data,
                     int bytes) {
    auto *self = static_cast<Side *>(context);
    const CallbackTime own(self->library_time_);
    if (id != static_cast<uint64_t>(self->index_)) {
        self->fail("process callback got id " + std::to_string(id));
    }
    return self->process(sequence, data, bytes) ? 1 : 0;
}

void Side::transmit(uint16_t sequence, const uint8_t *data, int bytes) {
    // The message library sends from its flush and, to acknowledge a burst,
    // from its receive: every datagram carries the sequence just taken.
    if (messages_ != nullptr) {
        // The cast brings the step back across the wrap: when the next sequence is 0, 0 - 1
        // becomes 65535.
        sending_sequence_ =
            static_cast<uint16_t>(orrim_endpoint_next_packet_sequence(endpoint_) - 1);
    }
    // For a plain endpoint send_next set the expected sequence, and all fragments of one payload
    // must carry it.
    if (sequence != sending_sequence_) {
        fail("transmitted a datagram for sequence " + std::to_string(sequence) +
             " while sending sequence " + std::to_string(sending_sequence_));
    }
    ++tally_.datagrams_sent;
    tally_.datagram_bytes_sent += static_cast<uint64_t>(bytes);
    if (bytes > 0 && (data[0] & 1) != 0) {
        ++tally_.fragment_datagrams_sent;
    }
    if (messages_ != nullptr) {
        // A tick's payload stays below the fragment threshold: one datagram.
        if (bytes > 0 && (data[0] & 1) != 0) {
            fail("sent a message payload in fragments");
        }
        // Message payloads are counted here because send_next only queues messages and cannot tell
        // how many payloads they will fill. With a single datagram, 1 - (1 - p)^1 is simply p.
        ++tally_.payloads_sent;
        tally_.expected_lost_payloads += datagram_loss_;
        if (sequence == 65535) {
            ++tally_.sequence_wraps;
        }
    }
    outbound_->offer(data, bytes, now_ns_);
}

// Accepts each of the peer's payloads once and notes the sequence it came under. The tag must name
// the other side of the same pair: the client of pair 3 expects 2 * 3 + 1 = 7.
bool Side::process(uint16_t sequence, const uint8_t *data, int bytes) {
    uint64_t index = 0;
    const std::string damage = check_payload(data, bytes, payload_side(1 - index_), index);
    if (!damage.empty()) {
        fail("was handed " + damage);
        return false;
    }
    // An index far beyond every one seen is damage that the tag happened to
    // miss (or a peer process gone wrong); refusing it keeps the table small.
    auto &received = log_.received_sequence;
    // With 10 entries in the table, index 1048586 is still taken and 1048587 is refused. The test
    // has to come before the resize, which would otherwise allocate for whatever index the bytes
    // gave.
    if (index > received.size() + kLongestGap) {
        fail("was handed payload " + std::to_string(index) + ", far beyond payload " +
             std::to_string(received.size()));
        return false;
    }
    // Skipped payloads get entries marked as not received: with 3 entries and index 5, entries 3
    // and 4 stay open for payloads that arrive late or not at all.
    if (received.size() <= index) {
        received.resize(static_cast<size_t>(index) + 1, TrafficLog::kNotReceived);
    }
    if (received[index] != TrafficLog::kNotReceived) {
        fail("was handed payload " + std::to_string(index) + " twice");
        return false;
    }
    // The table holds 32-bit values, so all sequences from 0 to 65535 stay distinct from the -1 of
    // kNotReceived.
    received[index] = sequence;
    ++tally_.payloads_delivered;
    return true;
}

void Side::collect_acks() {
    int count = 0;
    const uint16_t *acks = orrim_endpoint_get_acks(endpoint_, &count);
    for (int i = 0; i < count; ++i) {
        check_ack(acks[i]);
    }
    // Without the clearing, the next datagram would present the same acknowledgements again and
    // check_ack would report each as a second one. It comes after the loop because acks points at
    // the endpoint's list.
    orrim_endpoint_clear_acks(endpoint_);
}

// Accepts one acknowledgement for each payload sent. An unknown or repeated one is reported and
// left out of the round-trip figures.
void Side::check_ack(uint16_t sequence) {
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
    // Nanoseconds to milliseconds: a difference of 25,000,000 gives 25 ms.
    const double rtt_ms = static_cast<double>(now_ns_ - sent_time_ns_[at]) * 1e-6;
    // The minimum starts at 0, which no real round trip would undercut, so the first
    // acknowledgement sets it outright. This needs acks to be raised after this line, not before.
    tally_.ack_rtt_min_ms = tally_.acks == 0 ? rtt_ms : std::min(tally_.ack_rtt_min_ms, rtt_ms);
    tally_.ack_rtt_max_ms = std::max(tally_.ack_rtt_max_ms, rtt_ms);
    tally_.ack_rtt_sum_ms += rtt_ms;
    ++tally_.acks;
}

// Covers one direction, so a full check calls it twice with the roles swapped. A payload that
// arrived but was not acknowledged is no failure, since the acknowledgement may have been lost;
// the reverse is.
void cross_check(const TrafficLog &sender, const char *sender_name, Failures &sender_failures,
                 const TrafficLog &receiver, const char *receiver_name,
                 Failures &receiver_failures) {
    const std::vector<int32_t> &received = receiver.received_sequence;
    for (size_t index = 0; index < received.size(); ++index) {
        if (received[index] == TrafficLog::kNotReceived) {
            continue;
        }
        const std::string payload = "payload " + std::to_string(index);
        // An index past the sender's log is caught first, because the next test reads the sender's
        // log at that index.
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
    // The received log ends at the highest payload that arrived, so it can be shorter than the
    // sender's; an acknowledged payload beyond its end counts as not received.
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

// Needs a live endpoint, so it runs before destroy or release. The messages counters come first
// because they set payloads_delivered, which a row below uses.
void Side::check_counters() {
    if (messages_ != nullptr) {
        take_message_counters();
    }
    const uint64_t *c = orrim_endpoint_counters(endpoint_);
    if (connection_ != nullptr) {
        // The connections object hands the endpoint's datagrams to its
        // socket, not to the tool: what was sent is the endpoint's own
        // count. The tool's count of fragments stays 0, as the rows below
        // expect: every message payload stays below the threshold.
        tally_.payloads_sent = c[ORRIM_COUNTER_PACKETS_SENT];
    }
    struct Expectation {
        const char *what;
        uint64_t counter;
        uint64_t expected;
    };
    // The received row is a sum: 1000 packets received with 3 stale, 2 duplicate and 0 invalid
    // must leave 995 delivered. The rows expecting 0 state that a run produces no such packets at
    // all.
    const Expectation rows[] = {
        {"packets sent", c[ORRIM_COUNTER_PACKETS_SENT], tally_.payloads_sent},
        {"fragments sent", c[ORRIM_COUNTER_FRAGMENTS_SENT], tally_.fragment_datagrams_sent},
        // The messages object takes over the acks list: its notifications
        // are checked instead.
        {"packets acked", c[ORRIM_COUNTER_PACKETS_ACKED],
         messages_ != nullptr ? c[ORRIM_COUNTER_PACKETS_ACKED] : tally_.acks},
        // Every regular packet counted as received was either processed or
        // turned away for one of these reasons.
        {"packets received", c[ORRIM_COUNTER_PACKETS_RECEIVED],
         c[ORRIM_COUNTER_PACKETS_STALE] + c[ORRIM_COUNTER_PACKETS_DUPLICATE] +
             c[ORRIM_COUNTER_PACKETS_INVALID] + tally_.payloads_delivered},
        {"packets invalid", c[ORRIM_COUNTER_PACKETS_INVALID], 0},
        {"packets too large to send", c[ORRIM_COUNTER_PACKETS_TOO_LARGE_TO_SEND], 0},
        {"packets too large to receive", c[ORRIM_COUNTER_PACKETS_TOO_LARGE_TO_RECEIVE], 0},
    };
    for (const Expectation &row : rows) {
        if (row.counter != row.expected) {
            fail(std::string("counter '") + row.what + "' is " + std::to_string(row.counter) +
                 ", expected " + std::to_string(row.expected));
        }
    }
    // A bound, not an equality: the tally takes in every datagram with the fragment bit set,
    // before the library has judged it.
    if (c[ORRIM_COUNTER_FRAGMENTS_RECEIVED] > tally_.fragment_datagrams_received) {
        fail("counter 'fragments received' is " +
             std::to_string(c[ORRIM_COUNTER_FRAGMENTS_RECEIVED]) + ", more than the " +
             std::to_string(tally_.fragment_datagrams_received) + " fragments fed to it");
    }
}

// Run it once the library objects are gone, as blocks they still hold would be reported as leaks.
// wrong_contexts is a static count shared by all sides, so a single foreign call shows up as a
// failure on each side checked afterwards.
void Side::check_allocator() {
    if (!allocator_.first_misuse().empty()) {
        fail(allocator_.first_misuse());
    }
    if (orrim_test::RecordingAllocator::wrong_contexts() != 0) {
        fail("allocator hook called with a foreign context");
    }
    if (allocator_.live_blocks() != 0) {
        fail(std::to_string(allocator_.live_blocks()) + " blocks (" +
             std::to_string(allocator_.live_bytes()) + " bytes) still allocated after destroy");
    }
}

// Needs a live endpoint. The counters are copied out, so the result remains usable after the
// endpoint is destroyed.
Stats Side::stats() const {
    Stats s;
    orrim_endpoint_t *e = endpoint_;
    s.rtt = orrim_endpoint_rtt(e);
    s.rtt_min = orrim_endpoint_rtt_min(e);
    s.rtt_max = orrim_endpoint_rtt_max(e);
    s.rtt_avg = orrim_endpoint_rtt_avg(e);
    s.jitter_avg = orrim_endpoint_jitter_avg_vs_min_rtt(e);
    s.jitter_max = orrim_endpoint_jitter_max_vs_min_rtt(e);
    s.jitter_stddev = orrim_endpoint_jitter_stddev_vs_avg_rtt(e);
    s.packet_loss = orrim_endpoint_packet_loss(e);
    orrim_endpoint_bandwidth(e, &s.sent_kbps, &s.received_kbps, &s.acked_kbps);
    const uint64_t *counters = orrim_endpoint_counters(e);
    std::copy(counters, counters + ORRIM_COUNTER_COUNT, s.counters.begin());
    return s;
}

// Puts the side's name in front, which is why the texts passed in read as the rest of a sentence:
// "client was handed ...". Only the first text is kept, later ones just raise the count, so checks
// made earlier decide what the report says.
void Side::fail(const std::string &what) { failures_.add(std::string(name()) + " " + what); }

// A snapshot at the time of the call: taken while the endpoint lives, live_blocks includes the
// blocks it holds.
AllocatorFigures Side::allocator_figures() const {
    return {static_cast<uint64_t>(allocator_.allocations()),
            static_cast<uint64_t>(allocator_.frees()), allocator_.peak_bytes(),
            allocator_.live_blocks()};
}

}  // namespace soak
