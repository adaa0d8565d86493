// One endpoint of a run and everything the tool remembers about its
// traffic. What every side has lives here: its endpoint's settings and
// allocator, the tool's tally, its failures and the library's figures. The
// traffic itself is one type per mode:
//
//   PacketSide       (packet_side.h)   payloads on a plain endpoint: --simulate,
//                                      loopback UDP and the two-process runs
//   LinkMessageSide  (message_side.h)  a messages object of its own: --messages
//   ConnectionSide   (message_side.h)  a connection's messages object: --clients
//
// Each makes the checks that one side can make alone as the events happen;
// the checks that need the peer's records too run once both records are at
// hand, which for two processes is after their closing exchange.
#pragma once

#include "record/record.h"
#include "support/random.h"
#include "support/recording_allocator.h"

#include <orrim.h>

#include <cstdint>
#include <string>
#include <vector>

namespace soak {

struct Options;

class Side {
public:
    virtual ~Side() = default;
    Side(const Side &) = delete;
    Side &operator=(const Side &) = delete;

    // The settings of this side's endpoint: the run's library settings and
    // this side's allocator, whose figures and final check (check_allocator)
    // then cover whatever object is made with them. A connections object
    // sets its own context and callbacks.
    orrim_config_t endpoint_config();

    // Once the endpoint is gone: nothing misused, nothing left allocated.
    void check_allocator();
    // This side's part of its record: its tally, allocator and failures, and
    // a message side's figures by channel.
    virtual void fill_record(SideRecord &record) const;

    Stats stats() const;
    const char *name() const { return side_name(index_); }
    const SideTally &tally() const { return tally_; }
    AllocatorFigures allocator_figures() const;
    Failures &failures() { return failures_; }
    const Failures &failures() const { return failures_; }

protected:
    // `pair` tells apart the pairs of a load run: each pair's payloads carry
    // a tag of their own, so that a datagram handed to another pair's
    // endpoint fails the check.
    Side(int index, const Options &options, int pair);

    static bool is_fragment(const uint8_t *data, int bytes);
    // The tool's count of what went out and came in, datagram by datagram.
    void count_sent(const uint8_t *data, int bytes);
    void count_received(const uint8_t *data, int bytes);
    // The endpoint's counters against the tally; `acked` is what
    // packets_acked must be.
    void check_endpoint_counters(uint64_t acked);
    void fail(const std::string &what);

    int index_;
    int pair_;
    const Options &options_;
    orrim_test::Random sizes_;
    double datagram_loss_;
    orrim_test::RecordingAllocator allocator_;
    orrim_endpoint_t *endpoint_ = nullptr;
    int64_t now_ns_ = 0;
    std::vector<uint8_t> scratch_;
    SideTally tally_;
    Failures failures_;
};

}  // namespace soak
