// The tick loop of one pair of endpoints. It asks the clock for the time
// and the transport for datagrams, and the link decides when datagrams may
// go; only the clock and the transport tell a real run from a simulated
// one. The sides are of the run's kind (traffic/side.h): Driver<PacketSide>
// or Driver<LinkMessageSide> runs both in this process, and PeerDriver
// (two_process/peer_driver.h) runs one against a peer process.
#pragma once

#include "link/link.h"
#include "record/record.h"

#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orrim_tools {
class PcapWriter;
}

namespace soak {

class Clock;
class Transport;
struct Options;

// Set from a signal handler: stop sending, drain, and report as usual.
extern volatile std::sig_atomic_t g_stop_requested;

// Whether a side stops sending at a tick: its time is up (unless only
// --packets limits it), it has sent --packets payloads, or a signal asked.
bool time_to_stop(const Options &options, int64_t tick_time_ns, uint64_t payloads_sent);

// How long a process ticks on after the other said it sent its last
// datagram: those datagrams left before the word did, and get this long to
// cross the path.
inline constexpr int64_t kPeerLingerNs = 500'000'000;

// How long a run over the message library ticks on after its last message,
// at most, for the reliable ones still in flight: long past any resend
// interval.
inline constexpr int64_t kMessagesSettleNs = 10'000'000'000;

// The run of one pair, whatever its sides.
class PairDriver {
public:
    using SampleSink = std::function<void(const Sample &)>;

    enum class End {
        finished,     // the run and its verification are complete
        no_endpoint,  // an endpoint could not be created
        peer_lost,    // the peer process fell silent, or the closing exchange failed
    };

    virtual ~PairDriver() = default;

    // Runs to the end and leaves the endpoints destroyed; `error` says why
    // when it ends otherwise than finished. Samples go to `on_sample` once a
    // second.
    virtual End run(const SampleSink &on_sample, std::string &error) = 0;
    // The run's figures, once run() has returned.
    virtual RunRecord record() const = 0;
};

// Both sides in this process: LinkMessageSides for --messages, else
// PacketSides. A capture, when given, has every datagram the link delivers
// written to it as it is handed to the transport.
std::unique_ptr<PairDriver> make_pair_driver(const Options &options, Clock &clock,
                                             Transport &transport,
                                             orrim_tools::PcapWriter *capture);

// The loop over two sides of one type. Its hooks as they stand run both
// sides here; PeerDriver overrides them to run one against a peer process.
template <class SideT>
class Driver : public PairDriver {
public:
    Driver(const Options &options, Clock &clock, Transport &transport,
           orrim_tools::PcapWriter *capture);

    End run(const SampleSink &on_sample, std::string &error) override;
    RunRecord record() const override;

protected:
    // Whether this process runs the side: both, unless a peer runs one.
    virtual bool runs(int /*side*/) const { return true; }
    // Once a tick: false, with `error`, when the run cannot go on.
    virtual bool carry_on(int64_t /*now_ns*/, std::string & /*error*/) { return true; }
    // Once everything has been sent and has settled and the link is idle:
    // whether the run is over. Alone, it ticks on until the last datagrams
    // the link let go have been read.
    virtual bool over(int64_t /*now_ns*/) { return ++drain_ticks_ > 1; }
    // After the loop and each side's own checks: the checks across the
    // two. False, with `error`, when they cannot be made.
    virtual bool check_across(std::string &error);

    SideRecord side_record(int side) const;

    const Options &options_;
    Transport &transport_;
    std::unique_ptr<SideT> sides_[2];
    std::vector<Sample> samples_;
    int64_t last_heard_ns_ = 0;  // the last datagram from the other side

private:
    bool still_sending(int64_t tick_time_ns);
    void deliver_until(int64_t time_ns);
    void flush_links(int64_t now_ns);
    void capture(int from_side, const std::vector<uint8_t> &datagram, int64_t now_ns);
    void tick_side(int index, int64_t now_ns, bool sending);
    bool settled(int64_t now_ns);
    bool finished(int64_t now_ns);
    Sample take_sample(int64_t time_ns) const;
    void finish_sides();

    Clock &clock_;
    orrim_tools::PcapWriter *capture_;
    SimulatedLink link_;  // from side 0 (the client) is a to b
    Sample final_;
    bool sending_ = true;
    int drain_ticks_ = 0;
    int64_t last_sending_ns_ = -1;  // the first tick after the last payload
    double traffic_s_ = 0;
    double run_s_ = 0;
};

}  // namespace soak
