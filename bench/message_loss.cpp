// The message layer under loss, in process: each side queues `count`
// reliable messages of `bytes` bytes a tick, 100 ticks a second, and makes
// one update and one flush a tick, at the library's defaults (its send
// budget included); the link loses 20 % of the datagrams each way and
// delays none. One iteration is one tick of both sides. The counters say
// what a user would ask of it: the mean and the longest ticks from a
// message's send to its delivery, the messages still queued at the end (a
// backlog that grows shows there), and the bytes on the wire, each
// datagram with 28 bytes of IPv4 and UDP headers, per byte of message.

#include <benchmark/benchmark.h>
#include <orrim.h>
#include <orrim_messages.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "support/link_simulator.h"

namespace {

constexpr int64_t kTickNs = 10'000'000;
constexpr double kLossPercent = 20.0;
constexpr uint64_t kIpv4UdpHeaderBytes = 28;

struct lossy_side {
    orrim_messages_t *messages = nullptr;
    orrim_test::LinkDirection *outbound = nullptr;
    const int64_t *now_ns = nullptr;
    const int64_t *tick = nullptr;
    uint64_t wire_bytes = 0;
    uint64_t message_bytes = 0;
    uint64_t delivered = 0;
    uint64_t delay_ticks_sum = 0;
    int64_t delay_ticks_most = 0;
};

void transmit(void *context, uint64_t, uint16_t, const uint8_t *data, int bytes) {
    auto *side = static_cast<lossy_side *>(context);
    side->wire_bytes += static_cast<uint64_t>(bytes) + kIpv4UdpHeaderBytes;
    side->outbound->offer(data, bytes, *side->now_ns);
}

// The message carries the tick it was queued in.
void receive(void *context, int, uint64_t, const uint8_t *data, int bytes) {
    auto *side = static_cast<lossy_side *>(context);
    int64_t queued = 0;
    if (bytes >= static_cast<int>(sizeof queued)) {
        std::memcpy(&queued, data, sizeof queued);
    }
    const int64_t delay = *side->tick - queued;
    ++side->delivered;
    side->delay_ticks_sum += static_cast<uint64_t>(delay);
    side->delay_ticks_most = std::max(side->delay_ticks_most, delay);
}

orrim_messages_t *create(lossy_side *side) {
    orrim_config_t endpoint_config;
    orrim_default_config(&endpoint_config);
    endpoint_config.context = side;
    endpoint_config.transmit_packet_function = transmit;
    orrim_messages_config_t config;
    orrim_messages_default_config(&config);
    config.context = side;
    config.receive_function = receive;
    config.num_channels = 1;
    return orrim_messages_create(&endpoint_config, &config, 0.0);
}

void lossy_messages(benchmark::State &state) {
    const auto count = static_cast<int>(state.range(0));
    const auto bytes = static_cast<int>(state.range(1));
    orrim_test::LinkSettings lossy;
    lossy.loss_percent = kLossPercent;
    orrim_test::SimulatedLink link(lossy, lossy, 1);
    int64_t now_ns = 0;
    int64_t tick = 0;
    lossy_side sides[2];
    orrim_test::LinkDirection *outbound[2] = {&link.a_to_b(), &link.b_to_a()};
    for (int s = 0; s < 2; ++s) {
        sides[s].outbound = outbound[s];
        sides[s].now_ns = &now_ns;
        sides[s].tick = &tick;
        sides[s].messages = create(&sides[s]);
    }
    std::vector<uint8_t> message(static_cast<size_t>(bytes), 0x5A);
    for (auto _ : state) {
        const double now = static_cast<double>(now_ns) * 1e-9;
        for (int s = 0; s < 2; ++s) {
            orrim_messages_t *messages = sides[s].messages;
            orrim_messages_update(messages, now);
            outbound[1 - s]->deliver_due(now_ns, [messages, now](const std::vector<uint8_t> &d) {
                orrim_messages_receive_packet(messages, d.data(), static_cast<int>(d.size()), now);
            });
            std::memcpy(message.data(), &tick, sizeof tick);
            for (int i = 0; i < count; ++i) {
                if (orrim_messages_send(messages, 0, message.data(), bytes, nullptr) ==
                    ORRIM_MESSAGES_OK) {
                    sides[s].message_bytes += static_cast<uint64_t>(bytes);
                }
            }
            orrim_messages_flush(messages, now);
        }
        now_ns += kTickNs;
        ++tick;
    }
    uint64_t wire = 0;
    uint64_t payload = 0;
    uint64_t delivered = 0;
    uint64_t delay_sum = 0;
    int64_t delay_most = 0;
    int backlog = 0;
    for (const lossy_side &side : sides) {
        wire += side.wire_bytes;
        payload += side.message_bytes;
        delivered += side.delivered;
        delay_sum += side.delay_ticks_sum;
        delay_most = std::max(delay_most, side.delay_ticks_most);
        backlog = std::max(backlog, orrim_messages_channel_queue_depth(side.messages, 0));
        orrim_messages_destroy(side.messages);
    }
    state.counters["mean_delay_ticks"] =
        delivered != 0 ? static_cast<double>(delay_sum) / static_cast<double>(delivered) : 0.0;
    state.counters["most_delay_ticks"] = static_cast<double>(delay_most);
    state.counters["queued_at_end"] = backlog;
    state.counters["wire_per_message_byte"] =
        payload != 0 ? static_cast<double>(wire) / static_cast<double>(payload) : 0.0;
    state.SetItemsProcessed(static_cast<int64_t>(delivered));
}
BENCHMARK(lossy_messages)
    ->Name("message_layer/lossy_20_percent")
    ->ArgNames({"per_tick", "bytes"})
    ->Args({8, 100})
    ->Args({1, 1000})
    ->Iterations(6000);

}  // namespace
