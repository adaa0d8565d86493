// A side of a packet run (--simulate, loopback UDP, --listen and
// --connect): a plain endpoint on the tool's link, one payload a tick, each
// payload checked byte for byte as it is handed over, each acknowledgement
// checked against what was sent under its sequence.
#pragma once

#include "link/link.h"
#include "traffic/side.h"

#include <cstdint>
#include <vector>

namespace soak {

class PacketSide final : public Side {
public:
    PacketSide(int index, const Options &options, LinkDirection &outbound);
    ~PacketSide() override;

    bool create(int64_t now_ns);
    void destroy();

    // The tick, in the library's order: update, receive each datagram,
    // send_next; flush has nothing to do, the payload left in send_next.
    void update(int64_t now_ns);
    void receive(const uint8_t *data, int bytes, int64_t now_ns);
    void send_next(int64_t now_ns);
    void flush(int64_t /*now_ns*/) {}
    // Nothing is held back for later ticks.
    bool settled() const { return true; }

    // Counters against the tool's tally, at the end of the run.
    void check_counters() { check_endpoint_counters(tally_.acks); }

    const TrafficLog &log() const { return log_; }

private:
    static void on_transmit(void *context, uint64_t id, uint16_t sequence, const uint8_t *data,
                            int bytes);
    static int on_process(void *context, uint64_t id, uint16_t sequence, const uint8_t *data,
                          int bytes);

    int draw_payload_bytes();
    bool process(uint16_t sequence, const uint8_t *data, int bytes);
    void collect_acks();
    void check_ack(uint16_t sequence);

    LinkDirection &outbound_;
    uint16_t sending_sequence_ = 0;
    std::vector<int64_t> sent_time_ns_;       // by send index
    std::vector<int64_t> index_of_sequence_;  // by sequence
    TrafficLog log_;
};

// The checks across the two sides of a pair, once both logs are at hand,
// for one direction: every payload the receiver was handed carries the
// sequence the sender sent it under, and every acknowledgement the sender
// got names a payload the receiver processed. Failures go to the side
// whose view they contradict.
void cross_check(const TrafficLog &sender, const char *sender_name, Failures &sender_failures,
                 const TrafficLog &receiver, const char *receiver_name,
                 Failures &receiver_failures);
// Both directions of a pair in this process.
void cross_check(PacketSide &client, PacketSide &server);

}  // namespace soak
