// A stateful target for the message layer. Object T, under test, talks to a
// peer object P with the same small configuration. The input's first byte
// chooses it (four channels whose kinds, windows of 4 to 64, 2 to 16
// messages per payload, a payload budget of 64 to 1024 bytes, the debug log
// on or off); the rest is a script of steps: raw message payloads behind a
// forged packet header (the fuzzer's own message payloads), raw datagrams,
// sends on either side, updates (P's datagrams delivered to T in any order,
// twice, cut short or with a byte changed), time steps and failed
// allocations.
//
// Checks after every step: every message T delivers lies inside the datagram
// it was given or inside a live block of T's allocator, and is no longer
// than its channel allows; queues, held messages and T's blocks stay within
// the settings' bounds (beside the endpoint's own reassembly); no id is notified twice, and each
// names a message that was sent; while only P's real datagrams reach T, P's reliable channels
// arrive at T exactly in order; after destroy both allocators are back to zero blocks.

#include <orrim.h>
#include <orrim_messages.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <vector>

#include "fuzz_check.h"
#include "messages_script.h"
#include "script.h"
#include "support/log_capture.h"
#include "support/recording_allocator.h"

namespace {

using fuzz_support::Script;
using Bytes = std::vector<uint8_t>;

constexpr int kChannels = 4;
constexpr uint64_t kHeldBlockOverhead = 4;

namespace ops = fuzz_support::message_ops;

uint64_t power_of_two_at_least(uint64_t count) {
    uint64_t size = 1;
    while (size < count) {
        size <<= 1;
    }
    return size;
}

void configure(uint8_t a, orrim_config_t &endpoint, orrim_messages_config_t &config) {
    static const int windows[] = {4, 8, 16, 64};
    static const int per_packet[] = {2, 4, 8, 16};
    static const int budgets[] = {64, 200, 512, 1024};
    static const int kinds[][kChannels] = {
        {ORRIM_MESSAGES_RELIABLE_ORDERED, ORRIM_MESSAGES_UNRELIABLE,
         ORRIM_MESSAGES_UNRELIABLE_SEQUENCED, ORRIM_MESSAGES_RELIABLE_ORDERED},
        {ORRIM_MESSAGES_RELIABLE_ORDERED, ORRIM_MESSAGES_RELIABLE_ORDERED,
         ORRIM_MESSAGES_RELIABLE_ORDERED, ORRIM_MESSAGES_RELIABLE_ORDERED},
        {ORRIM_MESSAGES_UNRELIABLE_SEQUENCED, ORRIM_MESSAGES_UNRELIABLE,
         ORRIM_MESSAGES_RELIABLE_ORDERED, ORRIM_MESSAGES_UNRELIABLE},
    };
    endpoint.sent_packets_buffer_size = 32;
    endpoint.received_packets_buffer_size = 32;
    config.num_channels = (a & 0x80) != 0 ? 3 : kChannels;
    config.max_messages_per_packet = per_packet[(a >> 2) & 3];
    config.payload_bytes = budgets[(a >> 4) & 3];
    config.redundant_copies = (a & 0x08) != 0 ? 2 : 0;
    for (int c = 0; c < kChannels; ++c) {
        orrim_messages_channel_config_t &channel = config.channels[c];
        channel.kind = kinds[(a & 3) % 3][c];
        channel.window = windows[(a + c) & 3];
        channel.max_queued_messages = 32;
        channel.max_queued_bytes = 2048;
        channel.max_message_bytes = 0;
    }
}

struct Side {
    orrim_test::RecordingAllocator allocator{orrim_test::OnMisuse::abort};
    orrim_config_t endpoint_config{};
    orrim_messages_config_t config{};
    orrim_messages_t *messages = nullptr;
    std::vector<Bytes> outbox;
    uint64_t sent[kChannels] = {};
    std::set<uint64_t> notified;
};

class Session {
public:
    explicit Session(uint8_t a) {
        for (Side *side : {&t_, &p_}) {
            orrim_default_config(&side->endpoint_config);
            side->endpoint_config.context = side;
            side->endpoint_config.transmit_packet_function = &Session::transmit;
            side->allocator.install(&side->endpoint_config);
            orrim_messages_default_config(&side->config);
            side->config.context = this;
            configure(a, side->endpoint_config, side->config);
        }
        t_.config.receive_function = &Session::t_receive;
        t_.config.acked_function = &Session::t_acked;
        p_.config.acked_function = &Session::p_acked;
        if ((a & 0x40) != 0) {
            log_.emplace(ORRIM_LOG_LEVEL_DEBUG, orrim_test::OnMisuse::abort,
                         orrim_test::LogCapture::Keep::count);
        }
        t_.messages = orrim_messages_create(&t_.endpoint_config, &t_.config, 0.0);
        p_.messages = orrim_messages_create(&p_.endpoint_config, &p_.config, 0.0);
        FUZZ_CHECK(t_.messages != nullptr && p_.messages != nullptr);
        creation_blocks_ = t_.allocator.live_blocks();
        creation_bytes_ = t_.allocator.live_bytes();
    }
    ~Session() {
        orrim_messages_destroy(t_.messages);
        orrim_messages_destroy(p_.messages);
        FUZZ_CHECK(t_.allocator.live_blocks() == 0 && p_.allocator.live_blocks() == 0);
    }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    void step(Script &script) {
        const uint8_t op = script.byte();
        switch (op % ops::count) {
            case ops::raw_payload:
                forge_payload(script);
                break;
            case ops::raw_datagram:
                receive_on_t(script.take(script.byte()));
                break;
            case ops::t_send:
                send(t_, script);
                break;
            case ops::p_send:
                send(p_, script);
                break;
            case ops::p_update:
                p_update_and_deliver(script);
                break;
            case ops::t_update:
                t_update_and_deliver();
                break;
            case ops::time_step:
                time_ += (script.byte() + 1) * 0.001;
                break;
            default:
                t_.allocator.fail_allocation(1 + (script.byte() & 3));
                break;
        }
        check_bounds();
    }

private:
    static void transmit(void *context, uint64_t, uint16_t, const uint8_t *data, int bytes) {
        static_cast<Side *>(context)->outbox.emplace_back(data, data + bytes);
    }
    static void t_receive(void *context, int channel, uint64_t id, const uint8_t *data, int bytes) {
        static_cast<Session *>(context)->on_t_delivery(channel, id, data, bytes);
    }
    static void t_acked(void *context, int channel, uint64_t id) {
        static_cast<Session *>(context)->on_acked(static_cast<Session *>(context)->t_, channel, id);
    }
    static void p_acked(void *context, int channel, uint64_t id) {
        static_cast<Session *>(context)->on_acked(static_cast<Session *>(context)->p_, channel, id);
    }

    void on_acked(Side &side, int channel, uint64_t id) {
        FUZZ_CHECK(channel >= 0 && channel < side.config.num_channels);
        FUZZ_CHECK(id >> 56 == static_cast<uint64_t>(channel));
        FUZZ_CHECK((id & 0x00FFFFFFFFFFFFFFULL) < side.sent[channel]);
        FUZZ_CHECK(side.notified.insert(id).second);
    }

    void on_t_delivery(int channel, uint64_t id, const uint8_t *data, int bytes) {
        FUZZ_CHECK(channel >= 0 && channel < t_.config.num_channels);
        FUZZ_CHECK((id == ORRIM_MESSAGES_NO_ID) == (kind(channel) == ORRIM_MESSAGES_UNRELIABLE));
        FUZZ_CHECK(id == ORRIM_MESSAGES_NO_ID || id >> 56 == static_cast<uint64_t>(channel));
        FUZZ_CHECK(bytes >= 0 &&
                   bytes <= orrim_messages_channel_max_message_bytes(t_.messages, channel));
        const bool in_datagram = data >= datagram_ && data + bytes <= datagram_ + datagram_bytes_;
        bool in_block = false;
        for (const auto &[address, block_bytes] : t_.allocator.blocks()) {
            const auto at = reinterpret_cast<uintptr_t>(data);
            if (at >= address && at + static_cast<uint64_t>(bytes) <= address + block_bytes) {
                in_block = true;
            }
        }
        FUZZ_CHECK(in_datagram || in_block);
        // P's messages carry their number: in order on reliable channels
        // while nothing forged reached T.
        if (!forged_ && bytes >= 4 && kind(channel) == ORRIM_MESSAGES_RELIABLE_ORDERED) {
            uint32_t number = 0;
            std::memcpy(&number, data, 4);
            FUZZ_CHECK(number == delivered_[channel]);
            FUZZ_CHECK((id & 0x00FFFFFFFFFFFFFFULL) == delivered_[channel]);
            ++delivered_[channel];
        }
    }

    int kind(int channel) const { return t_.config.channels[channel].kind; }

    void receive_on_t(const Bytes &datagram) {
        forged_ = true;
        deliver_to_t(datagram);
    }

    // An exactly sized heap copy, so that a read past its end is reported.
    void deliver_to_t(const Bytes &datagram) {
        std::vector<uint8_t> copy(datagram);
        datagram_ = copy.data();
        datagram_bytes_ = copy.size();
        orrim_messages_receive_packet(t_.messages, copy.data(), static_cast<int>(copy.size()),
                                      time_);
        datagram_ = nullptr;
        datagram_bytes_ = 0;
    }

    // The fuzzer's message payload behind a real header of a chosen
    // sequence.
    void forge_payload(Script &script) {
        const uint16_t sequence = script.word();
        const uint16_t ack = script.word();
        Bytes datagram(ORRIM_MAX_PACKET_HEADER_BYTES);
        const int header = orrim_write_packet_header(datagram.data(), sequence, ack, 0xFFFFFFFFU);
        datagram.resize(static_cast<size_t>(header));
        const Bytes payload = script.take(script.byte());
        datagram.insert(datagram.end(), payload.begin(), payload.end());
        receive_on_t(datagram);
    }

    void send(Side &side, Script &script) {
        const int channel = script.byte() % kChannels;
        // Most lengths fit a payload; the top of the range is longer than
        // the smaller payload budgets, and reliable channels send it in slices.
        const uint8_t length = script.byte();
        const int bytes = length < 224 ? 4 + length % 64 : 64 + (length - 224) * 60;
        const int count = 1 + script.byte() % 8;
        for (int i = 0; i < count; ++i) {
            Bytes message(static_cast<size_t>(bytes), static_cast<uint8_t>(i));
            const auto number =
                static_cast<uint32_t>(channel < side.config.num_channels ? side.sent[channel] : 0);
            std::memcpy(message.data(), &number, 4);
            uint64_t id = 0;
            if (orrim_messages_send(side.messages, channel, message.data(), bytes, &id) ==
                ORRIM_MESSAGES_OK) {
                FUZZ_CHECK(id == ((static_cast<uint64_t>(channel) << 56) | side.sent[channel]));
                ++side.sent[channel];
            }
        }
    }

    // P's tick; its datagrams go to T whole, twice, cut short, changed or
    // not at all, as the script says.
    void p_update_and_deliver(Script &script) {
        orrim_messages_update(p_.messages, time_);
        orrim_messages_flush(p_.messages, time_);
        std::vector<Bytes> datagrams;
        datagrams.swap(p_.outbox);
        const uint8_t how = script.byte();
        for (Bytes &datagram : datagrams) {
            switch (how & 7) {
                case 0:
                    deliver_to_t(datagram);
                    break;
                case 1:
                    deliver_to_t(datagram);
                    deliver_to_t(datagram);
                    break;
                case 2:
                    break;
                case 3:
                    datagram.resize(datagram.size() / 2);
                    receive_on_t(datagram);
                    break;
                case 4:
                    if (!datagram.empty()) {
                        datagram[(how >> 3) % datagram.size()] ^= 0x5A;
                    }
                    receive_on_t(datagram);
                    break;
                default:
                    held_.push_back(datagram);
                    break;
            }
        }
        // Held datagrams arrive late, after newer ones: reordering.
        if ((how & 7) == 0 && !held_.empty()) {
            for (const Bytes &late : held_) {
                deliver_to_t(late);
            }
            held_.clear();
        }
    }

    void t_update_and_deliver() {
        orrim_messages_update(t_.messages, time_);
        orrim_messages_flush(t_.messages, time_);
        std::vector<Bytes> datagrams;
        datagrams.swap(t_.outbox);
        for (const Bytes &datagram : datagrams) {
            orrim_messages_receive_packet(p_.messages, datagram.data(),
                                          static_cast<int>(datagram.size()), time_);
        }
        p_.outbox.clear();
    }

    void check_bounds() {
        uint64_t held_bound = 0;
        // The blocks that grow with the traffic: per channel its slots, ring
        // and receive window, and the sent packets' message references.
        uint64_t grown_blocks = 1;
        uint64_t grown_bytes =
            4 * power_of_two_at_least(
                    static_cast<uint64_t>(t_.endpoint_config.sent_packets_buffer_size) *
                    static_cast<uint64_t>(t_.config.max_messages_per_packet));
        for (int c = 0; c < t_.config.num_channels; ++c) {
            const orrim_messages_channel_config_t &channel = t_.config.channels[c];
            FUZZ_CHECK(orrim_messages_channel_queue_depth(t_.messages, c) <=
                       channel.max_queued_messages);
            FUZZ_CHECK(orrim_messages_channel_queue_bytes(t_.messages, c) <=
                       channel.max_queued_bytes);
            FUZZ_CHECK(orrim_messages_channel_held(t_.messages, c) <= channel.window);
            grown_blocks += 3;
            grown_bytes +=
                40 * power_of_two_at_least(static_cast<uint64_t>(channel.max_queued_messages)) +
                static_cast<uint64_t>(channel.max_queued_bytes);
            if (channel.kind == ORRIM_MESSAGES_RELIABLE_ORDERED) {
                held_bound += static_cast<uint64_t>(channel.window);
                grown_bytes +=
                    32 * power_of_two_at_least(static_cast<uint64_t>(channel.window)) +
                    static_cast<uint64_t>(orrim_messages_channel_max_message_bytes(t_.messages, c));
            }
        }
        // Each held message pins at most one block of one payload; the
        // endpoint's reassembly of forged fragments has its own bound.
        const orrim_config_t &endpoint = t_.endpoint_config;
        const auto reassembly_slots =
            static_cast<uint64_t>(endpoint.fragment_reassembly_buffer_size);
        const uint64_t reassembly_bytes =
            reassembly_slots *
            (ORRIM_MAX_PACKET_HEADER_BYTES + static_cast<uint64_t>(endpoint.max_fragments) *
                                                 static_cast<uint64_t>(endpoint.fragment_size));
        FUZZ_CHECK(t_.allocator.live_blocks() <=
                   creation_blocks_ + reassembly_slots + held_bound + grown_blocks);
        FUZZ_CHECK(t_.allocator.live_bytes() <=
                   creation_bytes_ + reassembly_bytes + grown_bytes +
                       held_bound *
                           (kHeldBlockOverhead + static_cast<uint64_t>(t_.config.payload_bytes)));
    }

    Side t_;
    Side p_;
    std::optional<orrim_test::LogCapture> log_;
    std::vector<Bytes> held_;
    size_t creation_blocks_ = 0;
    uint64_t creation_bytes_ = 0;
    double time_ = 0.0;
    bool forged_ = false;
    const uint8_t *datagram_ = nullptr;
    size_t datagram_bytes_ = 0;
    uint32_t delivered_[kChannels] = {};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Script script(data, size);
    Session session(script.byte());
    for (int steps = 0; steps < 512 && !script.done(); ++steps) {
        session.step(script);
    }
    return 0;
}
