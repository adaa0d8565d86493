// A stateful endpoint target. Endpoint T, under test, talks to a peer P with
// the same small configuration. The input's first two bytes choose the
// configuration (tables of 16 to 65 entries, fragment_size 8 to 64,
// max_fragments 3 to 16, a small acks array, the debug log on or off); the
// rest is a script of steps: raw datagrams for T, time steps (also back in
// time, and long pauses), sends on either side, deliveries of P's real
// datagrams to T (in any order, twice, truncated or with a byte changed),
// forged fragments and headers, clearing the acks, resets, failed
// allocations, T's tables written by hand, and calls back into T from
// inside its own callbacks: a nested receive (of P's datagram, or of the
// payload being processed), a nested send, an update, a reset or a destroy
// (after which T is created anew). A link with a packet table whose size
// does not divide 65536 starts 100 packets before the wrap.
//
// Checks after every step: T's process callback only ever sees a payload
// inside the datagram it was given (exactly where the header ends) or at
// offset 9 of a live reassembly block; T holds at most
// fragment_reassembly_buffer_size blocks beyond its thirteen creation
// blocks, each of 9 + k * fragment_size bytes with k <= max_fragments;
// counters never fall except on reset; every new ack is counted; and after
// destroy both allocators are back to zero blocks. After every update, of
// either endpoint and from inside a callback too, the statistics agree
// with the model of support/statistics_model.h, one model per endpoint: a
// reset keeps it, as the library keeps the figures, and an endpoint created
// anew gets a fresh one.

#include <orrim.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "script.h"
#include "support/log_capture.h"
#include "support/recording_allocator.h"
#include "support/statistics_model.h"
#include "support/wire_model.h"

namespace {

using fuzz_support::Script;

using Bytes = std::vector<uint8_t>;

orrim_config_t config_from(uint8_t a, uint8_t b) {
    static const int sent_sizes[] = {16, 20, 65, 64};
    static const int received_sizes[] = {16, 24, 33, 64};
    static const int reassembly_sizes[] = {16, 17, 32, 64};
    static const int fragment_sizes[] = {8, 16, 31, 64};
    static const int max_fragments[] = {4, 8, 16, 3};
    static const int ack_sizes[] = {32, 4, 0, 256};
    orrim_config_t config;
    orrim_default_config(&config);
    config.sent_packets_buffer_size = sent_sizes[a & 3];
    config.received_packets_buffer_size = received_sizes[(a >> 2) & 3];
    config.fragment_reassembly_buffer_size = reassembly_sizes[(a >> 4) & 3];
    config.fragment_size = fragment_sizes[(a >> 6) & 3];
    config.max_fragments = max_fragments[b & 3];
    config.fragment_threshold = (b & 0x04) != 0 ? config.fragment_size / 2 : config.fragment_size;
    config.max_packet_size = config.max_fragments * config.fragment_size;
    if ((b & 0x08) != 0) {
        // Lets the peer send more fragments than T accepts.
        config.max_packet_size += 2 * config.fragment_size;
    }
    config.ack_buffer_size = ack_sizes[(b >> 4) & 3];
    config.rtt_history_size = (b & 0x40) != 0 ? 7 : 16;
    return config;
}

class Link;

// What T's next callbacks call back into T with.
enum class Reentry : uint8_t {
    none,
    receive_datagram,
    receive_payload,
    send,
    reset,
    destroy,
    update
};
constexpr int reentry_calls = 6;

struct Side {
    explicit Side(const char *side_name) : name(side_name) {}
    const char *name;
    orrim_test::RecordingAllocator allocator{orrim_test::OnMisuse::abort};
    orrim_endpoint_t *endpoint = nullptr;
    orrim_test::StatisticsModel model;
    std::vector<Bytes> transmitted;
    int process_result = 1;
    // What T is being fed right now, for the process callback's check.
    const uint8_t *datagram = nullptr;
    int datagram_bytes = 0;
    std::set<uintptr_t> creation_blocks;
    int processed = 0;
    // Set for T only.
    Link *link = nullptr;
};

void reenter(Side &side, bool in_transmit, const uint8_t *data, int bytes);

void transmit(void *context, uint64_t, uint16_t, const uint8_t *data, int bytes) {
    auto *side = static_cast<Side *>(context);
    FUZZ_CHECK(bytes >= 4);
    FUZZ_CHECK(side->allocator.block_holding(data, bytes) != 0);
    if (side->transmitted.size() < 512) {
        side->transmitted.emplace_back(data, data + bytes);
    }
    reenter(*side, true, data, bytes);
}

// The payload lies right behind the header of the datagram being received,
// or at offset 9 of a live reassembly block.
int process(void *context, uint64_t id, uint16_t sequence, const uint8_t *data, int bytes) {
    auto *side = static_cast<Side *>(context);
    FUZZ_CHECK(id == 7);
    FUZZ_CHECK(bytes >= 0);
    const orrim_config_t &config = side->endpoint->config;
    FUZZ_CHECK(bytes <= config.max_packet_size);
    const auto address = reinterpret_cast<uintptr_t>(data);
    const auto start = reinterpret_cast<uintptr_t>(side->datagram);
    if (side->datagram != nullptr && address >= start &&
        address <= start + static_cast<uintptr_t>(side->datagram_bytes)) {
        orrim_test::wire_model::PacketHeader header;
        const int length = orrim_test::wire_model::read_packet_header(
            side->datagram, side->datagram_bytes, &header);
        FUZZ_CHECK(length >= 0);
        FUZZ_CHECK(address == start + static_cast<uintptr_t>(length));
        FUZZ_CHECK(bytes == side->datagram_bytes - length);
        FUZZ_CHECK(sequence == header.sequence);
    } else {
        const uintptr_t block = side->allocator.block_holding(data, bytes);
        FUZZ_CHECK(block != 0);
        FUZZ_CHECK(side->creation_blocks.count(block) == 0);
        FUZZ_CHECK(address == block + ORRIM_MAX_PACKET_HEADER_BYTES);
    }
    ++side->processed;
    const int result = side->process_result;
    reenter(*side, false, data, bytes);
    return result;
}

class Link {
public:
    Link(uint8_t a, uint8_t b) : config_(config_from(a, b)) {
        if ((b & 0x80) != 0) {
            log_.emplace(ORRIM_LOG_LEVEL_DEBUG, orrim_test::OnMisuse::abort,
                         orrim_test::LogCapture::Keep::count);
        } else {
            orrim_log_level(ORRIM_LOG_LEVEL_NONE);
        }
        t_.link = this;
        create(t_);
        create(p_);
        remember_creation_blocks();
        for (const auto &[address, bytes] : p_.allocator.blocks()) {
            p_.creation_blocks.insert(address);
        }
        FUZZ_CHECK(t_.creation_blocks.size() == 13 && p_.creation_blocks.size() == 13);
        remember_counters();
    }
    ~Link() {
        orrim_endpoint_destroy(t_.endpoint);
        orrim_endpoint_destroy(p_.endpoint);
        FUZZ_CHECK(t_.allocator.live_blocks() == 0 && t_.allocator.live_bytes() == 0);
        FUZZ_CHECK(p_.allocator.live_blocks() == 0 && p_.allocator.live_bytes() == 0);
        orrim_log_level(ORRIM_LOG_LEVEL_NONE);
    }
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;

    void step(Script &script) {
        const uint8_t op = script.byte();
        const bool flag = (op & 0x80) != 0;
        bool counters_may_fall = false;
        bool acks_cleared = false;
        switch ((op & 0x7F) % 18) {
            case 0: {  // a raw datagram for T
                size_t length = script.byte();
                if (flag) {
                    length *= 8;
                }
                receive(script.take(length));
                break;
            }
            case 1:  // time passes
                time_ += script.byte() * (flag ? 0.1 : 0.001);
                update_both();
                break;
            case 2:
                send(t_, script.word());
                break;
            case 3:
                send(p_, script.word());
                break;
            case 4: {  // one of P's datagrams, taken or copied
                const uint8_t index = script.byte();
                if (!p_.transmitted.empty()) {
                    const size_t i = index % p_.transmitted.size();
                    const Bytes datagram = p_.transmitted[i];
                    if (!flag) {
                        p_.transmitted.erase(p_.transmitted.begin() + static_cast<long>(i));
                    }
                    receive(datagram);
                }
                break;
            }
            case 5: {  // one of P's datagrams, with a byte changed or cut short
                const uint8_t index = script.byte();
                const uint8_t position = script.byte();
                const uint8_t change = script.byte();
                if (!p_.transmitted.empty()) {
                    Bytes datagram = p_.transmitted[index % p_.transmitted.size()];
                    if (change == 0) {
                        datagram.resize(position % (datagram.size() + 1));
                    } else {
                        datagram[position % datagram.size()] ^= change;
                    }
                    receive(datagram);
                }
                break;
            }
            case 6: {  // all of P's datagrams, in order or reversed
                std::vector<Bytes> datagrams;
                datagrams.swap(p_.transmitted);
                if (flag) {
                    for (auto it = datagrams.rbegin(); it != datagrams.rend(); ++it) {
                        receive(*it);
                    }
                } else {
                    for (const Bytes &datagram : datagrams) {
                        receive(datagram);
                    }
                }
                break;
            }
            case 7: {  // P receives what T sent, which carries T's acks back later
                std::vector<Bytes> datagrams;
                datagrams.swap(t_.transmitted);
                for (const Bytes &datagram : datagrams) {
                    receive(p_, datagram);
                }
                break;
            }
            case 8:
                orrim_endpoint_clear_acks(t_.endpoint);
                orrim_endpoint_clear_acks(p_.endpoint);
                acks_cleared = true;
                break;
            case 9:
                if (flag) {
                    orrim_endpoint_reset(p_.endpoint);
                } else {
                    orrim_endpoint_reset(t_.endpoint);
                    counters_may_fall = true;
                    acks_cleared = true;
                }
                break;
            case 10:  // T's next allocations fail: the reassembly block, mostly
                t_.allocator.fail_allocation(1 + script.byte() % 4);
                break;
            case 11:
                t_.process_result = flag ? 0 : 1;
                break;
            case 12:
                p_.transmitted.clear();
                break;
            case 13:
                forge_fragment(script, flag);
                break;
            case 14:
                forge_regular(script);
                break;
            case 16: {  // time goes back, or a long pause
                const double step = script.byte() * (flag ? 0.02 : 10.0);
                time_ += flag ? -step : step;
                update_both();
                break;
            }
            case 17:
                write_tables(script);
                break;
            default:
                arm_reentry(script);
                break;
        }
        if (interrupted_) {
            // A reset or destroy from inside a callback.
            interrupted_ = false;
            counters_may_fall = true;
            acks_cleared = true;
        }
        if (t_.endpoint == nullptr) {
            recreate_t();
        }
        check(counters_may_fall, acks_cleared);
    }

    // From inside T's callbacks: the armed call, made once per arming and
    // at most `reentries_left_` deep.
    void reenter(bool in_transmit, const uint8_t *data, int bytes) {
        if (reentry_ == Reentry::none || in_transmit != reentry_in_transmit_ ||
            reentries_left_ == 0) {
            return;
        }
        --reentries_left_;
        const Reentry call = reentry_;
        if (reentries_left_ == 0) {
            reentry_ = Reentry::none;
        }
        switch (call) {
            case Reentry::receive_datagram:
                if (!p_.transmitted.empty()) {
                    receive(t_, p_.transmitted[reentry_index_ % p_.transmitted.size()]);
                }
                break;
            case Reentry::receive_payload:
                // The payload's own bytes, where the library keeps them:
                // inside the datagram, or inside a reassembly block.
                receive_in_place(t_, data, bytes);
                break;
            case Reentry::send:
                send(t_, static_cast<uint16_t>(reentry_index_ * 5));
                break;
            case Reentry::reset:
                orrim_endpoint_reset(t_.endpoint);
                interrupted_ = true;
                break;
            case Reentry::destroy:
                orrim_endpoint_destroy(t_.endpoint);
                t_.endpoint = nullptr;
                reentry_ = Reentry::none;
                interrupted_ = true;
                break;
            case Reentry::update:
                time_ += reentry_index_ * 0.001;
                update(t_);
                break;
            case Reentry::none:
                break;
        }
    }

private:
    void create(Side &side) {
        orrim_config_t config = config_;
        config.context = &side;
        config.id = 7;
        config.transmit_packet_function = &transmit;
        config.process_packet_function = &process;
        side.allocator.install(&config);
        side.allocator.keep_events(false);
        side.endpoint = orrim_endpoint_create(&config, time_);
        FUZZ_CHECK(side.endpoint != nullptr);
        if (!divides_circle(config.sent_packets_buffer_size) ||
            !divides_circle(config.received_packets_buffer_size)) {
            start_before_the_wrap(side.endpoint);
        }
    }

    static bool divides_circle(int size) { return 65536 % size == 0; }

    // Such tables behave as the others but across the wrap: both sides start
    // where each would stand after sending and receiving 65 436 packets.
    static void start_before_the_wrap(orrim_endpoint_t *endpoint) {
        constexpr uint16_t last_passed = 65435;
        orrim_sequence_buffer_advance(endpoint->sent_packets, last_passed);
        orrim_sequence_buffer_advance(endpoint->received_packets, last_passed);
        orrim_sequence_buffer_advance(endpoint->fragment_reassembly, last_passed);
        endpoint->sequence = last_passed + 1;
        orrim_endpoint_tables_changed(endpoint);
    }

    // Each side receives an exactly sized heap copy.
    void receive(Side &side, const Bytes &datagram) {
        Bytes copy(datagram);
        copy.shrink_to_fit();
        receive_in_place(side, copy.empty() ? nullptr : copy.data(), static_cast<int>(copy.size()));
    }
    // Also from inside a callback: the datagram being received before is
    // the one again once this returns.
    void receive_in_place(Side &side, const uint8_t *data, int bytes) {
        if (side.endpoint == nullptr) {
            return;  // destroyed from inside a callback earlier in this step
        }
        const uint8_t *outer = side.datagram;
        const int outer_bytes = side.datagram_bytes;
        side.datagram = data;
        side.datagram_bytes = bytes;
        orrim_endpoint_receive_packet(side.endpoint, data, bytes);
        side.datagram = outer;
        side.datagram_bytes = outer_bytes;
    }

    void arm_reentry(Script &script) {
        const uint8_t what = script.byte();
        reentry_ = static_cast<Reentry>(1 + (what & 0x0F) % reentry_calls);
        reentry_in_transmit_ = (what & 0x80) != 0;
        reentries_left_ = 1 + (what >> 4) % 4;
        reentry_index_ = script.byte();
    }

    void remember_creation_blocks() {
        t_.creation_blocks.clear();
        creation_bytes_ = 0;
        for (const auto &[address, bytes] : t_.allocator.blocks()) {
            t_.creation_blocks.insert(address);
            creation_bytes_ += bytes;
        }
    }

    // After a destroy from inside a callback: every block of T is back, and
    // T starts over.
    void recreate_t() {
        FUZZ_CHECK(t_.allocator.live_blocks() == 0 && t_.allocator.live_bytes() == 0);
        t_.allocator.fail_allocation(0);
        t_.transmitted.clear();
        t_.model = orrim_test::StatisticsModel();
        create(t_);
        remember_creation_blocks();
        FUZZ_CHECK(t_.creation_blocks.size() == 13);
    }
    void receive(const Bytes &datagram) { receive(t_, datagram); }

    // Every update is followed by the model's, and the two must agree.
    void update(Side &side) {
        if (side.endpoint == nullptr) {
            return;  // destroyed from inside a callback earlier in this step
        }
        orrim_endpoint_update(side.endpoint, time_);
        side.model.update(side.endpoint);
        const std::string disagreement =
            orrim_test::statistics_disagreement(side.endpoint, side.model);
        if (!disagreement.empty()) {
            std::fprintf(stderr, "%s, update at %.17g s: %s\n", side.name, time_,
                         disagreement.c_str());
        }
        FUZZ_CHECK(disagreement.empty());
    }
    void update_both() {
        update(t_);
        update(p_);
    }

    // T's tables written by hand, as a tool replaying a capture may write
    // them: an RTT sample of any kind, an entry of either packet buffer
    // changed or taken out. T is told, as its contract asks.
    void write_tables(Script &script) {
        orrim_endpoint_t *endpoint = t_.endpoint;
        const uint8_t what = script.byte();
        const uint8_t where = script.byte();
        const uint16_t value = script.word();
        switch (what % 4) {
            case 0:
                endpoint->rtt_history_buffer[where % endpoint->config.rtt_history_size] =
                    rtt_sample(value);
                break;
            case 1:
                if (auto *entry = static_cast<orrim_sent_packet_data_t *>(
                        recent_entry(endpoint->sent_packets, where))) {
                    if ((what & 0x10) != 0) {
                        entry->acked = entry->acked != 0 ? 0u : 1u;
                    }
                    if ((what & 0x20) != 0) {
                        entry->time = time_ + static_cast<int16_t>(value) * 0.01;
                    }
                    if ((what & 0x40) != 0) {
                        entry->packet_bytes = static_cast<uint32_t>(value) << 15;
                    }
                }
                break;
            case 2:
                if (auto *entry = static_cast<orrim_received_packet_data_t *>(
                        recent_entry(endpoint->received_packets, where))) {
                    if ((what & 0x20) != 0) {
                        entry->time = time_ + static_cast<int16_t>(value) * 0.01;
                    }
                    if ((what & 0x40) != 0) {
                        entry->packet_bytes = static_cast<uint32_t>(value) * 65537u;
                    }
                }
                break;
            default: {
                orrim_sequence_buffer_t *buffer =
                    (what & 0x80) != 0 ? endpoint->received_packets : endpoint->sent_packets;
                orrim_sequence_buffer_remove(buffer, recent_sequence(buffer, where));
                break;
            }
        }
        orrim_endpoint_tables_changed(endpoint);
    }

    // One of the `num_entries` sequences before the buffer's, and its entry.
    static uint16_t recent_sequence(const orrim_sequence_buffer_t *buffer, uint8_t where) {
        return static_cast<uint16_t>(buffer->sequence - 1 - where % buffer->num_entries);
    }
    static void *recent_entry(orrim_sequence_buffer_t *buffer, uint8_t where) {
        return orrim_sequence_buffer_find(buffer, recent_sequence(buffer, where));
    }

    // A sample of each kind the definition tells apart: an empty slot, a
    // negative one, a NaN, the usual, tiny ones, those about the 10000 ms
    // that stands for "no minimum", those about 2^18 ms where the exact
    // sums give way to float sums, and larger ones.
    static float rtt_sample(uint16_t value) {
        const auto low = static_cast<float>(value & 0x1FFF);
        switch (value >> 13) {
            case 0:
                return -1.0f;
            case 1:
                return -low * 0.001f;
            case 2:
                return std::nanf("");
            case 3:
                return low * 0.01f;
            case 4:
                return low * 1e-6f;
            case 5:
                return 9990.0f + low * 0.005f;
            case 6:
                return 262128.0f + low * 0.004f;
            default:
                return low * 1000.0f;
        }
    }

    void send(Side &side, uint16_t size) {
        if (side.endpoint == nullptr) {
            return;
        }
        const int bytes = size % (config_.max_packet_size + 2);
        Bytes payload(static_cast<size_t>(bytes));
        for (int i = 0; i < bytes; ++i) {
            payload[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7 + side.endpoint->sequence);
        }
        orrim_endpoint_send_packet(side.endpoint, payload.data(), bytes);
    }

    // A fragment of a sequence near T's window with a chosen id and count;
    // fragment 0 carries a canonical header.
    void forge_fragment(Script &script, bool absolute) {
        const uint16_t raw = script.word();
        const auto sequence =
            absolute
                ? raw
                : static_cast<uint16_t>(t_.endpoint->received_packets->sequence +
                                        static_cast<int8_t>(raw & 0xFF) * (1 + (raw >> 8) % 8));
        const uint8_t fragment_id = script.byte();
        const uint8_t count_byte = script.byte();
        const uint8_t chunk_selector = script.byte();
        const int count = count_byte % 32;
        const int id = fragment_id % 32;
        Bytes datagram = {0x01, static_cast<uint8_t>(sequence & 0xFF),
                          static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(id),
                          static_cast<uint8_t>(count)};
        if (id == 0) {
            uint8_t header[ORRIM_MAX_PACKET_HEADER_BYTES];
            const int length = orrim_write_packet_header(
                header, sequence, static_cast<uint16_t>(sequence - 1 - (chunk_selector >> 6)),
                0xFFFFFF00u | chunk_selector);
            datagram.insert(datagram.end(), header, header + length);
        }
        // Mostly a full chunk, sometimes the short chunk of a last fragment.
        const int chunk = (chunk_selector & 0x20) != 0
                              ? chunk_selector % (config_.fragment_size + 1)
                              : config_.fragment_size;
        for (int i = 0; i < chunk; ++i) {
            datagram.push_back(static_cast<uint8_t>(sequence + i));
        }
        receive(datagram);
    }

    // A regular datagram with a chosen sequence, ack and ack bits.
    void forge_regular(Script &script) {
        const uint16_t sequence = script.word();
        const uint16_t ack = script.word();
        const uint32_t ack_bits = script.word() | static_cast<uint32_t>(script.word()) << 16;
        const int payload = script.byte();
        Bytes datagram(ORRIM_MAX_PACKET_HEADER_BYTES);
        const int length = orrim_write_packet_header(datagram.data(), sequence, ack, ack_bits);
        datagram.resize(static_cast<size_t>(length + payload), 0x5A);
        receive(datagram);
    }

    void remember_counters() {
        std::memcpy(counters_, orrim_endpoint_counters(t_.endpoint), sizeof counters_);
        orrim_endpoint_get_acks(t_.endpoint, &num_acks_);
    }

    void check(bool counters_may_fall, bool acks_cleared) {
        // The memory bound.
        const orrim_config_t &config = t_.endpoint->config;
        const uint64_t largest_block =
            ORRIM_MAX_PACKET_HEADER_BYTES + static_cast<uint64_t>(config.max_fragments) *
                                                static_cast<uint64_t>(config.fragment_size);
        FUZZ_CHECK(t_.allocator.live_blocks() <=
                   13 + static_cast<size_t>(config.fragment_reassembly_buffer_size));
        for (const auto &[address, bytes] : t_.allocator.blocks()) {
            if (t_.creation_blocks.count(address) != 0) {
                continue;
            }
            FUZZ_CHECK(bytes <= largest_block);
            FUZZ_CHECK(bytes > ORRIM_MAX_PACKET_HEADER_BYTES &&
                       (bytes - ORRIM_MAX_PACKET_HEADER_BYTES) % config.fragment_size == 0);
        }
        FUZZ_CHECK(t_.allocator.live_bytes() <=
                   creation_bytes_ + largest_block * config.fragment_reassembly_buffer_size);
        for (uintptr_t address : t_.creation_blocks) {
            FUZZ_CHECK(t_.allocator.blocks().count(address) != 0);
        }

        // Counters only grow, and each new ack is counted once.
        const uint64_t *counters = orrim_endpoint_counters(t_.endpoint);
        int num_acks = 0;
        const uint16_t *acks = orrim_endpoint_get_acks(t_.endpoint, &num_acks);
        FUZZ_CHECK(num_acks >= 0 && num_acks <= config.ack_buffer_size);
        if (!counters_may_fall) {
            for (int i = 0; i < ORRIM_COUNTER_COUNT; ++i) {
                FUZZ_CHECK(counters[i] >= counters_[i]);
            }
            const int before = acks_cleared ? 0 : num_acks_;
            FUZZ_CHECK(num_acks >= before);
            FUZZ_CHECK(counters[ORRIM_COUNTER_PACKETS_ACKED] -
                           counters_[ORRIM_COUNTER_PACKETS_ACKED] ==
                       static_cast<uint64_t>(num_acks - before));
            // An acknowledged sequence is one T has sent recently: within
            // its table as it stood when the acknowledgement came, which
            // sends later in the same step (nested ones too) may have
            // moved on since.
            for (int i = before; i < num_acks; ++i) {
                const auto age = static_cast<uint16_t>(t_.endpoint->sequence - 1 - acks[i]);
                FUZZ_CHECK(age < 2 * config.sent_packets_buffer_size);
            }
        }
        remember_counters();
    }

    // The debug log, when the input asks for it, checked line by line.
    std::optional<orrim_test::LogCapture> log_;
    orrim_config_t config_;
    double time_ = 1.0;
    Side t_{"T"};
    Side p_{"P"};
    uint64_t creation_bytes_ = 0;
    uint64_t counters_[ORRIM_COUNTER_COUNT] = {};
    int num_acks_ = 0;
    Reentry reentry_ = Reentry::none;
    bool reentry_in_transmit_ = false;
    int reentries_left_ = 0;
    uint8_t reentry_index_ = 0;
    bool interrupted_ = false;
};

void reenter(Side &side, bool in_transmit, const uint8_t *data, int bytes) {
    if (side.link != nullptr) {
        side.link->reenter(in_transmit, data, bytes);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) {
        return 0;
    }
    Script script(data + 2, size - 2);
    Link link(data[0], data[1]);
    for (int steps = 0; !script.done() && steps < 2048; ++steps) {
        link.step(script);
    }
    return 0;
}
