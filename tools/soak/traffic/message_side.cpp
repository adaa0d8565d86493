/*
 * Drives one side of a message run and checks the library as it goes. Each tick send_next queues a
 * numbered message per channel and logs the time; deliveries and notifications come back through
 * message_delivered and message_notified, which hold them against the per-channel logs. now_ns_
 * carries the time into the callbacks, which are given none, so the calls that can trigger them
 * set it first. At the end check_counters compares the library's counts with the logs, and must
 * run before the messages object is destroyed or released.
 */
#include "traffic/message_side.h"

#include "link/clock.h"
#include "options/options.h"
#include "traffic/message_traffic.h"
#include "traffic/payload.h"

#include <orrim_connections.h>

#include <algorithm>

namespace soak {
namespace {

// With --large-messages, every 100th reliable message is longer than a
// payload: the library sends it in slices.
constexpr int kLargeMessageMin = 2048;
constexpr int kLargeMessageMax = 262144;
constexpr uint64_t kLargeMessageEvery = 100;

// Sequences are 16 bits: after the last one the next is 0.
constexpr uint16_t kLastSequence = 65535;

}  // namespace

// --- Both kinds --------------------------------------------------------------

MessageSide::MessageSide(int index, const Options &options, int pair)
    : Side(index, options, pair),
      message_log_(kMessageChannels),
      message_figures_(kMessageChannels) {}

// Starts from the library's defaults, so whatever is not set here keeps them. The callbacks are
// left out: LinkMessageSide::create adds its own.
orrim_messages_config_t MessageSide::message_settings() const {
    orrim_messages_config_t config;
    orrim_messages_default_config(&config);
    configure_message_channels(config);
    config.send_rate_bytes_per_second = options_.send_rate;
    config.redundant_copies = options_.redundant_copies;
    config.immediate_acks = options_.immediate_acks ? 1 : 0;
    return config;
}

// Picks the last of each hundred: 99, 199, 299. It depends on the number alone, so a large message
// that was refused is large again when retried, though its size is drawn anew.
bool MessageSide::large_message_due(int channel, uint64_t number) const {
    return options_.large_messages && kMessageKinds[channel] == ORRIM_MESSAGES_RELIABLE_ORDERED &&
           number % kLargeMessageEvery == kLargeMessageEvery - 1;
}

// One message a tick on each channel, each naming its side, channel and
// number in its bytes. A send that the full queue turns away is counted
// and tried again, under the same number, at the next tick.
void MessageSide::send_next(int64_t now_ns) {
    now_ns_ = now_ns;
    // Leaves room for the message header below the fragment threshold, because on_transmit reports
    // a failure for a payload sent in fragments.
    const int largest = std::min(options_.small_size,
                                 options_.fragment_threshold - ORRIM_MESSAGES_MAX_HEADER_BYTES);
    for (int c = 0; c < kMessageChannels; ++c) {
        MessageChannelLog &log = message_log_[static_cast<size_t>(c)];
        MessageFigures &figures = message_figures_[static_cast<size_t>(c)];
        // The next number is the count of messages accepted so far. With 0 to 6 queued it is 7,
        // and it stays 7 until a send succeeds.
        const auto number = static_cast<uint64_t>(log.queued_ns.size());
        const int bytes = large_message_due(c, number)
                              ? static_cast<int>(sizes_.between(kLargeMessageMin, kLargeMessageMax))
                              : static_cast<int>(sizes_.between(kMinPayloadBytes, largest));
        scratch_.resize(static_cast<size_t>(bytes));
        fill_payload(scratch_.data(), bytes, message_tag(index_, c, pair_), number);
        uint64_t id = 0;
        const int result = send_message(c, scratch_.data(), bytes, id);
        if (result == ORRIM_MESSAGES_ERROR_QUEUE_FULL ||
            result == ORRIM_MESSAGES_ERROR_QUEUE_BYTES) {
            // Both kinds of refusal count here, since take_message_counters expects the library's
            // refused_queue_full counter to equal this figure.
            ++figures.refused;
            continue;
        }
        if (result != ORRIM_MESSAGES_OK) {
            fail("could not queue " + std::string(kMessageChannelNames[c]) + " message " +
                 std::to_string(number) + ": error " + std::to_string(result));
            continue;
        }
        // A wrong id is reported, but the message is in the queue all the same. It must still be
        // logged below, or every later number on this channel would be off by one.
        if (id != message_id(c, number)) {
            fail("queued " + std::string(kMessageChannelNames[c]) + " message " +
                 std::to_string(number) + " under id " + std::to_string(id));
        }
        // The two vectors grow together, one entry per number, so that record_notification and
        // cross_check_messages can use the number as an index.
        log.queued_ns.push_back(now_ns);
        log.notified.push_back(0);
        figures.bytes_queued += static_cast<uint64_t>(bytes);
    }
}

void MessageSide::message_delivered(int channel, uint64_t id, const uint8_t *data, int bytes) {
    // Checked first, because the channel is an index into the names, kinds and logs below.
    if (channel < 0 || channel >= kMessageChannels) {
        fail("was handed a message on channel " + std::to_string(channel));
        return;
    }
    uint64_t number = 0;
    // The tag is the one the other side of the same pair puts on this channel, hence 1 - index_. A
    // message from the wrong side, channel or pair therefore does not match.
    const std::string damage =
        check_payload(data, bytes, message_tag(1 - index_, channel, pair_), number);
    // Stops before `number` is used, so that a damaged payload never reaches the log.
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

void MessageSide::message_notified(int channel, uint64_t id) {
    if (channel < 0 || channel >= kMessageChannels) {
        fail("notified of a message on channel " + std::to_string(channel));
        return;
    }
    const std::string wrong =
        record_notification(message_log_[static_cast<size_t>(channel)], channel, id);
    if (!wrong.empty()) {
        fail(wrong);
    }
}

// Without a messages object, as before create or after destroy or release, there is nothing to
// wait for. Otherwise every channel must be empty both ways: the queue for sending, the held
// messages for receiving.
bool MessageSide::settled() const {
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

void MessageSide::take_message_counters() {
    for (int c = 0; c < kMessageChannels; ++c) {
        const uint64_t *counters = orrim_messages_channel_counters(messages_, c);
        MessageFigures &figures = message_figures_[static_cast<size_t>(c)];
        const MessageChannelLog &log = message_log_[static_cast<size_t>(c)];
        // These three have no counterpart in the tool's records and are only copied for the
        // report. The counters in the rows below have one and are checked.
        figures.sent = counters[ORRIM_MESSAGES_COUNTER_SENT];
        figures.resent = counters[ORRIM_MESSAGES_COUNTER_RESENT];
        figures.repeated = counters[ORRIM_MESSAGES_COUNTER_REPEATED];
        const std::string channel = std::string("'") + kMessageChannelNames[c];
        // record_notification sets an entry once and rejects a repeat, so this counts distinct
        // messages. An acknowledgement the library counts twice shows up as a difference.
        const auto notified =
            static_cast<uint64_t>(std::count(log.notified.begin(), log.notified.end(), 1));
        const struct {
            const char *counter;
            uint64_t value;
            uint64_t expected;
        } rows[] = {
            {" acked'", counters[ORRIM_MESSAGES_COUNTER_ACKED], notified},
            {" delivered'", counters[ORRIM_MESSAGES_COUNTER_DELIVERED], log.delivered},
            {" refused_queue_full'", counters[ORRIM_MESSAGES_COUNTER_REFUSED_QUEUE_FULL],
             figures.refused},
        };
        for (const auto &row : rows) {
            if (row.value != row.expected) {
                fail("counter " + channel + row.counter + " is " + std::to_string(row.value) +
                     ", expected " + std::to_string(row.expected));
            }
        }
    }
    const uint64_t *object = orrim_messages_counters(messages_);
    // Taken from the library, as this side does not itself count the payloads that were accepted.
    tally_.payloads_delivered = object[ORRIM_MESSAGES_OBJECT_PAYLOADS_ACCEPTED];
    if (object[ORRIM_MESSAGES_OBJECT_PAYLOADS_REFUSED] != 0) {
        fail("refused " + std::to_string(object[ORRIM_MESSAGES_OBJECT_PAYLOADS_REFUSED]) +
             " message payloads");
    }
}

// The queued, delivered, notified and latency figures are filled in by cross_check_messages, so a
// record made before that lacks them.
void MessageSide::fill_record(SideRecord &record) const {
    Side::fill_record(record);
    record.messages = message_figures_;
}

// --- A messages object of its own --------------------------------------------

LinkMessageSide::LinkMessageSide(int index, const Options &options, LinkDirection &outbound)
    : MessageSide(index, options, 0), outbound_(outbound) {}

LinkMessageSide::~LinkMessageSide() { destroy(); }

// The messages object takes over the endpoint's process callback and its
// acks list; the tool sees the endpoint only for its figures.
bool LinkMessageSide::create(int64_t now_ns) {
    orrim_config_t config = endpoint_config();
    config.transmit_packet_function = &LinkMessageSide::on_transmit;
    orrim_messages_config_t messages_config = message_settings();
    messages_config.context = this;
    messages_config.receive_function = &LinkMessageSide::on_message;
    messages_config.acked_function = &LinkMessageSide::on_message_notified;
    // Set before the object exists, so that callbacks have a valid time from the start.
    now_ns_ = now_ns;
    messages_ = orrim_messages_create(&config, &messages_config, ns_to_seconds(now_ns));
    // The endpoint belongs to the messages object and is only borrowed here. If creation failed,
    // both pointers are null and the caller gets false.
    endpoint_ = messages_ != nullptr ? orrim_messages_endpoint(messages_) : nullptr;
    return messages_ != nullptr;
}

// The borrowed endpoint goes with its owner, so both pointers are cleared together. check_counters
// reads through both and has to be called before this.
void LinkMessageSide::destroy() {
    orrim_messages_destroy(messages_);
    messages_ = nullptr;
    endpoint_ = nullptr;
}

void LinkMessageSide::update(int64_t now_ns) {
    now_ns_ = now_ns;
    orrim_messages_update(messages_, ns_to_seconds(now_ns));
}

void LinkMessageSide::receive(const uint8_t *data, int bytes, int64_t now_ns) {
    // Receiving can lead to on_message, on_message_notified and, for acknowledgements,
    // on_transmit, all of which may use this time.
    now_ns_ = now_ns;
    count_received(data, bytes);
    orrim_messages_receive_packet(messages_, data, bytes, ns_to_seconds(now_ns));
}

void LinkMessageSide::flush(int64_t now_ns) {
    now_ns_ = now_ns;
    orrim_messages_flush(messages_, ns_to_seconds(now_ns));
}

void LinkMessageSide::check_counters() {
    take_message_counters();
    // The acked figure is the endpoint's own count, since this side gets no acks list to count
    // from.
    check_endpoint_counters(orrim_endpoint_counters(endpoint_)[ORRIM_COUNTER_PACKETS_ACKED]);
}

int LinkMessageSide::send_message(int channel, const uint8_t *data, int bytes, uint64_t &id) {
    return orrim_messages_send(messages_, channel, data, bytes, &id);
}

// The messages object sends from its flush and, to acknowledge a burst,
// from its receive: every datagram carries the sequence just taken, and
// each is one payload, below the fragment threshold.
void LinkMessageSide::on_transmit(void *context, uint64_t id, uint16_t sequence,
                                  const uint8_t *data, int bytes) {
    // The context is the `this` that create put into the messages configuration.
    auto *self = static_cast<LinkMessageSide *>(context);
    if (id != static_cast<uint64_t>(self->index_)) {
        self->fail("transmit callback got id " + std::to_string(id));
    }
    // The endpoint gives the next sequence, so the current one is one less. The cast makes this
    // hold across the wrap: when the next is 0, 0 - 1 becomes 65535.
    const auto sending =
        static_cast<uint16_t>(orrim_endpoint_next_packet_sequence(self->endpoint_) - 1);
    if (sequence != sending) {
        self->fail("transmitted a datagram for sequence " + std::to_string(sequence) +
                   " while sending sequence " + std::to_string(sending));
    }
    self->count_sent(data, bytes);
    if (is_fragment(data, bytes)) {
        self->fail("sent a message payload in fragments");
    }
    ++self->tally_.payloads_sent;
    // One datagram is one payload, so the chance of losing either is the same. With a
    // datagram_loss_ of 0.05, 200 payloads add up to 10 expected losses.
    self->tally_.expected_lost_payloads += self->datagram_loss_;
    if (sequence == kLastSequence) {
        ++self->tally_.sequence_wraps;
    }
    // The link gets the time of the call that led here, not a fresh clock reading.
    self->outbound_.offer(data, bytes, self->now_ns_);
}

void LinkMessageSide::on_message(void *context, int channel, uint64_t id, const uint8_t *data,
                                 int bytes) {
    static_cast<LinkMessageSide *>(context)->message_delivered(channel, id, data, bytes);
}

void LinkMessageSide::on_message_notified(void *context, int channel, uint64_t id) {
    static_cast<LinkMessageSide *>(context)->message_notified(channel, id);
}

// Each direction is checked by itself. Failures and figures go to the sender, even when it is the
// receiver's log that shows the fault.
void cross_check(LinkMessageSide &client, LinkMessageSide &server) {
    cross_check_messages(client.message_log(), client.name(), client.failures(),
                         server.message_log(), client.message_figures());
    cross_check_messages(server.message_log(), server.name(), server.failures(),
                         client.message_log(), server.message_figures());
}

// --- A connection's side -----------------------------------------------------

ConnectionSide::ConnectionSide(int index, const Options &options, int pair,
                               LibraryTime *library_time)
    : MessageSide(index, options, pair), library_time_(library_time) {}

// All three pointers are borrowed from the connection; this side never destroys them.
void ConnectionSide::adopt(orrim_connection_t *connection, int64_t now_ns) {
    now_ns_ = now_ns;
    connection_ = connection;
    messages_ = orrim_connection_messages(connection);
    endpoint_ = orrim_connection_endpoint(connection);
}

// Only forgets the pointers. From here on settled() returns true, and check_counters and send_next
// must not be called until the next adopt.
void ConnectionSide::release() {
    connection_ = nullptr;
    messages_ = nullptr;
    endpoint_ = nullptr;
}

// The time comes as an argument because the callbacks belong to the connections object, which this
// side does not drive.
void ConnectionSide::take_message(int channel, uint64_t id, const uint8_t *data, int bytes,
                                  int64_t now_ns) {
    now_ns_ = now_ns;
    message_delivered(channel, id, data, bytes);
}

// The connections object hands the endpoint's datagrams to its socket, not
// to the tool: what was sent is the endpoint's own count. The tool's count
// of fragments stays 0, as the endpoint's must: every message payload
// stays below the threshold.
void ConnectionSide::check_counters() {
    take_message_counters();
    const uint64_t *counters = orrim_endpoint_counters(endpoint_);
    tally_.payloads_sent = counters[ORRIM_COUNTER_PACKETS_SENT];
    check_endpoint_counters(counters[ORRIM_COUNTER_PACKETS_ACKED]);
}

int ConnectionSide::send_message(int channel, const uint8_t *data, int bytes, uint64_t &id) {
    // Has to be a named variable: its destructor then runs after the send has returned, so the
    // whole call is timed. An unnamed temporary would end before the call began.
    const TimedCall timed(library_time_);
    return orrim_connection_send(connection_, channel, data, bytes, &id);
}

}  // namespace soak
