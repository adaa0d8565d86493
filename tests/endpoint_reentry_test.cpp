// Calls into an endpoint from inside its own callbacks: a process callback
// that receives more datagrams (a socket drained from there, a synchronous
// link, a payload whose bytes are datagrams again), and a reset or destroy
// from inside the process and transmit callbacks.

#include <gtest/gtest.h>

#include <orrim.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/endpoint_harness.h"
#include "support/log_capture.h"

namespace {

using orrim_test::Bytes;
using orrim_test::Captured;
using orrim_test::EndpointHarness;
using orrim_test::LogCapture;
using orrim_test::regular_datagram;

// A datagram from a peer that has received nothing: it acknowledges nothing.
Bytes plain_datagram(uint16_t sequence) {
    return regular_datagram(sequence, 65535, 0, Bytes{1, 2, 3, 4});
}

std::vector<uint16_t> processed_sequences(const EndpointHarness &harness) {
    std::vector<uint16_t> sequences;
    for (const Captured &payload : harness.processed) {
        sequences.push_back(payload.sequence);
    }
    return sequences;
}

bool was_recorded(const EndpointHarness &harness, uint16_t sequence) {
    return orrim_sequence_buffer_exists(harness.endpoint->received_packets, sequence) != 0;
}

void expect_all_counters_zero(const EndpointHarness &harness) {
    for (int counter = 0; counter < ORRIM_COUNTER_COUNT; ++counter) {
        EXPECT_EQ(harness.counter(counter), 0u) << "counter " << counter;
    }
}

// With 256 received entries, 45 is the oldest sequence that 300 leaves
// acceptable; a 301 received while 45 is processed moves it out of reach.
TEST(EndpointReentry, PacketMadeStaleDuringItsProcessCallbackIsNotRecorded) {
    EndpointHarness receiver;
    receiver.receive(plain_datagram(300));
    receiver.on_process = [&](const Captured &payload) {
        if (payload.sequence == 45) {
            receiver.receive(plain_datagram(301));
        }
    };
    LogCapture log;

    receiver.receive(regular_datagram(45, 7, 1, Bytes{1, 2, 3, 4}));

    EXPECT_EQ(processed_sequences(receiver), (std::vector<uint16_t>{300, 45, 301}));
    EXPECT_TRUE(was_recorded(receiver, 300));
    EXPECT_TRUE(was_recorded(receiver, 301));
    EXPECT_FALSE(was_recorded(receiver, 45));
    EXPECT_TRUE(
        log.contains("[endpoint] processed packet 45 not recorded. packets received "
                     "during its process callback made it stale\n"));
    EXPECT_EQ(receiver.counter(ORRIM_COUNTER_PACKETS_RECEIVED), 3u);
    EXPECT_EQ(receiver.counter(ORRIM_COUNTER_PACKETS_STALE), 0u);
    // Processed once, so a copy that arrives later is stale, never new.
    receiver.receive(plain_datagram(45));
    EXPECT_EQ(receiver.processed.size(), 3u);
    EXPECT_EQ(receiver.counter(ORRIM_COUNTER_PACKETS_STALE), 1u);
}

// Two endpoints joined by a link that delivers each datagram at once, each
// answering from its process callback: a late packet's answer comes back
// while the late packet is still in its callback.
TEST(EndpointReentry, SynchronousLinkWithALatePacket) {
    EndpointHarness client;
    EndpointHarness server;
    Bytes late;
    for (int i = 0; i < 300; ++i) {
        client.send(Bytes{9});
        if (client.sent.back().sequence == 44) {
            late = client.sent.back().bytes;
            client.sent.clear();
        }
        client.deliver_to(server);
    }
    int answers_left = 4;
    client.on_transmit = [&](const Captured &datagram) { server.receive(datagram.bytes); };
    server.on_transmit = [&](const Captured &datagram) { client.receive(datagram.bytes); };
    auto answer = [&](EndpointHarness &side) {
        if (answers_left > 0) {
            --answers_left;
            side.send(Bytes{7});
        }
    };
    client.on_process = [&](const Captured &) { answer(client); };
    server.on_process = [&](const Captured &) { answer(server); };

    server.receive(late);

    EXPECT_FALSE(was_recorded(server, 44));
    EXPECT_TRUE(was_recorded(server, 300));
    EXPECT_TRUE(was_recorded(server, 301));
    EXPECT_EQ(server.processed.size(), 302u);
    EXPECT_EQ(processed_sequences(client), (std::vector<uint16_t>{0, 1}));
    // Answers sent from inside the process callbacks could not acknowledge
    // the packets being processed; the client recorded both of the
    // server's, the outer one after its callback, and its next packet
    // acknowledges them.
    EXPECT_TRUE(server.acks().empty());
    EXPECT_TRUE(was_recorded(client, 0));
    EXPECT_TRUE(was_recorded(client, 1));
    client.send(Bytes{1});
    EXPECT_EQ(server.acks(), (std::vector<uint16_t>{1, 0}));
}

TEST(EndpointReentry, SameDatagramFromInsideItsOwnCallbackIsADuplicate) {
    EndpointHarness receiver;
    const Bytes datagram = plain_datagram(5);
    int depth = 0;
    receiver.on_process = [&](const Captured &) {
        if (++depth < 3) {
            receiver.receive(datagram);
        }
    };

    receiver.receive(datagram);

    EXPECT_EQ(processed_sequences(receiver), std::vector<uint16_t>{5});
    EXPECT_TRUE(was_recorded(receiver, 5));
    EXPECT_EQ(receiver.counter(ORRIM_COUNTER_PACKETS_DUPLICATE), 1u);
    EXPECT_EQ(receiver.counter(ORRIM_COUNTER_PACKETS_RECEIVED), 2u);
}

// The payloads a sender transmits for `payload`, after `skip` empty sends.
std::vector<Bytes> datagrams_of(int skip, const Bytes &payload) {
    EndpointHarness sender;
    sender.use_sequences(skip);
    sender.send(payload);
    std::vector<Bytes> datagrams;
    for (const Captured &datagram : sender.sent) {
        datagrams.push_back(datagram.bytes);
    }
    return datagrams;
}

// A reassembled payload whose first bytes are a datagram again, fed back in
// from its process callback: fragment 0 of sequence 4 takes the slot of
// sequence 0 in a table of 4, whose block holds the payload being read.
TEST(EndpointReentry, ReassembledPayloadFedBackIntoTheEndpoint) {
    const std::vector<Bytes> inner = datagrams_of(4, Bytes(2000, 0x5A));
    ASSERT_EQ(inner.size(), 2u);
    Bytes outer_payload = inner[0];
    outer_payload.resize(1500, 0xC3);
    const std::vector<Bytes> outer = datagrams_of(0, outer_payload);
    ASSERT_EQ(outer.size(), 2u);

    EndpointHarness receiver(
        [](orrim_config_t &config) { config.fragment_reassembly_buffer_size = 4; });
    receiver.on_process = [&](const Captured &payload) {
        if (payload.sequence == 0) {
            receiver.receive(Bytes(payload.bytes.begin(),
                                   payload.bytes.begin() + static_cast<long>(inner[0].size())));
        }
    };
    for (const Bytes &datagram : outer) {
        receiver.receive(datagram);
    }
    ASSERT_EQ(receiver.processed.size(), 1u);
    EXPECT_EQ(receiver.processed[0].bytes, outer_payload);
    EXPECT_EQ(receiver.counter(ORRIM_COUNTER_FRAGMENTS_RECEIVED), 3u);

    receiver.receive(inner[1]);

    EXPECT_EQ(processed_sequences(receiver), (std::vector<uint16_t>{0, 4}));
    EXPECT_EQ(receiver.processed[1].bytes, Bytes(2000, 0x5A));
    EXPECT_EQ(receiver.allocator.live_blocks(), 13u);
}

// Where a callback resets or destroys its endpoint: from the process
// callback of a regular and of a reassembled packet, and from the transmit
// callback of a regular and of a fragmented send (after its first fragment).
enum class Call { reset, destroy };
enum class Site { process_regular, process_reassembled, transmit_regular, transmit_fragments };

struct InterruptionCase {
    const char *name;
    Call call;
    Site site;
};

void run_to(EndpointHarness &endpoint, Site site) {
    if (site == Site::process_regular) {
        endpoint.receive(regular_datagram(3, 65535, 0, Bytes{1}));
    } else if (site == Site::process_reassembled) {
        for (const Bytes &datagram : datagrams_of(3, Bytes(3000, 0x11))) {
            endpoint.receive(datagram);
        }
    } else {
        endpoint.send(Bytes(site == Site::transmit_regular ? 100 : 3000, 0x22));
    }
}

TEST(EndpointReentry, ResetOrDestroyFromInsideACallback) {
    const std::vector<InterruptionCase> cases = {
        {"reset in process", Call::reset, Site::process_regular},
        {"reset in process of a reassembled packet", Call::reset, Site::process_reassembled},
        {"reset in transmit", Call::reset, Site::transmit_regular},
        {"reset in transmit of the first fragment", Call::reset, Site::transmit_fragments},
        {"destroy in process", Call::destroy, Site::process_regular},
        {"destroy in process of a reassembled packet", Call::destroy, Site::process_reassembled},
        {"destroy in transmit", Call::destroy, Site::transmit_regular},
        {"destroy in transmit of the first fragment", Call::destroy, Site::transmit_fragments},
    };
    for (const InterruptionCase &test : cases) {
        SCOPED_TRACE(test.name);
        EndpointHarness endpoint;
        endpoint.use_sequences(5);
        endpoint.receive(regular_datagram(1, 2, 0x7, Bytes{1}));
        endpoint.processed.clear();
        int calls = 0;
        auto interrupt = [&](const Captured &) {
            if (++calls > 1) {
                return;
            }
            if (test.call == Call::reset) {
                orrim_endpoint_reset(endpoint.endpoint);
            } else {
                orrim_endpoint_destroy(endpoint.endpoint);
                endpoint.endpoint = nullptr;
            }
        };
        const bool in_transmit =
            test.site == Site::transmit_regular || test.site == Site::transmit_fragments;
        (in_transmit ? endpoint.on_transmit : endpoint.on_process) = interrupt;

        run_to(endpoint, test.site);

        EXPECT_EQ(calls, 1) << "the operation stops at the callback that interrupted it";
        if (test.call == Call::destroy) {
            EXPECT_EQ(endpoint.allocator.live_blocks(), 0u);
            continue;
        }
        expect_all_counters_zero(endpoint);
        EXPECT_TRUE(endpoint.acks().empty());
        EXPECT_EQ(orrim_endpoint_next_packet_sequence(endpoint.endpoint), 0);
        EXPECT_EQ(endpoint.allocator.live_blocks(), 13u);
        // The endpoint starts over: its next packet is 0 again, and the
        // packet in flight at the reset is no duplicate.
        endpoint.on_transmit = nullptr;
        endpoint.on_process = nullptr;
        endpoint.send(Bytes{4});
        EXPECT_EQ(endpoint.sent.back().sequence, 0);
        endpoint.receive(regular_datagram(3, 65535, 0, Bytes{1}));
        EXPECT_TRUE(was_recorded(endpoint, 3));
    }
}

// Sending from inside a callback is the common case (an answer from the
// process callback, the next datagram from the transmit callback), also in
// the middle of a fragmented send.
TEST(EndpointReentry, SendFromInsideTransmitMidwayThroughFragments) {
    EndpointHarness endpoint;
    bool answered = false;
    endpoint.on_transmit = [&](const Captured &datagram) {
        if (!answered && datagram.sequence == 0) {
            answered = true;
            endpoint.send(Bytes{8, 8});
        }
    };

    endpoint.send(Bytes(3000, 0x33));

    ASSERT_EQ(endpoint.sent.size(), 4u);
    EXPECT_EQ(endpoint.sent[1].sequence, 1);
    EXPECT_EQ(endpoint.sent[1].bytes.back(), 8);
    EXPECT_EQ(endpoint.counter(ORRIM_COUNTER_PACKETS_SENT), 2u);
    EXPECT_EQ(endpoint.counter(ORRIM_COUNTER_FRAGMENTS_SENT), 3u);
    EndpointHarness peer;
    endpoint.deliver_to(peer);
    EXPECT_EQ(processed_sequences(peer), (std::vector<uint16_t>{1, 0}));
    EXPECT_EQ(peer.processed[1].bytes, Bytes(3000, 0x33));
}

}  // namespace
