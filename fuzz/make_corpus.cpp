// Writes the seed corpus of the fuzz targets: datagrams of every kind made
// by real endpoints (regular packets with each header form, every fragment
// of a packet, fragment 0 alone and in its variants), and scripts for the
// stateful targets that already exchange traffic or complete handshakes. Run it with the corpus
// directory (fuzz/corpus) as its one argument; it writes into one
// subdirectory per target, which must exist.

#include <orrim.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "connections_script.h"
#include "record/exchange.h"
#include "messages_script.h"
#include "support/connections_wire.h"
#include "support/messages_wire.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string corpus_directory;
int files_written = 0;

void write(const std::string &target, const std::string &name, const Bytes &bytes) {
    const std::string path = corpus_directory + "/" + target + "/" + name;
    FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    ++files_written;
}

Bytes concat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An endpoint whose transmitted datagrams are kept.
struct Recorder {
    std::vector<Bytes> sent;
    orrim_endpoint_t *endpoint = nullptr;

    explicit Recorder(orrim_config_t config) {
        config.context = this;
        config.transmit_packet_function = [](void *context, uint64_t, uint16_t, const uint8_t *data,
                                             int bytes) {
            static_cast<Recorder *>(context)->sent.emplace_back(data, data + bytes);
        };
        config.process_packet_function = [](void *, uint64_t, uint16_t, const uint8_t *, int) {
            return 1;
        };
        endpoint = orrim_endpoint_create(&config, 0.0);
    }
    ~Recorder() { orrim_endpoint_destroy(endpoint); }
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    std::vector<Bytes> send(int bytes) {
        sent.clear();
        Bytes payload(static_cast<size_t>(bytes));
        for (int i = 0; i < bytes; ++i) {
            payload[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
        }
        orrim_endpoint_send_packet(endpoint, payload.data(), bytes);
        return sent;
    }
    void receive(const Bytes &datagram) {
        orrim_endpoint_receive_packet(endpoint, datagram.data(), static_cast<int>(datagram.size()));
    }
};

orrim_config_t config_with(int fragment_size, int max_fragments, int threshold) {
    orrim_config_t config;
    orrim_default_config(&config);
    config.fragment_size = fragment_size;
    config.max_fragments = max_fragments;
    config.fragment_threshold = threshold;
    config.max_packet_size = fragment_size * max_fragments;
    return config;
}

// Makes `receiver` hold the sequences of `sender` that `keep` selects, so
// that the receiver's next headers carry varied ack bits.
void exchange(Recorder &sender, Recorder &receiver, int packets, unsigned keep) {
    for (int i = 0; i < packets; ++i) {
        for (const Bytes &datagram : sender.send(4)) {
            if ((keep >> (i % 32)) & 1) {
                receiver.receive(datagram);
            }
        }
    }
}

void packet_header_corpus() {
    const std::string t = "fuzz_packet_header";
    write(t, "example_first_packet", {0x3E, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00});
    write(t, "example_distance", {0x20, 0xE8, 0x03, 0x02});
    write(t, "example_two_bytes", {0x0A, 0x34, 0x12, 0x00, 0x0F, 0xFE, 0xF0});
    write(t, "example_nine_bytes", {0x1E, 0x05, 0x00, 0x2C, 0x01, 0x78, 0x56, 0x34, 0x12});
    write(t, "example_wrap", {0x30, 0x03, 0x00, 0x09, 0x7F});
    write(t, "example_distance_256", {0x00, 0x00, 0x01, 0x00, 0x00});
    write(t, "non_canonical_ff_byte", {0x22, 0xE8, 0x03, 0x02, 0xFF});
    write(t, "high_prefix_bits", {0xE0, 0x01, 0x00, 0x01, 0x55});
    write(t, "fragment_prefix", {0x01, 0x07, 0x00, 0x00, 0x02});

    Recorder a(config_with(1024, 16, 1024));
    Recorder b(config_with(1024, 16, 1024));
    write(t, "endpoint_first_with_payload", a.send(20).front());
    exchange(a, b, 40, 0xB5AD6F3Bu);
    write(t, "endpoint_ack_bits_mixed", b.send(0).front());
    exchange(a, b, 40, 0xFFFFFFFFu);
    write(t, "endpoint_ack_bits_full", b.send(3).front());
}

// Input of the fragment target: max_fragments selector (value - 1),
// fragment_size selector, store entry count (0: the datagram's), datagram.
Bytes fragment_input(uint8_t max_fragments_selector, uint8_t size_selector, uint8_t total,
                     const Bytes &datagram) {
    return concat({max_fragments_selector, size_selector, total}, datagram);
}

void fragment_header_corpus() {
    const std::string t = "fuzz_fragment_header";
    {
        // fragment_size 64 is selector 63; max_fragments 16 is selector 15.
        Recorder a(config_with(64, 16, 64));
        Recorder b(config_with(64, 16, 64));
        exchange(b, a, 20, 0x0000F0F3u);
        const std::vector<Bytes> three = a.send(150);
        for (size_t i = 0; i < three.size(); ++i) {
            write(t, "three_fragments_" + std::to_string(i), fragment_input(15, 63, 0, three[i]));
        }
        const std::vector<Bytes> full = a.send(64 * 16);
        write(t, "sixteen_fragments_0", fragment_input(15, 63, 0, full.front()));
        write(t, "sixteen_fragments_15", fragment_input(15, 63, 0, full.back()));
        write(t, "too_many_fragments", fragment_input(7, 63, 0, full.back()));
        write(t, "store_into_smaller_entry", fragment_input(15, 63, 2, full[5]));
        const std::vector<Bytes> exact = a.send(128);
        write(t, "exact_multiple_last", fragment_input(15, 63, 0, exact.back()));
        Bytes non_canonical = three.front();
        non_canonical[5] |= 0x40;
        write(t, "fragment_0_non_canonical", fragment_input(15, 63, 0, non_canonical));
    }
    {
        // Fragment 0 that is also the last: threshold below fragment_size.
        Recorder a(config_with(64, 4, 16));
        write(t, "single_fragment", fragment_input(3, 63, 0, a.send(40).front()));
        write(t, "single_fragment_headers_only", fragment_input(3, 63, 0, a.send(17).front()));
    }
    {
        // The defaults: fragment_size 1024 is selector 195.
        Recorder a(config_with(1024, 16, 1024));
        const std::vector<Bytes> fragments = a.send(2500);
        for (size_t i = 0; i < fragments.size(); ++i) {
            write(t, "default_2500_" + std::to_string(i), fragment_input(15, 195, 0, fragments[i]));
        }
    }
    write(t, "empty_last_fragment", fragment_input(15, 63, 0, {0x01, 0x07, 0x00, 0x01, 0x01}));
}

// Steps of the endpoint target's script (see fuzz_endpoint.cpp).
enum Op : uint8_t {
    raw = 0,
    time_step = 1,
    t_send = 2,
    p_send = 3,
    deliver_one = 4,
    deliver_changed = 5,
    deliver_all = 6,
    peer_receive = 7,
    clear_acks = 8,
    reset = 9,
    fail_allocation = 10,
    process_result = 11,
    drop = 12,
    forge_fragment = 13,
    forge_regular = 14,
    reenter = 15,
    odd_time = 16,
    write_tables = 17,
};

constexpr uint8_t flag = 0x80;

Bytes word(int value) {
    return {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8)};
}

// A round trip: P sends a payload, T gets it, T answers, P gets the answer.
Bytes round_trip(int p_bytes, int t_bytes, bool reversed) {
    Bytes s = concat({p_send}, word(p_bytes));
    s.push_back(reversed ? deliver_all | flag : deliver_all);
    s = concat(s, concat({t_send}, word(t_bytes)));
    s.push_back(peer_receive);
    s = concat(s, {time_step, 20});
    return s;
}

void endpoint_corpus() {
    const std::string t = "fuzz_endpoint";
    // Config byte a: tables 16/16/16, fragment_size 16 (0x40); byte b:
    // max_fragments 8, acks 32, debug log on.
    const Bytes config = {0x40, 0x81};
    Bytes exchange_script = config;
    for (int i = 0; i < 24; ++i) {
        exchange_script = concat(exchange_script, round_trip(10 + 9 * i, 5 + 11 * i, i % 3 == 0));
    }
    write(t, "exchange", exchange_script);

    Bytes out_of_order = concat(config, concat({p_send}, word(100)));
    for (int i : {6, 2, 0, 4, 1, 1, 3, 5}) {
        out_of_order = concat(out_of_order,
                              {static_cast<uint8_t>(deliver_one | flag), static_cast<uint8_t>(i)});
    }
    out_of_order = concat(out_of_order, {deliver_changed, 0, 3, 0x10, deliver_changed, 1, 2, 0});
    write(t, "fragments_out_of_order", out_of_order);

    Bytes memory = concat(config, concat({p_send}, word(120)));
    memory = concat(memory, {fail_allocation, 0, deliver_one | flag, 0, deliver_all, p_send, 60, 0,
                             fail_allocation, 0, deliver_all});
    memory = concat(memory, round_trip(30, 30, false));
    write(t, "allocation_failure", memory);

    Bytes flood = {0x00, 0x83};  // fragment_size 8, max_fragments 3
    for (int i = 0; i < 80; ++i) {
        flood = concat(flood, concat({forge_fragment},
                                     concat(word(i * 3), {static_cast<uint8_t>(i % 3), 2, 0})));
    }
    flood = concat(flood, concat({static_cast<uint8_t>(forge_fragment | flag)},
                                 concat(word(40000), {0, 2, 0})));
    write(t, "fragment_flood", flood);

    Bytes forged = config;
    for (int i = 0; i < 6; ++i) {
        forged = concat(forged, concat({t_send}, word(4)));
    }
    forged = concat(
        forged,
        concat({forge_regular},
               concat(word(3), concat(word(5), concat(word(0xFFFF), concat(word(0xFFFF), {4}))))));
    forged = concat(
        forged, concat({forge_regular},
                       concat(word(3), concat(word(5), concat(word(0), concat(word(0), {0}))))));
    forged = concat(
        forged,
        concat({forge_regular},
               concat(word(30000), concat(word(2), concat(word(0x00FF), concat(word(0), {1}))))));
    forged = concat(forged, {clear_acks, reset, process_result | flag});
    forged = concat(forged, round_trip(50, 0, false));
    write(t, "forged_headers", forged);

    // Real datagrams given as raw bytes, some cut short.
    orrim_config_t peer_config;
    orrim_default_config(&peer_config);
    peer_config.fragment_size = 16;
    peer_config.max_fragments = 8;
    peer_config.fragment_threshold = 16;
    peer_config.max_packet_size = 128;
    Recorder peer(peer_config);
    Bytes raws = config;
    for (int bytes : {0, 16, 17, 100, 128}) {
        for (const Bytes &datagram : peer.send(bytes)) {
            raws = concat(raws, {raw, static_cast<uint8_t>(datagram.size())});
            raws = concat(raws, datagram);
            raws = concat(raws, {raw, static_cast<uint8_t>(datagram.size() / 2)});
            raws.insert(raws.end(), datagram.begin(),
                        datagram.begin() + static_cast<long>(datagram.size() / 2));
        }
    }
    write(t, "raw_datagrams", raws);

    // Larger tables, too large payloads both ways, resets on both sides.
    Bytes large = {0xFF, 0x3C};
    for (int i = 0; i < 10; ++i) {
        large = concat(large, round_trip(64 * 18 + i, 64 * 16 + 1, true));
    }
    large = concat(large, {reset | flag, reset, clear_acks});
    large = concat(large, round_trip(700, 3, false));
    write(t, "large_payloads", large);

    // Calls back into T from inside its callbacks, between exchanges.
    Bytes reentry = config;
    // The reenter step's byte: the call (0 receive one of P's datagrams,
    // 1 receive the payload itself, 2 send, 3 reset, 4 destroy, 5 update),
    // 0x80 for the transmit callback, (depth - 1) << 4. Each goes with the
    // size of what P sends next, or 0 for a send of T.
    const std::vector<std::pair<uint8_t, int>> armed = {
        {0x31, 100}, {0x10, 30}, {0x82, 0},  {0x22, 40}, {0x03, 60}, {0x83, 0},
        {0x84, 0},   {0x04, 20}, {0x01, 16}, {0x15, 50}, {0x85, 0},
    };
    for (const auto &[what, p_bytes] : armed) {
        reentry = concat(reentry, {reenter, what, 3});
        if (p_bytes > 0) {
            reentry = concat(reentry, concat({p_send}, word(p_bytes)));
            reentry = concat(reentry, concat({p_send}, word(p_bytes / 2)));
            reentry.push_back(deliver_all);
        } else {
            reentry = concat(reentry, concat({t_send}, word(70)));
        }
        reentry = concat(reentry, round_trip(12, 34, false));
    }
    write(t, "reentry", reentry);

    // Tables the statistics tallies follow (64 entries, or 32 and a history
    // of 7), and traffic that makes them count again: times going back,
    // long pauses, late and lost datagrams, sequences far ahead and just
    // behind, tables written by hand, updates from inside a callback.
    const std::pair<Bytes, const char *> tallied[] = {{{0x4F, 0x01}, "odd_times_64"},
                                                      {{0x4A, 0x41}, "odd_times_32"}};
    for (const auto &[tallied_config, name] : tallied) {
        Bytes odd = tallied_config;
        for (int i = 0; i < 200; ++i) {
            // P keeps a copy of every other datagram back, to deliver late.
            odd = concat(odd, concat({p_send}, word(5 + i % 40)));
            odd = concat(odd, {static_cast<uint8_t>(deliver_one | (i % 2 == 0 ? flag : 0)), 0});
            odd = concat(odd, concat({t_send}, word(3 + i % 23)));
            odd.push_back(peer_receive);
            odd = concat(odd, {time_step, static_cast<uint8_t>(17 + i % 5)});
            if (i % 9 == 4) {
                odd = concat(odd, {deliver_all | flag});
            }
            if (i % 100 == 60) {
                odd = concat(odd, {odd_time | flag, static_cast<uint8_t>(1 + i % 4)});
            }
            if (i == 40 || i == 120) {
                odd = concat(odd, {odd_time, 30});
            }
            if (i % 11 == 5 || i == 190) {
                // P's sequences run from 0, one a step: a jump just past the
                // tally's front, late arrivals behind it, and at last one
                // far ahead.
                const int sequence = i == 190 ? i + 20000 : i + 20;
                odd = concat(
                    odd, concat({forge_regular},
                                concat(word(sequence), concat(word(i), {0xFF, 0xFF, 0, 0, 8}))));
            }
            if (i % 90 == 85) {
                // An RTT sample of each kind, an entry's time, its bytes.
                odd = concat(odd, concat({write_tables, 0, static_cast<uint8_t>(i)},
                                         word((i / 10 % 8) << 13 | (i * 37 & 0x1FFF))));
                odd = concat(odd, concat({write_tables, static_cast<uint8_t>(0x31 + i % 2),
                                          static_cast<uint8_t>(i % 5)},
                                         word(0xFF00 + i)));
            }
            if (i % 17 == 2) {
                odd = concat(odd, {reenter, 0x15, static_cast<uint8_t>(i)});
            }
        }
        write(t, name, odd);
    }
}

namespace message_ops = fuzz_support::message_ops;

// One tick of both objects: P sends a batch on `channel`, P's datagrams go
// to T as `how` says, T answers, time moves on.
Bytes message_tick(int channel, int bytes, int count, int how) {
    namespace m = message_ops;
    return {m::p_send,
            static_cast<uint8_t>(channel),
            static_cast<uint8_t>(bytes),
            static_cast<uint8_t>(count - 1),
            m::p_update,
            static_cast<uint8_t>(how),
            m::t_update,
            m::time_step,
            static_cast<uint8_t>(15)};
}

Bytes forged_payload(uint16_t sequence, const std::vector<orrim_test::WireMessage> &messages) {
    const Bytes payload = orrim_test::wire_payload(messages);
    return concat(concat({message_ops::raw_payload}, concat(word(sequence), word(0))),
                  concat({static_cast<uint8_t>(payload.size())}, payload));
}

orrim_test::WireMessage wire(int channel, bool has_id, uint16_t id, size_t bytes) {
    orrim_test::WireMessage message;
    message.channel = channel;
    message.has_id = has_id;
    message.id = id;
    message.bytes.assign(bytes, 0x42);
    return message;
}

void messages_corpus() {
    const std::string t = "fuzz_messages";
    // Config byte: kinds reliable/unreliable/sequenced/reliable, windows
    // from 4, 8 messages per payload, a 512-byte budget, debug log on.
    const uint8_t config = 0x68;
    Bytes exchange = {config};
    for (int i = 0; i < 40; ++i) {
        exchange = concat(exchange, message_tick(i % 4, 4 + i, 1 + i % 8, 0));
    }
    write(t, "exchange", exchange);

    // Loss, duplicates and late datagrams on P's side, then recovery.
    Bytes lossy = {config};
    for (int i = 0; i < 60; ++i) {
        lossy = concat(lossy, message_tick(i % 2 == 0 ? 0 : 3, 6, 3, (i * 5) % 8 == 3 ? 2 : i % 8));
    }
    for (int i = 0; i < 20; ++i) {
        lossy = concat(
            lossy, {message_ops::p_update, 0, message_ops::t_update, message_ops::time_step, 100});
    }
    write(t, "lossy_exchange", lossy);

    Bytes memory = {config};
    memory = concat(memory, message_tick(0, 10, 8, 5));
    memory = concat(memory, {message_ops::fail_allocation, 0});
    memory = concat(memory, message_tick(0, 10, 8, 0));
    memory = concat(memory, message_tick(0, 10, 2, 0));
    write(t, "allocation_failure", memory);

    // Forged payloads: valid, out of window, malformed, unknown channels.
    using orrim_test::WireMessage;
    Bytes forged = {config};
    forged = concat(forged, forged_payload(1, {wire(0, true, 1, 5), wire(0, true, 0, 3),
                                               wire(1, false, 0, 7), wire(2, true, 9, 2)}));
    forged = concat(forged, forged_payload(2, {wire(0, true, 40000, 5)}));
    forged = concat(forged, forged_payload(3, {wire(0, true, 3, 5), wire(5, false, 0, 1)}));
    WireMessage lying = wire(1, false, 0, 4);
    lying.claimed_length = 200;
    forged = concat(forged, forged_payload(4, {lying}));
    WireMessage slice = wire(0, true, 2, 4);
    slice.slice = true;
    forged = concat(forged, forged_payload(5, {slice}));
    forged = concat(forged, forged_payload(6, {wire(0, false, 0, 4), wire(1, true, 0, 4)}));
    forged = concat(forged, forged_payload(6, {wire(2, true, 8, 1), wire(2, true, 10, 1)}));
    forged = concat(forged, concat({message_ops::raw_datagram, 3}, {0x00, 0x01}));
    forged = concat(forged, message_tick(0, 8, 4, 0));
    write(t, "forged_payloads", forged);

    // Every other configuration, a short exchange each.
    for (int a = 0; a < 256; a += 37) {
        Bytes script = {static_cast<uint8_t>(a)};
        for (int i = 0; i < 12; ++i) {
            script = concat(script, message_tick(i % 4, 2 + 13 * i, 1 + i % 8, i % 6));
        }
        write(t, "config_" + std::to_string(a), script);
    }
}

void sequence_buffer_corpus() {
    const std::string t = "fuzz_sequence_buffer";
    // num_entries selectors: 0x8006 is 256, 0x8004 is 100, 4 is 5.
    const uint16_t selectors[] = {0x8006, 0x8004, 4, 0x800C};
    const char *names[] = {"entries_256", "entries_100", "entries_5", "entries_32768"};
    for (int k = 0; k < 4; ++k) {
        Bytes s = concat(word(selectors[k]), {4});
        uint32_t state = 12345u + static_cast<uint32_t>(k);
        for (int i = 0; i < 300; ++i) {
            state = state * 1103515245u + 12345u;
            const auto op = static_cast<uint8_t>((state >> 16) & 0xFF);
            const auto a = static_cast<uint8_t>((state >> 8) & 0x3F);
            s = concat(s, {static_cast<uint8_t>((op & 0x7F) | (i % 17 == 0 ? 0x80 : 0)), a,
                           static_cast<uint8_t>(i & 3)});
            if ((op & 0x0F) == 10 || (op & 0x0F) == 15) {
                s = concat(s, {0, static_cast<uint8_t>(a + 5), 1});
            }
        }
        write(t, names[k], s);
    }
    // Walks across the wrap with clean-up: insert far ahead, then near.
    write(t, "wrap_with_cleanup",
          concat(word(0x8006),
                 {8,    0x8C, 0xFA, 0xFF, 0x0C, 10, 0,    0x0B, 0x20, 0,    0x8A, 0x00, 0x01,
                  0x8A, 0xF0, 0xFF, 0x08, 0,    0,  0x39, 0,    0,    0x8E, 0xFA, 0xFF}));
}

}  // namespace

// Records as orrim-soak's processes hand them over: an empty one, and one
// with a few payloads each way, a failure and two samples.
void soak_record_corpus() {
    write("fuzz_soak_record", "empty", soak::encode_side({}, {}, {}));
    soak::SideRecord record;
    record.tally.payloads_sent = 3;
    record.tally.acks = 2;
    record.final.rtt = 66.7f;
    record.final.counters[ORRIM_COUNTER_PACKETS_SENT] = 3;
    record.failures.add("client was handed payload 7 twice");
    soak::TrafficLog log;
    log.sent_sequence = {0, 1, 2};
    log.sent_acked = {1, 1, 0};
    log.received_sequence = {0, soak::TrafficLog::kNotReceived, 2};
    std::vector<soak::Stats> samples(2);
    samples[1].packet_loss = 5.0f;
    write("fuzz_soak_record", "three_payloads", soak::encode_side(record, log, samples));
}

namespace connection_ops = fuzz_support::connection_ops;

// The request step: from `slot`, spoiled as `how` says, with a nonce.
Bytes connection_request(uint8_t slot, uint8_t how, uint64_t nonce, uint8_t length = 0) {
    Bytes step = {connection_ops::request, slot, how};
    for (int i = 3; i >= 0; --i) {
        step = concat(step, word(static_cast<int>(nonce >> (16 * i) & 0xFFFF)));
    }
    return concat(step, concat(word(1), {length}));
}

Bytes connection_answer(uint8_t back, uint8_t slot, uint8_t how, uint8_t where = 0) {
    return {connection_ops::answer, back, slot, how, where};
}

Bytes connection_session(uint8_t kind, uint8_t how, const Bytes &body = {}, uint8_t which = 0,
                         uint8_t slot = connection_ops::own_address) {
    return concat(
        {connection_ops::session, which, slot, kind, how, static_cast<uint8_t>(body.size())}, body);
}

// A message payload behind a packet header of `sequence`: what a client's
// message object sends.
Bytes message_datagram(uint16_t sequence, int bytes) {
    Bytes datagram(ORRIM_MAX_PACKET_HEADER_BYTES);
    datagram.resize(
        static_cast<size_t>(orrim_write_packet_header(datagram.data(), sequence, 0, 0)));
    return concat(datagram, orrim_test::wire_payload({wire(0, true, sequence, bytes)}));
}

void connections_corpus() {
    namespace c = connection_ops;
    const std::string t = "fuzz_connections";
    // Config byte 0x0D: two clients, challenges that live 10 s. 0x50: one
    // client, challenges of 40 ms, a 200 ms timeout, the debug log.
    Bytes handshake = {0x0D};
    handshake = concat(handshake, connection_request(0, 0, 0x1122334455667788ULL));
    handshake = concat(handshake, connection_answer(0, c::own_address, c::echo));
    for (int i = 0; i < 6; ++i) {
        handshake = concat(handshake,
                           connection_session(0, 0, message_datagram(static_cast<uint16_t>(i), 8)));
        handshake = concat(handshake, {c::tick, c::time_step, 30});
    }
    // The acceptance lost: the same answer again; then a keepalive and the
    // client's disconnect.
    handshake = concat(handshake, connection_answer(0, c::own_address, c::echo));
    handshake = concat(handshake, connection_session(1, 0));
    handshake = concat(handshake, connection_session(2, 0));
    write(t, "handshake", handshake);

    // Answers that must fail: from other addresses, every mutation, late.
    Bytes spoofed = {0x0D};
    spoofed = concat(spoofed, {c::set_address, 1, 16, 7});
    spoofed = concat(spoofed, connection_request(0, 0, 42));
    for (uint8_t how = 0; how < c::answer_mutations; ++how) {
        spoofed = concat(spoofed, connection_answer(0, 1, how, 11));
        spoofed = concat(spoofed, connection_answer(0, c::own_address, how, 30));
    }
    spoofed = concat(spoofed, {c::time_step, 215});
    spoofed = concat(spoofed, connection_answer(0, c::own_address, c::echo));
    write(t, "spoofed_answers", spoofed);

    // Requests with each field spoiled, from addresses of every length.
    Bytes requests = {0x40};
    const uint8_t lengths[] = {0, 1, 16, 28, 128, 129, 130};
    for (size_t i = 0; i < sizeof lengths; ++i) {
        const auto slot = static_cast<uint8_t>(i % c::slots);
        requests = concat(requests, {c::set_address, slot, lengths[i], static_cast<uint8_t>(i)});
        for (uint8_t how : {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20}) {
            requests = concat(requests, connection_request(slot, how, 1000 + i, 9));
        }
        requests = concat(requests, connection_request(slot | c::null_address, 0, i));
    }
    write(t, "spoiled_requests", requests);

    // A handshake that replaces its address's connection, sessions of
    // others, the program's refusal, failed random draws and allocations,
    // a full server, a close and timeouts. Config 0x51: two clients,
    // challenges of 40 ms, a 200 ms timeout, the debug log.
    const Bytes echo = connection_answer(0, c::own_address, c::echo);
    Bytes full = {0x51};
    full = concat(full, concat(connection_request(0, 0, 1), echo));
    full = concat(full, concat(connection_request(0, 0, 4), echo));
    full = concat(full, connection_session(0, c::session_other));
    full = concat(full, connection_session(0, 0, {}, 0, 1));
    full = concat(full, concat({c::set_verdict, 0}, concat(connection_request(1, 0, 2), echo)));
    full = concat(full, concat({c::set_verdict, 1, c::fail_random}, echo));
    full = concat(full, concat({c::fail_allocation, 0}, echo));
    full = concat(full, echo);
    full = concat(full, connection_request(2, 0, 5));
    full = concat(full, {c::close, 0, c::tick, c::time_step, 240, c::tick});
    write(t, "full_and_refused", full);
}

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_corpus <corpus directory>\n");
        return 1;
    }
    corpus_directory = argv[1];
    packet_header_corpus();
    fragment_header_corpus();
    endpoint_corpus();
    sequence_buffer_corpus();
    messages_corpus();
    soak_record_corpus();
    connections_corpus();
    std::printf("%d corpus files written\n", files_written);
    return 0;
}
